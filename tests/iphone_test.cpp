// The iPhone bridges: fixed loopback ports, relays through a fake usbmuxd, their limits, and how they end.
#include "iphone.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "iphone_detail.h"
#include "support/fake_usbmuxd.h"
#include "support/sockets.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;

// Threads, relays and descriptors end on other threads, so a test polls for the state it expects
// through this, with three seconds to get there, rather than looking once.
bool wait_until(const std::function<bool()>& done) { return testing_support::wait_until(done, 3s); }

// Names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

int bridge_threads() {
    int n = 0;
    // starts_with gives a bool, added as 0 or 1. The accept thread and both threads of a relay
    // carry this prefix, so one idle bridge counts 1 and a bridge with two clients counts 5.
    for (const auto& name : thread_names()) n += name.starts_with("iphone-");
    return n;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run. The
// cast keeps the low eight bits, so zeros and line ends turn up in the data too.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A failed ASSERT returns from this helper alone: the test is marked failed, but the caller
// carries on with its next line.
void send_text(int fd, std::string_view text) { ASSERT_TRUE(usbmux::write_all_fd(fd, text)); }

// Sends `data` on one thread while reading the same number of bytes back.
std::string echo_through(int fd, const std::string& data) {
    // Writing from a second thread keeps the echo drained. On one thread, a payload larger than
    // the socket buffers could leave both ends blocked in a write. The write's result is ignored
    // because a short echo already fails the caller's comparison.
    std::thread writer([&] { (void)usbmux::write_all_fd(fd, data); });
    std::string back = fake::read_all(fd, data.size());
    writer.join();
    return back;
}

bool port_accepts(std::uint16_t port) {
    // The kernel completes a connection as soon as the port is listening, so success here says
    // nothing about whether the bridge has a phone behind it.
    int fd = fake::connect_local(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The app on the phone: names itself, then echoes.
fake::AppServer::Handler greeting(std::string hello) {
    // The greeting is captured by value, because the returned handler outlives the parameter and
    // can run for several connections.
    return [hello](int fd) {
        (void)usbmux::write_all_fd(fd, hello);
        char buf[4096];
        while (true) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is the peer's end of the stream and a negative result an error; either one ends
            // the echo.
            if (n <= 0) return;
            if (!usbmux::write_all_fd(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
        }
    };
}

// A fake usbmuxd with one iPhone (device 1) whose app echoes.
struct OnePhone : ::testing::Test {
    // Members are destroyed in reverse order, so muxd goes before the app whose port it was given.
    fake::AppServer app;
    fake::FakeUsbmuxd muxd;

    void SetUp() override {
        muxd.use();
        muxd.set_devices({{"udid-1", "USB", 1}});
        muxd.set_app(1, app.port());
    }
};

}  // namespace

using iphone_relay = OnePhone;

// ---- the fixed phone ports (serialised with other users of 8555-8625) ----

TEST(iphone_ports, slots_listen_on_their_fixed_loopback_ports) {
    // Slots 0 and 7 lie 70 ports apart over seven steps, which fits a spacing of ten per slot.
    EXPECT_EQ(slot_port(0), 8555);
    EXPECT_EQ(slot_port(7), 8625);
    // The bridge is local to the loop body, so slot 0's port is given up before slot 7 is opened.
    for (std::uint8_t slot : {0, 7}) {
        auto bridge = iphone::Bridge::open(slot, 1);
        ASSERT_TRUE(bridge) << bridge.error().text;
        EXPECT_EQ(bridge->port, slot_port(slot));
        EXPECT_EQ(bridge->slot, slot);
        EXPECT_TRUE(port_accepts(slot_port(slot)));
    }
}

// ---- opening ----

TEST(iphone, accept_thread_is_named_after_the_phone_number) {
    // Port 0 lets the system pick a free port, read back from bridge->port, so this needs no fixed
    // one. The arguments after it are the slot and the device number. Slots count from 0 and
    // thread names from 1: slot 2 gives "iphone-3".
    auto bridge = iphone::Bridge::open_on(0, 2, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    EXPECT_TRUE(wait_until([] {
        auto names = thread_names();
        return std::count(names.begin(), names.end(), "iphone-3") == 1;
    }));
}

TEST(iphone, taken_port_fails_with_address_in_use_and_starts_nothing) {
    // This listener keeps its port until the test ends, so the bridge's attempt to bind the same
    // one must fail.
    const auto other = testing_support::listen_loopback({.backlog = 1});
    ASSERT_TRUE(other) << other.error();

    // Both baselines are taken with the other listener already open, so its descriptor is in the
    // count before and after, and a socket leaked by the failed open would show as one more.
    int fds = fake::open_fd_count();
    auto threads = thread_names().size();
    auto bridge = iphone::Bridge::open_on(other->port, 0, 1);
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error().code, EADDRINUSE);
    EXPECT_EQ(bridge.error().text, std::strerror(EADDRINUSE));
    EXPECT_EQ(fake::open_fd_count(), fds);
    EXPECT_EQ(thread_names().size(), threads);
}

TEST(iphone, start_up_raises_the_soft_descriptor_limit_to_the_hard_one) {
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    // The soft limit is lowered first so there is something to raise: with a hard limit of 4096 it
    // drops to 256 and must come back as 4096. The hard limit stays as it was, since a process
    // without privileges could not raise it again.
    low.rlim_cur = std::min<rlim_t>(was.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    iphone::raise_descriptor_limit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, was.rlim_max);
    EXPECT_EQ(now.rlim_max, was.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &was);
}

// ---- relaying ----

TEST_F(iphone_relay, relays_bytes_both_ways_unchanged) {
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    int client = fake::connect_local(bridge->port);
    ASSERT_GE(client, 0);
    // 3 << 20 is 3 MiB, far more than one read or write moves, so the relay has to put many
    // partial transfers together in order.
    std::string data = random_bytes(3 << 20, 1);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of random bytes, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(echo_through(client, data) == data);
    ::close(client);

    auto got = muxd.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].dict);
    // The one request names device 1 and the phone's port 8555, although the bridge itself listens
    // on a port the system picked.
    EXPECT_EQ(*got[0].dict, usbmux::connect_request(1, 8555));
}

TEST_F(iphone_relay, two_clients_get_two_independent_relays) {
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    int a = fake::connect_local(bridge->port);
    int b = fake::connect_local(bridge->port);
    ASSERT_TRUE(a >= 0 && b >= 0);
    // Both relays must be up before threads are counted, or the count could be taken while one is
    // still being set up.
    ASSERT_TRUE(wait_until([&] { return muxd.active_relays() == 2; }));
    // One accept thread, and a relay and an upstream thread per client.
    EXPECT_TRUE(wait_until([] { return bridge_threads() == 1 + 2 * 2; })) << bridge_threads();

    // The two payloads differ in seed and length, so bytes that crossed from one relay to the
    // other could not go unnoticed.
    std::string da = random_bytes(200000, 2), db = random_bytes(300000, 3);
    std::string back_b;
    // Client b runs on its own thread so that the two transfers overlap. back_b is read after the
    // join, when that thread can no longer write it.
    std::thread tb([&] { back_b = echo_through(b, db); });
    EXPECT_TRUE(echo_through(a, da) == da);
    tb.join();
    EXPECT_TRUE(back_b == db);
    ::close(a);
    // Closing one client must end its relay and no other: the count falls from 2 to 1, and b still
    // echoes afterwards.
    EXPECT_TRUE(wait_until([&] { return muxd.active_relays() == 1; }));
    EXPECT_EQ(echo_through(b, "still here"), "still here");
    ::close(b);
    EXPECT_EQ(app.clients(), 2);
}

TEST_F(iphone_relay, client_is_closed_without_a_byte_when_the_iphone_does_not_take_it) {
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    app.stop_listening();  // the app is not serving: usbmuxd answers refused
    int refused = fake::connect_local(bridge->port);
    ASSERT_GE(refused, 0);
    // Without a byte count, read_all runs to the end of the stream. An empty result therefore
    // means two things: the bridge closed the client, and it sent no error text first.
    EXPECT_EQ(fake::read_all(refused), "");
    ::close(refused);

    bridge->set_device(77);  // unknown to usbmuxd: another failure
    int failed = fake::connect_local(bridge->port);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(fake::read_all(failed), "");
    ::close(failed);
    // One request per client: both attempts reached usbmuxd, and neither failure was tried again.
    EXPECT_EQ(muxd.received().size(), 2u);
}

TEST_F(iphone_relay, a_client_past_the_relay_limit_is_closed_at_once_and_the_others_relay_on) {
    constexpr std::size_t limit = 3;
    // The fourth argument is the number of relays this bridge may run at once.
    auto bridge = iphone::Bridge::open_on(0, 0, 1, limit);
    ASSERT_TRUE(bridge) << bridge.error().text;
    std::vector<int> clients;
    for (std::size_t k = 0; k < limit; ++k) {
        clients.push_back(fake::connect_local(bridge->port));
        ASSERT_GE(clients.back(), 0);
        // The echo proves that this relay is running before the next client connects, so the
        // connection after the loop is certain to be the one past the limit.
        EXPECT_EQ(echo_through(clients.back(), "hello " + std::to_string(k)), "hello " + std::to_string(k));
    }

    int extra = fake::connect_local(bridge->port);
    // Connecting succeeds even for a client that will be turned away, because the kernel completes
    // the connection before the bridge can close it.
    ASSERT_GE(extra, 0);
    (void)usbmux::write_all_fd(extra, std::string_view("anyone?"));
    auto start = std::chrono::steady_clock::now();
    // Seven is the length of "anyone?", so an echo would fill the read and return the text, while
    // a closed connection returns nothing.
    EXPECT_EQ(fake::read_all(extra, 7), "");  // the end of the stream, not an echo
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(extra);
    EXPECT_EQ(muxd.received().size(), limit);  // no usbmuxd connection was made for it

    for (std::size_t k = 0; k < limit; ++k) {
        std::string data = random_bytes(100000, static_cast<unsigned>(10 + k));
        EXPECT_TRUE(echo_through(clients[k], data) == data) << "client " << k;
    }
    // A relay that ends makes room for the next client.
    ::close(clients[0]);
    // With a limit of 3, two relays remain, so the count to wait for is 1 + 2 * 2 = 5. Connecting
    // before the ended relay's threads are gone could find the bridge still full.
    ASSERT_TRUE(wait_until([&] { return bridge_threads() == static_cast<int>(1 + 2 * (limit - 1)); }))
        << bridge_threads();
    clients[0] = fake::connect_local(bridge->port);
    EXPECT_EQ(echo_through(clients[0], "room again"), "room again");
    for (int c : clients) ::close(c);
}

// Clients taking turns, never more than the limit of them open at once: a relay whose connection is done
// no longer counts, whichever side ended it, so none of them is turned away.
TEST(iphone, short_connections_in_turn_up_to_the_limit_are_never_refused) {
    constexpr std::size_t limit = 4;
    constexpr int turns = 150;
    struct Case {
        const char* name;
        bool phone_ends;  // the phone app answers and closes; else the client closes once answered
    };
    for (const auto& c :
         {Case{"the phone app ends each connection", true}, Case{"the client ends each connection", false}}) {
        // In the first case the handler answers four bytes and returns, which ends the connection
        // from the phone's side. In the second, the fake echoes and leaves the connection open
        // until the client closes it.
        fake::AppServer app(c.phone_ends ? fake::AppServer::Handler([](int fd) {
            std::string request = fake::read_all(fd, 4);
            (void)usbmux::write_all_fd(fd, request);
        })
                                         : fake::AppServer::Handler{});
        fake::FakeUsbmuxd muxd;
        muxd.use();
        muxd.set_devices({{"udid-1", "USB", 1}});
        muxd.set_app(1, app.port());
        auto bridge = iphone::Bridge::open_on(0, 0, 1, limit);
        ASSERT_TRUE(bridge) << bridge.error().text;

        // Four client threads may add to this at the same time, hence the atomic.
        std::atomic<int> refused{0};
        std::vector<std::thread> clients;
        for (std::size_t k = 0; k < limit; ++k) {
            // The other variables are captured by reference, which holds because the threads are
            // joined before any of them goes out of scope.
            clients.emplace_back([&, port = bridge->port] {
                for (int turn = 0; turn < turns; ++turn) {
                    int fd = fake::connect_local(port);
                    // SIZE_MAX reads to the end of the stream, so "ping" then also proves that the
                    // phone's close reached the client. A count of 4 returns as soon as the answer
                    // is in, leaving the close to the client.
                    if (fd < 0 || !usbmux::write_all_fd(fd, std::string_view("ping")) ||
                        fake::read_all(fd, c.phone_ends ? SIZE_MAX : 4) != "ping")
                        ++refused;
                    // Closing before the next turn keeps each thread to one open connection, so
                    // the four together never exceed the limit of 4.
                    if (fd >= 0) ::close(fd);
                }
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(refused.load(), 0) << c.name << ", of " << limit * turns;
    }
}

// Nagle's algorithm, on either side of a relay, holds a second small write back until the first is
// acknowledged: a request written in two pieces then waits for a delayed acknowledgement.
TEST(iphone, nagle_is_off_on_both_tcp_sides_of_a_relay) {
    fake::AppServer app;
    // TCP_NODELAY exists for TCP sockets alone, so the fake usbmuxd has to be reached over TCP
    // here for its side of the relay to be checked.
    fake::FakeUsbmuxd muxd(fake::FakeUsbmuxd::Transport::Tcp);
    muxd.use();
    muxd.set_devices({{"udid-1", "USB", 1}});
    muxd.set_app(1, app.port());
    // The port is what follows the last colon of the address: "host:4000" gives 4000.
    const auto muxd_port =
        static_cast<std::uint16_t>(std::stoi(muxd.address().substr(muxd.address().rfind(':') + 1)));
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    int client = fake::connect_local(bridge->port);
    ASSERT_GE(client, 0);
    // A finished echo means that both of the relay's sockets exist before the descriptors are
    // searched.
    EXPECT_EQ(echo_through(client, "ping"), "ping");

    // The relay's sockets, found among this process's: the accepted client and the stream to usbmuxd.
    int accepted = 0, toward_usbmuxd = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local, peer_len = sizeof peer;
        // This skips descriptors that are not sockets, sockets of other families and, because it
        // has no peer, the bridge's own listener, which would otherwise match on its local port.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        int nodelay = 0;
        socklen_t size = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
        // Fakes, bridge and test share one process, so both ends of every connection turn up. The
        // bridge's port is local on the accepted end and remote on the test's client; usbmuxd's
        // port is remote on the relay's end alone.
        if (ntohs(local.sin_port) == bridge->port) {
            ++accepted;
            EXPECT_EQ(nodelay, 1) << "the client's socket";
        } else if (ntohs(peer.sin_port) == muxd_port) {
            ++toward_usbmuxd;
            EXPECT_EQ(nodelay, 1) << "the stream to usbmuxd";
        }
    }
    // Without these counts the test would pass even if the search had matched no socket at all.
    EXPECT_GE(accepted, 1);
    EXPECT_GE(toward_usbmuxd, 1);
    ::close(client);
}

// An adb server started while a bridge runs must not keep its port (or a relay) open after the bridge goes.
TEST_F(iphone_relay, a_child_process_holds_none_of_the_bridges_sockets) {
    // The fakes are already listening at this point, so the difference taken below leaves their
    // listeners out.
    const auto before = testing_support::open_sockets();
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    int client = fake::connect_local(bridge->port);
    ASSERT_GE(client, 0);
    // The echo makes sure that the relay's stream to usbmuxd is open and therefore among the
    // sockets checked.
    EXPECT_EQ(echo_through(client, "relayed"), "relayed");
    std::set<std::string> made;  // the listener, the relay's two sockets, and the fakes' and the test's own
    for (const auto& s : testing_support::open_sockets())
        if (!before.contains(s)) made.insert(s);
    EXPECT_GE(made.size(), 3u);

    // A socket that a started program inherits stays open in it, and a listener held that way
    // keeps its port taken after the bridge has closed its own copy.
    auto held = testing_support::sockets_of_a_child();
    ASSERT_TRUE(held) << held.error();
    for (const auto& s : made) EXPECT_FALSE(held->contains(s)) << s << " reached the child";
    ::close(client);
}

TEST(iphone, eight_full_bridges_leave_half_the_descriptors_to_the_rest) {
    struct Case {
        std::uint64_t descriptors;
        std::size_t relays;
    };
    // The expected values fit half the descriptors shared by 8 bridges at 4 per relay, kept
    // between 1 and 32. 1024 gives 512 / 32 = 16, 1000 gives 500 / 32 = 15 rounded down, 4096
    // would give 64 and is capped at 32, and 0 is raised to 1.
    for (auto [descriptors, relays] :
         {Case{1024, 16}, Case{4096, 32}, Case{524288, 32}, Case{1000, 15}, Case{100, 1}, Case{0, 1}}) {
        EXPECT_EQ(iphone::relay_limit(descriptors), relays) << descriptors;
        // Even one relay on each bridge needs 8 * 4 = 32 descriptors, half of 64. Below 64 the
        // minimum of one relay breaks the half rule, so it is not checked there.
        if (descriptors >= 64) {
            EXPECT_LE(8 * 4 * relays, descriptors / 2) << descriptors;
        }
    }
}

TEST(iphone, client_closing_its_sending_side_ends_the_relay) {
    // Declared before the app, whose handler holds a reference to it, so it is still alive while
    // the app is being destroyed.
    std::atomic<bool> app_saw_end{false};
    fake::AppServer app([&](int fd) {
        // Reads until the client's end of stream has come through the relay. The write that
        // follows may find the relay already gone, so its result is ignored.
        fake::read_all(fd);
        app_saw_end = true;
        (void)usbmux::write_all_fd(fd, std::string_view("too late"));
    });
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"udid-1", "USB", 1}});
    muxd.set_app(1, app.port());
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;

    int client = fake::connect_local(bridge->port);
    ASSERT_GE(client, 0);
    send_text(client, "request");
    // Half-closing before the relay is up would test the set-up phase rather than a running relay.
    ASSERT_TRUE(wait_until([&] { return muxd.active_relays() == 1; }));
    ::shutdown(client, SHUT_WR);
    // The relay ends both ways: the client sees the end of the stream instead of waiting.
    auto start = std::chrono::steady_clock::now();
    // What arrives does not matter here, just that the read returns: a client left waiting would
    // hang on this line.
    fake::read_all(client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(wait_until([&] { return app_saw_end.load(); }));
    EXPECT_TRUE(wait_until([&] { return muxd.active_relays() == 0; }));
    ::close(client);
}

TEST(iphone, iphone_side_ending_closes_the_client) {
    fake::AppServer app([](int fd) { (void)usbmux::write_all_fd(fd, std::string_view("bye")); });
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"udid-1", "USB", 1}});
    muxd.set_app(1, app.port());
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;
    int client = fake::connect_local(bridge->port);
    ASSERT_GE(client, 0);
    // Reading to the end checks both that the last bytes are delivered before the close and that
    // the close itself reaches the client.
    EXPECT_EQ(fake::read_all(client), "bye");
    ::close(client);
}

TEST_F(iphone_relay, destroyed_bridge_frees_its_port_while_a_transfer_runs_on) {
    // The optional lets the test destroy the bridge at a chosen moment while its client stays
    // connected.
    auto bridge = std::make_optional(iphone::Bridge::open_on(0, 0, 1));
    ASSERT_TRUE(*bridge) << (*bridge).error().text;
    std::uint16_t port = (*bridge)->port;
    int client = fake::connect_local(port);
    ASSERT_GE(client, 0);
    // This makes sure that a relay is running when the bridge goes.
    EXPECT_EQ(echo_through(client, "first"), "first");

    auto dropped = std::chrono::steady_clock::now();
    bridge.reset();
    EXPECT_TRUE(fake::wait_until_refused(port));
    // Free means another listener can take the port.
    std::optional<iphone::Bridge> again;
    // Opening is retried until the port can be bound. A failed attempt is simply dropped; a
    // successful one is moved out, so the new bridge outlives the lambda.
    ASSERT_TRUE(wait_until([&] {
        auto b = iphone::Bridge::open_on(port, 0, 1);
        if (b) again = std::move(*b);
        return b.has_value();
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
    again.reset();

    std::string data = random_bytes(1 << 20, 4);
    // Another mebibyte passes after both bridges are gone, so a relay must not depend on anything
    // that is destroyed with its Bridge.
    EXPECT_TRUE(echo_through(client, data) == data);
    ::close(client);
}

TEST(iphone, new_device_number_is_used_for_clients_accepted_after_the_change) {
    // The greetings tell which device a relay reached. Both are four bytes long, so reading four
    // leaves nothing to mix with a later echo.
    fake::AppServer one(greeting("one:"));
    fake::AppServer two(greeting("two:"));
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"udid", "USB", 1}, {"udid-again", "USB", 2}});
    muxd.set_app(1, one.port());
    muxd.set_app(2, two.port());
    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    ASSERT_TRUE(bridge) << bridge.error().text;

    int before = fake::connect_local(bridge->port);
    ASSERT_GE(before, 0);
    // Having the greeting proves that the first relay was connected to device 1 before the number
    // changes; without it, the change could overtake the connection.
    EXPECT_EQ(fake::read_all(before, 4), "one:");
    bridge->set_device(2);
    int after = fake::connect_local(bridge->port);
    ASSERT_GE(after, 0);
    EXPECT_EQ(fake::read_all(after, 4), "two:");
    // An existing relay keeps its phone: set_device affects later clients alone.
    EXPECT_EQ(echo_through(before, "old relay"), "old relay");
    EXPECT_EQ(one.clients(), 1);
    EXPECT_EQ(two.clients(), 1);
    ::close(before);
    ::close(after);
}

TEST_F(iphone_relay, nothing_is_left_open_once_relays_and_bridge_end) {
    // The baseline includes the fakes' own listeners, which stay open for the whole test.
    int fds = fake::open_fd_count();
    {
        auto bridge = iphone::Bridge::open_on(0, 0, 1);
        ASSERT_TRUE(bridge) << bridge.error().text;
        std::vector<int> clients;
        for (int k = 0; k < 3; ++k) clients.push_back(fake::connect_local(bridge->port));
        for (int c : clients) EXPECT_EQ(echo_through(c, "ping"), "ping");
        for (int c : clients) ::close(c);
        ASSERT_TRUE(wait_until([&] { return muxd.active_relays() == 0; }));
    }
    // The inner block has destroyed the bridge, so the accept thread must go as well as the
    // relays' threads: the target is 0, not 1.
    EXPECT_TRUE(wait_until([] { return bridge_threads() == 0; })) << bridge_threads();
    EXPECT_TRUE(wait_until([&] { return fake::open_fd_count() == fds; }))
        << fake::open_fd_count() << " open, " << fds << " before";
}

TEST(iphone, copy_ends_with_the_source) {
    int pair_a[2], pair_b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_b), 0);
    // The sink is given pair_b[0], which is why the closes further down leave that descriptor out.
    usbmux::Conn sink(usbmux::Conn::Unix, pair_b[0]);
    std::string data = random_bytes(200000, 5);
    // Shutting down the sending side gives copy its end of stream; otherwise it would wait for
    // more after the last byte.
    std::thread writer([&] {
        (void)usbmux::write_all_fd(pair_a[1], data);
        ::shutdown(pair_a[1], SHUT_WR);
    });
    std::string got;
    // The far end is drained while copy runs, because 200000 bytes may not fit in the socket's
    // buffer and copy would then block.
    std::thread reader([&] { got = fake::read_all(pair_b[1], data.size()); });
    auto r = iphone::detail::copy(pair_a[0], sink);
    writer.join();
    reader.join();
    EXPECT_TRUE(r);
    EXPECT_TRUE(got == data);

    int pair_c[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_c), 0);
    ::close(pair_b[1]);  // the destination's far end is gone: writing to it fails
    // One queued byte gives copy something to write. pair_c[1] stays open, so copy cannot finish
    // through an end of stream instead.
    ASSERT_TRUE(usbmux::write_all_fd(pair_c[1], std::string_view("x")));
    auto failed = iphone::detail::copy(pair_c[0], sink);
    ASSERT_FALSE(failed);
    // The broken connection has to come back as an error code; a SIGPIPE with its default action
    // would kill the whole test program.
    EXPECT_EQ(failed.error().code, EPIPE);
    for (int fd : {pair_c[0], pair_c[1]}) ::close(fd);
    for (int fd : {pair_a[0], pair_a[1]}) ::close(fd);
}
