// Saving a file whole: the temp files of saves that died are removed, a save leaves none of its own.
#include "files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/testing.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    pid_t pid = -1;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(files, a_save_removes_the_temp_files_of_saves_whose_process_died) {
    TempDir dir;
    const std::string dead = std::to_string(dead_pid());
    const std::string mine = std::to_string(::getpid());
    ASSERT_FALSE(files::process_alive(std::stoi(dead)));
    ASSERT_TRUE(files::process_alive(::getpid()));
    ASSERT_TRUE(files::process_alive(1));  // another user's process is alive too

    const std::vector<std::string> stale = {
        ".phones.txt." + dead + ".0.tmp", ".phones.txt." + dead + ".17.tmp",
        ".phones.txt." + dead + ".aB3xYz.tmp",  // an install's temp file
    };
    const std::vector<std::string> kept = {
        ".phones.txt." + mine + ".5.tmp",   // a save of this process may be under way
        ".phones.txt.1.0.tmp",              // a living process's
        ".other.txt." + dead + ".0.tmp",    // another file's: its own save cleans it
        ".phones.txt." + dead + ".0.tmp~",  // not our naming
        ".phones.txt." + dead + "..tmp",
        ".phones.txt.x" + dead + ".0.tmp",
        ".phones.txt.-" + dead + ".0.tmp",
        "phones.txt." + dead + ".0.tmp",
        "notes.txt",
    };
    for (const auto& name : stale) testing_support::write_file(dir / name, "half");
    for (const auto& name : kept) testing_support::write_file(dir / name, "keep");
    // A folder and a link of our naming are not ours to remove.
    fs::create_directory(dir / (".phones.txt." + dead + ".1.tmp"));
    fs::create_symlink(dir / "notes.txt", dir / (".phones.txt." + dead + ".2.tmp"));

    ASSERT_TRUE(files::write_atomically(dir / "phones.txt", "A 0\n"));
    EXPECT_EQ(testing_support::read_file(dir / "phones.txt"), "A 0\n");
    std::vector<std::string> want = kept;
    want.push_back("phones.txt");
    want.push_back(".phones.txt." + dead + ".1.tmp");
    want.push_back(".phones.txt." + dead + ".2.tmp");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir.path()), want);
    EXPECT_EQ(testing_support::read_file(dir / "notes.txt"), "keep");
}

TEST(files, saves_killed_mid_way_leave_nothing_after_the_next_save) {
    TempDir dir;
    const std::string text(1 << 20, 'x');
    int left_behind = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) (void)files::write_atomically(dir / "phones.txt", text);
        }
        ::usleep(20000 + 5000 * (round % 4));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        left_behind = std::max<int>(left_behind, static_cast<int>(names_in(dir.path()).size()) - 1);
    }
    ASSERT_TRUE(files::write_atomically(dir / "phones.txt", "A 0\n"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"}) << left_behind << " left at most";
}

TEST(files, a_save_leaves_no_temp_file_of_its_own) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(files::write_atomically(dir / "phones.txt", std::to_string(i)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"});
    auto failed = files::write_atomically(dir / "missing" / "phones.txt", "x");
    EXPECT_EQ(failed, std::unexpected(std::string("No such file or directory")));
}
