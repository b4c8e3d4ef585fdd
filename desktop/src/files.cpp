/*
 * Replaces and reads whole files with plain POSIX calls. A write goes to a temporary file in the
 * target's own folder, through fsync and close, and only then is renamed over the target. The
 * first error is kept and skips the later steps up to the cleanup, which removes the temporary
 * file.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace files {

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, const std::string& text,
                                                  mode_t mode) {
    // Shared by all threads, so two writers of one path get different names; the process id
    // separates processes.
    static std::atomic<unsigned> counter{0};
    const auto folder = path.parent_path();
    int fd = -1;
    std::filesystem::path temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // For "a.json" in process 41 the first name is ".a.json.41.0.tmp".
        temp = path;
        temp.replace_filename("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter++) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another try with the next number; other errors would
        // repeat.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));

    int error = 0;
    for (std::size_t done = 0; done < text.size() && !error;) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the text, so the loop goes on from `done`. A result of 0
        // becomes EIO, or the loop might never end.
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // Must come before the rename, or a crash could leave the new name on data that never reached
    // the disk.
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
        // A signal interrupted the read before any data came, so it is simply repeated.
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
