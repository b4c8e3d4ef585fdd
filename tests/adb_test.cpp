// adb: its parsers on captured output, its commands through a fake adb, finding adb, and the real adb.
#include "adb.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "paths.h"
#include "process.h"
#include "support/fake_adb.h"
#include "support/sockets.h"
#include "support/testing.h"

// GCC 12 warns about designated initializers that leave members with defaults out (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using adb::Adb;
using adb::DevState;
using fake_adb::FakeAdb;
using fake_adb::Reply;
using Args = std::vector<std::string>;

namespace {

// While above 0, readdir fails that many times with an I/O error before it lists again: an entry
// of a folder that cannot be read.
std::atomic<int> failing_reads{0};

}  // namespace

// This definition takes the place of the C library's readdir in the test binary, so the folder
// listings that std::filesystem makes during a test pass through here and can be made to fail on
// demand.
extern "C" struct dirent* readdir(DIR* dir) {
    // RTLD_NEXT looks past this definition to the next one, which is the library's. A plain lookup
    // could find this function again and recurse without end. The static keeps the result, so the
    // lookup runs once.
    static auto real = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
    if (failing_reads > 0) {
        --failing_reads;
        // A null result alone means the end of the folder. Only a changed errno tells the caller
        // that the read failed, so both are needed to fake an error.
        errno = EIO;
        return nullptr;
    }
    return real(dir);
}

namespace {

using testing_support::TempDir;

// Makes the parent folders too, so a test can name a deep path in one call. The stream is a
// temporary that closes at the end of its statement, and the mode is set after that, which makes
// it exact whatever the umask is.
void touch(const fs::path& p, fs::perms perms = fs::perms(0755)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
}

// Expected values for the parser tests: Other carries the state's text as adb printed it, while
// the kinds made by state() carry an empty text.
DevState other(std::string text) { return DevState{DevState::Other, std::move(text)}; }
DevState state(DevState::Kind k) { return DevState{k, {}}; }

}  // namespace

// --- parsers on captured output -------------------------------------------------------------------

TEST(adb, devices_reads_phones_below_the_heading_in_order) {
    // Neither the heading nor the blank last line holds a tab, and neither may turn into a phone.
    auto got = adb::parse_devices("List of devices attached\nA\tdevice\nB\tunauthorized\n\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (adb::Device{"A", state(DevState::Device)}));
    EXPECT_EQ(got[1], (adb::Device{"B", state(DevState::Unauthorized)}));
}

// A line counts when it holds a tab. The first tab splits serial from state and both sides are
// trimmed, so "X\tdevice\tproduct:foo" keeps "device\tproduct:foo" as one unknown state. Known
// states match by case, "no permissions" matches as a prefix, an empty serial or state is kept,
// and a repeated phone is listed twice.
TEST(adb, devices_lines_and_states) {
    struct Case {
        const char* output;
        std::vector<adb::Device> want;
    } cases[] = {
        {"", {}},
        {"* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices "
         "attached\n\n",
         {}},
        {"X\toffline", {{"X", state(DevState::Offline)}}},
        {"X\tno permissions (user in plugdev group; are your udev rules wrong?); see "
         "[http://developer.android.com/tools/device.html]\n",
         {{"X", state(DevState::NoPermissions)}}},
        {"X\tno permission\n", {{"X", other("no permission")}}},
        {"X\tsideload\nY\trecovery\n", {{"X", other("sideload")}, {"Y", other("recovery")}}},
        {"X\t\n", {{"X", other("")}}},
        {"\tdevice\n", {{"", state(DevState::Device)}}},
        {"X\tdevice\tproduct:foo\n", {{"X", other("device\tproduct:foo")}}},
        {"X\tDevice\n", {{"X", other("Device")}}},
        {"List of devices attached\r\nA\tdevice\r\nB\toffline\r\n\r\n",
         {{"A", state(DevState::Device)}, {"B", state(DevState::Offline)}}},
        {" A \t device \n", {{"A", state(DevState::Device)}}},
        {"A\tdevice\nA\tdevice\n", {{"A", state(DevState::Device)}, {"A", state(DevState::Device)}}},
    };
    // The raw output is printed on failure, because the rows carry no names of their own.
    for (const auto& c : cases) EXPECT_EQ(adb::parse_devices(c.output), c.want) << c.output;
}

// A slot moves the computer's ports up by ten while the phone's ports stay: slot 3 needs 8585 to
// 8555 and 8584 to 8554. Both lines must carry the asked serial. Their order, lines of other
// phones and stray blanks or carriage returns make no difference.
TEST(adb, forwards_need_both_lines_of_the_slot) {
    struct Case {
        const char* output;
        std::uint8_t slot;
        bool want;
    } cases[] = {
        {.output = "A tcp:8555 tcp:8555\nA tcp:8554 tcp:8554\n", .slot = 0, .want = true},
        {.output = "A tcp:8555 tcp:8555\n", .slot = 0, .want = false},
        {.output = "A tcp:8554 tcp:8554\n", .slot = 0, .want = false},
        {.output = "B tcp:8565 tcp:8555\nA tcp:8584 tcp:8554\r\nB tcp:8564 tcp:8554\n  A tcp:8585 tcp:8555  ",
         .slot = 3,
         .want = true},
        {.output = "A tcp:8585 tcp:8555\nA tcp:8584 tcp:8554\n", .slot = 0, .want = false},
        {.output = "B tcp:8555 tcp:8555\nB tcp:8554 tcp:8554\n", .slot = 0, .want = false},
        {.output = "A tcp:8555 tcp:8556\nA tcp:8554 tcp:8554\n", .slot = 0, .want = false},
        {.output = "", .slot = 0, .want = false},
    };
    for (const auto& c : cases) EXPECT_EQ(adb::forwards_in_place(c.output, "A", c.slot), c.want) << c.output;
}

// The first line that starts with "level:" settles the answer, even when its value is bad: 256
// does not fit eight bits, so the result is none although "level: 50" follows. A leading plus is
// accepted, a lone plus or a minus is not. There is no cap at 100, so 255 passes, and "Level:" is
// not a match, so 41 is read from the line after it.
TEST(adb, battery_level_from_the_first_level_line) {
    const std::string head = "Current Battery Service state:\n  AC powered: false\n  USB powered: true\n";
    struct Case {
        std::string output;
        std::optional<std::uint8_t> want;
    } cases[] = {
        {head + "  level: 85\n  scale: 100\n", 85},
        {head + "  level: +7\n", 7},
        {head + "  level: 256\n  level: 50\n", std::nullopt},
        {head + "  level: full\n  level: 50\n", std::nullopt},
        {head + "  level:\n", std::nullopt},
        {head + "  level: +\n", std::nullopt},
        {head + "  level: -1\n", std::nullopt},
        {head + "  level: 0\r\n", 0},
        {head + "  level: 255", 255},
        {head + "  Level: 40\n  level: 41\n", 41},
        {head + "  level: 4 2\n", std::nullopt},
        {head + "  scale: 100\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(adb::parse_battery(c.output), c.want) << c.output;
}

// --- commands through a fake adb -------------------------------------------------------------------

TEST(adb, run_gives_stdout_whole_or_the_trimmed_error) {
    // Success gives stdout untrimmed and drops stderr. Failure gives stderr trimmed, or trimmed
    // stdout when stderr is blank, and death by a signal counts as failure. Trimming covers
    // Unicode blanks such as U+00A0 and U+3000. A broken UTF-8 sequence becomes one U+FFFD, so the
    // cut-off pair E2 82 yields a single mark and not two.
    FakeAdb fake;
    Adb adb{fake.path()};
    struct Case {
        Reply reply;
        std::expected<std::string, std::string> want;
    } cases[] = {
        {{.out = "  out\n", .err = "warning\n"}, "  out\n"},
        {{.out = "a\xff"
                 "b\xc3"
                 "c\xe2\x82",
          .exit = 0},
         "a\uFFFDb\uFFFDc\uFFFD"},
        {{.out = "listed\n", .err = "\u00a0 adb: error: nope \u3000\r\n", .exit = 1},
         std::unexpected("adb: error: nope")},
        {{.out = "  only stdout \n", .err = " \n", .exit = 2}, std::unexpected("only stdout")},
        {{.exit = 1}, std::unexpected("")},
        {{.err = "bad \xff\n", .exit = 1}, std::unexpected("bad \uFFFD")},
        {{.out = "printed\n", .signal = 15}, std::unexpected("printed")},
    };
    for (const auto& c : cases) {
        // All cases share one argument list, so each reply has to replace the one before it.
        fake.on({"x"}, c.reply);
        EXPECT_EQ(adb.run({"x"}), c.want) << c.reply.out << "|" << c.reply.err;
    }
}

TEST(adb, run_passes_each_argument_as_it_is) {
    FakeAdb fake;
    fake.fallback({.out = "ok"});
    // A shell would expand $HOME, split at the semicolon, strip the quotes and lose the empty
    // argument. Getting all of them back unchanged shows that none stands between run and adb.
    Args args{"-s", "serial with space", "$HOME", "a;b", "", "'q'"};
    EXPECT_EQ(Adb{fake.path()}.run(args), "ok");
    EXPECT_EQ(fake.calls(), std::vector<Args>{args});
}

TEST(adb, run_fails_on_a_command_that_overruns_its_bound) {
    FakeAdb fake;
    // The delay far outlasts the 300 ms bound given below, so only the time limit can end this
    // command early.
    fake.on({"devices"}, {.out = "List of devices attached\nA\tdevice\n", .delay = 60});
    Adb adb{fake.path(), std::chrono::milliseconds(300)};
    auto start = std::chrono::steady_clock::now();
    auto got = adb.run({"devices"});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // killed, not waited for
    // The reply names a phone, yet a run that timed out must yield no phones at all.
    EXPECT_TRUE(adb.devices().empty());
}

TEST(adb, run_fails_when_waiting_for_adb_fails) {
    // With SIGCHLD ignored the system reaps the child itself, so no exit status can be had.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // The handling of SIGCHLD belongs to the whole process. The old setting is saved here and put
    // back before the result is checked, or every later test that starts a child would fail in the
    // same way.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    auto got = Adb{"/bin/true"}.run({});
    ::sigaction(SIGCHLD, &old, nullptr);
    // /bin/true itself succeeds, so the error can only come from the wait. Its text is the
    // system's own for ECHILD.
    EXPECT_EQ(got, std::unexpected(std::string(std::strerror(ECHILD))));
}

// The range is checked while compiling, so a limit outside 15 to 20 seconds does not build. The
// line at run time shows that an Adb made without a second argument gets that limit.
TEST(adb, the_bound_is_long_enough_for_a_slow_phone) {
    static_assert(adb::command_limit >= std::chrono::seconds(15));
    static_assert(adb::command_limit <= std::chrono::seconds(20));
    EXPECT_EQ(Adb{"adb"}.limit, adb::command_limit);
}

TEST(adb, every_operation_fails_quietly_without_adb) {
    TempDir dir;
    // The folder "missing" is never created, so starting the program fails before any adb runs.
    // run passes on the system's error text, while the other calls turn the same failure into
    // their own empty answer.
    Adb adb{dir.path() / "missing" / "adb"};
    auto run = adb.run({"devices"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "No such file or directory");
    EXPECT_TRUE(adb.devices().empty());
    EXPECT_FALSE(adb.is_linked("A", 0));
    EXPECT_EQ(adb.link("A", 0),
              std::unexpected("Port 8555 on this computer is busy or blocked: No such file or directory"));
    EXPECT_EQ(adb.model("A"), std::nullopt);
    EXPECT_EQ(adb.battery("A"), std::nullopt);
    // send_link returns nothing to compare. The check is that it comes back without throwing.
    adb.send_link("A", 0);
}

TEST(adb, a_file_without_execute_permission_fails_to_run) {
    TempDir dir;
    // Mode 0644 has no execute bit for anyone, so the start is refused even for root. The search
    // for adb does accept such a file, which makes this error reachable through a path that
    // find_adb returned.
    touch(dir.path() / "adb", fs::perms(0644));
    auto run = Adb{dir.path() / "adb"}.run({"devices"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Permission denied");
}

TEST(adb, a_bare_name_runs_the_file_here_not_one_on_path) {
    // An empty PATH entry makes find_adb return "adb"; that names ./adb, never /usr/bin/adb.
    TempDir dir;
    // The working folder is shared by the whole process, so it is restored before the check. The
    // new one is an empty temporary folder: a search along PATH could still find an adb, but a
    // lookup here cannot.
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto run = Adb{"adb"}.run({"version"});
    fs::current_path(cwd);
    EXPECT_EQ(run, std::unexpected("No such file or directory"));
}

TEST(adb, devices_empty_when_adb_fails_even_with_phones_listed) {
    FakeAdb fake;
    // The list is well formed and only the exit code is bad, so an empty answer shows that the
    // code is looked at before the output is parsed.
    fake.on({"devices"}, {.out = fake_adb::devices_output({{"A", "device"}}), .exit = 1});
    EXPECT_TRUE(Adb{fake.path()}.devices().empty());
    fake.devices({{"A", "device"}, {"B", "offline"}});
    auto got = Adb{fake.path()}.devices();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], (adb::Device{"B", state(DevState::Offline)}));
    // One entry for each devices() call: a failed run is not tried again.
    EXPECT_EQ(fake.calls(), (std::vector<Args>{{"devices"}, {"devices"}}));
}

// The answer comes from asking adb each time, not from remembering an earlier link: the same
// object changes its mind as the replies change. A full list that comes with a failing exit code
// counts as not linked.
TEST(adb, is_linked_lists_the_phones_forwards) {
    FakeAdb fake;
    Adb adb{fake.path()};
    fake.on({"-s", "A", "forward", "--list"}, {.out = "A tcp:8585 tcp:8555\nA tcp:8584 tcp:8554\n"});
    EXPECT_TRUE(adb.is_linked("A", 3));
    fake.on({"-s", "A", "forward", "--list"}, {.out = "A tcp:8585 tcp:8555\n"});
    EXPECT_FALSE(adb.is_linked("A", 3));
    fake.on({"-s", "A", "forward", "--list"},
            {.out = "A tcp:8585 tcp:8555\nA tcp:8584 tcp:8554\n", .exit = 1});
    EXPECT_FALSE(adb.is_linked("A", 3));
    // The serial goes into the command as well as into the matching of the lines, and each
    // question costs one run.
    EXPECT_EQ(fake.calls(), std::vector<Args>(3, {"-s", "A", "forward", "--list"}));
}

// Slot 3 adds 30 to the computer's side only, giving 8585 and 8584, while the phone's side stays
// 8555 and 8554. The printed "8585" is ignored and success rests on the exit code. The order
// matters, because the port ending in 5 is tried first and the next test relies on that.
TEST(adb, link_forwards_both_ports_of_the_slot) {
    FakeAdb fake;
    fake.fallback({.out = "8585\n"});
    EXPECT_TRUE(Adb{fake.path()}.link("A", 3));
    EXPECT_EQ(fake.calls(), (std::vector<Args>{{"-s", "A", "forward", "tcp:8585", "tcp:8555"},
                                               {"-s", "A", "forward", "tcp:8584", "tcp:8554"}}));
}

TEST(adb, link_stops_at_the_first_failing_forward) {
    FakeAdb fake;
    fake.on({"-s", "A", "forward", "tcp:8555", "tcp:8555"},
            {.err = "adb: error: cannot bind listener: Address already in use\n", .exit = 1});
    fake.fallback({});
    // The message names the port on the computer that failed and then adb's own words, trimmed.
    EXPECT_EQ(
        Adb{fake.path()}.link("A", 0),
        std::unexpected("Port 8555 on this computer is busy or blocked: adb: error: cannot bind listener: "
                        "Address already in use"));
    // The fallback would have let the second forward succeed, so a single recorded call shows that
    // it was never tried.
    EXPECT_EQ(fake.calls(), (std::vector<Args>{{"-s", "A", "forward", "tcp:8555", "tcp:8555"}}));

    fake.clear_calls();
    // Now the first forward succeeds and the second fails with text on stdout only, so the message
    // must name 8554 and take its reason from there.
    fake.on({"-s", "A", "forward", "tcp:8555", "tcp:8555"}, Reply{});
    fake.on({"-s", "A", "forward", "tcp:8554", "tcp:8554"}, {.out = " busy \n", .exit = 1});
    EXPECT_EQ(Adb{fake.path()}.link("A", 0),
              std::unexpected("Port 8554 on this computer is busy or blocked: busy"));
    EXPECT_EQ(fake.calls().size(), 2u);

    fake.clear().fallback({.err = "error: closed", .exit = 1});
    // The port in the message follows the slot: 8555 plus 30 for slot 3.
    EXPECT_EQ(Adb{fake.path()}.link("A", 3),
              std::unexpected("Port 8585 on this computer is busy or blocked: error: closed"));
}

// The carriage return that ends the phone's line is trimmed off. An answer of blanks gives none,
// not an empty name, so a caller has one case to handle for "unknown".
TEST(adb, model_is_trimmed_and_blank_is_none) {
    FakeAdb fake;
    Adb adb{fake.path()};
    const Args args{"-s", "A", "shell", "getprop", "ro.product.model"};
    fake.on(args, {.out = "Pixel 7 Pro\r\n"});
    EXPECT_EQ(adb.model("A"), "Pixel 7 Pro");
    fake.on(args, {.out = " \t\r\n"});
    EXPECT_EQ(adb.model("A"), std::nullopt);
    // A name that was printed before a failing exit is not used.
    fake.on(args, {.out = "Pixel\n", .exit = 1});
    EXPECT_EQ(adb.model("A"), std::nullopt);
    EXPECT_EQ(fake.calls(), std::vector<Args>(3, args));
}

TEST(adb, battery_runs_dumpsys) {
    FakeAdb fake;
    const Args args{"-s", "A", "shell", "dumpsys", "battery"};
    // Lines from the phone may end in a carriage return and a newline, and the level must still
    // read as a number.
    fake.on(args, {.out = "Current Battery Service state:\r\n  level: 85\r\n  scale: 100\r\n"});
    EXPECT_EQ(Adb{fake.path()}.battery("A"), 85);
    // A readable level does not count when the command failed.
    fake.on(args, {.out = "  level: 85\n", .exit = 255});
    EXPECT_EQ(Adb{fake.path()}.battery("A"), std::nullopt);
    EXPECT_EQ(fake.calls(), std::vector<Args>(2, args));
}

TEST(adb, send_link_broadcasts_the_slots_link_to_the_phone_app) {
    FakeAdb fake;
    // The broadcast is made to fail because send_link reports nothing back: the failure must pass
    // without effect, and only the recorded command is checked.
    fake.fallback({.err = "Broadcast failed\n", .exit = 1});
    Adb{fake.path()}.send_link("R58M123", 3);
    // Slots count from 0 but the phone is told its number from 1, so slot 3 is sent as "4". The
    // link carries the matching port on the computer, 8585, the same one that link() forwards for
    // this slot.
    const Args want{"-s",
                    "R58M123",
                    "shell",
                    "am",
                    "broadcast",
                    "-f",
                    "32",
                    "-a",
                    "com.velmora.studio.OBS_LINK",
                    "-n",
                    "com.velmora.app/com.velmora.studio.ObsLinkReceiver",
                    "--es",
                    "link",
                    "http://127.0.0.1:8585/",
                    "--ei",
                    "phone",
                    "4",
                    "--es",
                    "os",
                    "linux"};
    // Two neighbouring string literals join silently when a comma is lost between them. The count
    // catches that slip in the list above.
    ASSERT_EQ(want.size(), 20u);
    EXPECT_EQ(fake.calls(), std::vector<Args>{want});
}

TEST(adb, fake_plays_a_phone_plugged_in_between_passes) {
    FakeAdb fake;
    Adb adb{fake.path()};
    // A list of replies is played one per call and the last one repeats, so the third and the
    // fourth call both see the phone ready.
    fake.on({"devices"}, std::vector<Reply>{{.out = fake_adb::devices_output({})},
                                            {.out = fake_adb::devices_output({{"A", "unauthorized"}})},
                                            {.out = fake_adb::devices_output({{"A", "device"}})}});
    EXPECT_TRUE(adb.devices().empty());
    // at(0) throws on an empty list, which fails the test cleanly where an index would read past
    // the end.
    EXPECT_EQ(adb.devices().at(0).second, state(DevState::Unauthorized));
    EXPECT_EQ(adb.devices().at(0).second, state(DevState::Device));
    EXPECT_EQ(adb.devices().at(0).second, state(DevState::Device));
    // A new fixed reply takes over from the sequence, which plays the phone being unplugged.
    fake.devices({});
    EXPECT_TRUE(adb.devices().empty());
}

// --- finding adb ---------------------------------------------------------------------------------

struct adb_find : ::testing::Test {
    TempDir dir;
    // The folder handed to find_adb as its data folder. Its platform-tools is tried after the
    // other places, as the order test shows. It is declared after dir because its value is made
    // from it.
    fs::path data = dir.path() / "data";
    fs::path at(const std::string& rel) { return dir.path() / rel; }
    std::optional<fs::path> find(const adb::Places& places) { return adb::find_adb(data, places); }
    // The search also looks at these two fixed paths, which lie outside the temporary folder. An
    // adb installed there would be found in place of the expected result, so the tests are skipped
    // on such a machine.
    void SetUp() override {
        for (const char* fixed : {"/opt/homebrew/bin/adb", "/usr/local/bin/adb"})
            if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
    }
};

// Once with no places set and once with places that name folders which do not exist: both give
// none and not an error.
TEST_F(adb_find, nothing_found_is_none) {
    EXPECT_EQ(find({}), std::nullopt);
    EXPECT_EQ(find({.path = at("p1").string() + ":" + at("p2").string(),
                    .android_home = at("sdk").string(),
                    .home = at("home"),
                    .local_data = at("local")}),
              std::nullopt);
}

TEST_F(adb_find, path_folders_in_order_before_everything_else) {
    for (auto rel : {"p1/adb", "p2/adb", "sdk/platform-tools/adb", "data/platform-tools/adb"}) touch(at(rel));
    // p0 does not exist and is passed over. p1 then wins over p2, over the SDK folder and over the
    // data folder, though all of them hold an adb.
    adb::Places places{.path = at("p0").string() + ":" + at("p1").string() + ":" + at("p2").string(),
                       .android_home = at("sdk").string()};
    EXPECT_EQ(find(places), at("p1/adb"));
}

TEST_F(adb_find, a_folder_named_adb_and_a_dangling_link_are_passed_over) {
    // Three entries named adb: a folder in p1, a link to nothing in p2 and a link to a real file
    // in p3. Only the last counts, and the path returned is that of the link, not of its target.
    fs::create_directories(at("p1/adb"));
    fs::create_directories(at("p2"));
    fs::create_symlink(at("nowhere"), at("p2/adb"));
    touch(at("target/real-adb"));
    fs::create_directories(at("p3"));
    fs::create_symlink(at("target/real-adb"), at("p3/adb"));
    EXPECT_EQ(find({.path = at("p1").string() + ":" + at("p2").string() + ":" + at("p3").string()}),
              at("p3/adb"));
}

TEST_F(adb_find, a_file_without_execute_permission_counts) {
    // Being a file is enough here. The missing execute permission shows up later, when the file is
    // run.
    touch(at("p1/adb"), fs::perms(0600));
    EXPECT_EQ(find({.path = at("p1").string()}), at("p1/adb"));
}

TEST_F(adb_find, sdk_and_desktop_folders_in_their_order) {
    adb::Places places{.android_home = at("home-sdk").string(),
                       .android_sdk_root = at("root-sdk").string(),
                       .home = at("home"),
                       .local_data = at("local")};
    const char* in_order[] = {
        "home-sdk/platform-tools/adb",
        "root-sdk/platform-tools/adb",
        "home/Library/Android/sdk/platform-tools/adb",
        "home/Android/Sdk/platform-tools/adb",
        "local/Android/Sdk/platform-tools/adb",
        "local/Microsoft/WinGet/Links/adb",
        "local/Microsoft/WinGet/Packages/Google.PlatformTools_x/platform-tools/adb",
        "data/platform-tools/adb",
    };
    for (auto rel : in_order) touch(at(rel));
    // This folder fits the name pattern but holds no adb, so the search must go on to the next
    // one.
    fs::create_directories(at("local/Microsoft/WinGet/Packages/Google.PlatformToolsEmpty/platform-tools"));
    // The same package name in lower case, this time with an adb in it. It is never the answer,
    // which shows that the name is matched by case.
    fs::create_directories(at("local/Microsoft/WinGet/Packages/google.platformtools_y/platform-tools"));
    touch(at("local/Microsoft/WinGet/Packages/google.platformtools_y/platform-tools/adb"));
    // Each round expects the first place that is left and then removes it, so the next one has to
    // come up. Walking the whole list this way checks the full order and not just the winner.
    for (auto rel : in_order) {
        EXPECT_EQ(find(places), at(rel));
        fs::remove(at(rel));
    }
    // Only the lower-case package still holds an adb at this point, and it must not be found.
    EXPECT_EQ(find(places), std::nullopt);
}

TEST_F(adb_find, a_package_entry_that_cannot_be_read_is_skipped_and_the_listing_goes_on) {
    const std::string packages = "local/Microsoft/WinGet/Packages/";
    touch(at(packages + "Google.PlatformTools_x/platform-tools/adb"));
    fs::create_directories(at(packages + "Other_y"));
    adb::Places places{.local_data = at("local")};
    // One failing read and several in a row must both be skipped, after which the listing still
    // reaches the package.
    for (int failures : {1, 3}) {
        failing_reads = failures;
        EXPECT_EQ(find(places), at(packages + "Google.PlatformTools_x/platform-tools/adb")) << failures;
        // The counter is used up exactly, which shows that the errors did hit this search and were
        // not left over.
        EXPECT_EQ(failing_reads, 0);
    }
    // A listing that keeps failing ends, and the later rows are still tried.
    touch(at("data/platform-tools/adb"));
    // Far more failures than a search may use up. What is left of the counter afterwards shows
    // that the search gave up by itself and did not run until the errors ended.
    failing_reads = 1000000;
    EXPECT_EQ(find(places), at("data/platform-tools/adb"));
    EXPECT_GT(failing_reads, 0);
    // The counter is global. Left above 0, it would break later listings, including those that
    // clean up temporary folders.
    failing_reads = 0;
}

TEST_F(adb_find, set_but_empty_variables_still_add_their_rows) {
    // An empty ANDROID_HOME names "platform-tools" under the working folder.
    touch(at("platform-tools/adb"));
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    // Set to empty differs from not set: the empty value still adds its row, and the path found
    // stays relative. The working folder is put back before the check, since it is shared by the
    // whole process.
    auto got = find({.android_home = ""});
    fs::current_path(cwd);
    EXPECT_EQ(got, fs::path("platform-tools/adb"));
}

TEST(adb, places_come_from_the_environment) {
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    // The environment is shared by all tests in the process. Values are copied, because setenv can
    // invalidate what getenv returned, and an unset variable is kept apart from an empty one so
    // that each can be restored as it was.
    std::vector<Saved> saved;
    for (const char* n : {"PATH", "ANDROID_HOME", "ANDROID_SDK_ROOT", "HOME", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("ANDROID_HOME", "", 1);
    ::unsetenv("ANDROID_SDK_ROOT");
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_DATA_HOME", "relative", 1);
    auto p = adb::Places::from_environment();
    // An empty variable stays an empty string and an unset one becomes none. A relative
    // XDG_DATA_HOME is passed over in favour of .local/share under the home folder, while the
    // absolute one further down is taken as it is.
    EXPECT_EQ(p.android_home, "");
    EXPECT_EQ(p.android_sdk_root, std::nullopt);
    EXPECT_EQ(p.home, fs::path("/home/u"));
    EXPECT_EQ(p.local_data, fs::path("/home/u/.local/share"));
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(adb::Places::from_environment().local_data, fs::path("/xdg"));
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // Without HOME the user database's home counts (one rule for every module).
    const auto home = paths::home(nullptr);
    // The account may have no home folder at all. Then the data folder is none as well, and not a
    // relative ".local/share".
    EXPECT_EQ(adb::Places::from_environment().home, home);
    EXPECT_EQ(adb::Places::from_environment().local_data,
              home ? std::optional(*home / ".local/share") : std::nullopt);
    // The checks above are EXPECTs, which do not leave the function when they fail, so this loop
    // is still reached.
    for (const auto& s : saved)
        s.value ? ::setenv(s.name.c_str(), s.value->c_str(), 1) : ::unsetenv(s.name.c_str());
}

// --- the real adb ------------------------------------------------------------------------------------

// The Debian adb with a server of its own: a fresh HOME and a free port, killed at the end.
struct adb_real : ::testing::Test {
    TempDir home;
    std::optional<std::string> old_home, old_port;
    // Stays empty until SetUp has found adb, which is how TearDown knows whether there may be a
    // server to stop.
    fs::path adb_path;

    void SetUp() override {
        auto keep = [](const char* n) -> std::optional<std::string> {
            const char* v = std::getenv(n);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        // Both old values are read before the first ASSERT. TearDown runs even when SetUp stops
        // early, and it must then have the true values to put back.
        old_home = keep("HOME");
        old_port = keep("ANDROID_ADB_SERVER_PORT");
        ::setenv("HOME", home.path().c_str(), 1);
        const auto port = testing_support::free_port();
        ASSERT_TRUE(port) << port.error();
        ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(*port).c_str(), 1);
        // Only /usr/bin is given as a place and the data folder is fresh, so an adb elsewhere on
        // the developer's PATH is not picked up.
        auto found = adb::find_adb(home.path() / "data", {.path = "/usr/bin"});
        ASSERT_TRUE(found) << "the adb package is not installed";
        adb_path = *found;
    }
    // The server has to be stopped before the variables are restored: with the old port back in
    // place, kill-server would reach the developer's own server. Its result is dropped, because a
    // server may never have started.
    void TearDown() override {
        if (!adb_path.empty())
            (void)process::run({adb_path.string(), "kill-server"}, std::chrono::seconds(20));
        old_home ? ::setenv("HOME", old_home->c_str(), 1) : ::unsetenv("HOME");
        old_port ? ::setenv("ANDROID_ADB_SERVER_PORT", old_port->c_str(), 1)
                 : ::unsetenv("ANDROID_ADB_SERVER_PORT");
    }
};

TEST_F(adb_real, starts_lists_nothing_and_cannot_forward_an_unknown_phone) {
    EXPECT_EQ(adb_path, fs::path("/usr/bin/adb"));
    Adb adb{adb_path};
    // The server is started in a run of its own, so its start-up stays out of the output that is
    // compared exactly below.
    auto started = adb.run({"start-server"});
    EXPECT_TRUE(started) << started.error();
    auto listed = adb.run({"devices"});
    ASSERT_TRUE(listed) << listed.error();
    // This holds only while no phone is attached to the machine that runs the test.
    EXPECT_EQ(*listed, "List of devices attached\n\n");
    EXPECT_TRUE(adb.devices().empty());
    EXPECT_FALSE(adb.is_linked("velmora-no-such-phone", 0));
    // The real adb's reason must come through behind the port's message in the same form as in the
    // tests with the fake.
    EXPECT_EQ(adb.link("velmora-no-such-phone", 0),
              std::unexpected("Port 8555 on this computer is busy or blocked: adb: error: device "
                              "'velmora-no-such-phone' not found"));
    EXPECT_EQ(adb.model("velmora-no-such-phone"), std::nullopt);
    EXPECT_EQ(adb.battery("velmora-no-such-phone"), std::nullopt);
}
