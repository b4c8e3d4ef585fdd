// The OBS loop's passes over a fake OBS: its states and log lines, placing phones, turning the server on.
#include "obslink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_obs.h"
#include "support/testing.h"

using fake_obs::FakeObs;
using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// One OBS loop over a fake OBS found through a fake OBS settings file.
class ObsLoop : public ::testing::Test {
  protected:
    // Must stay the first member: xdg, obs_dir and shared are built from its path, and members are
    // initialised in the order they are declared.
    TempDir home;
    EnvGuard xdg{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    std::filesystem::path obs_dir = home.path() / "config" / "obs-studio";
    // The data folder is only named here, not created. The test of the auto setting relies on it
    // being absent at first.
    std::unique_ptr<Shared> shared = std::make_unique<Shared>(home.path() / "data");
    obslink::LoopState state;
    // What the loop is told when it asks whether OBS is running. It is independent of any fake
    // server, so a test can have OBS open with nothing listening.
    bool obs_open = false;
    // How many log lines new_lines has already handed out.
    std::size_t seen = 0;

    void SetUp() override {
        // The lambda reads obs_open when it is called, so a test can flip the flag between two
        // passes.
        state.running = [this] { return obs_open; };
    }

    // The password decides two fields: an empty one also writes auth_required as false. Calling
    // this again replaces the file, which is how a test changes the port or password between
    // passes.
    void settings(bool enabled, std::uint16_t port, std::string password = "") {
        nlohmann::json j = {{"server_enabled", enabled},
                            {"server_port", port},
                            {"auth_required", !password.empty()},
                            {"server_password", password}};
        write_file(obs_dir / "plugin_config" / "obs-websocket" / "config.json", j.dump());
    }

    // Stands in for the linker by replacing the whole phone list. An empty list therefore means
    // that the phones were unplugged, and the same number with another address means a new link.
    void rows(const std::vector<std::pair<std::uint8_t, std::string>>& linked) {
        shared->state.with([&](Snapshot& s) {
            s.phones.clear();
            for (auto& [phone, url] : linked) {
                PhoneView r;
                r.serial = "S" + std::to_string(phone);
                r.phone = phone;
                r.kind = "android";
                r.url = url;
                r.state = "linked";
                s.phones.push_back(r);
            }
        });
    }

    // Runs one round on the test's own thread, so the view, the log and the fake's requests can be
    // checked right after it without waiting.
    void pass() { obslink::pass(*shared, state); }

    // Returns the lines written since the last call, without their ten-character prefix, and moves
    // the mark forward. With seen at 1 and three lines in the log, it returns those at index 1 and
    // 2 and sets seen to 3. This holds as long as the log has not dropped old lines.
    std::vector<std::string> new_lines() {
        std::vector<std::string> out;
        auto recent = shared->log.recent();
        for (std::size_t i = seen; i < recent.size(); ++i) out.push_back(recent[i].substr(10));
        seen = recent.size();
        return out;
    }

    ObsView view() { return shared->obs.view.copy(); }

    // Nothing means that the loop keeps no entry for this number, which differs from an entry
    // whose state is an error.
    std::optional<PhoneObs> phone_obs(std::uint8_t phone) {
        return shared->obs.phones.with([&](const auto& phones) -> std::optional<PhoneObs> {
            auto it = phones.find(phone);
            if (it == phones.end()) return std::nullopt;
            return it->second;
        });
    }
};

using Lines = std::vector<std::string>;

std::uint16_t closed_port() {
    FakeObs probe{FakeObs::Options{}};  // a port that was just free and is free again
    auto port = probe.port();
    probe.stop();
    return port;
}

}  // namespace

TEST_F(ObsLoop, states_without_a_connection) {
    // Each block adds one more piece of an OBS installation, so the states follow in order: no
    // folder, a folder without the plugin's settings, the server switched off, then switched on
    // with nobody listening.
    pass();
    EXPECT_EQ(view().state, "notfound");
    EXPECT_TRUE(new_lines().empty());

    std::filesystem::create_directories(obs_dir);
    pass();
    EXPECT_EQ(view().state, "noplugin");
    EXPECT_TRUE(new_lines().empty());

    settings(false, 4455);
    pass();
    EXPECT_EQ(view().state, "off");
    EXPECT_EQ(new_lines(), Lines{"OBS's connection (WebSocket server) is switched off."});
    // The state is the same as in the pass before, so the line is not written again.
    pass();
    EXPECT_TRUE(new_lines().empty());
    obs_open = true;
    pass();
    EXPECT_EQ(view().state, "off_open");
    // The text is the same as before, but going from off to off_open is a change of state, and
    // that writes it once more.
    EXPECT_EQ(new_lines(), Lines{"OBS's connection (WebSocket server) is switched off."});

    settings(true, closed_port());
    pass();
    EXPECT_EQ(view().state, "closed");
    EXPECT_TRUE(new_lines().empty()) << "closed without having been connected writes nothing";
    EXPECT_EQ(to_json(view()).dump(), R"({"state":"closed","version":null,"message":null,"auto":true})");
}

TEST_F(ObsLoop, connected_without_phones_keeps_alive_with_one_request_per_pass) {
    FakeObs fake{FakeObs::Options{}};
    settings(true, fake.port());
    pass();
    EXPECT_EQ(view().state, "connected");
    EXPECT_EQ(view().version, "29.0.2");
    EXPECT_EQ(new_lines(), Lines{"Connected to OBS 29.0.2."});
    // Clears the recorded requests, so those of connecting are left out and the two passes below
    // account for exactly two.
    fake.forget();
    pass();
    pass();
    EXPECT_EQ(fake.request_types(), (std::vector<std::string>{"GetVersion", "GetVersion"}));
    // Still one connection after three passes: the loop keeps its client in the state and does not
    // reconnect each time.
    EXPECT_EQ(fake.connections(), 1);
}

TEST_F(ObsLoop, the_version_on_the_card_is_cut_to_200_code_points) {
    const std::string at_limit(200, 'x');
    struct Case {
        std::string given, shown;
    } cases[] = {
        {at_limit, at_limit},
        {at_limit + "y", at_limit + "\u2026"},
        {std::string(199, 'x') + "\u00e9\u00e9", std::string(199, 'x') + "\u00e9\u2026"},
        {std::string((4u << 20) - 256, 'x'), at_limit + "\u2026"},  // as much as one message may hold
    };
    for (const Case& c : cases) {
        FakeObs fake{FakeObs::Options{}};
        fake.edit([&](fake_obs::Model& m) { m.version = {{"obsVersion", c.given}}; });
        settings(true, fake.port());
        // Drops the client of the previous case, whose fake is already gone. The pass then
        // connects afresh and reads this case's version.
        state.connection.reset();
        pass();
        EXPECT_EQ(view().state, "connected");
        EXPECT_EQ(view().version, c.shown) << c.given.size();
        EXPECT_EQ(new_lines(), Lines{"Connected to OBS " + c.shown + "."}) << c.given.size();
    }
}

TEST_F(ObsLoop, connected_only_when_get_version_is_answered) {
    // An empty list of frames leaves GetVersion without an answer, while nullopt leaves other
    // messages to the fake's usual replies. The handshake therefore succeeds and only the first
    // request runs into the timeout.
    FakeObs fake(
        FakeObs::with_script([](const nlohmann::json& m) -> std::optional<std::vector<fake_obs::Frame>> {
            if (m["op"] == 6 && m["d"]["requestType"] == "GetVersion") return std::vector<fake_obs::Frame>{};
            return std::nullopt;
        }));
    settings(true, fake.port());
    pass();
    EXPECT_EQ(view().state, "error");
    EXPECT_EQ(view().version, std::nullopt);
    EXPECT_EQ(view().message, "The socket was closed due to a timeout");
    EXPECT_EQ(new_lines(), Lines{"OBS: The socket was closed due to a timeout"});
    // The half-made connection is not kept, so the next pass begins with a new one.
    EXPECT_FALSE(state.connection.has_value());
}

TEST_F(ObsLoop, another_users_program_on_the_port_is_an_error_said_once) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    fake_obs::FakeObsAs fake(65534);
    // A port of 0 means that the other user's listener did not come up, and the rest would test
    // nothing.
    ASSERT_NE(fake.port(), 0);
    settings(true, fake.port());
    const std::string text =
        "Port " + std::to_string(fake.port()) + " belongs to another user's program, not to your OBS.";
    // Both passes meet the same error. The view keeps its message, and only the first pass writes
    // a line.
    pass();
    pass();
    EXPECT_EQ(view().state, "error");
    EXPECT_EQ(view().message, text);
    EXPECT_EQ(new_lines(), Lines{"OBS: " + text});
    EXPECT_EQ(fake.finish(), 0u) << "no Identify reached it";
}

TEST_F(ObsLoop, linked_phone_is_placed_once_then_only_kept_alive) {
    FakeObs fake{FakeObs::Options{}};
    settings(true, fake.port());
    rows({{1, "http://127.0.0.1:8555/"}});
    pass();
    EXPECT_EQ(new_lines(),
              (Lines{"Connected to OBS 29.0.2.",
                     "Phone 1 added to OBS: scene \"Velmora Phone 1\", source \"Velmora Camera 1\"."}));
    EXPECT_EQ(phone_obs(1), (PhoneObs{"in_obs", std::nullopt}));
    auto snapshot = shared->snapshot();
    EXPECT_EQ(to_json(snapshot.phones[0]).at("obs").dump(), R"({"state":"in_obs","message":null})");
    // From here on the phone counts as placed, so a pass sends the keep-alive request and nothing
    // about scenes or sources.
    fake.forget();
    pass();
    EXPECT_EQ(fake.request_types(), (std::vector<std::string>{"GetVersion"}));
    EXPECT_TRUE(new_lines().empty());

    // Unplugged: its entries go; back: placed again (already there).
    rows({});
    // Losing the row removes the loop's entry for the phone but not the scene in OBS. That is why
    // the return of the phone runs the placing again and reports it as already there.
    pass();
    EXPECT_EQ(phone_obs(1), std::nullopt);
    rows({{1, "http://127.0.0.1:8555/"}});
    pass();
    EXPECT_EQ(new_lines(),
              (Lines{"Phone 1 already in OBS: scene \"Velmora Phone 1\", source \"Velmora Camera 1\"."}));
}

TEST_F(ObsLoop, adding_off_waits_for_the_button) {
    FakeObs fake{FakeObs::Options{}};
    settings(true, fake.port());
    obslink::set_auto(*shared, false);
    EXPECT_EQ(testing_support::read_file(home.path() / "data" / "velmora-desktop.json"), "")
        << "no data folder: not made";
    std::filesystem::create_directories(home.path() / "data");
    // The first call had nowhere to save the setting, yet it took effect and wrote its line. With
    // the folder in place the same call also writes the file, hence two equal lines below.
    obslink::set_auto(*shared, false);
    EXPECT_EQ(testing_support::read_file(home.path() / "data" / "velmora-desktop.json"),
              R"({"obs_auto":false})");
    EXPECT_EQ(new_lines(), (Lines{"Phones go into OBS only with the Add to OBS button.",
                                  "Phones go into OBS only with the Add to OBS button."}));
    // No pass has run yet: set_auto changes the view itself.
    EXPECT_FALSE(view().auto_add);
    rows({{2, "http://127.0.0.1:8565/"}});
    pass();
    pass();
    EXPECT_EQ(phone_obs(2), std::nullopt);
    // The set of wanted numbers is how the button reaches the loop. The next pass places the phone
    // and takes the number out again, so one press gives one attempt.
    shared->obs.wanted.with([](auto& wanted) { wanted.insert(2); });
    pass();
    EXPECT_EQ(phone_obs(2), (PhoneObs{"in_obs", std::nullopt}));
    EXPECT_TRUE(shared->obs.wanted.copy().empty());
    new_lines();
    fake.forget();
    pass();
    EXPECT_EQ(fake.request_types(), (std::vector<std::string>{"GetVersion"})) << "placed once";
}

TEST_F(ObsLoop, refusal_is_kept_and_not_retried_until_asked) {
    FakeObs fake{FakeObs::Options{}};
    // Without this source kind the fake refuses the placing with code 605, while the connection
    // itself stays healthy.
    fake.edit([](fake_obs::Model& m) { m.missing_kinds.insert("browser_source"); });
    settings(true, fake.port());
    rows({{1, "http://127.0.0.1:8555/"}});
    pass();
    auto state_now = phone_obs(1);
    ASSERT_TRUE(state_now.has_value());
    EXPECT_EQ(state_now->state, "error");
    ASSERT_TRUE(state_now->message.has_value());
    EXPECT_TRUE(state_now->message->starts_with("OBS said no (605): ")) << *state_now->message;
    auto lines = new_lines();
    EXPECT_EQ(lines.back(), "Phone 1: " + *state_now->message);
    fake.forget();
    pass();
    // The error entry counts as settled for this link, so a phone that OBS refuses does not cause
    // the same requests in every pass.
    EXPECT_EQ(fake.request_types(), (std::vector<std::string>{"GetVersion"}));
    shared->obs.wanted.with([](auto& wanted) { wanted.insert(1); });
    fake.forget();
    pass();
    EXPECT_NE(fake.request_types(), (std::vector<std::string>{"GetVersion"})) << "tried again on request";
    // A new link for the number is tried by itself.
    rows({{1, "http://127.0.0.1:9999/"}});
    // The address went from port 8555 to 9999, and the number was not put into wanted. Any request
    // besides the keep-alive must come from the changed link.
    fake.forget();
    pass();
    EXPECT_NE(fake.request_types(), (std::vector<std::string>{"GetVersion"}));
}

TEST_F(ObsLoop, obs_closing_is_said_once) {
    FakeObs fake{FakeObs::Options{}};
    settings(true, fake.port());
    pass();
    new_lines();
    // The listener stops before the clients are dropped, so the pass finds its connection broken
    // and nothing to reconnect to.
    fake.stop();
    fake.drop_clients();
    pass();
    EXPECT_EQ(view().state, "closed");
    EXPECT_EQ(view().version, std::nullopt);
    // Later passes still find OBS closed, but the line belongs to the step from connected to
    // closed and is not repeated.
    pass();
    pass();
    EXPECT_EQ(new_lines(), Lines{"OBS closed."});
}

TEST_F(ObsLoop, connection_errors_write_their_line_once) {
    auto greeting = [](const char* text) {
        FakeObs::Options o;
        o.greeting = std::vector<fake_obs::Frame>{fake_obs::Frame::raw(text)};
        return o;
    };
    // Two greetings that fail in different ways: the first is not JSON at all, the second is valid
    // JSON but not an object. Their messages must differ for the check below to mean something.
    FakeObs first(greeting("not json"));
    FakeObs second(greeting("[1]"));
    settings(true, first.port());
    pass();
    EXPECT_EQ(view().state, "error");
    auto message = view().message;
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(new_lines(), Lines{"OBS: " + *message});
    settings(true, second.port());
    pass();
    EXPECT_EQ(view().state, "error");
    EXPECT_NE(view().message, message) << "the message is replaced";
    // The state was an error before and still is. A line follows a change of state, not of
    // message, so a fault whose wording varies cannot fill the log.
    EXPECT_TRUE(new_lines().empty());
}

TEST_F(ObsLoop, wrong_password) {
    FakeObs::Options with_password;
    with_password.password = "right";
    FakeObs fake(with_password);
    settings(true, fake.port(), "wrong");
    pass();
    EXPECT_EQ(view().state, "badpassword");
    EXPECT_EQ(new_lines(), Lines{"OBS refused the password in its own settings file."});
    // The settings file is read again on the next pass, so a corrected password works without a
    // restart or a reset of the loop state.
    settings(true, fake.port(), "right");
    pass();
    EXPECT_EQ(view().state, "connected");
}

TEST_F(ObsLoop, turn_on_switches_the_server_on_in_the_file) {
    const std::filesystem::path bin = home.path() / "bin";
    // A pgrep that exits with 1 reports that no process matched, so OBS counts as not running
    // whatever runs on this computer.
    write_file(bin / "pgrep", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(bin / "pgrep", std::filesystem::perms::owner_all);
    // PATH holds this folder alone, so the real pgrep cannot be found. The script still runs
    // because it names its shell by an absolute path.
    EnvGuard path("PATH", bin.string());
    // There is no settings file yet, and turn_on reports that instead of creating one.
    EXPECT_EQ(obslink::turn_on(*shared), std::unexpected(std::string("OBS is not on this computer yet.")));
    settings(false, 4455);
    ASSERT_TRUE(obslink::turn_on(*shared).has_value());
    EXPECT_EQ(
        new_lines(),
        Lines{"Switched on OBS's connection (WebSocket server). It works from the next time OBS opens."});
    auto config = obs::read_ws_config(obs_dir);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->enabled);
    EXPECT_EQ(view().state, "closed") << "the view waits for the next pass";
}

TEST_F(ObsLoop, turn_on_while_obs_runs_points_to_obs_and_leaves_the_file) {
    const std::filesystem::path bin = home.path() / "bin";
    // Exit code 0 means that pgrep found a process, so OBS counts as open.
    write_file(bin / "pgrep", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / "pgrep", std::filesystem::perms::owner_all);
    EnvGuard path("PATH", bin.string());
    settings(false, 4455);
    const auto file = obs_dir / "plugin_config" / "obs-websocket" / "config.json";
    // Kept as raw text, so that even a rewrite with the same values in another layout would be
    // noticed.
    const std::string before = testing_support::read_file(file);

    EXPECT_EQ(obslink::turn_on(*shared),
              std::unexpected(std::string("OBS is open: in OBS, choose Tools \xE2\x80\xBA WebSocket Server "
                                          "Settings and tick Enable WebSocket server.")));
    EXPECT_EQ(testing_support::read_file(file), before);
    EXPECT_TRUE(new_lines().empty());
}

TEST(obslink, linked_pairs) {
    // Each row after the first fails one condition alone: phone number 0, no address, and a state
    // other than linked. Dropping any one of these conditions would let its row into the result.
    std::vector<PhoneView> rows(4);
    rows[0] = PhoneView{.serial = "a", .phone = 1, .kind = "android", .url = "u1", .state = "linked"};
    rows[1] = PhoneView{.serial = "b", .phone = 0, .kind = "android", .url = "u0", .state = "linked"};
    rows[2] = PhoneView{.serial = "c", .phone = 3, .kind = "iphone", .url = std::nullopt, .state = "linked"};
    rows[3] = PhoneView{.serial = "d", .phone = 4, .kind = "android", .url = "u4", .state = "error"};
    EXPECT_EQ(obslink::linked(rows), (std::vector<std::pair<std::uint8_t, std::string>>{{1, "u1"}}));
}
