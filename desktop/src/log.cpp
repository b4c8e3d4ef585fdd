#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "files.h"

namespace {

// Texts from phones and peers end up in lines: a line feed or an escape sequence in them must neither
// forge lines in the file nor reach a terminal that shows it, so control characters are written escaped.
std::string printable(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls (U+009B starts an escape sequence in some terminals).
            const auto c = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += text[i];
        }
    }
    return out;
}

// Appends `line` to the open file whole or not at all: after a short write (a full disk, a file-size
// limit) the file is cut back to where the line began, so the next line does not join a partial one.
void append_whole(int fd, const std::string& line) {
    const off_t start = ::lseek(fd, 0, SEEK_END);
    const auto written = files::write_all(fd, line);
    if (!written && written.error().written > 0 && start >= 0) (void)::ftruncate(fd, start);
}

}  // namespace

Log Log::create(std::filesystem::path path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_file_size) std::filesystem::remove(path, ec);
    return Log(std::move(path));
}

void Log::line(const std::string& raw) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32], clock[16];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const std::string text = printable(raw);

    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    {
        // One appender at a time, so that cutting back a partial line never cuts another thread's line.
        std::lock_guard file(file_mutex_);
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            append_whole(fd, "[" + std::string(date) + "] " + text + "\n");
            ::close(fd);
        }
    }

    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(clock) + "  " + text);
    while (lines_.size() > max_recent) lines_.pop_front();
}

std::vector<std::string> Log::recent() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}
