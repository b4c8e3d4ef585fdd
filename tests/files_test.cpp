// Saving a file whole: the temp files of saves that died are removed and those of saves under way kept, a
// save leaves none of its own, and a replaced file keeps its mode and the links that lead to it.
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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

// A writer in another PID namespace (a sandbox, a container sharing the folder) has an id that names no
// process here; the lock it holds on its temp file is what tells that its save is under way.
TEST(files, a_temp_file_locked_by_a_writer_in_another_pid_namespace_stays_until_it_ends) {
    if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
    TempDir dir;
    const std::string dead = std::to_string(dead_pid());
    const fs::path held = dir / (".phones.txt." + dead + ".0.tmp");
    const std::string orphan = ".phones.txt." + dead + ".1.tmp";
    testing_support::write_file(held, "half");
    testing_support::write_file(dir / orphan, "half");

    // flock(1) holds the file locked in a PID namespace of its own until its cat sees the end of input.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    std::vector<std::string> args = {"unshare", "-p", "-f", "--kill-child", "flock", held.string(), "cat"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t writer = -1;
    const int spawned = ::posix_spawnp(&writer, "unshare", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);
    const bool locked = testing_support::wait_until([&] {
        const int probe = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        const bool taken = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(probe);
        return taken;
    });
    if (!locked) {
        ::close(input[1]);
        ::waitpid(writer, nullptr, 0);
        FAIL() << "the writer never locked its file";
    }

    ASSERT_TRUE(files::write_atomically(dir / "phones.txt", "A 0\n"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{held.filename().string(), "phones.txt"}))
        << "the unlocked one goes, the held one stays";
    EXPECT_EQ(testing_support::read_file(held), "half");

    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(files::write_atomically(dir / "phones.txt", "A 1\n"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"});
}

// The other way round: a cleanup in another PID namespace sees no process behind this one's temp files,
// and still never takes one of its saves under way.
TEST(files, a_cleanup_that_cannot_see_the_writer_fails_none_of_its_saves) {
    if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
    TempDir dir;
    const fs::path path = dir / "phones.txt";
    const pid_t cleaner = ::fork();
    ASSERT_GE(cleaner, 0);
    if (cleaner == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
        const pid_t inside = ::fork();  // the first process of the new namespace
        if (inside == 0) {
            if (files::process_alive(::getppid())) ::_exit(3);  // the test's processes are out of sight
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until) files::remove_orphaned_temps(path);
            ::_exit(0);
        }
        int status = 0;
        ::_exit(inside > 0 && ::waitpid(inside, &status, 0) == inside && WIFEXITED(status)
                    ? WEXITSTATUS(status)
                    : 4);
    }
    const std::string text(64 << 10, 'x');
    int saves = 0, failed = 0;
    std::string first_error;
    int status = 0;
    while (::waitpid(cleaner, &status, WNOHANG) == 0) {
        auto saved = files::write_atomically(path, text);
        ++saves;
        if (!saved && failed++ == 0) first_error = saved.error();
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cleaner ended with " << status;
    EXPECT_GT(saves, 0);
    EXPECT_EQ(failed, 0) << "of " << saves << " saves; the first: " << first_error;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"});
}

TEST(files, a_save_leaves_no_temp_file_of_its_own) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(files::write_atomically(dir / "phones.txt", std::to_string(i)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"});
    auto failed = files::write_atomically(dir / "missing" / "phones.txt", "x");
    EXPECT_EQ(failed, std::unexpected(std::string("No such file or directory")));
}

// A new file takes the mode given (less the umask, or exactly); a file replaced keeps its own, which the
// user may have set (a phones.txt of 0600, an OBS config.json of 0644).
TEST(files, a_new_file_takes_its_mode_and_a_replaced_one_keeps_its_own) {
    TempDir dir;
    const mode_t old_umask = ::umask(027);
    struct Back {
        mode_t mask;
        ~Back() { ::umask(mask); }
    } back{old_umask};
    struct Case {
        const char* name;
        files::Mode mode;
        mode_t new_file;
        mode_t replaced;  // the bits of the file a save replaces, and keeps
    };
    const Case cases[] = {
        {.name = "default", .mode = {}, .new_file = 0640, .replaced = 0600},
        {.name = "default, wider than the umask", .mode = {}, .new_file = 0640, .replaced = 0666},
        {.name = "owner-only", .mode = 0600, .new_file = 0600, .replaced = 0644},
        {.name = "exact", .mode = files::Mode::exactly(0755), .new_file = 0755, .replaced = 0750},
        {.name = "exact, odd bits", .mode = files::Mode::exactly(0507), .new_file = 0507, .replaced = 0604},
    };
    for (const auto& c : cases) {
        auto mode_now = [&] {
            struct stat st {};
            return ::stat((dir / c.name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
        };
        ASSERT_TRUE(files::write_atomically(dir / c.name, "x", c.mode)) << c.name;
        EXPECT_EQ(mode_now(), c.new_file) << c.name << ", new";
        ASSERT_EQ(::chmod((dir / c.name).c_str(), c.replaced), 0);
        ASSERT_TRUE(files::write_atomically(dir / c.name, "y", c.mode)) << c.name;
        EXPECT_EQ(mode_now(), c.replaced) << c.name << ", replaced";
        EXPECT_EQ(testing_support::read_file(dir / c.name), "y");
    }
    EXPECT_EQ(names_in(dir.path()).size(), std::size(cases)) << "no temporary file stays";
}

// A user who keeps the file in a folder of their own and links it in keeps the link: the file it leads
// to is replaced, beside itself, and keeps its mode.
TEST(files, a_save_through_a_symbolic_link_replaces_the_file_it_leads_to) {
    struct Case {
        const char* name;
        // Made in order: the link, and what it holds ("@" for the test's folder, so the link is absolute).
        std::vector<std::pair<std::string, std::string>> links;
        std::string target;     // the file written, under "own"
        bool dangling = false;  // the target is not there before the save
    };
    const Case cases[] = {
        {.name = "absolute", .links = {{"data/phones.txt", "@own/phones.txt"}}, .target = "phones.txt"},
        {.name = "relative", .links = {{"data/phones.txt", "../own/phones.txt"}}, .target = "phones.txt"},
        {.name = "a link to a link",
         .links = {{"own/middle", "kept.txt"}, {"data/phones.txt", "@own/middle"}},
         .target = "kept.txt"},
        // As an editor does: the file the link names is made.
        {.name = "dangling",
         .links = {{"data/phones.txt", "../own/new.txt"}},
         .target = "new.txt",
         .dangling = true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "own");
        if (!c.dangling) {
            testing_support::write_file(dir / "own" / c.target, "old");
            ::chmod((dir / "own" / c.target).c_str(), 0600);
        }
        auto held = [&](const std::string& to) {
            return to.starts_with("@") ? (dir / to.substr(1)).string() : to;
        };
        for (const auto& [link, to] : c.links) fs::create_symlink(held(to), dir / link);
        // A save of the target's that died, beside the target: the cleanup looks there.
        const std::string orphan = "." + c.target + "." + std::to_string(dead_pid()) + ".0.tmp";
        testing_support::write_file(dir / "own" / orphan, "half");
        std::vector<std::string> own_before = names_in(dir / "own"), data_before = names_in(dir / "data");
        std::erase(own_before, orphan);
        if (c.dangling) own_before.push_back(c.target);
        std::sort(own_before.begin(), own_before.end());

        ASSERT_TRUE(files::write_atomically(dir / "data/phones.txt", "A 0\n")) << c.name;
        EXPECT_TRUE(fs::is_symlink(dir / "data/phones.txt")) << c.name;
        EXPECT_EQ(fs::read_symlink(dir / "data/phones.txt").string(), held(c.links.back().second)) << c.name;
        EXPECT_EQ(testing_support::read_file(dir / "own" / c.target), "A 0\n") << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "own" / c.target).c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 07777, c.dangling ? 0666 & ~mask : 0600) << c.name;
        EXPECT_EQ(names_in(dir / "own"), own_before) << c.name;
        EXPECT_EQ(names_in(dir / "data"), data_before) << c.name;
    }
}

TEST(files, a_save_through_a_link_that_leads_nowhere_usable_fails_and_keeps_the_link) {
    struct Case {
        const char* name;
        std::string to;  // what the link holds
        std::string error;
    };
    const Case cases[] = {
        {.name = "into a missing folder", .to = "missing/phones.txt", .error = "No such file or directory"},
        {.name = "a loop", .to = "phones.txt", .error = "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_symlink(c.to, dir / "phones.txt");
        EXPECT_EQ(files::write_atomically(dir / "phones.txt", "A 0\n"), std::unexpected(c.error)) << c.name;
        EXPECT_EQ(fs::read_symlink(dir / "phones.txt"), c.to) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"phones.txt"}) << c.name;
    }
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
