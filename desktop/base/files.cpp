#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace files {
namespace {

bool take_suffix(std::string_view& s, std::string_view suffix) {
    if (!s.ends_with(suffix)) return false;
    s.remove_suffix(suffix.size());
    return true;
}

// Whether `fd` is the file `st` was taken of.
bool same_file(int fd, const struct stat& st) {
    struct stat open_one {};
    return ::fstat(fd, &open_one) == 0 && open_one.st_dev == st.st_dev && open_one.st_ino == st.st_ino;
}

// Links followed before giving up, as the kernel's own limit.
constexpr int max_links = 40;

// The file a save of `path` replaces: where its symbolic links lead, link by link, even to a file not
// made yet (an editor writes there too), else `path` itself. Fails with the system's error number.
std::expected<std::filesystem::path, int> save_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hop = 0; hop < max_links; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        const std::filesystem::path link = std::filesystem::read_symlink(at, ec);
        if (ec) return std::unexpected(ec.value());
        at = link.is_absolute() ? link : at.parent_path() / link;
    }
    return std::unexpected(ELOOP);
}

}  // namespace

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool is_name_tag(std::string_view s) {
    auto is_tag = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tag);
}

std::optional<OwnedName> owned_name(std::string_view s, char separator) {
    const std::size_t at = s.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view pid = s.substr(0, at), tag = s.substr(at + 1);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (pid.empty() || pid.size() > 9 || !std::all_of(pid.begin(), pid.end(), is_digit)) return std::nullopt;
    if (!is_name_tag(tag)) return std::nullopt;
    return OwnedName{static_cast<pid_t>(std::stol(std::string(pid))), tag};
}

std::optional<pid_t> temp_owner(std::string_view name, std::string_view target_name) {
    auto take = [&](std::string_view part) {
        if (!name.starts_with(part)) return false;
        name.remove_prefix(part.size());
        return true;
    };
    if (!take(".") || !take(target_name) || !take(".") || !take_suffix(name, ".tmp")) return std::nullopt;
    const auto owned = owned_name(name, '.');
    if (!owned) return std::nullopt;
    return owned->pid;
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
        // The id may name no process here only because its writer runs in another PID namespace (a
        // sandbox, a container sharing the folder): only a file no writer holds locked is stale.
        const char* temp = it->path().c_str();
        struct stat named {};
        if (::lstat(temp, &named) != 0 || !S_ISREG(named.st_mode)) continue;
        UniqueFd fd(::open(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.fd < 0 || !same_file(fd.fd, named) || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
        // Still the file locked: another cleanup may have removed it and a save made a new one of the name.
        if (::lstat(temp, &named) != 0 || !same_file(fd.fd, named)) continue;
        ::unlink(temp);
    }
}

std::expected<void, WriteError> write_all(int fd, std::string_view bytes, Sink sink) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const char* from = bytes.data() + done;
        const std::size_t left = bytes.size() - done;
        const ssize_t n =
            sink == Sink::socket ? ::send(fd, from, left, MSG_NOSIGNAL) : ::write(fd, from, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(WriteError{n < 0 ? errno : EIO, done});
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  Mode mode) {
    static std::atomic<unsigned> counter{0};
    auto fail = [](int error) { return std::unexpected(std::string(std::strerror(error))); };
    const auto target = save_target(path);
    if (!target) return fail(target.error());
    const auto folder = target->parent_path();
    remove_orphaned_temps(*target);

    // A file replaced keeps its permission bits; only a new one takes `mode`.
    std::optional<mode_t> bits;
    if (struct stat old{}; ::stat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode))
        bits = old.st_mode & 07777;
    else if (mode.exact)
        bits = mode.bits;

    // Locked from its making to its rename, so no cleanup, of whatever process, takes it for a dead save's.
    UniqueFd fd;
    std::filesystem::path temp;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && fd.fd < 0; ++attempt) {
        temp = *target;
        temp.replace_filename("." + target->filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter++) + ".tmp");
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        bits ? 0600 : mode.bits));
        if (fd.fd < 0) {
            error = errno;
            if (error != EEXIST) break;
            continue;
        }
        // Where the file system takes no locks the save goes on, and no cleanup removes its file.
        while (::flock(fd.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // A cleanup that locked it first, between its making and the lock, has removed it: take another.
        struct stat named {};
        if (::lstat(temp.c_str(), &named) != 0 || !same_file(fd.fd, named)) fd.reset();
    }
    if (fd.fd < 0) return fail(error);

    // The lock stays on a second handle until the rename; the first is closed before it, so a failed
    // close (a write-back error) still keeps the old file.
    UniqueFd lock(::fcntl(fd.fd, F_DUPFD_CLOEXEC, 0));
    error = 0;
    if (lock.fd < 0)
        error = errno;
    else if (auto written = write_all(fd.fd, bytes); !written)
        error = written.error().code;
    if (!error && bits && ::fchmod(fd.fd, *bits) != 0) error = errno;
    if (!error && ::fsync(fd.fd) != 0) error = errno;
    if (::close(fd.release()) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), target->c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        return fail(error);
    }
    lock.reset();
    // Make the rename itself durable; the new file is in place even if this fails.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace files
