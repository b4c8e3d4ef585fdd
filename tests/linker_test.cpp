// The Android half of the link loop over a fake adb: rows, slots, the adb download, the old helper.
#include "linker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <ranges>
#include <thread>

#include "support/fake_adb.h"
#include "support/https_server.h"
#include "support/testing.h"
#include "support/zip_fixture.h"

using fake_adb::FakeAdb;
using fake_adb::Reply;
using testing_support::EnvGuard;
using testing_support::TempDir;

namespace {

using Args = std::vector<std::string>;

// The tests compare this line as a whole, so the wording here and in the linker must change
// together. It is expected when adb works and the last row is gone, and it is not repeated while
// the cable stays empty.
const std::string waiting =
    "Waiting for a phone: plug it in with a data USB cable and turn on USB debugging (Developer options).";

// adb found nowhere: PATH, the SDK variables and the home all lead to an empty folder of its own.
struct NoAdbAnywhere {
    // Must stay the first member: members are built in order and the guards below read its path.
    // They are destroyed in reverse, so the variables are put back before the folder goes.
    TempDir empty;
    EnvGuard path{"PATH", empty.path().string()};
    EnvGuard sdk{"ANDROID_HOME", std::nullopt};
    EnvGuard sdk_root{"ANDROID_SDK_ROOT", std::nullopt};
    EnvGuard home{"HOME", empty.path().string()};
    EnvGuard data_home{"XDG_DATA_HOME", (empty.path() / "share").string()};
};

// One link loop over a fake adb, with a clock the test moves.
class LinkLoop : public ::testing::Test {
  protected:
    // Declared ahead of the members that build paths from it, and so destroyed after them:
    // `shared` still has its folder while it shuts down.
    TempDir home;
    EnvGuard xdg_config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    // Points at a socket that does not exist, so a USB service on the machine running the tests
    // cannot change the result. That is why passes here report the iPhone state "missing" and log
    // the line that begins with `usbmux_prefix`.
    EnvGuard usbmux{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (home.path() / "no-usbmuxd").string()};
    std::filesystem::path data = home.path() / "data";
    std::unique_ptr<Shared> shared = std::make_unique<Shared>(data);
    FakeAdb adb;
    linker::PassState state;
    // Time stands still unless a test adds to it, so an interval such as the minute between
    // battery readings is tested without sleeping.
    linker::Clock::time_point clock = linker::Clock::time_point(std::chrono::hours(1));
    // An index into `recent()`, which keeps just the last forty lines. A test that logs more than
    // forty would make `new_lines` miss some, because the size stops growing and the index no
    // longer marks the same line.
    std::size_t seen_lines = 0;

    void SetUp() override {
        // Reads the member at each call instead of capturing a value, so a later `clock +=` is
        // seen by the next pass.
        state.now = [this] { return clock; };
        adb.fallback(Reply{});  // anything not scripted succeeds with no output
        shared->adb.with([&](auto& path) { path = adb.path(); });
    }

    // Runs on the test's own thread and returns when the pass is done, so its effects can be
    // checked without waiting. What must be remembered between passes lives in `state`, which is
    // the same object each time.
    void pass() { linker::one_pass(*shared, state, data / "phones.txt"); }

    // The log lines written since the last call, without their time.
    std::vector<std::string> new_lines() {
        std::vector<std::string> out;
        auto recent = shared->log.recent();
        // The display format is "HH:MM:SS" and two spaces, 8 + 2 = 10 characters, so "09:05:03
        // Phone 1 unplugged (R58M)." becomes "Phone 1 unplugged (R58M).".
        for (std::size_t i = seen_lines; i < recent.size(); ++i) out.push_back(recent[i].substr(10));
        seen_lines = recent.size();
        return out;
    }

    Snapshot stored() { return shared->state.copy(); }

    // Keeps the commands aimed at one phone, those that begin with "-s" and its serial. Commands
    // to adb itself, such as "start-server" and "devices", are left out, so index 0 is the first
    // thing done with that phone.
    std::vector<Args> calls_for(const std::string& serial) {
        std::vector<Args> out;
        for (auto& c : adb.calls())
            if (c.size() > 1 && c[0] == "-s" && c[1] == serial) out.push_back(c);
        return out;
    }

    // Scripts the two answers a linked phone's row is built from: the model, with the newline a
    // shell prints after it, and the battery, taken from the "level:" line. Calling it again for
    // the same serial replaces the answers, as the battery test does with 80.
    void phone(const std::string& serial, const std::string& model, int level) {
        adb.on({"-s", serial, "shell", "getprop", "ro.product.model"}, Reply{model + "\n"});
        adb.on({"-s", serial, "shell", "dumpsys", "battery"},
               Reply{"Current Battery Service state:\n  level: " + std::to_string(level) + "\n"});
    }
};

// Just the fixed start of the line is compared; the text in the parentheses is left open.
const std::string usbmux_prefix = "No iPhone link: Apple's USB service is not running (";

// With a start position of 0, `rfind` can match at index 0 alone, so it does not search the rest
// of the string.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST_F(LinkLoop, first_empty_pass_announces_adb_and_waits_then_stays_quiet) {
    adb.devices({});
    pass();
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(starts_with(lines[0], usbmux_prefix));
    EXPECT_EQ(lines[1], "Using adb: " + adb.path().string());
    EXPECT_EQ(lines[2], waiting);
    EXPECT_EQ(adb.calls().front(), Args{"start-server"});
    auto s = stored();
    EXPECT_EQ(s.adb_state, "ready");
    EXPECT_EQ(s.adb_path, adb.path().string());
    EXPECT_EQ(s.iphone_state, "missing");
    EXPECT_TRUE(s.phones.empty());

    // Taken through `snapshot()`, not `stored()`, to compare what would be published. Two more
    // passes over the same empty cable must leave it equal, since a difference is what makes the
    // loop publish.
    Snapshot before = shared->snapshot();
    pass();
    pass();
    EXPECT_TRUE(new_lines().empty());
    EXPECT_EQ(shared->snapshot(), before) << "nothing changed, nothing to publish";
    int starts = 0;
    // The comparison adds 1 or 0. Three passes have run by now, so a count of 1 shows that the
    // server is started when adb is first taken into use and not again on each pass.
    for (auto& c : adb.calls()) starts += c == Args{"start-server"};
    EXPECT_EQ(starts, 1);
}

TEST_F(LinkLoop, phone_plugged_unplugged_and_back) {
    adb.devices({});
    pass();
    new_lines();
    phone("R58M", "Pixel 7", 85);
    adb.devices({{"R58M", "device"}});
    pass();
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{"Phone 1 linked: Pixel 7 (R58M)  ->  http://127.0.0.1:8555/"}));
    auto calls = calls_for("R58M");
    std::vector<Args> heads;
    // Drops "-s" and the serial and keeps at most three words, so the broadcast is checked as
    // {"shell", "am", "broadcast"} without its further arguments. `calls_for` guarantees two
    // words, which keeps `begin() + 2` in range, and `min` covers commands shorter than five.
    for (auto& c : calls) heads.push_back(Args(c.begin() + 2, c.begin() + std::min<size_t>(c.size(), 5)));
    ASSERT_EQ(heads.size(), 6u);
    EXPECT_EQ(heads[0], (Args{"forward", "--list"}));
    // The computer's ports are 8555 and 8554 plus ten times the slot, and the phone's side stays
    // 8555 and 8554. Slot 0 therefore maps each port to itself, while slot 3 uses 8585 and 8584.
    EXPECT_EQ(calls[1], (Args{"-s", "R58M", "forward", "tcp:8555", "tcp:8555"}));
    EXPECT_EQ(calls[2], (Args{"-s", "R58M", "forward", "tcp:8554", "tcp:8554"}));
    EXPECT_EQ(heads[3], (Args{"shell", "getprop", "ro.product.model"}));
    EXPECT_EQ(heads[4], (Args{"shell", "dumpsys", "battery"}));
    EXPECT_EQ(heads[5], (Args{"shell", "am", "broadcast"}));
    // The file holds the slot, counted from 0, while rows and log lines show the slot plus one:
    // "R58M 0" is Phone 1.
    EXPECT_EQ(testing_support::read_file(data / "phones.txt"), "R58M 0\n");
    auto s = stored();
    ASSERT_EQ(s.phones.size(), 1u);
    // Compares the serialized text, so the names, the order of the fields and the explicit nulls
    // are all fixed by this check.
    EXPECT_EQ(to_json(s.phones[0]).dump(),
              R"({"serial":"R58M","phone":1,"model":"Pixel 7","kind":"android","battery":85,)"
              R"("url":"http://127.0.0.1:8555/","state":"linked","message":null,"obs":null})");

    // Forwards now in place: no new forward, no model read, no broadcast, battery not before a minute.
    adb.on({"-s", "R58M", "forward", "--list"}, Reply{"R58M tcp:8555 tcp:8555\nR58M tcp:8554 tcp:8554\n"});
    adb.clear_calls();
    // 59 seconds after the first reading the battery is left alone; the one second added below
    // makes exactly 60, which is enough for a new one. The limit is therefore inclusive.
    clock += std::chrono::seconds(59);
    pass();
    EXPECT_TRUE(new_lines().empty());
    EXPECT_EQ(calls_for("R58M"), (std::vector<Args>{{"-s", "R58M", "forward", "--list"}}));
    clock += std::chrono::seconds(1);
    phone("R58M", "Pixel 7", 80);
    pass();
    EXPECT_EQ(calls_for("R58M").back(), (Args{"-s", "R58M", "shell", "dumpsys", "battery"}));
    EXPECT_EQ(stored().phones[0].battery, 80);

    // Unplugged, then back: the link is sent again, the model is not read again.
    adb.devices({});
    pass();
    EXPECT_EQ(new_lines(), (std::vector<std::string>{"Phone 1 unplugged (R58M).", waiting}));
    adb.devices({{"R58M", "device"}});
    adb.clear_calls();
    pass();
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{"Phone 1 linked: Pixel 7 (R58M)  ->  http://127.0.0.1:8555/"}));
    int model_reads = 0, broadcasts = 0, battery_reads = 0;
    for (auto& c : calls_for("R58M")) {
        // In a shell command index 0 is "-s", 1 the serial, 2 "shell" and 3 the program. The size
        // test keeps shorter commands from being read past their end.
        model_reads += c.size() > 3 && c[3] == "getprop";
        broadcasts += c.size() > 3 && c[3] == "am";
        battery_reads += c.size() > 3 && c[3] == "dumpsys";
    }
    EXPECT_EQ(model_reads, 0);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_EQ(battery_reads, 1) << "the reading went with the unplug";
}

TEST_F(LinkLoop, phones_waiting_for_the_user_or_the_system) {
    // A known serial keeps its number while unauthorized; an unknown one shows none and gets no slot.
    testing_support::write_file(data / "phones.txt", "KNOWN 4\n");
    // Slots come from the map held in `state`, so the file just written has to be loaded before
    // the pass for KNOWN to have its number.
    state.map = phones::PhoneMap::load(data / "phones.txt");
    // One device for each way of not being usable yet. The "no permissions" text carries a long
    // explanation and still becomes "nopermissions"; "recovery" has no state of its own, so it
    // becomes "other" with adb's word in the message.
    adb.devices({{"KNOWN", "unauthorized"},
                 {"NEW", "unauthorized"},
                 {"OFF", "offline"},
                 {"PERM", "no permissions (user in plugdev group; are your udev rules wrong?)"},
                 {"REC", "recovery"}});
    pass();
    new_lines();
    auto rows = stored().phones;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].serial, "KNOWN");
    EXPECT_EQ(rows[0].phone, 5);
    EXPECT_EQ(rows[0].state, "unauthorized");
    EXPECT_EQ(rows[0].message,
              "The phone is asking \"Allow USB debugging?\". Tick \"Always allow from this computer\" and "
              "tap Allow.");
    EXPECT_EQ(rows[1].serial, "NEW");
    // Phone number 0 stands for "no number": real numbers start at 1, as slot 4 gives phone 5
    // above.
    EXPECT_EQ(rows[1].phone, 0);
    EXPECT_EQ(rows[2].state, "offline");
    EXPECT_EQ(rows[2].message, "Connecting\u2026 if this stays, unplug the cable and plug it back in.");
    EXPECT_EQ(rows[3].state, "nopermissions");
    EXPECT_EQ(rows[4].state, "other");
    EXPECT_EQ(rows[4].message, "adb says: recovery");
    EXPECT_EQ(phones::PhoneMap::load(data / "phones.txt").to_txt(), "KNOWN 4\n")
        << "no slot given while waiting";

    // Lines once per serial; again after a pass with no row at all.
    pass();
    EXPECT_TRUE(new_lines().empty());
    adb.devices({});
    pass();
    EXPECT_EQ(new_lines(), (std::vector<std::string>{waiting}));
    adb.devices({{"OFF", "offline"}});
    pass();
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{
                  "Phone OFF: Connecting\u2026 if this stays, unplug the cable and plug it back in."}));
}

TEST_F(LinkLoop, ninth_phone_is_full_and_forward_failures_show_once_per_slot) {
    std::string map;
    // Writes "OLD0 0" to "OLD7 7", which takes all eight slots. NINTH then finds none although
    // just one of those phones is plugged in, because a remembered serial keeps its slot while it
    // is away.
    for (int i = 0; i < 8; ++i) map += "OLD" + std::to_string(i) + " " + std::to_string(i) + "\n";
    testing_support::write_file(data / "phones.txt", map);
    state.map = phones::PhoneMap::load(data / "phones.txt");
    adb.devices({{"NINTH", "device"}, {"OLD3", "device"}});
    // OLD3 has slot 3, so its first forward uses 8555 + 30 = 8585. Exit code 1 with a text on the
    // error output makes it fail, and that text, without its newline, ends up in the message.
    adb.on({"-s", "OLD3", "forward", "tcp:8585", "tcp:8555"},
           Reply{"", "adb: error: cannot bind listener: Address already in use\n", 1});
    pass();
    auto lines = new_lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "No free link for NINTH: 8 phones is the most. Unplug one."),
        lines.end());
    const std::string failure =
        "Port 8585 on this computer is busy or blocked: adb: error: cannot bind listener: Address already in "
        "use";
    EXPECT_NE(std::find(lines.begin(), lines.end(), failure), lines.end()) << ::testing::PrintToString(lines);
    auto rows = stored().phones;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].serial, "OLD3") << "numbered rows first";
    EXPECT_EQ(rows[0].state, "error");
    EXPECT_EQ(rows[0].phone, 4);
    EXPECT_EQ(rows[0].message, failure);
    EXPECT_EQ(rows[1].state, "full");
    EXPECT_EQ(rows[1].phone, 0);
    // The second forward, 8554 + 30 = 8584, must not be tried once the first has failed.
    for (auto& c : calls_for("OLD3")) EXPECT_NE(c, (Args{"-s", "OLD3", "forward", "tcp:8584", "tcp:8554"}));

    pass();
    EXPECT_TRUE(new_lines().empty());
    // A pass with no rows forgets what has been said, so the same refusal is logged again when
    // NINTH returns. Without this step the line would stay silent.
    adb.devices({});
    pass();
    new_lines();
    adb.devices({{"NINTH", "device"}});
    pass();
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{"No free link for NINTH: 8 phones is the most. Unplug one."}));
}

TEST_F(LinkLoop, rows_are_ordered_by_phone_number_with_unnumbered_last) {
    testing_support::write_file(data / "phones.txt", "C 2\nA 0\n");
    state.map = phones::PhoneMap::load(data / "phones.txt");
    adb.devices({{"X", "offline"}, {"C", "device"}, {"Y", "recovery"}, {"A", "device"}, {"B", "device"}});
    pass();
    std::vector<std::pair<std::string, int>> order;
    // The loop binds to a member of the temporary copy, which keeps the whole copy alive until the
    // loop ends.
    for (auto& r : stored().phones) order.emplace_back(r.serial, r.phone);
    // B is new and takes the lowest free slot, 1, between A at 0 and C at 2. X and Y have no
    // number and keep the order in which adb listed them.
    EXPECT_EQ(order,
              (std::vector<std::pair<std::string, int>>{{"A", 1}, {"B", 2}, {"C", 3}, {"X", 0}, {"Y", 0}}));
    // The file keeps its own order: known serials stay where they were and the new one is
    // appended, whatever the order of the rows.
    EXPECT_EQ(testing_support::read_file(data / "phones.txt"), "C 2\nA 0\nB 1\n");
}

TEST_F(LinkLoop, without_adb_the_state_follows_the_download) {
    NoAdbAnywhere nowhere;
    shared->adb.with([](auto& path) { path.reset(); });
    pass();
    auto s = stored();
    EXPECT_EQ(s.adb_state, "missing");
    EXPECT_EQ(s.adb_path, std::nullopt);
    EXPECT_EQ(s.iphone_state, "missing");
    auto lines = new_lines();
    // The one line is the iPhone notice.
    ASSERT_EQ(lines.size(), 1u) << "no waiting line without adb";

    for (const char* kept : {"downloading", "failed"}) {
        shared->state.with([&](Snapshot& snap) {
            snap.adb_state = kept;
            snap.adb_error = "earlier";
        });
        // The flag is set to agree with the state, true for "downloading" and false for "failed".
        // The second round shows that a failure outlives its job: a pass that finds no adb must
        // not turn it into "missing".
        shared->downloading.with([&](bool& running) { running = std::string(kept) == "downloading"; });
        pass();
        EXPECT_EQ(stored().adb_state, kept);
        EXPECT_EQ(stored().adb_error, "earlier") << "left for the page to show";
    }
    // adb turns up (say, downloaded): ready, error cleared, announced.
    shared->adb.with([&](auto& path) { path = adb.path(); });
    adb.devices({});
    pass();
    EXPECT_EQ(stored().adb_state, "ready");
    EXPECT_EQ(stored().adb_error, std::nullopt);
    EXPECT_EQ(new_lines().front(), "Using adb: " + adb.path().string());
}

TEST_F(LinkLoop, old_helper_running_blanks_the_rows_and_waits) {
    phone("R58M", "Pixel 7", 85);
    adb.devices({{"R58M", "device"}});
    pass();
    new_lines();
    // Another live process (our parent) now holds the lock: drop ours and let the directory name it.
    shared->release();
    auto lock_dir = data / "velmora-usb.lock";
    std::filesystem::create_directories(lock_dir);
    testing_support::write_file(lock_dir / "pid", std::to_string(getppid()));
    adb.clear_calls();
    pass();
    pass();
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{"The old Velmora USB helper is running, so this app is waiting."}));
    auto s = stored();
    EXPECT_TRUE(s.legacy_running);
    EXPECT_TRUE(s.phones.empty());
    EXPECT_EQ(s.adb_state, "ready") << "other fields kept";
    EXPECT_EQ(s.iphone_state, "missing");
    EXPECT_TRUE(adb.calls().empty()) << "no adb work while waiting";

    // The helper is gone: the lock is taken, the phone is still linked (no unplug line in between).
    std::filesystem::remove_all(lock_dir);
    pass();
    EXPECT_FALSE(stored().legacy_running);
    EXPECT_EQ(testing_support::read_file(lock_dir / "pid"), std::to_string(getpid()));
    EXPECT_TRUE(new_lines().empty());
    pass();
    EXPECT_TRUE(new_lines().empty());
    // The unplug line proves that the link was remembered through the wait, even though the rows
    // had been blanked meanwhile.
    adb.devices({});
    pass();
    EXPECT_EQ(new_lines().front(), "Phone 1 unplugged (R58M).");
}

TEST_F(LinkLoop, unsaveable_slot_map_is_reported_once_per_new_serial) {
    std::filesystem::create_directories(data / "phones.txt");  // a folder where the file goes
    adb.devices({{"A", "device"}, {"B", "device"}});
    pass();
    int saves = 0;
    for (auto& l : new_lines())
        saves += starts_with(l, "Could not save " + (data / "phones.txt").string() + ": ");
    // Each of the two new serials triggers its own save, and both fail. The next pass meets no new
    // serial, so it tries no save and logs nothing.
    EXPECT_EQ(saves, 2);
    pass();
    EXPECT_TRUE(new_lines().empty());
    EXPECT_EQ(stored().phones[1].phone, 2) << "slots kept in memory";
}

TEST_F(LinkLoop, download_job_runs_once_and_hands_its_result_to_the_next_pass) {
    https_server::HttpsServer server;
    const std::string archive = "/android/repository/platform-tools-latest-linux.zip";
    const std::string url = server.url(archive);
    // The one second makes the job give up quickly on the silent server, well within the 30
    // seconds the test waits.
    auto options = [&] { return adb::DownloadOptions{url, server.ca_file(), std::chrono::seconds(1)}; };
    auto downloading = [&] { return shared->downloading.copy(); };
    auto count = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    const std::string started = "Downloading adb from Google (" + url + ")\u2026";

    // A server that goes silent: pressed twice, one job, one line, and the earlier failure is cleared.
    server.route(archive, {.body = std::string(100, 'x'), .stall_after = 0});
    shared->state.with([](Snapshot& s) {
        s.adb_state = "failed";
        s.adb_error = "earlier";
    });
    linker::download(*shared, options());
    // Finds the first job's flag set and returns without starting another, hence one log line and
    // one request below.
    linker::download(*shared, options());
    EXPECT_EQ(stored().adb_state, "downloading");
    EXPECT_EQ(stored().adb_error, std::nullopt);
    // The flag is the last thing a job changes, so once it is false the log, the state and the
    // path can be read without racing the job's thread.
    ASSERT_TRUE(testing_support::wait_until([&] { return !downloading(); }, std::chrono::seconds(30)));
    auto lines = new_lines();
    EXPECT_EQ(count(lines, started), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(server.requests().size(), 1u);
    auto failed = stored();
    EXPECT_EQ(failed.adb_state, "failed");
    ASSERT_TRUE(failed.adb_error);
    EXPECT_TRUE(starts_with(*failed.adb_error, "Download failed: ")) << *failed.adb_error;
    EXPECT_EQ(lines.back(), *failed.adb_error);

    // A good archive: the path goes to the next pass, which reports it ready.
    server.route(archive,
                 {.body = zip_fixture::make_zip(
                      {{.name = "platform-tools/adb", .content = "#!/bin/sh\nexit 0\n", .mode = 0100755}})});
    linker::download(*shared, options());
    EXPECT_EQ(stored().adb_state, "downloading");
    EXPECT_EQ(stored().adb_error, std::nullopt);
    ASSERT_TRUE(testing_support::wait_until([&] { return !downloading(); }, std::chrono::seconds(30)));
    const auto adb_file = data / "platform-tools" / "adb";
    EXPECT_EQ(new_lines(), (std::vector<std::string>{started, "adb is ready: " + adb_file.string()}));
    EXPECT_EQ(shared->adb.copy(), adb_file);
    EXPECT_EQ(stored().adb_state, "downloading") << "left for the next pass";
    // This pass runs the script just unpacked, not the fake adb. It exits with 0 and prints
    // nothing, which is enough to be reported ready with no phones.
    pass();
    auto s = stored();
    EXPECT_EQ(s.adb_state, "ready");
    EXPECT_EQ(s.adb_path, adb_file.string());
    EXPECT_EQ(count(new_lines(), "Using adb: " + adb_file.string()), 1);
}

TEST(linker, download_ends_the_program_when_its_thread_cannot_start) {
    // A fresh process, so that no stack of an earlier thread is there to be reused.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    Shared shared(dir.path());
    // The statement runs in a child process, so the limit does not touch the other tests. The
    // first number in statm is the address space in pages: 5000 pages of 4096 bytes plus 1 MiB
    // give a limit of 21528576 bytes, too little for a usual 8 MiB stack. `std::thread` then
    // throws, and the uncaught exception ends the program with the text expected below.
    EXPECT_DEATH(
        {
            // Too little address space left for a thread's stack.
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = room;
            ::setrlimit(RLIMIT_AS, &limit);
            linker::download(shared);
        },
        "terminate called after throwing an instance of 'std::system_error'");
}

TEST(linker, run_publishes_changed_snapshots) {
    // The loop never ends: what its thread uses outlives the test.
    static TempDir* home = new TempDir();
    ::setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (home->path() / "no-usbmuxd").string()).c_str(), 1);
    static FakeAdb* adb = new FakeAdb();
    adb->fallback(Reply{});
    adb->devices({});
    static Shared* shared = new Shared(home->path() / "data");
    // Set before the thread starts, so the first pass already has the fake adb and the first
    // snapshot says "ready".
    shared->adb.with([](auto& path) { path = adb->path(); });
    static std::mutex m;
    static std::condition_variable cv;
    static std::vector<Snapshot> published;
    std::thread([] {
        // The callback runs on the loop's thread, so `published` is touched under `m` on both
        // sides. It needs no captures because what it uses is static.
        linker::run(*shared, [](const Snapshot& s) {
            std::lock_guard g(m);
            published.push_back(s);
            cv.notify_all();
        });
    }).detach();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [] { return !published.empty(); }));
    EXPECT_EQ(published[0].adb_state, "ready");
    // The callback takes this mutex, so holding it during the wait below would block the loop as
    // soon as it had something to publish.
    lock.unlock();
    // Two more passes over the same empty cable: each lists the devices; the first of them has made its
    // (unchanged) snapshot and decided before the second starts. Nothing new was published.
    auto device_lists = [] {
        int n = 0;
        for (auto& c : adb->calls()) n += c == Args{"devices"};
        return n;
    };
    ASSERT_TRUE(testing_support::wait_until([&] { return device_lists() >= 3; }, std::chrono::seconds(30)));
    lock.lock();
    EXPECT_EQ(published.size(), 1u) << "an unchanged snapshot is not published";
    lock.unlock();
    adb->devices({{"R1", "offline"}});
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [] { return published.size() >= 2; }));
    EXPECT_EQ(published[1].phones.size(), 1u);
    EXPECT_NE(published[0], published[1]);
}

TEST_F(LinkLoop, cached_adb_that_is_gone_is_searched_for_again) {
    EnvGuard path("PATH", adb.dir().string());
    // The remembered path names a file that does not exist. The pass has to notice this and search
    // again, and PATH leads it to the fake.
    shared->adb.with([&](auto& path) { path = home.path() / "removed" / "adb"; });
    adb.devices({});
    pass();
    EXPECT_EQ(shared->adb.copy(), adb.path());
    EXPECT_EQ(stored().adb_path, adb.path().string());
    EXPECT_EQ(stored().adb_state, "ready");
}

TEST_F(LinkLoop, old_helpers_autostart_reaches_the_snapshot_on_every_kind_of_pass) {
    const auto entry = home.path() / "config" / "autostart" / "velmora-usb.desktop";
    NoAdbAnywhere nowhere;
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // The cases run in this order on one fixture and build on each other. The helper's lock must
    // come last: once it is held, a pass stops before its adb work, so the other two kinds could
    // no longer be reached.
    const Case cases[] = {
        {"adb ready", [] {}},
        {"no adb", [&] { shared->adb.with([&](auto& path) { path = nowhere.empty.path() / "adb"; }); }},
        {"old helper running",
         [&] {
             shared->release();
             testing_support::write_file(data / "velmora-usb.lock" / "pid", std::to_string(getppid()));
         }},
    };
    adb.devices({});
    for (const auto& c : cases) {
        c.arrange();
        testing_support::write_file(entry, "");
        pass();
        EXPECT_TRUE(stored().legacy_autostart) << c.what;
        EXPECT_TRUE(shared->snapshot().legacy_autostart) << c.what;
        std::filesystem::remove(entry);
        pass();
        EXPECT_FALSE(stored().legacy_autostart) << c.what;
    }
    EXPECT_TRUE(stored().legacy_running) << "the last case ran while the old helper held the lock";
}

TEST_F(LinkLoop, download_started_during_a_pass_without_adb_stays_downloading) {
    // The archive never comes while the test runs: the job waits until the server goes.
    std::optional<https_server::HttpsServer> server(std::in_place);  // made while openssl is on PATH
    const std::string archive = "/platform-tools-latest-linux.zip";
    server->route(archive, {.body = std::string(100, 'x'), .stall_after = 0});
    // 120 seconds is longer than the test needs, so the job cannot time out by itself while the
    // passes are being checked.
    const adb::DownloadOptions options{server->url(archive), server->ca_file(), std::chrono::seconds(120)};
    NoAdbAnywhere nowhere;
    shared->adb.with([](auto& path) { path.reset(); });
    auto downloading = [&] { return shared->downloading.copy(); };
    // The page's "Download adb" comes after the pass has looked at the flag and the path.
    state.at_step = [&](linker::Step step) {
        // The hook starts the job at the latest moment, when the pass has already found no adb and
        // is about to store its result. The pass has to look again at that point, or its "missing"
        // would replace the "downloading" just set.
        if (step == linker::Step::storing) linker::download(*shared, options);
    };
    pass();
    state.at_step = nullptr;
    EXPECT_TRUE(downloading());
    EXPECT_EQ(stored().adb_state, "downloading") << "the pass must not store \"missing\" over it";
    pass();
    EXPECT_EQ(stored().adb_state, "downloading");
    // Closing the server breaks the stalled transfer, so the job fails now instead of after its
    // 120 seconds.
    server.reset();
    ASSERT_TRUE(testing_support::wait_until([&] { return !downloading(); }, std::chrono::seconds(30)));
    EXPECT_EQ(stored().adb_state, "failed");
}

TEST_F(LinkLoop, download_ending_during_a_pass_is_never_shown_as_missing) {
    NoAdbAnywhere nowhere;
    shared->adb.with([](auto& path) { path.reset(); });
    // A job is running.
    shared->downloading.with([](bool& running) { running = true; });
    shared->state.with([](Snapshot& s) { s.adb_state = "downloading"; });
    // It ends once the pass has searched for adb: it stores the path, then clears the flag.
    state.at_step = [&](linker::Step step) {
        // Acts at one step, after the search has come back empty. From there the flag reads false
        // while the pass still holds its old answer, the one moment when "missing" could be stored
        // by mistake.
        if (step != linker::Step::adb_found) return;
        shared->adb.with([&](auto& path) { path = adb.path(); });
        shared->downloading.with([](bool& running) { running = false; });
    };
    pass();
    state.at_step = nullptr;
    EXPECT_EQ(stored().adb_state, "downloading") << "left for the next pass, which finds the new adb";
    adb.devices({});
    pass();
    EXPECT_EQ(stored().adb_state, "ready");
    EXPECT_EQ(stored().adb_path, adb.path().string());
}

TEST_F(LinkLoop, unwritable_data_folder_links_phones_without_the_lock) {
    // A file where the data folder's parent should be: nothing can be made in the data folder.
    testing_support::write_file(home.path() / "blocked", "x");
    // This path leads through a regular file, so making folders fails with "Not a directory", even
    // for root, whom permission bits would not stop.
    const auto blocked = home.path() / "blocked" / "data";
    // Replaces the object that `SetUp` prepared, so the adb path has to be set again. `pass()`
    // still names the slot file under `data`, which is not blocked.
    shared = std::make_unique<Shared>(blocked);
    shared->adb.with([&](auto& path) { path = adb.path(); });
    phone("R58M", "Pixel 7", 85);
    adb.devices({{"R58M", "device"}});
    pass();
    auto lines = new_lines();
    const std::string no_lock = "Could not make the lock folder in " + blocked.string() +
                                ": Not a directory; phones are linked without it.";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), no_lock), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The old Velmora USB helper is running, so this app is waiting."),
              0);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Phone 1 linked: Pixel 7 (R58M)  ->  http://127.0.0.1:8555/"),
        lines.end());
    auto s = stored();
    EXPECT_FALSE(s.legacy_running);
    ASSERT_EQ(s.phones.size(), 1u);
    EXPECT_EQ(s.phones[0].state, "linked");

    // Once per occurrence, also across an empty cable.
    pass();
    adb.devices({});
    pass();
    adb.devices({{"R58M", "device"}});
    pass();
    lines = new_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), no_lock), 0) << ::testing::PrintToString(lines);
    EXPECT_FALSE(shared->lock.with([](const auto& held) { return held.has_value(); }));
}

TEST_F(LinkLoop, texts_from_phones_never_forge_log_lines_and_odd_serials_stay_for_the_session) {
    // adb keeps inner spaces of a serial and gives an empty one for a line that starts with its tab.
    adb.on({"devices"}, Reply{"List of devices attached\nodd serial\tdevice\n\tdevice\nGOOD\tdevice\n\n"});
    // The newline would start a second line in the log and the escape sequence would clear a
    // terminal. Both must come out as visible text inside the phone's own line.
    adb.on({"-s", "GOOD", "shell", "getprop", "ro.product.model"},
           Reply{"Pixel\nPhone 9 linked: forged\x1b[2J\n"});
    pass();
    auto lines = new_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts_with(lines.front(), usbmux_prefix));
    lines.erase(lines.begin());
    const std::string map_path = (data / "phones.txt").string();
    // The first two phones have no scripted model, so the empty reply gives the name "phone". They
    // still take slots 0 and 1, which puts GOOD in slot 2, on port 8555 + 20 = 8575.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Using adb: " + adb.path().string(),
                  "Phone 1 (odd serial) is linked until the app quits: its serial cannot be kept in " +
                      map_path + ".",
                  "Phone 1 linked: phone (odd serial)  ->  http://127.0.0.1:8555/",
                  "Phone 2 () is linked until the app quits: its serial cannot be kept in " + map_path + ".",
                  "Phone 2 linked: phone ()  ->  http://127.0.0.1:8565/",
                  "Phone 3 linked: Pixel\\nPhone 9 linked: forged\\x1b[2J (GOOD)  ->  "
                  "http://127.0.0.1:8575/",
              }));
    for (const auto& line :
         testing_support::read_file(data / "velmora-desktop.log") | std::views::split('\n')) {
        // Splitting at newlines leaves an empty last piece after the final one, hence the
        // allowance for an empty text. Any other piece must begin with the "[" of a time stamp.
        const std::string text(line.begin(), line.end());
        EXPECT_TRUE(text.empty() || text.starts_with("[")) << "a forged line: " << text;
    }
    // Just GOOD is written, with the slot it really has: the gap before it belongs to the two
    // serials kept in memory.
    EXPECT_EQ(testing_support::read_file(data / "phones.txt"), "GOOD 2\n");
    auto rows = stored().phones;
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) EXPECT_EQ(r.state, "linked") << r.serial;

    // Said once: the serials keep their slots for the run.
    pass();
    EXPECT_TRUE(new_lines().empty());
    EXPECT_EQ(stored().phones[1].phone, 2);
}
