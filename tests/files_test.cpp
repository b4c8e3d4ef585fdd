// Saving a file whole: the temp files of saves that died are removed, a save leaves none of its own.
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
    // Rounds go on until the last one left a temp file, so the cleanup below has one to remove.
    std::size_t left = 0;
    for (int round = 0; round < 500 && (round < 20 || left == 0); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) (void)files::write_atomically(dir / "phones.txt", text);
        }
        ::usleep(20000 + 5000 * (round % 4));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        left = names_in(dir.path()).size() - fs::exists(dir / "phones.txt");
    }
    ASSERT_GT(left, 0u) << "no kill landed mid-save";
    ASSERT_TRUE(files::write_atomically(dir / "phones.txt", "A 0\n"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"});
}

TEST(files, a_save_leaves_no_temp_file_of_its_own) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(files::write_atomically(dir / "phones.txt", std::to_string(i)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"});
    auto failed = files::write_atomically(dir / "missing" / "phones.txt", "x");
    EXPECT_EQ(failed, std::unexpected(std::string("No such file or directory")));
}

TEST(files, a_replaced_file_takes_its_mode_less_the_umask_or_exactly) {
    TempDir dir;
    const mode_t old_umask = ::umask(027);
    struct Back {
        mode_t mask;
        ~Back() { ::umask(mask); }
    } back{old_umask};
    struct Case {
        const char* name;
        files::Mode mode;
        mode_t want;
    };
    const Case cases[] = {
        {.name = "default", .mode = {}, .want = 0640},
        {.name = "owner-only", .mode = 0600, .want = 0600},
        {.name = "exact", .mode = files::Mode::exactly(0755), .want = 0755},
        {.name = "exact, odd bits", .mode = files::Mode::exactly(0507), .want = 0507},
    };
    for (const auto& c : cases) {
        // Twice: a new file and one replacing a file of other bits.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(files::write_atomically(dir / c.name, "x", c.mode)) << c.name;
            struct stat st {};
            ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.want) << c.name << " round " << round;
            ::chmod((dir / c.name).c_str(), 0666);
        }
    }
    EXPECT_EQ(names_in(dir.path()).size(), std::size(cases)) << "no temporary file stays";
}

TEST(files, write_all_tells_how_much_went_before_a_failure) {
    TempDir dir;
    const fs::path path = dir / "out";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit cuts the write short, as a full disk would.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{10, 10};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(3);
        if (!files::write_all(fd, "0123")) ::_exit(4);
        const auto cut = files::write_all(fd, "456789abcdefghij");
        if (cut || cut.error().code != EFBIG) ::_exit(5);
        ::_exit(cut.error().written == 6 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing_support::read_file(path), "0123456789");
}
