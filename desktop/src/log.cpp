#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

Log Log::create(std::filesystem::path path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_file_size) std::filesystem::remove(path, ec);
    return Log(std::move(path));
}

void Log::line(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32], clock[16];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // One write per line: with O_APPEND, lines from several threads never mix inside a line.
        std::string file_line = "[" + std::string(date) + "] " + text + "\n";
        const char* p = file_line.data();
        size_t left = file_line.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(fd);
    }

    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(clock) + "  " + text);
    while (lines_.size() > max_recent) lines_.pop_front();
}

std::vector<std::string> Log::recent() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}
