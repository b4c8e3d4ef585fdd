// The shared state: the snapshot as JSON, the settings file, the data folder and slot rules, the lock.
#include "shared.h"

#include <gtest/gtest.h>

#include "support/testing.h"

using testing_support::TempDir;
using testing_support::write_file;

// The JSON is compared as text, so the order of the members is fixed here, and so is the
// difference between null and an empty text: adb_path starts as null, iphone_state as "".
TEST(shared, initial_snapshot_json) {
    TempDir dir;
    Shared shared(dir.path());
    Snapshot s = shared.snapshot();
    // The log path is pasted in without JSON escaping, so the temporary folder's name must hold no
    // quote, backslash or control character.
    std::string expected =
        R"({"adb_state":"missing","adb_path":null,"adb_error":null,"iphone_state":"",)"
        R"("legacy_running":false,"legacy_autostart":false,"phones":[],"activity":[],)"
        R"("log_file":")" +
        (dir.path() / "velmora-desktop.log").string() +
        R"(","system":"linux","obs":{"state":"closed","version":null,"message":null,"auto":true}})";
    EXPECT_EQ(to_json(s).dump(), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "velmora-desktop.log"))
        << "nothing is written at start";
}

TEST(shared, snapshot_with_rows_and_obs_states) {
    TempDir dir;
    Shared shared(dir.path());
    // Sets the rows alone. The OBS entries are kept apart from them in shared.obs, and snapshot()
    // joins the two by phone number, for rows whose state is linked.
    shared.state.with([](Snapshot& s) {
        s.adb_state = "ready";
        s.adb_path = "/usr/bin/adb";
        s.iphone_state = "ready";
        s.phones = {
            PhoneView{.serial = "R58M",
                      .phone = 1,
                      .model = "Pixel 7",
                      .kind = "android",
                      .battery = 85,
                      .url = slot_link(0),
                      .state = "linked"},
            PhoneView{.serial = "UDID",
                      .phone = 2,
                      .model = "iPhone",
                      .kind = "iphone",
                      .url = slot_link(1),
                      .state = "linked",
                      .message = "advice"},
            PhoneView{.serial = "X9", .phone = 0, .kind = "android", .state = "full", .message = "all full"},
            PhoneView{.serial = "Q1", .phone = 3, .kind = "android", .state = "unauthorized"},
        };
    });
    // Indexed by phone number, not by row. Entry 1 belongs to R58M. UDID is linked as phone 2 but
    // has no entry, and Q1 has entry 3 but is not linked, so both must come out with obs null.
    shared.obs.phones.with([](auto& phones) {
        phones[1] = PhoneObs{.state = "in_obs"};
        // Phone 3 is not linked: not shown.
        phones[3] = PhoneObs{.state = "error", .message = "OBS said no (605): nope"};
    });
    shared.obs.view.with(
        [](ObsView& view) { view = ObsView{.state = "connected", .version = "30.1.2", .auto_add = false}; });
    auto j = to_json(shared.snapshot());
    EXPECT_EQ(j["phones"][0].dump(),
              R"({"serial":"R58M","phone":1,"model":"Pixel 7","kind":"android","battery":85,)"
              R"("url":"http://127.0.0.1:8555/","state":"linked","message":null,)"
              R"("obs":{"state":"in_obs","message":null}})");
    EXPECT_EQ(j["phones"][1]["obs"].dump(), "null") << "linked without an OBS entry";
    EXPECT_EQ(j["phones"][1]["url"], "http://127.0.0.1:8565/");
    // A phone that found no free slot carries the number 0, which no slot gives, since numbers
    // start at 1.
    EXPECT_EQ(j["phones"][2].dump(),
              R"({"serial":"X9","phone":0,"model":null,"kind":"android","battery":null,"url":null,)"
              R"("state":"full","message":"all full","obs":null})");
    EXPECT_EQ(j["phones"][3]["obs"].dump(), "null") << "an entry for a row that is not linked is not shown";
    EXPECT_EQ(j["obs"].dump(), R"({"state":"connected","version":"30.1.2","message":null,"auto":false})");
    // The stored snapshot never carries the OBS part or activity.
    const Snapshot stored = shared.state.copy();
    // state.copy() gives the stored value itself, which shows that snapshot() did its joining in
    // the copy it returned.
    EXPECT_FALSE(stored.obs.has_value());
    EXPECT_FALSE(stored.phones[0].obs.has_value());
}

TEST(shared, copies_differ_only_in_activity) {
    TempDir dir;
    Shared shared(dir.path());
    Snapshot a = shared.snapshot();
    shared.log.line("Something happened.");
    Snapshot b = shared.snapshot();
    EXPECT_NE(a, b);
    ASSERT_EQ(b.activity.size(), 1u);
    // With the one logged line taken out the copies are equal again, so logging changed nothing
    // else in the snapshot.
    b.activity.clear();
    EXPECT_EQ(a, b);
}

// Adding is on unless the file is a JSON object whose obs_auto is the boolean false. The text
// "false", a list, a byte-order mark and text that is not JSON all leave it at true.
TEST(shared, settings_file_cases) {
    struct Case {
        const char* name;
        // Nothing here means that no file is written at all.
        std::optional<std::string> text;
        bool expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, true},        {"false", R"({"obs_auto":false})", false},
        {"true", R"({"obs_auto":true})", true}, {"the text false", R"({"obs_auto":"false"})", true},
        {"a list", R"([false])", true},         {"byte-order mark", "\xEF\xBB\xBF{\"obs_auto\":false}", true},
        {"not json", "obs_auto=false", true},   {"other members", R"({"x":1,"obs_auto":false})", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.text) write_file(dir.path() / "velmora-desktop.json", *c.text);
        Shared shared(dir.path());
        EXPECT_EQ(shared.obs.auto_add.load(), c.expected) << c.name;
        EXPECT_EQ(shared.snapshot().obs->auto_add, c.expected) << c.name;
        EXPECT_EQ(shared.snapshot().obs->state, "closed") << c.name;
    }
}

// The first argument counts if it is an absolute path. A null, empty or relative one is passed
// over for .local/share under the home. With no home, or an empty one, the result is the relative
// path velmora, which is taken from the working directory.
TEST(shared, data_folder_rule) {
    EXPECT_EQ(data_folder("/x/data", "/home/u"), std::filesystem::path("/x/data/velmora"));
    EXPECT_EQ(data_folder(nullptr, "/home/u"), std::filesystem::path("/home/u/.local/share/velmora"));
    EXPECT_EQ(data_folder("relative", "/home/u"), std::filesystem::path("/home/u/.local/share/velmora"));
    EXPECT_EQ(data_folder("", "/home/u"), std::filesystem::path("/home/u/.local/share/velmora"));
    EXPECT_EQ(data_folder(nullptr, std::nullopt), std::filesystem::path("velmora"));
    EXPECT_EQ(data_folder("relative", std::nullopt), std::filesystem::path("velmora"));
    EXPECT_EQ(data_folder(nullptr, ""), std::filesystem::path("velmora"));
}

// The port is 8555 plus ten times the slot, so slot 7 has 8625 and slot 3 has 8585. Phone numbers
// are the slot plus one.
TEST(shared, slot_rule) {
    EXPECT_EQ(phone_number(0), 1);
    EXPECT_EQ(phone_number(7), 8);
    EXPECT_EQ(slot_port(0), 8555);
    EXPECT_EQ(slot_port(7), 8625);
    EXPECT_EQ(slot_link(3), "http://127.0.0.1:8585/");
}

TEST(shared, release_removes_the_lock_directory_once) {
    TempDir dir;
    Shared shared(dir.path());
    shared.release();  // nothing held: nothing happens
    auto lock_dir = dir.path() / "velmora-usb.lock";
    std::filesystem::create_directories(lock_dir);
    write_file(lock_dir / "pid", "123");
    // Records the directory as held. release works from this value: it removes the directory
    // together with the pid file in it and then empties the value, so that a further call finds
    // nothing held, as the first call did.
    shared.lock.with([&](auto& held) { held.emplace(lock_dir); });
    shared.release();
    EXPECT_FALSE(std::filesystem::exists(lock_dir));
    EXPECT_FALSE(shared.lock.with([](const auto& held) { return held.has_value(); }));
}
