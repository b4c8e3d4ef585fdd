// The iPhone half of the link loop over a fake usbmuxd; the bridges take the real phone ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include "linker.h"
#include "support/fake_adb.h"
#include "support/fake_usbmuxd.h"
#include "support/sockets.h"
#include "support/testing.h"

using testing_support::EnvGuard;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

namespace {

// Expected when the phone is listed but no app is set for it. It goes straight into a JSON text
// below, which works because it holds no double quotes; reconnect_advice has some and would need
// escaping.
const std::string refused_advice = "On the iPhone: Velmora Studio \u203a Webcam for OBS \u203a Start webcam.";
const std::string reconnect_advice =
    "Connecting\u2026 if this stays, unplug the cable and plug it back in. If the iPhone asks \"Trust This "
    "Computer?\", tap Trust.";

// The bridges listen on fixed ports such as 8555, so two of these tests can't run at the same time
// on one computer.
class IphonePass : public ::testing::Test {
  protected:
    TempDir home;
    EnvGuard xdg_config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    EnvGuard no_path{"PATH", (home.path() / "empty").string()};  // no adb unless a test gives one
    EnvGuard no_home{"HOME", (home.path() / "empty").string()};
    EnvGuard no_sdk{"ANDROID_HOME", std::nullopt};
    EnvGuard no_root{"ANDROID_SDK_ROOT", std::nullopt};
    EnvGuard data_home{"XDG_DATA_HOME", (home.path() / "empty").string()};
    fake::FakeUsbmuxd usbmuxd;
    // The address comes from the fake, so usbmuxd must be declared before this guard. Both come
    // before shared and the first pass.
    EnvGuard socket{"USBMUXD_SOCKET_ADDRESS", usbmuxd.address()};
    std::filesystem::path data = home.path() / "data";
    std::unique_ptr<Shared> shared = std::make_unique<Shared>(data);
    // Carried from pass to pass: open bridges and the phone map live here, so a test that runs
    // several passes sees changes, not fresh starts.
    linker::PassState state;
    std::size_t seen = 0;

    // Runs a single round in the calling thread, so its rows and log lines can be checked as soon
    // as it returns.
    void pass() { linker::one_pass(*shared, state, data / "phones.txt"); }

    // Gives the lines added since the last call and moves the mark. A test also calls it just to
    // discard lines it doesn't care about. It counts by position, so it relies on recent() still
    // holding the lines it gave before.
    Lines new_lines() {
        Lines out;
        auto recent = shared->log.recent();
        // Cuts the time and the gap after it, ten characters in all. substr would throw on a line
        // shorter than that.
        for (std::size_t i = seen; i < recent.size(); ++i) out.push_back(recent[i].substr(10));
        seen = recent.size();
        return out;
    }

    std::vector<PhoneView> rows() { return shared->state.copy().phones; }

    // A dropped bridge frees its port shortly after (its accept thread notices within about 50 ms).
    static bool port_freed(std::uint16_t port) {
        // A connection that succeeds means the bridge is still listening, so it is closed and
        // tried again; the port counts as free once connecting fails.
        return testing_support::wait_until([&] {
            int fd = fake::connect_local(port);
            if (fd >= 0) ::close(fd);
            return fd < 0;
        });
    }

    static usbmux::Device iphone(std::uint64_t id, std::string udid) { return {std::move(udid), "USB", id}; }
};

}  // namespace

TEST_F(IphonePass, advice_follows_the_phone_app) {
    usbmuxd.set_devices({iphone(5, "U1")});
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 1 linked: iPhone (U1)  ->  http://127.0.0.1:8555/"});
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(to_json(r[0]).dump(),
              R"({"serial":"U1","phone":1,"model":"iPhone","kind":"iphone","battery":null,)"
              R"("url":"http://127.0.0.1:8555/","state":"linked","message":")" +
                  refused_advice + R"(","obs":null})");
    {
        // The iPhone is linked although adb is missing: the two halves of the loop don't depend on
        // each other.
        const Snapshot stored = shared->state.copy();
        EXPECT_EQ(stored.iphone_state, "ready");
        EXPECT_EQ(stored.adb_state, "missing");
    }

    // The probe fails otherwise: the reconnect advice.
    usbmuxd.script(fake::Action::reply(fake::xml_reply(fake::device_list({fake::device_entry(5, "U1")}))));
    // Replies are used in the order the pass asks. The list above comes first, then this answers
    // the probe with result 1, which must not be read as the app refusing.
    usbmuxd.script(fake::Action::reply(fake::xml_reply(fake::result(1))));
    pass();
    EXPECT_EQ(rows()[0].message, reconnect_advice);

    // The app serves: the advice goes, with no new line.
    fake::AppServer app;
    usbmuxd.set_app(5, app.port());
    pass();
    EXPECT_EQ(rows()[0].message, std::nullopt);
    EXPECT_EQ(rows()[0].state, "linked");
    EXPECT_TRUE(new_lines().empty());
    // The file counts slots from 0 and the page counts phones from 1, so "U1 0" is phone 1 on port
    // 8555.
    EXPECT_EQ(testing_support::read_file(data / "phones.txt"), "U1 0\n");

    // The bridge relays to the app.
    int client = fake::connect_local(8555);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "ping", 4), 4);
    EXPECT_EQ(fake::read_all(client, 4), "ping");
    ::close(client);
}

TEST_F(IphonePass, usbmuxd_away_and_back) {
    usbmuxd.stop_listening();
    pass();
    // A second pass with the service still away must not repeat the line, hence the single line
    // expected below.
    pass();
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("No iPhone link: Apple's USB service is not running (")) << lines[0];
    EXPECT_EQ(shared->state.copy().iphone_state, "missing");

    usbmuxd.resume_listening();
    usbmuxd.set_devices({iphone(1, "U1")});
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 1 linked: iPhone (U1)  ->  http://127.0.0.1:8555/"});
    usbmuxd.stop_listening();
    pass();
    lines = new_lines();
    // Losing a service that had answered gives two lines, one for the unlinking and one for the
    // missing service; a service that was never there gave just the second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Apple's USB service stopped answering; iPhones unlinked.");
    EXPECT_TRUE(lines[1].starts_with("No iPhone link: "));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(port_freed(8555)) << "the bridge is gone";
}

TEST_F(IphonePass, unplug_and_replug_keep_the_number) {
    usbmuxd.set_devices({iphone(1, "A"), iphone(2, "B")});
    pass();
    new_lines();
    usbmuxd.set_devices({iphone(2, "B")});
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 1 unplugged (iPhone A)."});
    // The old bridge lets go of its port a little later. Without this wait the pass that links A
    // again could find 8555 busy.
    ASSERT_TRUE(port_freed(8555));
    // A returns with device number 7 instead of 1. Its place is remembered by serial, so it is
    // phone 1 again, and B stays phone 2.
    usbmuxd.set_devices({iphone(7, "A"), iphone(2, "B")});
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 1 linked: iPhone (A)  ->  http://127.0.0.1:8555/"});
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].serial, "A");
    EXPECT_EQ(r[0].phone, 1);
    EXPECT_EQ(r[1].phone, 2);
}

TEST_F(IphonePass, ninth_phone_is_full_and_a_taken_port_is_an_error) {
    std::string map;
    // Fills slots 0 to 7, from "OLD0 0" to "OLD7 7", so that no slot is left for a phone the map
    // doesn't know.
    for (int i = 0; i < 8; ++i) map += "OLD" + std::to_string(i) + " " + std::to_string(i) + "\n";
    testing_support::write_file(data / "phones.txt", map);
    // The state was built before the file was written, so the map has to be loaded by hand.
    state.map = phones::PhoneMap::load(data / "phones.txt");
    // Port 8565 (slot 1) is taken by someone else.
    auto blocker = testing_support::listen_loopback({.port = 8565, .backlog = 1});
    ASSERT_TRUE(blocker) << blocker.error();
    usbmuxd.set_devices({iphone(1, "NINTH"), iphone(2, "OLD1")});
    pass();
    // Neither problem has gone away, yet each is logged once and not once per pass.
    pass();
    auto lines = new_lines();
    EXPECT_EQ(lines, (Lines{"No free link for this iPhone: 8 phones is the most. Unplug one.",
                            "Port 8565 on this computer is busy or blocked: Address already in use"}));
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].state, "full") << "without adb the rows keep usbmuxd's order";
    // 0 means that the phone has no number. The phone with the busy port keeps its number 2, but
    // has no address because nothing of ours listens there.
    EXPECT_EQ(r[0].phone, 0);
    EXPECT_EQ(r[1].state, "error");
    EXPECT_EQ(r[1].phone, 2);
    EXPECT_EQ(r[1].url, std::nullopt);
    // With the port free again the next pass opens the bridge; the phone needn't be plugged in
    // anew.
    blocker->fd.reset();
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 2 linked: iPhone (OLD1)  ->  http://127.0.0.1:8565/"});
}

TEST_F(IphonePass, with_adb_iphone_rows_sort_among_android_rows_and_go_while_the_old_helper_runs) {
    fake_adb::FakeAdb adb;
    adb.fallback(fake_adb::Reply{});
    // Slot 1 makes DROID phone 2 and leaves slot 0, phone 1, to the iPhone.
    testing_support::write_file(data / "phones.txt", "DROID 1\n");
    state.map = phones::PhoneMap::load(data / "phones.txt");
    adb.devices({{"DROID", "device"}, {"WAIT", "unauthorized"}});
    shared->adb.with([&](auto& path) { path = adb.path(); });
    usbmuxd.set_devices({iphone(1, "IPH")});
    pass();
    std::vector<std::pair<std::string, int>> order;
    for (auto& r : rows()) order.emplace_back(r.serial, r.phone);
    // Rows go by phone number across both kinds, and a row without a number (0) comes last, not
    // first.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"IPH", 1}, {"DROID", 2}, {"WAIT", 0}}));

    // The old helper takes the lock: the bridge closes, no unplug line.
    shared->release();
    std::filesystem::create_directories(data / "velmora-usb.lock");
    // The parent process is surely alive and is not this one, so the lock counts as held by
    // another program.
    testing_support::write_file(data / "velmora-usb.lock" / "pid", std::to_string(getppid()));
    new_lines();
    pass();
    EXPECT_EQ(new_lines(), Lines{"The old Velmora USB helper is running, so this app is waiting."});
    EXPECT_TRUE(state.bridges.empty());
    // Also needed for the last pass, which opens the same port again.
    EXPECT_TRUE(port_freed(8555));
    std::filesystem::remove_all(data / "velmora-usb.lock");
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 1 linked: iPhone (IPH)  ->  http://127.0.0.1:8555/"});
}

// The phone is known by its serial, while usbmuxd's device number may change under an open bridge.
TEST_F(IphonePass, a_new_device_number_reaches_the_open_bridge) {
    fake::AppServer app;
    usbmuxd.set_devices({iphone(5, "U1")});
    pass();
    EXPECT_EQ(new_lines(), Lines{"Phone 1 linked: iPhone (U1)  ->  http://127.0.0.1:8555/"});

    // usbmuxd numbers the phone anew; only the new number reaches the phone app.
    usbmuxd.set_devices({iphone(9, "U1")});
    // No app is set for number 5, so a bridge or probe that still used the old number could not
    // reach one, and the advice would stay.
    usbmuxd.set_app(9, app.port());
    pass();
    EXPECT_TRUE(new_lines().empty()) << "the same bridge stays open";
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].message, std::nullopt);

    // A new client of the open bridge is relayed to device 9.
    int client = fake::connect_local(8555);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::write(client, "ping", 4), 4);
    EXPECT_EQ(fake::read_all(client, 4), "ping");
    ::close(client);
}
