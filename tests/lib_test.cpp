// The program's own handlers without a display: the tray tooltip, "--hidden", and the page's
// command table with its argument rules and the work of each command.
#include "lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "shell/autostart.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

namespace {

PhoneView row(std::string state, std::string kind = "android",
              std::optional<std::string> message = std::nullopt) {
    PhoneView p;
    // The serial is built from state before state is moved away below, so the move must stay after
    // this line. Two rows of the same state share a serial, such as "Slinked".
    p.serial = "S" + state;
    p.kind = std::move(kind);
    p.state = std::move(state);
    p.message = std::move(message);
    return p;
}

// The texts of the recent activity without their times.
std::vector<std::string> logged(Shared& shared) {
    std::vector<std::string> out;
    for (const auto& line : shared.log.recent()) {
        // The text begins after the first double space, so a double space inside the text itself
        // survives. A line without one is kept whole rather than dropped.
        auto gap = line.find("  ");
        out.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
    }
    return out;
}

// A data folder, a configuration folder whose autostart entry the commands switch, a PATH holding
// only a fake "systemctl", and the services the commands reach, with a record of the calls.
struct Desk {
    // Members are built in the order they are declared, and the paths, guards and services below
    // all start from this folder, so it has to stay first.
    TempDir tmp;
    fs::path config = tmp / "config";
    fs::path bin = tmp / "bin";
    // PATH is replaced as a whole, so a program looked up by its bare name can be found in this
    // one folder or not at all. The folder is still empty here; the constructor fills it.
    EnvGuard path_env{"PATH", bin.string()};
    EnvGuard xdg_env{"XDG_CONFIG_HOME", config.string()};
    EnvGuard home_env{"HOME", (tmp / "home").string()};
    Shared shared{tmp / "data"};
    // The entry lies under the same folder that XDG_CONFIG_HOME names, so code that goes through
    // the environment and code that uses this object meet in one place.
    shell::Autostart autostart{config / "autostart" / "velmora-desktop.desktop",
                               "Velmora for OBS",
                               "/opt/velmora/velmora-desktop",
                               {"--hidden"}};
    // Raised before a service looks at its error, so failed calls count too. A count of 0
    // therefore proves that a command stopped before it reached any service.
    int service_calls = 0;
    std::vector<std::string> copied;
    std::vector<fs::path> revealed;
    std::optional<std::string> service_error;  // every desktop service fails with this when set
    std::optional<std::string> query_error;    // only asking about start at login fails with this
    // The services capture this Desk by its address and read its members at call time. A test can
    // therefore set an error after construction, but a Desk must stay where it was built.
    lib::Services services{
        .shared = shared,
        .updates = std::nullopt,
        .autostart_enable = [this]() -> std::expected<void, std::string> {
            ++service_calls;
            if (service_error) return std::unexpected(*service_error);
            return autostart.enable();
        },
        .autostart_disable = [this]() -> std::expected<void, std::string> {
            ++service_calls;
            if (service_error) return std::unexpected(*service_error);
            return autostart.disable();
        },
        .autostart_enabled = [this]() -> std::expected<bool, std::string> {
            ++service_calls;
            if (service_error) return std::unexpected(*service_error);
            // Looked at after service_error, so when both are set the caller gets the text of
            // service_error.
            if (query_error) return std::unexpected(*query_error);
            return autostart.is_enabled();
        },
        .copy_text = [this](const std::string& text) -> std::expected<void, std::string> {
            ++service_calls;
            if (service_error) return std::unexpected(*service_error);
            copied.push_back(text);
            return {};
        },
        .reveal = [this](const fs::path& file) -> std::expected<void, std::string> {
            ++service_calls;
            if (service_error) return std::unexpected(*service_error);
            revealed.push_back(file);
            return {};
        },
    };

    Desk() {
        fs::create_directories(bin);
        // Reports success and does nothing, so a command that runs systemctl by name neither fails
        // for want of it nor touches the services of the computer the tests run on.
        write_file(bin / "systemctl", "#!/bin/sh\nexit 0\n");
        // Without the execute bit a lookup through PATH would not start the script.
        fs::permissions(bin / "systemctl", fs::perms::owner_all);
    }
    // Goes through the dispatcher instead of calling a handler directly, so the name lookup and
    // the argument checks are tested along with the command. Commands without arguments get an
    // empty object, not null.
    std::expected<ojson, std::string> call(std::string_view name, const ojson& args = ojson::object()) {
        return lib::dispatch_command(services, name, args);
    }
};

}  // namespace

TEST(lib, tray_text_follows_the_first_case_that_holds) {
    struct Case {
        const char* what;
        Snapshot snapshot;
        const char* text;
    };
    // Starts from a default Snapshot and applies one change, so fields a case doesn't mention keep
    // their defaults. Several cases rely on that, such as those where adb_state is never set.
    auto with = [](auto change) {
        Snapshot s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"old helper running, with rows from before", with([](Snapshot& s) {
             // adb is ready and two rows are linked, which would read "2 phones linked" if the old
             // helper were not looked at first.
             s.legacy_running = true;
             s.adb_state = "ready";
             s.phones = {row("linked"), row("linked")};
         }),
         "Velmora for OBS · the old Velmora USB is running"},
        {"one linked, one not", with([](Snapshot& s) {
             s.adb_state = "ready";
             // Two rows but one linked: the count takes in linked rows alone, and a count of 1
             // needs the singular "phone".
             s.phones = {row("linked"), row("unauthorized")};
         }),
         "Velmora for OBS · 1 phone linked"},
        {"an Android phone and an iPhone linked with advice", with([](Snapshot& s) {
             s.adb_state = "ready";
             s.iphone_state = "ready";
             // Advice on a linked row doesn't stop it from counting, and both kinds add to the
             // same number, here 1 + 1 = 2.
             s.phones = {row("linked"), row("linked", "iphone", "Open Velmora Studio on the iPhone.")};
         }),
         "Velmora for OBS · 2 phones linked"},
        {"adb missing, usbmuxd answering, a phone not linked", with([](Snapshot& s) {
             s.iphone_state = "ready";
             // Neither row counts: "full" is another state, and "Linked" differs in case. With no
             // linked phone, a ready usbmuxd is enough for "waiting" although adb_state was never
             // set.
             s.phones = {row("full"), row("Linked")};
         }),
         "Velmora for OBS · waiting for a phone"},
        {"adb ready, no phone", with([](Snapshot& s) { s.adb_state = "ready"; }),
         "Velmora for OBS · waiting for a phone"},
        {"neither adb nor usbmuxd", with([](Snapshot& s) { s.iphone_state = "missing"; }),
         "Velmora for OBS · needs adb"},
        {"adb downloading", with([](Snapshot& s) { s.adb_state = "downloading"; }),
         "Velmora for OBS · needs adb"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::tray_text(c.snapshot), c.text) << c.what;

    // adb_state keeps its default here, which alone gives "needs adb", so this also shows that
    // linked phones are looked at before the state of adb.
    Snapshot many;
    for (int i = 0; i < 8; ++i) many.phones.push_back(row("linked"));
    EXPECT_EQ(lib::tray_text(many), "Velmora for OBS · 8 phones linked");
}

TEST(lib, hidden_only_for_the_exact_argument_anywhere) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(lib::started_hidden(Args{"/usr/bin/velmora-desktop", "--hidden"}));
    EXPECT_TRUE(lib::started_hidden(Args{"/usr/bin/velmora-desktop", "x", "--hidden", "--hidden"}));
    // The first element gets no special treatment: a match at index 0 counts like one further on.
    EXPECT_TRUE(lib::started_hidden(Args{"--hidden"})) << "even as the program path";
    EXPECT_FALSE(lib::started_hidden(Args{"/usr/bin/velmora-desktop"}));
    // The whole argument must match, case included. Each of these near misses fails a different
    // way: a capital, an added value, one dash, no dash, a trailing space.
    EXPECT_FALSE(lib::started_hidden(
        Args{"/usr/bin/velmora-desktop", "--Hidden", "--hidden=1", "-hidden", "hidden", "--hidden "}));
    // An empty list has no program path to skip and must give false.
    EXPECT_FALSE(lib::started_hidden(Args{}));
}

TEST(lib, the_table_holds_the_thirteen_commands_and_nothing_else_runs) {
    std::vector<std::string> names;
    for (const auto& entry : lib::command_table()) names.emplace_back(entry.name);
    // Comparing vectors pins the order of the table as well as its names, so a command that is
    // added, renamed or moved has to be changed here too.
    EXPECT_EQ(names, (std::vector<std::string>{"snapshot", "obs_add", "obs_turn_on", "set_obs_auto",
                                               "download_adb", "copy_text", "reveal_log", "replace_legacy",
                                               "set_autostart", "autostart_enabled", "update_check",
                                               "update_status", "update_install"}));

    Desk desk;
    // Names are matched exactly: other case, a trailing space, a dash for the underscore and the
    // empty name all fail.
    for (const char* name : {"Snapshot", "OBS_ADD", "nope", "", "snapshot ", "obs-add"}) {
        // The argument would be valid for obs_add, so the error can come from the name alone, and
        // a lenient match of "OBS_ADD" or "obs-add" would show up in the wanted set below.
        auto r = desk.call(name, ojson{{"phone", 3}});
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "command " + std::string(name) + " not found");
    }
    EXPECT_TRUE(desk.shared.obs.wanted.copy().empty());
    EXPECT_EQ(desk.service_calls, 0);
}

TEST(lib, obs_add_puts_the_number_in_the_set_once) {
    Desk desk;
    // The second round repeats the same number. It succeeds with null like the first, and the set
    // still holds a single 3. The unknown key "extra" does not cause a rejection.
    for (int i = 0; i < 2; ++i) {
        auto r = desk.call("obs_add", ojson{{"phone", 3}, {"extra", "ignored"}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->is_null());
    }
    // 0 and 255 are the two ends of an unsigned 8-bit number, the outermost values that pass; 300
    // and -1 are refused in the next test.
    ASSERT_TRUE(desk.call("obs_add", ojson{{"phone", 0}}));
    ASSERT_TRUE(desk.call("obs_add", ojson{{"phone", 255}}));
    EXPECT_EQ(desk.shared.obs.wanted.copy(), (std::set<std::uint8_t>{0, 3, 255}))
        << "no range test beyond 8 bits";
}

TEST(lib, bad_arguments_are_rejected_before_the_command_runs) {
    struct Case {
        const char* command;
        ojson args;
        const char* key;
    };
    // In 8 bits 300 would wrap to 44 and -1 to 255, so both must be refused instead of converted.
    // 3.0 is refused as well, since JSON keeps it as a floating-point number. Keys are
    // case-sensitive, and neither the string "true" nor the number 1 passes for a boolean.
    const std::vector<Case> cases = {
        {"obs_add", ojson{{"phone", 300}}, "phone"},    {"obs_add", ojson{{"phone", -1}}, "phone"},
        {"obs_add", ojson{{"phone", 2.5}}, "phone"},    {"obs_add", ojson{{"phone", 3.0}}, "phone"},
        {"obs_add", ojson{{"phone", "3"}}, "phone"},    {"obs_add", ojson{{"phone", nullptr}}, "phone"},
        {"obs_add", ojson::object(), "phone"},          {"obs_add", ojson{{"Phone", 3}}, "phone"},
        {"set_autostart", ojson::object(), "on"},       {"set_autostart", ojson{{"on", "true"}}, "on"},
        {"set_autostart", ojson{{"on", 1}}, "on"},      {"set_obs_auto", ojson::object(), "on"},
        {"set_obs_auto", ojson{{"on", "false"}}, "on"}, {"copy_text", ojson::object(), "text"},
        {"copy_text", ojson{{"text", 5}}, "text"},
    };
    for (const auto& c : cases) {
        // A fresh Desk for each case, so that something left behind by one command can't hide or
        // cause a failure in the next.
        Desk desk;
        auto r = desk.call(c.command, c.args);
        ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
        // Looks for the part that names the key and the command, and leaves the reason that may
        // surround it open.
        EXPECT_NE(r.error().find(std::string("invalid args `") + c.key + "` for command `" + c.command + "`"),
                  std::string::npos)
            << r.error();
        EXPECT_TRUE(desk.shared.obs.wanted.copy().empty());
        // auto_add starts as true, so a set_obs_auto that read the string "false" as a boolean
        // would be caught here.
        EXPECT_TRUE(desk.shared.obs.auto_add.load());
        EXPECT_EQ(desk.service_calls, 0) << c.command << " " << c.args.dump();
        EXPECT_TRUE(logged(desk.shared).empty()) << c.command << " " << c.args.dump();
        EXPECT_FALSE(fs::exists(desk.autostart.file()));
        // set_obs_auto keeps its setting in this file, so a rejected call must not create it.
        EXPECT_FALSE(fs::exists(desk.shared.data_dir / "velmora-desktop.json"));
    }
}

TEST(lib, set_autostart_writes_and_removes_the_entry_and_logs) {
    Desk desk;
    auto on = desk.call("set_autostart", ojson{{"on", true}});
    ASSERT_TRUE(on.has_value()) << on.error();
    // The answer is the state asked for after the change, not just an echo of the argument; the
    // next test shows what happens when that question fails.
    EXPECT_EQ(*on, ojson(true));
    ASSERT_TRUE(fs::exists(desk.autostart.file()));
    EXPECT_EQ(read_file(desk.autostart.file()), desk.autostart.entry_text());
    EXPECT_NE(read_file(desk.autostart.file()).find("--hidden"), std::string::npos);
    // Comparing the result with a plain value also checks for success, since an std::expected that
    // holds an error is never equal to a value.
    EXPECT_EQ(desk.call("autostart_enabled"), ojson(true));

    auto off = desk.call("set_autostart", ojson{{"on", false}});
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_EQ(*off, ojson(false));
    EXPECT_FALSE(fs::exists(desk.autostart.file()));
    EXPECT_EQ(desk.call("autostart_enabled"), ojson(false));

    // Two lines for four calls: switching is logged, asking with autostart_enabled is not.
    EXPECT_EQ(logged(desk.shared), (std::vector<std::string>{"Starts at login from now on (in the tray).",
                                                             "No longer starts at login."}));
}

TEST(lib, set_autostart_answers_with_on_when_the_state_cannot_be_told) {
    Desk desk;
    // Enabling and disabling still work; only the question that follows them fails. The command
    // then answers with the value it was asked to set, true for true and false for false, and does
    // not reject.
    desk.query_error = "no idea";
    EXPECT_EQ(desk.call("set_autostart", ojson{{"on", true}}), ojson(true));
    EXPECT_EQ(desk.call("set_autostart", ojson{{"on", false}}), ojson(false));
    EXPECT_EQ(desk.call("autostart_enabled"), ojson(false)) << "a failing service gives false";
}

TEST(lib, a_failing_desktop_service_rejects_with_its_text_and_logs_nothing) {
    Desk desk;
    desk.service_error = "the service is down";
    for (const auto& [name, args] : std::vector<std::pair<std::string, ojson>>{
             {"set_autostart", ojson{{"on", true}}},
             {"set_autostart", ojson{{"on", false}}},
             {"copy_text", ojson{{"text", "x"}}},
             {"reveal_log", ojson::object()},
         }) {
        // The page gets the text of the service unchanged, with no prefix that names the command.
        auto r = desk.call(name, args);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "the service is down") << name;
    }
    // The exception among the commands: asking about start at login turns a failure into false and
    // never rejects.
    EXPECT_EQ(desk.call("autostart_enabled"), ojson(false));
    EXPECT_TRUE(logged(desk.shared).empty());
    // The fake service returns its error before it touches the entry, so a file here could only
    // come from the command writing it by itself.
    EXPECT_FALSE(fs::exists(desk.autostart.file()));
}

TEST(lib, copy_text_and_reveal_log_hand_over_what_they_are_given) {
    Desk desk;
    EXPECT_EQ(desk.call("copy_text", ojson{{"text", "http://127.0.0.1:8555/"}}), ojson(nullptr));
    // Empty text is a valid argument and is passed on. Only a missing key or a value of another
    // type is refused.
    EXPECT_EQ(desk.call("copy_text", ojson{{"text", ""}}), ojson(nullptr));
    EXPECT_EQ(desk.call("copy_text", ojson{{"text", "Phone 1 · ünïcödé\n"}}), ojson(nullptr));
    EXPECT_EQ(desk.copied, (std::vector<std::string>{"http://127.0.0.1:8555/", "", "Phone 1 · ünïcödé\n"}));

    EXPECT_EQ(desk.call("reveal_log"), ojson(nullptr));
    // The path is made from the data folder of Shared; the page has no say in which file is shown.
    EXPECT_EQ(desk.revealed, (std::vector<fs::path>{desk.shared.data_dir / "velmora-desktop.log"}));
    EXPECT_FALSE(fs::exists(desk.shared.data_dir / "velmora-desktop.log")) << "the command makes no file";
}

TEST(lib, replace_legacy_logs_its_outcome) {
    {
        Desk desk;
        write_file(desk.shared.data_dir / "usb-helper" / "bin" / "velmora-usb", "old");
        EXPECT_EQ(desk.call("replace_legacy"), ojson(nullptr));
        // The whole helper folder goes, not just the program inside it.
        EXPECT_FALSE(fs::exists(desk.shared.data_dir / "usb-helper"));
        EXPECT_EQ(logged(desk.shared),
                  std::vector<std::string>{
                      "Replaced the old Velmora USB helper: stopped it and removed its start at login."});
    }
    {
        Desk desk;
        // A folder with something in it where the old helper's autostart entry is cannot be deleted as a
        // file.
        const fs::path entry = desk.config / "autostart" / "velmora-usb.desktop";
        // Writing a file below the entry's path turns that path into a folder, which makes the
        // removal fail even when the tests run as root.
        write_file(entry / "inside", "x");
        auto r = desk.call("replace_legacy");
        ASSERT_FALSE(r.has_value());
        const std::string text = "Could not remove " + entry.string() + ": Is a directory";
        // The same text is both returned and logged, unlike a failing desktop service, which
        // leaves no line in the activity.
        EXPECT_EQ(r.error(), text);
        EXPECT_EQ(logged(desk.shared), std::vector<std::string>{text});
    }
}

TEST(lib, snapshot_and_obs_settings) {
    Desk desk;
    desk.shared.log.line("Hello.");
    auto snap = desk.call("snapshot");
    ASSERT_TRUE(snap.has_value());
    // The texts are compared, not the JSON values, so that a change in the order of the keys fails
    // too.
    EXPECT_EQ(snap->dump(), to_json(desk.shared.snapshot()).dump()) << "keys in declaration order";
    EXPECT_EQ(snap->begin().key(), "adb_state");

    fs::create_directories(desk.shared.data_dir);
    EXPECT_EQ(desk.call("set_obs_auto", ojson{{"on", false}}), ojson(nullptr));
    EXPECT_FALSE(desk.shared.obs.auto_add.load());
    // The switch has to reach both the flag in memory and the file, or the choice would be lost at
    // the next start.
    EXPECT_FALSE(read_obs_auto(desk.shared.data_dir / "velmora-desktop.json"));
    EXPECT_EQ(desk.call("set_obs_auto", ojson{{"on", true}}), ojson(nullptr));
    EXPECT_TRUE(desk.shared.obs.auto_add.load());
}

TEST(lib, update_commands_reach_the_updater) {
    Desk desk;
    // Without an updater the status is still a complete view with empty texts and nulls, and a
    // check quietly does nothing. An install is refused, since it has nothing to act on.
    EXPECT_EQ(desk.call("update_status")->dump(),
              R"({"state":"","current":"","version":null,"percent":null,"error":null})")
        << "without an updater";
    EXPECT_EQ(desk.call("update_check"), ojson(nullptr));
    EXPECT_FALSE(desk.call("update_install").has_value());

    static updater::Updates updates;  // outlives the check's own thread
    // Atomic because the check reports from its own thread while the test reads the count.
    std::atomic<int> sent{0};
    desk.services.updates.emplace(updater::Handle{
        .updates = updates,
        .log = [&desk](const std::string& line) { desk.shared.log.line(line); },
        .release_lock = [&desk] { desk.shared.release(); },
        .package_version = "0.1.1",
        .emit = [&sent](const updater::UpdateView&) { ++sent; },
        .obtain = []() -> std::expected<updater::Updater, std::string> {
            // Fails before any updater exists, so the check ends in "error" with this text and
            // needs no network.
            return std::unexpected(std::string("offline"));
        },
        .restart = [] {},
        .sleep = {},
    });
    // The version comes from the handle, so it is known before the first check has run.
    EXPECT_EQ(desk.call("update_status")->dump(),
              R"({"state":"","current":"0.1.1","version":null,"percent":null,"error":null})");
    EXPECT_EQ(desk.call("update_check"), ojson(nullptr));
    // update_check returns before its work is done, so the result has to be polled for.
    ASSERT_TRUE(wait_until([&] { return (*desk.call("update_status"))["state"] == "error"; }));
    EXPECT_EQ((*desk.call("update_status"))["error"], "offline");
    // The error can show before the thread has finished. The handlers refer to desk and sent,
    // which are local to this test, so it must not end while the check is still busy.
    ASSERT_TRUE(wait_until([&] { return !updates.busy.copy(); }));
    auto install = desk.call("update_install");
    ASSERT_FALSE(install.has_value());
    // The failed check downloaded nothing, so the install is refused with this text even though an
    // updater is now set.
    EXPECT_EQ(install.error(), "No update is downloaded.");
    // Only asks for at least one report; how many a check sends is left open.
    EXPECT_GT(sent.load(), 0);
}
