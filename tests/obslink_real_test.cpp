// The OBS loop on its own thread against the real OBS Studio, with a phone linked through a fake adb.
#include <gtest/gtest.h>

#include <thread>

#include "linker.h"
#include "obslink.h"
#include "support/fake_adb.h"
#include "support/real_obs.h"
#include "support/testing.h"

using testing_support::wait_until;

namespace {

// Each stored line begins with a ten-character prefix that is cut off before matching, so the
// matchers compare the message text alone. A line shorter than ten characters would make substr
// throw.
bool logged(Shared& shared, const std::function<bool(const std::string&)>& match) {
    for (const auto& line : shared.log.recent())
        if (match(line.substr(10))) return true;
    return false;
}

}  // namespace

TEST(obslink_real, places_a_linked_phone_and_notices_obs_closing) {
    if (auto why = real_obs::missing()) GTEST_SKIP() << "real OBS not available: " << *why;
    auto started = real_obs::RealObs::start({});
    ASSERT_TRUE(started) << started.error();
    auto& peer = *started;

    // The loop runs for ever on its thread: what it uses lives until the process ends.
    static testing_support::TempDir* dir = new testing_support::TempDir();
    ::setenv("XDG_CONFIG_HOME", (peer->home() / ".config").c_str(), 1);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir->path() / "no-usbmuxd").string()).c_str(), 1);
    // Being static also lets the captureless lambda of the detached thread name it.
    static Shared* shared = new Shared(dir->path() / "data");
    fake_adb::FakeAdb adb;
    adb.fallback(fake_adb::Reply{});
    adb.devices({{"R58M", "device"}});
    shared->adb.with([&](auto& path) { path = adb.path(); });
    linker::PassState pass_state;
    // One linker pass is run by hand before the loop starts, so the linked row is already there
    // when the loop first connects.
    linker::one_pass(*shared, pass_state, dir->path() / "data" / "phones.txt");
    ASSERT_EQ(shared->snapshot().phones.at(0).state, "linked");

    std::thread([] {
        pthread_setname_np(pthread_self(), "obs");
        obslink::run(*shared);
    }).detach();

    std::string version;
    {
        // The expected version comes from a connection of the test's own, so the check fits
        // whichever OBS is installed.
        auto config = obs::read_ws_config(peer->config_dir());
        ASSERT_TRUE(config);
        auto client = obs::Client::connect(config->port, config->password);
        ASSERT_TRUE(client) << client.error().text();
        version = client->version();
    }
    ASSERT_TRUE(wait_until(
        [&] { return logged(*shared, [&](auto& l) { return l == "Connected to OBS " + version + "."; }); },
        std::chrono::seconds(20)));
    // The outcome expected here is a refusal, not a placed phone: the loop has to pass on OBS's
    // own code and text.
    ASSERT_TRUE(wait_until(
        [&] {
            return logged(*shared, [](auto& l) { return l.starts_with("Phone 1: OBS said no (605): "); });
        },
        std::chrono::seconds(20)))
        << ::testing::PrintToString(shared->log.recent());
    auto row = shared->snapshot().phones.at(0);
    ASSERT_TRUE(row.obs);
    EXPECT_EQ(row.obs->state, "error");
    EXPECT_TRUE(row.obs->message->starts_with("OBS said no (605): "));

    auto config = obs::read_ws_config(peer->config_dir());
    auto client = obs::Client::connect(config->port, config->password);
    ASSERT_TRUE(client);
    auto scenes = client->request("GetSceneList", nlohmann::json::object());
    ASSERT_TRUE(scenes);
    // The scene is expected although placing ended in an error: what was made before the refused
    // step stays in OBS.
    auto names = obs::names(*scenes, "scenes", "sceneName");
    EXPECT_NE(std::find(names.begin(), names.end(), "Velmora Phone 1"), names.end());

    peer->stop();
    EXPECT_TRUE(wait_until([&] { return logged(*shared, [](auto& l) { return l == "OBS closed."; }); },
                           std::chrono::seconds(20)));
    // Read without waiting, so the state has to be set by the time the closing line can be seen.
    EXPECT_EQ(shared->snapshot().obs->state, "closed");
}
