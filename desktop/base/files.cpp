#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace files {
namespace {

bool take_suffix(std::string_view& s, std::string_view suffix) {
    if (!s.ends_with(suffix)) return false;
    s.remove_suffix(suffix.size());
    return true;
}

}  // namespace

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<pid_t> temp_owner(std::string_view name, std::string_view target_name) {
    auto take = [&](std::string_view part) {
        if (!name.starts_with(part)) return false;
        name.remove_prefix(part.size());
        return true;
    };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_tag = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!take(".") || !take(target_name) || !take(".") || !take_suffix(name, ".tmp")) return std::nullopt;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(0, dot), tag = name.substr(dot + 1);
    if (pid.empty() || pid.size() > 9 || !std::all_of(pid.begin(), pid.end(), is_digit)) return std::nullopt;
    if (tag.empty() || !std::all_of(tag.begin(), tag.end(), is_tag)) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

void remove_orphaned_temps(const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    const std::string target_name = path.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto owner = temp_owner(name, target_name);
        if (!owner || *owner == ::getpid() || process_alive(*owner)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(it->path().c_str());
    }
}

std::expected<void, WriteError> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(WriteError{n < 0 ? errno : EIO, done});
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  Mode mode) {
    static std::atomic<unsigned> counter{0};
    const auto folder = path.parent_path();
    remove_orphaned_temps(path);
    int fd = -1;
    std::filesystem::path temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path;
        temp.replace_filename("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter++) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode.exact ? 0600 : mode.bits);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));

    int error = 0;
    if (auto written = write_all(fd, bytes); !written) error = written.error().code;
    if (!error && mode.exact && ::fchmod(fd, mode.bits) != 0) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    }
    // Make the rename itself durable; the new file is in place even if this fails.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace files
