// The old Velmora USB helper: where its autostart files are, its lock and live holder, and replacing it.
#include "legacy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/testing.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

namespace {

// A child of this test standing in for the old helper. Only this object ever signals it.
class Holder {
  public:
    enum class OnTerm {
        Exit,      // the default: SIGTERM ends it
        Block,     // SIGTERM stays pending, so it survives and the test can see whether one was sent
        HandBack,  // writes this test's pid into `pid_file` (as this program's link loop would), then exits
    };

    // Forks the child and returns once it has reported that its SIGTERM handling is in place, so a
    // signal sent afterwards meets the chosen mode. If the pipe or the fork fails, started() stays
    // false and there is nothing to clean up.
    explicit Holder(OnTerm mode, const fs::path& pid_file = {}) {
        // Both strings are made before the fork. The child can keep bare pointers into its copies
        // because it never leaves this constructor.
        const std::string file = pid_file.string();
        const std::string parent = std::to_string(::getpid());
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            if (mode == OnTerm::HandBack) {
                // The handler reads these two pointers, so they are set before it is installed.
                hand_back_file = file.c_str();
                hand_back_pid = parent.c_str();
                struct sigaction sa {};
                sa.sa_handler = &Holder::hand_back;
                ::sigaction(SIGTERM, &sa, nullptr);
            } else {
                ::signal(SIGTERM, SIG_DFL);
            }
            ::sigprocmask(mode == OnTerm::Block ? SIG_BLOCK : SIG_UNBLOCK, &term, nullptr);
            (void)!::write(ready[1], "r", 1);
            // pause returns whenever a handled signal has run, hence the loop. It also keeps the
            // child from ever falling through into the test's own code.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        if (pid_ > 0) {
            // The parent has closed its writing end, so a child that dies early gives an end of
            // stream: read returns 0 and started_ stays false. The ten seconds cover a child that
            // hangs.
            pollfd p{ready[0], POLLIN, 0};
            char byte;
            started_ = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
            // An ended child remains a zombie, which signal 0 still finds, until its parent reaps
            // it. This thread reaps it promptly, so code under test that watches the pid sees the
            // process disappear.
            reaper_ = std::thread([this] { reap(); });
        }
        ::close(ready[0]);
    }

    ~Holder() {
        {
            // The lock is released before the join, because reap() needs the same mutex to finish.
            // SIGKILL also ends a child that blocks SIGTERM.
            std::lock_guard hold(mutex_);
            if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
        }
        if (reaper_.joinable()) reaper_.join();
    }

    // The reaper thread holds this object's address, so the object must stay where it is.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool started() const { return started_; }
    // Without a child this would be -1 turned into 4294967295, so the tests check started() before
    // using it.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    bool gone() const {
        // The reaper thread sets the flag in the same locked section as its waitpid. Once the pid
        // no longer exists, a call here waits for that section to end and reads true.
        std::lock_guard hold(mutex_);
        return reaped_;
    }
    // Whether a SIGTERM waits in the child's pending set (only meaningful with OnTerm::Block).
    bool term_pending() const {
        std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
        // Signal n is bit n - 1 of the mask: SIGTERM is 15 on Linux, so bit 14, which is 4000 in
        // the hexadecimal that /proc prints.
        const unsigned long long bit = 1ull << (SIGTERM - 1);
        // A signal sent to the process is listed under ShdPnd, one sent to a single thread under
        // SigPnd. Both labels are seven characters long, so substr(7) leaves the mask, and stoull
        // skips the tab before it.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
                if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        return false;
    }

  private:
    // Waits without reaping, then reaps under the mutex, so the destructor never signals a reused pid.
    void reap() {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so its pid cannot be given to another process before
        // the locked waitpid below. The loop repeats a wait that a signal interrupted.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard hold(mutex_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }

    // Runs as a signal handler, so it keeps to calls that are permitted there and leaves through
    // _exit, which skips the test program's exit handlers. O_TRUNC matters when the new pid has
    // fewer digits than the old one.
    static void hand_back(int) {
        const int fd = ::open(hand_back_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, hand_back_pid, std::strlen(hand_back_pid));
            ::close(fd);
        }
        ::_exit(0);
    }
    // A signal handler gets no object, so its input has to be static. The child alone sets these;
    // in the test process they stay null.
    static inline const char* hand_back_file = nullptr;
    static inline const char* hand_back_pid = nullptr;

    pid_t pid_ = -1;
    bool started_ = false;
    // Guarded by mutex_, since the reaper thread writes it while the test reads it.
    bool reaped_ = false;
    mutable std::mutex mutex_;
    std::thread reaper_;
};

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
    // Reaping is what makes the id dead: before waitpid the child would still exist as a zombie
    // and could pass for a live holder.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

// There is no line end, so this can be compared directly with the pid file that take writes.
std::string own_pid() { return std::to_string(::getpid()); }

// This user's home folder in the user database.
std::string user_home() {
    // Looks the user up by id and so does not depend on HOME, which the tests change.
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_dir : "";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line end, so a final one adds no empty entry, and empty text gives no
    // lines at all.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A home, configuration folder, data folder and a fake "systemctl" that records its arguments, one
// run a line. PATH holds only the fake, so no real service manager is ever asked.
struct Desk {
    // The folder comes first because the other members build their paths from it. It is also
    // destroyed last, after the environment guards.
    TempDir tmp;
    fs::path data = tmp / "data";
    fs::path config = tmp / "config";
    fs::path bin = tmp / "bin";
    fs::path calls_file = tmp / "systemctl-calls";
    // The fake still runs with this PATH, because it names /bin/sh by its full path and uses
    // printf, which is built into common shells.
    EnvGuard path_env{"PATH", bin.string()};
    EnvGuard xdg_env{"XDG_CONFIG_HOME", config.string()};
    EnvGuard home_env{"HOME", (tmp / "home").string()};

    fs::path unit() const { return config / "systemd" / "user" / "velmora-usb.service"; }
    fs::path entry() const { return config / "autostart" / "velmora-usb.desktop"; }
    fs::path lock() const { return data / "velmora-usb.lock"; }
    fs::path helper() const { return data / "usb-helper"; }

    // Passing false leaves bin empty, so a search for systemctl finds nothing at all.
    explicit Desk(bool with_systemctl = true) {
        fs::create_directories(bin);
        if (with_systemctl) {
            // "$*" joins the arguments with spaces and >> appends, so two runs leave two lines in
            // the order they were made.
            write_file(bin / "systemctl",
                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls_file.string() + "'\n");
            fs::permissions(bin / "systemctl", fs::perms::owner_all);
        }
    }
    std::vector<std::string> calls() const { return lines_of(read_file(calls_file)); }
    // Takes text rather than a number, so that a test can write a trailing line end or an empty
    // file.
    void old_lock(const std::string& pid_text) const {
        fs::create_directories(lock());
        write_file(lock() / "pid", pid_text);
    }
    // The folders for these files do not exist yet, so this relies on write_file to make them.
    void old_files() const {
        write_file(unit(), "[Service]\n");
        write_file(entry(), "[Desktop Entry]\n");
        write_file(helper() / "bin" / "velmora-usb", "old");
    }
};

// The order is part of the expectation: the unit is disabled first, and the reload comes once the
// autostart files are deleted.
const std::vector<std::string> both_runs = {"--user disable --now velmora-usb.service",
                                            "--user daemon-reload"};

}  // namespace

TEST(legacy, configuration_base_follows_xdg_config_home_only_when_absolute) {
    struct Case {
        const char* what;
        std::optional<std::string> xdg, home;
        std::optional<std::string> base;
    };
    // The base is XDG_CONFIG_HOME if that is absolute, else .config under HOME if that is
    // absolute, else .config under the user database's home. "conf" with "/home/u" therefore gives
    // "/home/u/.config", and "conf" with no HOME falls through to the database.
    const Case cases[] = {
        {.what = "absolute XDG_CONFIG_HOME", .xdg = "/x/conf", .home = "/home/u", .base = "/x/conf"},
        {.what = "unset XDG_CONFIG_HOME", .xdg = std::nullopt, .home = "/home/u", .base = "/home/u/.config"},
        {.what = "empty XDG_CONFIG_HOME", .xdg = "", .home = "/home/u", .base = "/home/u/.config"},
        {.what = "relative XDG_CONFIG_HOME", .xdg = "conf", .home = "/home/u", .base = "/home/u/.config"},
        {.what = "no HOME: the user database's home",
         .xdg = "conf",
         .home = std::nullopt,
         .base = user_home() + "/.config"},
        {.what = "empty HOME", .xdg = std::nullopt, .home = "", .base = user_home() + "/.config"},
        {.what = "relative HOME", .xdg = std::nullopt, .home = "rel", .base = user_home() + "/.config"},
    };
    for (const auto& c : cases) {
        // Both variables are set anew for each case, and the guards end with the loop body, so no
        // case sees another's values.
        EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        EnvGuard home("HOME", c.home);
        std::vector<fs::path> want;
        if (c.base)
            want = {fs::path(*c.base) / "systemd/user/velmora-usb.service",
                    fs::path(*c.base) / "autostart/velmora-usb.desktop"};
        // The comparison includes the order: the systemd unit first, then the desktop entry.
        EXPECT_EQ(legacy::autostart_files(), want) << c.what;
    }
}

TEST(legacy, autostart_present_when_either_file_is_there) {
    Desk desk;
    EXPECT_FALSE(legacy::autostart_present());
    // An empty file is enough, because presence counts and not content.
    write_file(desk.entry(), "");
    EXPECT_TRUE(legacy::autostart_present());
    fs::remove(desk.entry());
    write_file(desk.unit(), "");
    EXPECT_TRUE(legacy::autostart_present());
    fs::remove(desk.unit());
    // A link is followed: one that points nowhere is no file.
    fs::create_directories(desk.entry().parent_path());
    fs::create_symlink(desk.tmp / "nowhere", desk.entry());
    EXPECT_FALSE(legacy::autostart_present());
}

TEST(legacy, take_makes_the_lock_and_dropping_the_guard_removes_it) {
    TempDir tmp;
    // None of these three folders exists, so take has to create the whole path as well as the
    // lock.
    const fs::path data = tmp / "not" / "yet" / "there";
    auto taken = legacy::take(data);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    // The result has two layers: the outer one carries an error text, and the inner optional is
    // empty when someone else holds the lock.
    std::optional<legacy::LockGuard> guard = std::move(*taken);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->path(), data / "velmora-usb.lock");
    EXPECT_TRUE(fs::is_directory(data / "velmora-usb.lock"));
    EXPECT_EQ(read_file(data / "velmora-usb.lock" / "pid"), own_pid());
    EXPECT_EQ(legacy::holder(data), std::nullopt) << "this process never counts as the holder";

    legacy::LockGuard moved = std::move(*guard);
    // Destroying the emptied guard must not delete a lock that now belongs to `moved`.
    guard.reset();
    EXPECT_TRUE(fs::exists(data / "velmora-usb.lock")) << "a moved-from guard holds nothing";
    // An unexpected extra file shows that the release removes the folder with everything in it;
    // removing just the pid file and then the folder would fail here.
    write_file(data / "velmora-usb.lock" / "extra", "x");
    { legacy::LockGuard gone = std::move(moved); }
    EXPECT_FALSE(fs::exists(data / "velmora-usb.lock"));
}

TEST(legacy, tells_a_live_holder_from_a_stale_lock) {
    // With SIGTERM blocked, a signal sent by mistake stays pending, so the check after the loop
    // can find it.
    Holder live(Holder::OnTerm::Block);
    ASSERT_TRUE(live.started());
    const std::string pid = std::to_string(live.pid());
    struct Case {
        const char* what;
        std::optional<std::string> pid_file;  // none: the lock directory has no pid file
        bool held;
    };
    // White space around the number, one plus and leading zeros are accepted: "+00123" reads as
    // 123. The upper bound is 2147483647, the largest 32-bit pid. 4294967296 is listed because it
    // would wrap to 0 if cut to 32 bits.
    const Case cases[] = {
        {"live holder", pid, true},
        {"live holder with white space around", " \t" + pid + "\n", true},
        {"live holder with a plus and leading zeros", "+00" + pid, true},
        {"no pid file", std::nullopt, false},
        {"empty pid file", "", false},
        {"letters", "abc", false},
        {"digits then letters", pid + "x", false},
        {"negative", "-" + pid, false},
        {"lone plus", "+", false},
        {"zero (would be the process group)", "0", false},
        {"this process", own_pid(), false},
        {"a process that has ended", std::to_string(dead_pid()), false},
        {"just above the largest pid", "2147483648", false},
        {"all ones in 32 bits (would be -1, every process)", "4294967295", false},
        {"too large for 32 bits", "4294967296", false},
        {"far too large", "99999999999999999999999", false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path data = tmp.path();
        const fs::path lock = data / "velmora-usb.lock";
        fs::create_directories(lock);
        // This marker tells a lock that was cleared and made again from one that was left as it
        // was.
        write_file(lock / "keep", "x");
        if (c.pid_file) write_file(lock / "pid", *c.pid_file);

        // Asked before take, since take replaces a stale lock and with it the pid file being
        // tested.
        EXPECT_EQ(legacy::holder(data), c.held ? std::optional(live.pid()) : std::nullopt) << c.what;
        auto taken = legacy::take(data);
        ASSERT_TRUE(taken.has_value()) << c.what << ": " << taken.error();
        // A held lock is not an error: the outer result has a value and the inner optional is
        // empty.
        EXPECT_EQ(taken->has_value(), !c.held) << c.what;
        if (c.held) {
            EXPECT_TRUE(fs::exists(lock / "keep")) << c.what << ": a held lock is left untouched";
            EXPECT_EQ(read_file(lock / "pid"), *c.pid_file) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(lock / "keep")) << c.what << ": a stale lock is cleared";
            // `taken` is still in scope and holds its guard, so the new lock is there to be read.
            EXPECT_EQ(read_file(lock / "pid"), own_pid()) << c.what;
        }
    }
    EXPECT_FALSE(live.term_pending()) << "telling a holder apart sends it nothing";
    EXPECT_FALSE(live.gone());
}

TEST(legacy, holder_of_another_user_still_holds_the_lock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look from another user's side";
    TempDir tmp;
    // The child gives up root, so the folder, and the lock below, must be open to other users
    // before it can read the pid file.
    fs::permissions(tmp.path(), fs::perms::all);
    write_file(tmp / "velmora-usb.lock" / "pid", own_pid());
    fs::permissions(tmp / "velmora-usb.lock", fs::perms::all);
    // A child turned into another user sees this (root) process: signal 0 fails with EPERM.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because setgid would be refused once setuid has given up
        // root. Exit code 2 marks a failed set-up, as opposed to 1 for a wrong answer.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The pid file names the parent, which for the child is another process, so the rule that
        // a process never counts as its own holder does not apply.
        const auto found = legacy::holder(tmp.path());
        ::_exit(found == static_cast<std::uint32_t>(::getppid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(legacy, a_lock_that_cannot_be_made_is_an_error_not_a_holder) {
    TempDir tmp;
    // With a plain file in place of the folder, making the lock below it fails with ENOTDIR, whose
    // system text is expected unchanged.
    write_file(tmp / "data", "a file where the data folder should be");
    auto taken = legacy::take(tmp / "data");
    ASSERT_FALSE(taken.has_value()) << "a folder that cannot be made is no old helper";
    EXPECT_EQ(taken.error(), "Not a directory");

    // The directory is made but its pid file cannot be written (a file-size limit stands in for a full
    // disk): the system's text again, in a child so the limit stays there.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored above because its default action would kill the child at the first
        // write. Ignored, the write fails with EFBIG, whose text is "File too large".
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(2);
        auto full = legacy::take(tmp / "full");
        ::_exit(!full.has_value() && full.error() == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(legacy, replace_with_nothing_of_the_old_helper_only_asks_systemctl) {
    Desk desk;
    fs::create_directories(desk.data);
    ASSERT_TRUE(legacy::replace(desk.data).has_value());
    // Both systemctl runs are made even when there is nothing to disable.
    EXPECT_EQ(desk.calls(), both_runs);
    EXPECT_FALSE(fs::exists(desk.helper()));

    // Without a live holder the lock directory stays: ours, or a stale one that take clears.
    auto taken = legacy::take(desk.data);
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    std::optional<legacy::LockGuard> guard = std::move(*taken);
    // The helper folder has to go even while this process holds the lock: its own pid in the lock
    // does not count as a running old helper.
    write_file(desk.helper() / "x", "old");
    ASSERT_TRUE(legacy::replace(desk.data).has_value());
    EXPECT_EQ(read_file(desk.lock() / "pid"), own_pid());
    EXPECT_FALSE(fs::exists(desk.helper()));
    // Releases our own lock first, so that the next step starts from a lock with a dead pid.
    guard.reset();

    desk.old_lock(std::to_string(dead_pid()));
    ASSERT_TRUE(legacy::replace(desk.data).has_value());
    EXPECT_TRUE(fs::exists(desk.lock() / "pid"));
}

TEST(legacy, replace_works_without_systemctl) {
    Desk desk(false);
    desk.old_files();
    // A missing systemctl is not a failure: the files are deleted all the same.
    ASSERT_TRUE(legacy::replace(desk.data).has_value());
    EXPECT_FALSE(fs::exists(desk.unit()));
    EXPECT_FALSE(fs::exists(desk.entry()));
    EXPECT_FALSE(fs::exists(desk.helper()));
}

TEST(legacy, replace_stops_a_holder_that_ends_on_sigterm) {
    Desk desk;
    desk.old_files();
    Holder old(Holder::OnTerm::Exit);
    ASSERT_TRUE(old.started());
    desk.old_lock(std::to_string(old.pid()) + "\n");

    ASSERT_TRUE(legacy::replace(desk.data).has_value());
    EXPECT_EQ(desk.calls(), both_runs);
    // replace must not return while the old process still exists, because its lock and files are
    // removed on the strength of its end.
    EXPECT_TRUE(old.gone());
    EXPECT_FALSE(fs::exists(desk.unit()));
    EXPECT_FALSE(fs::exists(desk.entry()));
    EXPECT_FALSE(fs::exists(desk.lock()));
    EXPECT_FALSE(fs::exists(desk.helper()));
    EXPECT_TRUE(fs::exists(desk.data)) << "only the old helper's parts go";
}

TEST(legacy, replace_keeps_a_lock_this_process_took_meanwhile) {
    Desk desk;
    desk.old_files();
    // The lock folder has to exist before the handler can create a file in it, and the child's pid
    // is known only after the fork. So the folder is made first and the pid filled in below.
    desk.old_lock("");
    Holder old(Holder::OnTerm::HandBack, desk.lock() / "pid");
    ASSERT_TRUE(old.started());
    write_file(desk.lock() / "pid", std::to_string(old.pid()));

    ASSERT_TRUE(legacy::replace(desk.data).has_value());
    EXPECT_TRUE(old.gone());
    // SIGTERM makes the old process write this test's pid and exit. replace therefore has to look
    // at the lock again after the holder has ended; deleting it on the earlier reading would
    // remove a lock that this process now owns.
    EXPECT_EQ(read_file(desk.lock() / "pid"), own_pid());
    EXPECT_FALSE(fs::exists(desk.helper()));
}

TEST(legacy, replace_gives_up_on_a_holder_that_outlives_sigterm) {
    Desk desk;
    desk.old_files();
    // The blocked SIGTERM stays pending, so the child survives and the test can still see that it
    // was sent.
    Holder old(Holder::OnTerm::Block);
    ASSERT_TRUE(old.started());
    desk.old_lock(std::to_string(old.pid()));

    const auto start = std::chrono::steady_clock::now();
    auto result = legacy::replace(desk.data);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The old Velmora USB is still running. Close its window and try again.");
    // The bound sits 100 ms under the two seconds, leaving room for timing differences.
    EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "it waits about 2 seconds first";
    EXPECT_TRUE(old.term_pending()) << "it was asked to end";
    EXPECT_FALSE(old.gone());
    // The autostart part is complete before the wait for the holder, so giving up on the holder
    // does not undo it.
    EXPECT_EQ(desk.calls(), both_runs);
    EXPECT_EQ(read_file(desk.lock() / "pid"), std::to_string(old.pid()));
    // The lock and the program files stay because the process using them is still running.
    EXPECT_TRUE(fs::exists(desk.helper() / "bin" / "velmora-usb"));
}

TEST(legacy, replace_stops_at_an_autostart_entry_it_cannot_delete) {
    Desk desk;
    desk.old_files();
    // A folder with something in it where the entry should be cannot be deleted as a file, even by root.
    fs::remove(desk.entry());
    // Writing a file below the entry's path turns the entry itself into a folder that is not
    // empty.
    write_file(desk.entry() / "inside", "x");
    // Blocking SIGTERM would leave a signal visible as pending, which makes the "no signal" check
    // below meaningful.
    Holder old(Holder::OnTerm::Block);
    ASSERT_TRUE(old.started());
    desk.old_lock(std::to_string(old.pid()));

    auto result = legacy::replace(desk.data);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Could not remove " + desk.entry().string() + ": Is a directory");
    // The unit is deleted before the entry, so it is already gone when the entry fails.
    EXPECT_FALSE(fs::exists(desk.unit())) << "what was done before the error stays done";
    // The failed deletion falls between the two systemctl runs, so the list holds the disable call
    // alone.
    EXPECT_EQ(desk.calls(), std::vector<std::string>{both_runs.front()}) << "no daemon-reload";
    EXPECT_FALSE(old.term_pending()) << "no signal";
    // Stopping the holder and clearing its lock and files come after the autostart step, so none
    // of that has begun.
    EXPECT_TRUE(fs::exists(desk.lock() / "pid"));
    EXPECT_TRUE(fs::exists(desk.helper()));
}
