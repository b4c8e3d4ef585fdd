// The OBS client against the real OBS Studio (Debian's obs-studio under Xvfb).
#include <gtest/gtest.h>

#include <algorithm>

#include "obs.h"
#include "support/real_obs.h"

using obs::ObsError;
using real_obs::RealObs;

namespace {

// Runs the OBS client against a live OBS process, so settings file, handshake and refusal codes
// come from OBS itself. SetUp starts an instance for the test and skips when real_obs::missing
// gives a reason. connect() reads port and password back through obs::read_ws_config, so tests
// using it depend on the settings reader as well as the client. config() and connect() dereference
// peer and therefore need a SetUp that got to its end.
class obs_real : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = real_obs::missing()) GTEST_SKIP() << "real OBS not available: " << *why;
        auto started = RealObs::start(settings);
        ASSERT_TRUE(started) << started.error();
        peer = std::move(*started);
    }

    // OBS's settings as our program finds them.
    obs::WsConfig config() const {
        auto config = obs::read_ws_config(peer->config_dir());
        EXPECT_TRUE(config);
        // EXPECT_TRUE records the failure but carries on, so an unreadable file must still yield a
        // value here; dereferencing the empty optional would be undefined.
        return config.value_or(obs::WsConfig{});
    }

    obs::Client connect() const {
        const obs::WsConfig c = config();
        auto client = obs::Client::connect(c.port, c.auth_required ? c.password : std::string());
        // ASSERT_ macros only work in functions returning void. An exception ends the test
        // instead, and GoogleTest reports its text.
        if (!client) throw std::runtime_error("connect: " + client.error().text());
        return std::move(*client);
    }

    real_obs::Settings settings;
    std::unique_ptr<RealObs> peer;
};

}  // namespace

TEST_F(obs_real, connects_with_the_password_from_its_settings_and_answers_requests) {
    EXPECT_TRUE(obs::obs_running());
    EXPECT_EQ(obs::config_dir(nullptr, peer->home().c_str()), peer->config_dir());
    const obs::WsConfig c = config();
    EXPECT_EQ(c, (obs::WsConfig{settings.password, peer->port(), true, true}));

    obs::Client client = connect();
    auto version = client.request("GetVersion", json::object());
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(client.version(), (*version)["obsVersion"]);
    // rfind with position 0 can match only at the start, so this is a prefix test. An OBS of
    // another major version fails here.
    EXPECT_EQ(client.version().rfind("29.", 0), 0u) << client.version();

    auto scenes = client.request("GetSceneList", json::object());
    ASSERT_TRUE(scenes) << scenes.error().text();
    const auto names = obs::names(*scenes, "scenes", "sceneName");
    ASSERT_FALSE(names.empty()) << *scenes;

    // Reusing a name from OBS's own list forces a duplicate, which OBS refuses with 601.
    auto again = client.request("CreateScene", {{"sceneName", names.front()}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ObsError::Refused);
    EXPECT_EQ(again.error().code, 601);
    EXPECT_FALSE(again.error().detail.empty());
    // A refusal leaves the connection usable.
    EXPECT_TRUE(client.request("GetSceneList", json::object()));
}

TEST_F(obs_real, placing_a_phone_without_browser_source_is_refused_after_making_the_scene) {
    obs::Client client = connect();
    auto placed = obs::place_phone(client, 1, "http://127.0.0.1:8555/");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind, ObsError::Refused) << placed.error().text();
    EXPECT_EQ(placed.error().code, 605) << placed.error().text();
    EXPECT_EQ(placed.error().text().rfind("OBS said no (605): ", 0), 0u);

    auto scenes = client.request("GetSceneList", json::object());
    ASSERT_TRUE(scenes);
    const auto names = obs::names(*scenes, "scenes", "sceneName");
    EXPECT_NE(std::find(names.begin(), names.end(), "Velmora Phone 1"), names.end()) << *scenes;

    // The second time the scene is there already and only the source is refused again.
    placed = obs::place_phone(client, 1, "http://127.0.0.1:8555/");
    // The code is 605 again and not the 601 of a duplicate scene, so the existing scene was
    // recognised.
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, 605);
}

TEST_F(obs_real, a_wrong_password_is_bad_password) {
    for (const char* password : {"not-the-password", ""}) {
        auto client = obs::Client::connect(peer->port(), password);
        ASSERT_FALSE(client) << password;
        EXPECT_EQ(client.error(), ObsError::bad_password()) << password << ": " << client.error().text();
    }
}

TEST_F(obs_real, obs_stopped_is_not_open) {
    obs::Client client = connect();
    // Stopping OBS under an open connection may show up as a close or as a broken socket, so only
    // a refusal is ruled out. The fresh connect afterwards meets a closed port, which has one
    // exact error.
    peer->stop();
    auto lost = client.request("GetVersion", json::object());
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().kind, ObsError::Refused) << lost.error().text();

    auto again = obs::Client::connect(peer->port(), settings.password);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ObsError::not_open());
}
