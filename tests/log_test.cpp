// The log: file and display formats, the last forty lines, escaping and cutting, a file too large,
// unwritable or full.
#include "log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "support/testing.h"
#include "text.h"

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {
std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::stringstream s(read_file(p));
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}
}  // namespace

TEST(log, file_and_display_formats_at_a_known_local_time) {
    TempDir dir;
    struct TzReset {
        ~TzReset() { tzset(); }  // runs after the guard below has put TZ back
    } reset_after;
    testing_support::EnvGuard tz("TZ", "Etc/GMT-3");  // three hours east of UTC
    tzset();
    Log log = Log::create(dir.path() / "sub" / "velmora-desktop.log");
    const std::time_t before = std::time(nullptr);
    log.line("Phone 1 linked.");
    const std::time_t after = std::time(nullptr);
    auto lines = file_lines(dir.path() / "sub" / "velmora-desktop.log");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[0], m, std::regex(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] Phone 1 linked\.)")))
        << lines[0];
    // The zone has no daylight saving: the stamp is UTC + 3 h of a second between `before` and `after`.
    std::vector<std::string> allowed;
    for (std::time_t t = before; t <= after; ++t) {
        const std::time_t east = t + 3 * 3600;
        std::tm utc{};
        gmtime_r(&east, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &utc);
        allowed.push_back(stamp);
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), lines[0].substr(0, 21)), allowed.end())
        << lines[0] << ": local time, not UTC";
    auto recent = log.recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0],
              std::string(m[4]) + ":" + std::string(m[5]) + ":" + std::string(m[6]) + "  Phone 1 linked.");
}

TEST(log, keeps_the_last_forty_lines_oldest_first) {
    TempDir dir;
    Log log = Log::create(dir.path() / "velmora-desktop.log");
    for (int i = 1; i <= 41; ++i) log.line("line " + std::to_string(i));
    auto recent = log.recent();
    ASSERT_EQ(recent.size(), 40u);
    EXPECT_TRUE(recent.front().ends_with("  line 2"));
    EXPECT_TRUE(recent.back().ends_with("  line 41"));
    EXPECT_EQ(file_lines(dir.path() / "velmora-desktop.log").size(), 41u);
}

TEST(log, oversized_file_is_deleted_at_start) {
    for (auto [size, kept] : {std::pair{524288u, true}, std::pair{524289u, false}}) {
        TempDir dir;
        auto path = dir.path() / "velmora-desktop.log";
        write_file(path, std::string(size, 'x'));
        Log log = Log::create(path);
        EXPECT_EQ(std::filesystem::exists(path), kept) << size;
        if (kept) {
            EXPECT_EQ(std::filesystem::file_size(path), size);
        }
        log.line("after");
        // A file kept at the size itself has no room for the line: it then starts afresh as well.
        EXPECT_EQ(std::filesystem::file_size(path), 28u) << size;
    }
}

TEST(log, a_line_that_would_pass_the_size_starts_the_file_afresh) {
    // "[date time] before\n" is 29 bytes and "[date time] after\n" 28: after 524231 bytes the two lines
    // take the file exactly to the size, after 524232 the second would pass it.
    for (auto [size, kept] : {std::pair{524231u, true}, std::pair{524232u, false}}) {
        TempDir dir;
        auto path = dir.path() / "velmora-desktop.log";
        write_file(path, std::string(size, 'x'));
        Log log = Log::create(path);
        log.line("before");
        log.line("after");
        const std::string file = read_file(path);
        EXPECT_EQ(file.size(), kept ? Log::max_file_size : 28u) << size;
        EXPECT_EQ(file.starts_with("x"), kept) << size;
        EXPECT_TRUE(file.ends_with("] after\n")) << size;
        auto recent = log.recent();
        ASSERT_EQ(recent.size(), 2u) << "the recent list is not cut with the file";
        EXPECT_TRUE(recent[0].ends_with("  before"));
    }
}

TEST(log, unwritable_file_still_fills_the_recent_list) {
    TempDir dir;
    auto path = dir.path() / "velmora-desktop.log";
    std::filesystem::create_directories(path);  // a folder where the file should be: cannot be opened
    Log log = Log::create(path);
    log.line("still shown");
    ASSERT_EQ(log.recent().size(), 1u);
    EXPECT_TRUE(log.recent()[0].ends_with("  still shown"));
}

TEST(log, folder_removed_while_running_is_made_again) {
    TempDir dir;
    auto path = dir.path() / "data" / "velmora-desktop.log";
    Log log = Log::create(path);
    log.line("one");
    std::filesystem::remove_all(dir.path() / "data");
    log.line("two");
    EXPECT_EQ(read_file(path).substr(22), "two\n");
}

TEST(log, controls_hidden_characters_and_bytes_not_utf8_are_written_escaped) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"Phone 1 linked: Pixel 7 (R58M)  ->  http://127.0.0.1:8555/",
         "Phone 1 linked: Pixel 7 (R58M)  ->  http://127.0.0.1:8555/"},
        {"Connecting\u2026 Velmora Studio \u203a Webcam \u00b7 caf\u00e9 C:\\path",
         "Connecting\u2026 Velmora Studio \u203a Webcam \u00b7 caf\u00e9 C:\\path"},
        {"Pixel\n[2026-03-07 09:05:03] Phone 9 linked: forged",
         "Pixel\\n[2026-03-07 09:05:03] Phone 9 linked: forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
        {std::string("nul \0 bell \a del \x7f", 18), "nul \\x00 bell \\x07 del \\x7f"},
        {"csi \u009b2J next \u0085", "csi \\u009b2J next \\u0085"},
        {"C1 from \u0080 to \u009f, then \u00a0 a space", "C1 from \\u0080 to \\u009f, then \u00a0 a space"},
        // Invisible and reordering characters: a line must read as what it says.
        {"Phone 1 linked: \u202eevil\u202c", "Phone 1 linked: \\u202eevil\\u202c"},
        {"\u202a\u202b\u202d \u2066\u2067\u2068\u2069", "\\u202a\\u202b\\u202d \\u2066\\u2067\\u2068\\u2069"},
        {"marks \u200e\u200f\u061c", "marks \\u200e\\u200f\\u061c"},
        {"one\u2028two\u2029three", "one\\u2028two\\u2029three"},
        {"zero\u200bwidth \ufeff soft\u00adhyphen \u180e",
         "zero\\u200bwidth \\ufeff soft\\u00adhyphen \\u180e"},
        {"\u2060\u2064 \u206a\u206f \ufff9\ufffb", "\\u2060\\u2064 \\u206a\\u206f \\ufff9\\ufffb"},
        // Ordinary texts of other scripts stay, joiners, neighbours of the hidden ranges and emoji included.
        {"\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd \u4f60\u597d \U0001f600\U0001f3a5 "
         "\U0001f1eb\U0001f1f7",
         "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd \u4f60\u597d \U0001f600\U0001f3a5 "
         "\U0001f1eb\U0001f1f7"},
        {"\U0001f469\u200d\U0001f4bb \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 "
         "\u2027\u202f\u2065\u2070\ufffc",
         "\U0001f469\u200d\U0001f4bb \u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 "
         "\u2027\u202f\u2065\u2070\ufffc"},
        // Bytes that are not UTF-8, each shown on its own.
        {"bad \xff\xfe byte", "bad \\xff\\xfe byte"},
        {"raw csi \x9b"
         "2J",
         "raw csi \\x9b2J"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x80"
         "A and at the end \xf0\x9f\x98",
         "cut \\xe2\\x80A and at the end \\xf0\\x9f\\x98"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.path() / "velmora-desktop.log";
        Log log = Log::create(path);
        log.line(c.text);
        const std::string file = read_file(path);
        ASSERT_GE(file.size(), 22u);
        EXPECT_EQ(file.substr(22), c.shown + "\n") << c.shown;
        EXPECT_EQ(log.recent().at(0).substr(10), c.shown);
        EXPECT_TRUE(text::valid_utf8(file)) << c.shown;
    }
}

TEST(log, a_text_is_cut_after_five_hundred_code_points) {
    struct Case {
        std::string text, shown;
    };
    const std::string a499(499, 'a'), e = "\u00e9";
    auto times = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const Case cases[] = {
        {a499 + "b", a499 + "b"},
        {a499 + "bc", a499 + "b\u2026"},
        {times(e, 501), times(e, 500) + "\u2026"},        // code points, not bytes
        {a499.substr(1) + "\n", a499.substr(1) + "\\n"},  // counted after escaping
        {a499 + "\n", a499 + "\\\u2026"},
        {std::string(4 << 20, 'a'), std::string(500, 'a') + "\u2026"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.path() / "velmora-desktop.log";
        Log log = Log::create(path);
        log.line(c.text);
        EXPECT_EQ(read_file(path).substr(22), c.shown + "\n") << c.shown.size();
        EXPECT_EQ(log.recent().at(0).substr(10), c.shown) << c.shown.size();
    }
    // A peer that sends a new long text on every connection grows neither the file nor the recent list.
    TempDir dir;
    auto path = dir.path() / "velmora-desktop.log";
    Log log = Log::create(path);
    const std::string huge(4 << 20, 'v');
    for (int i = 0; i < 41; ++i) log.line("Connected to OBS " + huge + ".");
    EXPECT_EQ(std::filesystem::file_size(path), 41u * (22 + 500 + 3 + 1));
    auto recent = log.recent();
    ASSERT_EQ(recent.size(), 40u);
    for (const auto& l : recent) EXPECT_EQ(l.size(), 10u + 500 + 3);
}

TEST(log, a_line_reaches_a_full_file_whole_or_not_at_all) {
    TempDir dir;
    auto path = dir.path() / "velmora-desktop.log";
    write_file(path, std::string(100, 'x') + "\n");
    // In a child: a file-size limit of 150 bytes stands in for a disk that fills up.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{150, 150};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        Log log = Log::create(path);
        log.line(std::string(60, 'a'));  // 83 bytes: only 49 of them fit
        log.line("short");               // 28 bytes: fits where the long line was cut back
        log.line(std::string(30, 'b'));  // 53 bytes: no longer fits
        ::_exit(log.recent().size() == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "every line still reaches the recent list";
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 2u) << read_file(path);
    EXPECT_EQ(lines[0], std::string(100, 'x'));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[0-9: -]{19}\] short)"))) << lines[1];
    EXPECT_EQ(std::filesystem::file_size(path), 101u + 28u);
}

TEST(log, lines_from_eight_threads_never_mix) {
    TempDir dir;
    auto path = dir.path() / "velmora-desktop.log";
    Log log = Log::create(path);
    std::vector<std::thread> threads;
    const std::string body(300, 'a');
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) log.line("thread " + std::to_string(t) + " " + body);
        });
    for (auto& t : threads) t.join();
    // Lines of 332 bytes: the file starts afresh once, at the line that would take it past the size, and
    // only once, so no line is lost to a second start.
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 1600u - Log::max_file_size / 332);
    std::regex whole(R"(\[[0-9: -]{19}\] thread [0-7] a{300})");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
    EXPECT_EQ(log.recent().size(), 40u);
}
