#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "support/testing.h"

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
    log.line("Phone 1 linked.");
    std::time_t now = std::time(nullptr);
    auto lines = file_lines(dir.path() / "sub" / "velmora-desktop.log");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[0], m, std::regex(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] Phone 1 linked\.)")))
        << lines[0];
    std::tm utc{};
    gmtime_r(&now, &utc);
    int hour = std::stoi(m[4]);
    EXPECT_TRUE(hour == (utc.tm_hour + 3) % 24 || hour == (utc.tm_hour + 4) % 24) << "local time, not UTC";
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
        log.line("after");
        EXPECT_EQ(std::filesystem::file_size(path), (kept ? size : 0) + 28) << size;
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
    log.line("two\nthree");
    EXPECT_EQ(read_file(path).substr(22), "two\nthree\n");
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
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 1600u);
    std::regex whole(R"(\[[0-9: -]{19}\] thread [0-7] a{300})");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
    EXPECT_EQ(log.recent().size(), 40u);
}
