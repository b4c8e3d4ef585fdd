#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "files.h"
#include "text.h"
#include "unique_fd.h"

namespace {

// Code points that are invisible or reorder the text around them, so that a line could be made to read
// as another: the C1 controls (U+009B starts an escape sequence in some terminals), the soft hyphen,
// bidirectional marks, embeddings, overrides and isolates, line and paragraph separators, zero-width and
// invisible characters. The joiners U+200C and U+200D stay: Persian, the Indic scripts and emoji need them.
constexpr std::pair<char32_t, char32_t> hidden[] = {
    {0x0080, 0x009f}, {0x00ad, 0x00ad}, {0x061c, 0x061c}, {0x180e, 0x180e},
    {0x200b, 0x200b}, {0x200e, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x2064},
    {0x2066, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb},
};

bool is_hidden(char32_t c) {
    return std::ranges::any_of(hidden, [c](const auto& r) { return c >= r.first && c <= r.second; });
}

void append_escape(std::string& out, const char* prefix, char32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// Texts from phones and peers end up in lines: a line feed, an escape sequence or a bidirectional
// override in them must neither forge lines in the file nor reach a terminal that shows it, so controls,
// hidden characters and bytes that are not UTF-8 are written escaped, and the line stays UTF-8. The
// result is cut at `most` code points; escaping stops once past them, so a text of any length costs little.
std::string printable(std::string_view s, std::size_t most) {
    std::string out;
    for (std::size_t units = 0; !s.empty() && units <= most; ++units) {
        const auto point = text::first_code_point(s);
        if (!point) {
            append_escape(out, "\\x", static_cast<unsigned char>(s.front()), 2);
            s.remove_prefix(1);
            continue;
        }
        const char32_t c = point->value;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            append_escape(out, "\\x", c, 2);
        } else if (is_hidden(c)) {
            append_escape(out, "\\u", c, 4);
        } else {
            out.append(s.substr(0, point->size));
        }
        s.remove_prefix(point->size);
    }
    return text::clip(out, most);
}

// Appends `line` to the open file whole or not at all: after a short write (a full disk, a file-size
// limit) the file is cut back to where the line began, so the next line does not join a partial one.
// A line that would take the file past `most` bytes first empties it, as a start does with a file that
// large; the caller holds the one appender's lock, so the file measured is the file written.
void append_whole(int fd, const std::string& line, std::uintmax_t most) {
    off_t start = ::lseek(fd, 0, SEEK_END);
    if (start >= 0 && static_cast<std::uintmax_t>(start) + line.size() > most && ::ftruncate(fd, 0) == 0)
        start = 0;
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
    const std::string text = printable(raw, max_text);

    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    {
        // One appender at a time, so that cutting back a partial line never cuts another thread's line.
        std::lock_guard file(file_mutex_);
        const UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (fd.fd >= 0) append_whole(fd.fd, "[" + std::string(date) + "] " + text + "\n", max_file_size);
    }

    lines_.with([&](std::deque<std::string>& lines) {
        lines.push_back(std::string(clock) + "  " + text);
        while (lines.size() > max_recent) lines.pop_front();
    });
}

std::vector<std::string> Log::recent() const {
    return lines_.with([](const std::deque<std::string>& lines) {
        return std::vector<std::string>(lines.begin(), lines.end());
    });
}
