// What a child started by the program (adb, and the adb server it may leave running) inherits: none of the
// program's connections. A connection a child holds stays open after the program closes it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "https.h"
#include "obs.h"
#include "support/fake_obs.h"
#include "support/testing.h"

namespace {

std::string socket_name(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

}  // namespace

TEST(inherit, a_child_holds_none_of_the_obs_connection) {
    fake_obs::FakeObs fake;
    const auto before = testing_support::open_sockets();
    auto client = obs::Client::connect(fake.port(), "");
    ASSERT_TRUE(client) << client.error().text();
    std::set<std::string> made;  // the client's socket and the fake's end of it
    for (const auto& s : testing_support::open_sockets())
        if (!before.contains(s)) made.insert(s);
    EXPECT_GE(made.size(), 1u);

    auto held = testing_support::sockets_of_a_child();
    ASSERT_TRUE(held) << held.error();
    for (const auto& s : made) EXPECT_FALSE(held->contains(s)) << s << " reached the child";
}

TEST(inherit, a_child_holds_none_of_an_https_transfers_sockets) {
    struct Seen {
        std::string socket;
        std::expected<std::set<std::string>, std::string> held = std::unexpected("no socket was opened");
    } seen;
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    https::secure(curl, std::nullopt);
    // Nothing listens on port 1: the transfer fails once its socket is made, which is when the child runs.
    curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:1/");
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &seen);
    curl_easy_setopt(
        curl, CURLOPT_SOCKOPTFUNCTION, +[](void* data, curl_socket_t fd, curlsocktype) {
            auto* s = static_cast<Seen*>(data);
            s->socket = socket_name(fd);
            s->held = testing_support::sockets_of_a_child();
            return static_cast<int>(CURL_SOCKOPT_OK);
        });
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);

    ASSERT_TRUE(seen.held) << seen.held.error();
    EXPECT_TRUE(seen.socket.starts_with("socket:")) << seen.socket;
    EXPECT_FALSE(seen.held->contains(seen.socket)) << seen.socket << " reached the child";
}
