// The OBS client against a fake obs-websocket server, OBS's settings file, and placing a phone.
#include "obs.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_obs.h"
#include "support/sockets.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using fake_obs::FakeObs;
using fake_obs::Frame;
using obs::ObsError;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Clock = std::chrono::steady_clock;

// Checks the OBS client from its message functions up to placing a phone. FakeObs plays a
// well-behaved server: a script may answer a message itself, or return nullopt to leave it to the
// fake's normal reply. HostileObs writes raw bytes from its own thread to test time and size
// limits. A successful connect spends request id 1 on GetVersion, so a test's first own request
// has id "2", which the scripted replies rely on. Waits are measured on the steady clock, with
// loose upper bounds for slow machines.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A listener on a free port of 127.0.0.1 that nobody accepts on; a failed test and none when it cannot be
// made.
testing_support::Listener listening(int backlog) {
    auto made = testing_support::listen_loopback({.backlog = backlog});
    if (!made) {
        ADD_FAILURE() << made.error();
        return {};
    }
    return std::move(*made);
}

// A listening socket that never accepts: one connection fills its queue, later connects hang.
struct Swallower {
    // The listener must be declared before the filler, which connects to its port during
    // initialisation. With a backlog of 0 Linux still queues one finished connection; the filler
    // takes that place, and later connection attempts go unanswered instead of being refused.
    testing_support::Listener listener = listening(0);
    UniqueFd filler = testing_support::connect_loopback(listener.port);
};

// Builds the reply from the request's own type and id, keeping the id's JSON type. A test that
// alters the id in a copy of the request thus gets a reply that is wrong in that one point.
// Without data the responseData key is left out altogether, which differs from sending null.
json answer(const json& request, json status, std::optional<json> data = std::nullopt) {
    json d = {{"requestType", request["d"]["requestType"]},
              {"requestId", request["d"]["requestId"]},
              {"requestStatus", std::move(status)}};
    if (data) d["responseData"] = *data;
    return {{"op", 7}, {"d", d}};
}

bool is_request(const json& m, const std::string& type) {
    // The order of the checks matters: indexing a const json with an absent key is undefined, so
    // the object and its "op" are confirmed first. An op of 6 is then taken to carry a "d".
    return m.is_object() && m.contains("op") && m["op"] == 6 && m["d"]["requestType"] == type;
}

// The WebSocket client's texts for the two ways a wait is cut short.
const std::string timed_out = "The socket was closed due to a timeout";
// Both texts are compared for equality through obs::other, so a library release with other wording
// fails these tests even if the limits still hold.
const std::string too_big = "The WebSocket message exceeded the locally configured limit";

// Throws on failure, since ASSERT_ macros cannot be used in a function returning a value. That
// also lets Placing call it in a member initialiser.
obs::Client connect_ok(const FakeObs& fake, const std::string& password = "") {
    auto client = obs::Client::connect(fake.port(), password);
    if (!client) throw std::runtime_error("connect failed: " + client.error().text());
    return std::move(*client);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Protocol pieces

TEST(obs, auth_string_follows_the_published_example) {
    // The first two expectations are fixed texts and so pin the algorithm itself; the last one
    // only requires agreement with the fake's own calculation.
    EXPECT_EQ(obs::auth_string("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                               "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
    EXPECT_EQ(obs::auth_string("", "salt", "challenge"), "5fmcrqR0I7snYOpUX/Ac22UdSA81TwCyHqCr6eFQyyI=");
    // The password holds a precomposed letter (C3 A4) and a letter followed by a combining mark
    // (CC 88). Its bytes must be hashed as they are; normalising either form would change the
    // result.
    EXPECT_EQ(obs::auth_string("p\xC3\xA4sswo\xCC\x88rd" + std::string(), "c2FsdA==", "Y2hhbGxlbmdl"),
              FakeObs::expected_auth("p\xC3\xA4sswo\xCC\x88rd", "c2FsdA==", "Y2hhbGxlbmdl"));
}

TEST(obs, error_texts) {
    EXPECT_EQ(ObsError::not_open().text(), "OBS is not open");
    EXPECT_EQ(ObsError::bad_password().text(), "OBS refused the password");
    EXPECT_EQ(ObsError::refused("A source already exists by that scene name.", 601).text(),
              "OBS said no (601): A source already exists by that scene name.");
    // An empty comment still leaves the colon and the space at the end, and a negative code is
    // printed with its sign.
    EXPECT_EQ(ObsError::refused("", -3).text(), "OBS said no (-3): ");
    EXPECT_EQ(obs::other("Connection reset by peer").text(), "Connection reset by peer");
    EXPECT_EQ(obs::other(std::make_error_code(std::errc::broken_pipe)).kind, ObsError::Other);
}

TEST(obs, wire_form_is_compact_with_keys_in_byte_order) {
    json hello = {{"op", 0}, {"d", {{"authentication", {{"challenge", "c"}, {"salt", "s"}}}}}};
    // The whole text is compared, so key order, spacing and the absence of extra members are all
    // fixed.
    EXPECT_EQ(*obs::wire(obs::identify_message(hello, "pw")),
              R"({"d":{"authentication":")" + obs::auth_string("pw", "s", "c") +
                  R"(","eventSubscriptions":0,"rpcVersion":1},"op":1})");
    EXPECT_EQ(*obs::wire(obs::request_message("GetSceneList", "2", json::object())),
              R"({"d":{"requestData":{},"requestId":"2","requestType":"GetSceneList"},"op":6})");
    // Byte order puts B (0x42) before a (0x61) before b (0x62), and inside the nested object the
    // underscore (0x5F) before z (0x7A). Sorting without regard to case would give another text.
    EXPECT_EQ(*obs::wire(json{{"b", 1}, {"B", 2}, {"a", {{"z", 1}, {"_", 2}}}}),
              R"({"B":2,"a":{"_":2,"z":1},"b":1})");
    // The byte FF cannot occur in UTF-8, so the value cannot be written as JSON. The failure has
    // to come back as an error value and not as an exception.
    auto bad = obs::wire(json{{"url", std::string("\xFF")}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ObsError::Other);
}

TEST(obs, identify_carries_authentication_only_when_asked_with_text_challenge_and_salt) {
    struct Case {
        const char* name;
        json hello;
        bool authenticated;
    } cases[] = {
        {"no d", {{"op", 0}}, false},
        {"no authentication", {{"op", 0}, {"d", {{"rpcVersion", 1}}}}, false},
        {"challenge without salt", {{"op", 0}, {"d", {{"authentication", {{"challenge", "c"}}}}}}, false},
        {"numeric salt", {{"op", 0}, {"d", {{"authentication", {{"challenge", "c"}, {"salt", 5}}}}}}, false},
        {"authentication a text", {{"op", 0}, {"d", {{"authentication", "cs"}}}}, false},
        {"both", {{"op", 0}, {"d", {{"authentication", {{"challenge", "c"}, {"salt", "s"}}}}}}, true},
    };
    for (const Case& c : cases) {
        // The password is the same in each case, so only the hello decides whether it is used. A
        // half or wrongly typed challenge counts as none.
        json identify = obs::identify_message(c.hello, "secret");
        EXPECT_EQ(identify["d"].contains("authentication"), c.authenticated) << c.name;
        EXPECT_EQ(identify["d"]["rpcVersion"], 1) << c.name;
        EXPECT_EQ(identify["d"]["eventSubscriptions"], 0) << c.name;
    }
}

TEST(obs, hello_version_prefers_obs_studio_then_websocket_version) {
    EXPECT_EQ(obs::hello_version({{"d", {{"obsStudioVersion", "30.1"}, {"obsWebSocketVersion", "5.4"}}}}),
              "30.1");
    // The number 30 is passed over for its type and the next candidate is used; it is not turned
    // into text.
    EXPECT_EQ(obs::hello_version({{"d", {{"obsStudioVersion", 30}, {"obsWebSocketVersion", "5.4"}}}}), "5.4");
    EXPECT_EQ(obs::hello_version({{"d", {{"rpcVersion", 1}}}}), "");
    // A hello that is not even an object gives an empty version without throwing.
    EXPECT_EQ(obs::hello_version(json::array()), "");
}

TEST(obs, match_response_takes_only_op_7_with_the_same_text_id) {
    const json ok = {{"result", true}, {"code", 100}};
    struct Case {
        const char* name;
        json message;
        bool matches;
    } cases[] = {
        {"numeric id", {{"op", 7}, {"d", {{"requestId", 2}, {"requestStatus", ok}}}}, false},
        {"other id", {{"op", 7}, {"d", {{"requestId", "3"}, {"requestStatus", ok}}}}, false},
        {"op 7.0", {{"op", 7.0}, {"d", {{"requestId", "2"}, {"requestStatus", ok}}}}, false},
        {"op text", {{"op", "7"}, {"d", {{"requestId", "2"}, {"requestStatus", ok}}}}, false},
        {"event", {{"op", 5}, {"d", {{"eventType", "SceneCreated"}}}}, false},
        {"not an object", json::array({7}), false},
        {"answer", {{"op", 7}, {"d", {{"requestId", "2"}, {"requestStatus", ok}}}}, true},
    };
    // A message that does not match must give an empty optional rather than an error, because the
    // request loop reads on after the former and would stop at the latter. The id is the text "2",
    // so a numeric 2 is somebody else's, and an op of 7.0 is not an integer.
    for (const Case& c : cases)
        EXPECT_EQ(obs::match_response(c.message, "2").has_value(), c.matches) << c.name;
}

TEST(obs, match_response_results) {
    // Wraps a status into a reply whose id matches and unwraps the optional at once, so the cases
    // below look only at the result inside: the response data or the refusal.
    auto with = [](json status, std::optional<json> data = std::nullopt) {
        json d = {{"requestId", "1"}, {"requestStatus", std::move(status)}};
        if (data) d["responseData"] = *data;
        return *obs::match_response(json{{"op", 7}, {"d", d}}, "1");
    };
    // Success without responseData is null, not an error.
    EXPECT_EQ(*with({{"result", true}}), json(nullptr));
    EXPECT_EQ(*with({{"result", true}}, json{{"a", 1}}), (json{{"a", 1}}));
    EXPECT_EQ(with({{"result", false}}).error(), ObsError::refused("", 0));
    // Only the JSON value true means success. The text "true" is a refusal, and its code and
    // comment are still passed on.
    EXPECT_EQ(with({{"result", "true"}, {"code", 204}, {"comment", "x"}}).error(),
              ObsError::refused("x", 204));
    // Code and comment fall back separately: 600.0 is not an integer and becomes 0, and the number
    // 5 is not a text and becomes empty.
    EXPECT_EQ(with({{"result", false}, {"code", 600.0}, {"comment", 5}}).error(), ObsError::refused("", 0));
    // 1 << 63 is 9223372036854775808, one more than a signed 64-bit code can hold. It becomes 0
    // instead of wrapping to a negative number.
    EXPECT_EQ(with({{"result", false}, {"code", std::uint64_t{1} << 63}}).error(), ObsError::refused("", 0));
    EXPECT_EQ(with({{"result", false}, {"code", -7}}).error(), ObsError::refused("", -7));
    EXPECT_EQ(with(json::array()).error(), ObsError::refused("", 0));
}

namespace {

// `depth` arrays inside each other, around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "") {
    // For example, a depth of 2 around "1" gives [[1]].
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(obs, parse_message_bounds_nesting_before_it_builds_a_value) {
    // The outer object counts as a level: with 127 arrays inside it the text has 128 levels and
    // passes, with 128 arrays it has 129 and fails.
    const ObsError too_deep = obs::other("JSON nested deeper than 128 levels");
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
    } cases[] = {
        {"128 levels", R"({"op":5,"d":)" + nested(127, "1") + "}", true},
        {"129 levels", R"({"op":5,"d":)" + nested(128, "1") + "}", false},
        {"brackets inside a text", R"({"op":5,"d":")" + std::string(500, '[') + R"("})", true},
        {"an escaped quote does not end the text", R"({"op":5,"d":"\"[[[)" + std::string(500, '{') + R"("})",
         true},
        {"100,000 levels", nested(100000), false},
    };
    // Brackets count only outside texts. In the escaped-quote case a scanner that took \" for the
    // end of the text would go on to count 503 opening brackets and refuse a message that is
    // really two levels deep at most.
    for (const Case& c : cases) {
        auto message = obs::parse_message(c.text);
        EXPECT_EQ(message.has_value(), c.parsed) << c.name;
        if (!c.parsed) {
            EXPECT_EQ(message.error(), too_deep) << c.name;
        }
    }
    auto broken = obs::parse_message("{not json");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ObsError::Other);
    // Broken JSON gets through the depth check and fails in the parser, whose own message is kept
    // as the detail.
    EXPECT_NE(broken.error().detail.find("parse error"), std::string::npos) << broken.error().detail;
}

TEST(obs, a_deeply_nested_message_fails_the_request_without_a_crash) {
    // The reply has the right op, the right id and a true result, so its depth is the only thing
    // that can fail it. It is declared before the fake because the script refers to it while the
    // fake runs.
    const std::string deep =
        R"({"op":7,"d":{"requestId":"2","requestStatus":{"result":true},"responseData":{"a":)" +
        nested(100000) + "}}}";
    FakeObs fake(FakeObs::with_script([&](const json& m) -> std::optional<std::vector<Frame>> {
        // Sent as raw text, so the deep value is never built on the server's side either.
        if (is_request(m, "GetSceneList")) return std::vector{Frame::raw(deep)};
        return std::nullopt;
    }));
    auto client = connect_ok(fake);
    auto result = client.request("GetSceneList", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), obs::other("JSON nested deeper than 128 levels"));
}

// ---------------------------------------------------------------------------------------------
// The client against the fake server

TEST(obs, connect_authenticates_and_takes_obs_version) {
    FakeObs fake(FakeObs::with_password("hunter2"));
    auto client = connect_ok(fake, "hunter2");
    EXPECT_EQ(client.version(), "29.0.2");
    // Id 1 went to the GetVersion that connect sends, so 2 is the next one free.
    EXPECT_EQ(client.next_id(), 2u);

    auto texts = fake.texts();
    // Exactly two messages belong to connecting: Identify at index 0 and GetVersion at index 1.
    // The two requests made further down therefore land at indexes 2 and 3.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              R"({"d":{"authentication":")" +
                  FakeObs::expected_auth("hunter2", "c2IjcOAjeHHiFNp5", "Y2hhbGxlbmdlY2hhbGxlbmdl") +
                  R"(","eventSubscriptions":0,"rpcVersion":1},"op":1})");
    EXPECT_EQ(texts[1], R"({"d":{"requestData":{},"requestId":"1","requestType":"GetVersion"},"op":6})");

    ASSERT_TRUE(client.request("GetSceneList", json::object()));
    ASSERT_TRUE(client.request("GetInputList", json::object()));
    texts = fake.texts();
    EXPECT_EQ(texts[2], R"({"d":{"requestData":{},"requestId":"2","requestType":"GetSceneList"},"op":6})");
    // The id counts up by one for each request and is sent as text, not as a number.
    EXPECT_EQ(json::parse(texts[3])["d"]["requestId"], "3");

    const std::string upgrade = fake.upgrade_request();
    // With position 0 rfind compares only the beginning, so this fixes the request line.
    EXPECT_EQ(upgrade.rfind("GET / HTTP/1.1\r\n", 0), 0u) << upgrade;
    EXPECT_NE(upgrade.find("Host: 127.0.0.1:" + std::to_string(fake.port()) + "\r\n"), std::string::npos)
        << upgrade;
    EXPECT_EQ(upgrade.find("Sec-WebSocket-Protocol"), std::string::npos) << upgrade;
}

TEST(obs, a_new_connection_starts_ids_again) {
    FakeObs fake;
    {
        auto first = connect_ok(fake);
        ASSERT_TRUE(first.request("GetSceneList", json::object()));
    }
    // Empties the fake's record, so that index 1 below is the second connection's GetVersion. The
    // inner block has already ended the first connection.
    fake.forget();
    auto second = connect_ok(fake);
    EXPECT_EQ(json::parse(fake.texts().at(1))["d"]["requestId"], "1");
}

TEST(obs, wrong_or_empty_password_is_bad_password) {
    FakeObs fake(FakeObs::with_password("hunter2"));
    for (const char* password : {"hunter3", ""}) {
        fake.forget();
        // The record was cleared just before, so text 0 below is this attempt's Identify even
        // though the attempt fails.
        auto client = obs::Client::connect(fake.port(), password);
        ASSERT_FALSE(client) << password;
        EXPECT_EQ(client.error(), ObsError::bad_password()) << password;
        // The empty password still answers the challenge, computed from the empty text.
        auto identify = json::parse(fake.texts().at(0));
        EXPECT_EQ(identify["d"]["authentication"],
                  FakeObs::expected_auth(password, "c2IjcOAjeHHiFNp5", "Y2hhbGxlbmdlY2hhbGxlbmdl"));
    }
}

TEST(obs, hello_without_a_full_challenge_gets_identify_without_authentication) {
    const json hellos[] = {
        {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}},
        {{"op", 0}, {"d", {{"authentication", {{"challenge", "abc"}}}, {"rpcVersion", 1}}}},
    };
    for (const json& hello : hellos) {
        FakeObs fake(FakeObs::with_greeting(std::vector{Frame::text(hello)}));
        // A password is given on purpose. Without both challenge and salt there is nothing to
        // compute from it, and the exact text below shows that no authentication member goes out.
        auto client = connect_ok(fake, "ignored");
        EXPECT_EQ(fake.texts().at(0), R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})") << hello;
    }
}

TEST(obs, version_comes_from_get_version_else_the_hello_else_empty) {
    struct Case {
        json hello_d;
        json version;
        std::string expected;
    } cases[] = {
        {{{"obsWebSocketVersion", "5.1.0"}}, {{"obsVersion", "29.0.2"}}, "29.0.2"},
        {{{"obsWebSocketVersion", "5.1.0"}}, {{"obsVersion", 29}}, "5.1.0"},
        {{{"obsStudioVersion", "30.0.0"}, {"obsWebSocketVersion", "5.1.0"}}, json::object(), "30.0.0"},
        {{{"rpcVersion", 1}}, json::object(), ""},
        {{{"rpcVersion", 1}}, {{"obsVersion", "31.0.1"}}, "31.0.1"},
    };
    // The candidates are tried in turn: obsVersion from GetVersion, then the hello's two versions,
    // then an empty text. An obsVersion of 29 is a number and does not count, so the second case
    // ends at the hello's "5.1.0".
    for (const Case& c : cases) {
        FakeObs fake(FakeObs::with_greeting(std::vector{Frame::text({{"op", 0}, {"d", c.hello_d}})}));
        // The model has to be changed before connecting, because connect itself asks for the
        // version.
        fake.edit([&](fake_obs::Model& m) { m.version = c.version; });
        EXPECT_EQ(connect_ok(fake).version(), c.expected) << c.hello_d << c.version;
    }
}

TEST(obs, a_failing_get_version_still_connects) {
    FakeObs fake;
    // A refusal is still an answer on a working connection, so connect goes on and the version
    // comes from the fake's hello. The refused request has used up id 1 all the same.
    fake.edit([](fake_obs::Model& m) { m.refuse["GetVersion"] = {204, "no"}; });
    auto client = connect_ok(fake);
    EXPECT_EQ(client.version(), "5.1.0");
    EXPECT_EQ(client.next_id(), 2u);
}

TEST(obs, connects_only_to_a_program_of_this_user_on_the_port) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        uid_t uid;
        // A socket on [::] that also takes IPv4 is listed among the IPv6 sockets. The owner check
        // has to find it there too, or another user could hold the port unnoticed.
        bool dual_stack;
        bool connects;
    } cases[] = {
        {"another user on 127.0.0.1", nobody, false, false},
        {"another user on [::], taking IPv4 too", nobody, true, false},
        {"this user, in another process", ::getuid(), false, true},
    };
    for (const Case& c : cases) {
        FakeObs::Options options;
        options.dual_stack = c.dual_stack;
        fake_obs::FakeObsAs fake(c.uid, options);
        ASSERT_NE(fake.port(), 0) << c.name;
        auto client = obs::Client::connect(fake.port(), "");
        if (c.connects) {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // called on a client that did connect.
            EXPECT_TRUE(client) << c.name << ": " << client.error().text();
        } else {
            ASSERT_FALSE(client) << c.name;
            EXPECT_EQ(client.error(), obs::other("Port " + std::to_string(fake.port()) +
                                                 " belongs to another user's program, not to your OBS."))
                << c.name << ": " << client.error().text();
        }
        // Identify and GetVersion; nothing at all for another user's program.
        EXPECT_EQ(fake.finish(), c.connects ? 2u : 0u) << c.name;
    }
}

TEST(obs, where_the_kernel_tells_no_owner_the_connect_goes_on) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    fake_obs::FakeObsAs fake(65534);
    ASSERT_NE(fake.port(), 0);
    // A seccomp filter cannot be removed again, so it goes into a child process. The result comes
    // back as the exit status: 0 for connected, 1 for a failed connect, 2 when the filter could
    // not be installed.
    const pid_t child = ::fork();
    if (child == 0) {
        // No sock_diag here: a netlink socket cannot be made, as in some sandboxes.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // For a call other than socket() the first jump skips three instructions to the final
        // ALLOW. For socket() the first argument is loaded: AF_NETLINK falls through to
        // EAFNOSUPPORT, and another family skips one instruction to ALLOW. The client's TCP socket
        // is therefore unaffected.
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // PR_SET_NO_NEW_PRIVS has to come first, as it lets a process without CAP_SYS_ADMIN
        // install a filter. The child leaves through _exit so that it runs no destructors or exit
        // handlers on its copies of the parent's objects.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(2);
        ::_exit(obs::Client::connect(fake.port(), "") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "connected";
    // Identify and GetVersion arrived, so the client really talked to the server and did not
    // merely report success.
    EXPECT_EQ(fake.finish(), 2u);
}

TEST(obs, a_get_version_that_leaves_no_connection_fails_the_connect) {
    struct Case {
        const char* name;
        std::vector<Frame> reply;
        ObsError expected;
    } cases[] = {
        {"no answer", {}, obs::other(timed_out)},
        {"a close instead", {Frame::close(1001)}, ObsError::not_open()},
    };
    for (const Case& c : cases) {
        FakeObs fake(FakeObs::with_script([&](const json& m) -> std::optional<std::vector<Frame>> {
            // An empty list means that the request is swallowed without a reply, while nullopt
            // would let the fake answer normally. Unlike a refused GetVersion, silence and a close
            // leave no connection worth handing out.
            if (is_request(m, "GetVersion")) return c.reply;
            return std::nullopt;
        }));
        const auto start = Clock::now();
        auto client = obs::Client::connect(fake.port(), "");
        ASSERT_FALSE(client) << c.name;
        EXPECT_EQ(client.error(), c.expected) << c.name << ": " << client.error().text();
        EXPECT_LT(seconds_since(start), 10.0) << c.name;
    }
}

TEST(obs, first_message_must_be_a_hello_with_integer_op_0) {
    const std::vector<Frame> greetings[] = {
        {Frame::text({{"op", 0.0}, {"d", json::object()}})},
        {Frame::text({{"op", "0"}, {"d", json::object()}})},
        {Frame::text({{"d", json::object()}})},
        {Frame::text({{"op", 5}, {"d", {{"eventType", "ExitStarted"}}}})},
    };
    // Besides a wrong or absent op, 0.0 and "0" are turned away: the op must be an integer in
    // JSON, not merely something equal to 0.
    for (const auto& greeting : greetings) {
        FakeObs fake(FakeObs::with_greeting(greeting));
        auto client = obs::Client::connect(fake.port(), "");
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), obs::other("OBS did not say hello")) << greeting[0].payload;
    }
}

TEST(obs, identify_must_be_answered_with_identified) {
    FakeObs fake(FakeObs::with_script([](const json& m) -> std::optional<std::vector<Frame>> {
        // The json type compares 2.0 equal to 2, so a plain comparison in the client would let
        // this reply pass. Only a check of the type as well refuses it.
        if (m["op"] == 1) return std::vector{Frame::text({{"op", 2.0}, {"d", json::object()}})};
        return std::nullopt;
    }));
    auto client = obs::Client::connect(fake.port(), "");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), obs::other("OBS did not accept the connection"));
}

TEST(obs, close_frames_map_to_errors) {
    struct Case {
        Frame frame;
        ObsError expected;
    } cases[] = {
        {Frame::close(4009, "Authentication failed."), ObsError::bad_password()},
        {Frame::close(1001, "Server stopping."), ObsError::not_open()},
        {Frame::close(std::nullopt), ObsError::not_open()},
    };
    // Only 4009 speaks of the password. Another code, or a close frame with no code at all, is
    // reported as OBS not being open.
    for (const Case& c : cases) {
        FakeObs fake(FakeObs::with_greeting(std::vector{c.frame}));
        auto client = obs::Client::connect(fake.port(), "");
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), c.expected) << c.frame.code.value_or(0);
    }
}

TEST(obs, request_skips_events_other_replies_and_non_text_frames) {
    FakeObs fake(FakeObs::with_script([](const json& m) -> std::optional<std::vector<Frame>> {
        if (!is_request(m, "GetSceneList")) return std::nullopt;
        // Both copies differ from the request only in the id: another text in one, the number 2 in
        // place of "2" in the other.
        json wrong_id = m;
        wrong_id["d"]["requestId"] = "99";
        json number_id = m;
        number_id["d"]["requestId"] = 2;
        // The right answer comes last. If an earlier frame were taken for it, the result would be
        // "wrong", "number" or null instead of "right", so the value below also tells which check
        // gave way.
        return std::vector{
            Frame::text({{"op", 5}, {"d", {{"eventType", "SceneCreated"}, {"eventIntent", 4}}}}),
            Frame::text(answer(wrong_id, {{"result", true}}, json{{"scenes", "wrong"}})),
            Frame::binary("\x01\x02"),
            Frame::ping(),
            Frame::text(answer(number_id, {{"result", true}}, json{{"scenes", "number"}})),
            Frame::text({{"op", 7.0}, {"d", {{"requestId", "2"}, {"requestStatus", {{"result", true}}}}}}),
            Frame::text(answer(m, {{"result", true}}, json{{"scenes", "right"}})),
        };
    }));
    auto client = connect_ok(fake);
    auto scenes = client.request("GetSceneList", json::object());
    ASSERT_TRUE(scenes) << scenes.error().text();
    EXPECT_EQ(*scenes, (json{{"scenes", "right"}}));
    // Skipped frames use up no ids: 1 was GetVersion, 2 was this request. The request that follows
    // shows that the stream is still in step.
    EXPECT_EQ(client.next_id(), 3u);
    EXPECT_TRUE(client.request("GetInputList", json::object()));
}

TEST(obs, refusals_and_empty_answers) {
    FakeObs fake(FakeObs::with_script([](const json& m) -> std::optional<std::vector<Frame>> {
        // There is neither code nor comment in this status, so the refusal is expected with 0 and
        // an empty text.
        if (is_request(m, "CreateScene")) return std::vector{Frame::text(answer(m, {{"result", false}}))};
        if (is_request(m, "SetInputSettings")) return std::vector{Frame::text(answer(m, {{"result", true}}))};
        return std::nullopt;
    }));
    auto client = connect_ok(fake);
    auto refused = client.request("CreateScene", {{"sceneName", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ObsError::refused("", 0));
    auto empty = client.request("SetInputSettings", json::object());
    ASSERT_TRUE(empty) << empty.error().text();  // the connection stays usable after a refusal
    EXPECT_TRUE(empty->is_null());
}

TEST(obs, a_reply_with_a_numeric_id_is_waited_past_until_the_read_limit) {
    FakeObs fake(FakeObs::with_script([](const json& m) -> std::optional<std::vector<Frame>> {
        if (!is_request(m, "GetSceneList")) return std::nullopt;
        json number_id = m;
        // The client asked with the text "2". A number of the same value must not end the wait.
        number_id["d"]["requestId"] = 2;
        return std::vector{Frame::text(answer(number_id, {{"result", true}}, json::object()))};
    }));
    auto client = connect_ok(fake);
    const auto start = Clock::now();
    auto result = client.request("GetSceneList", json::object());
    const double waited = seconds_since(start);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ObsError::Other);
    EXPECT_FALSE(result.error().detail.empty());
    // The read limit is about five seconds. The lower bound shows that the client kept waiting
    // after the foreign reply, the upper one that this reply did not start the wait anew without
    // end.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 10.0);
}

TEST(obs, lost_connection_and_bad_messages_fail_the_request) {
    struct Case {
        const char* name;
        std::vector<Frame> reply;
        ObsError::Kind kind;
    } cases[] = {
        {"close 1001", {Frame::close(1001)}, ObsError::NotOpen},
        {"close 4009", {Frame::close(4009)}, ObsError::BadPassword},
        {"not JSON", {Frame::raw("{not json")}, ObsError::Other},
    };
    // The connect itself gets normal replies; only GetSceneList meets the fault, so each error
    // belongs to the request.
    for (const Case& c : cases) {
        FakeObs fake(FakeObs::with_script([&](const json& m) -> std::optional<std::vector<Frame>> {
            if (is_request(m, "GetSceneList")) return c.reply;
            return std::nullopt;
        }));
        auto client = connect_ok(fake);
        auto result = client.request("GetSceneList", json::object());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().text();
    }

    FakeObs fake;
    auto client = connect_ok(fake);
    // Depending on timing the client notices the loss while writing or while reading, with
    // different errors. Only a refusal is ruled out, since nobody answered.
    fake.drop_clients();
    auto result = client.request("GetSceneList", json::object());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().kind, ObsError::Refused);
    // A lost connection stays lost: the client does not reconnect by itself.
    EXPECT_FALSE(client.request("GetSceneList", json::object()));
}

TEST(obs, nothing_listening_is_not_open_at_once) {
    const auto start = Clock::now();
    const auto port = testing_support::free_port();
    ASSERT_TRUE(port) << port.error();
    auto client = obs::Client::connect(*port, "");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), ObsError::not_open());
    // The bound lies below the two-second connect limit, so the error must come from the kernel's
    // refusal and not from a timeout.
    EXPECT_LT(seconds_since(start), 1.5);
}

TEST(obs, a_swallowed_connect_is_not_open_after_two_seconds) {
    Swallower swallower;
    const auto start = Clock::now();
    auto client = obs::Client::connect(swallower.listener.port, "");
    const double waited = seconds_since(start);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), ObsError::not_open());
    // The connect has its own limit of about two seconds, shorter than the read limit of about
    // five. The bounds on both sides tell the two apart.
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 4.0);
}

TEST(obs, a_silent_server_fails_the_handshake_after_the_read_limit) {
    // The kernel completes the connection from the backlog without an accept, so the connect limit
    // does not apply. What runs out is the wait for the answer to the upgrade request.
    const auto silent = listening(8);  // accepts TCP connections, then says nothing
    const auto start = Clock::now();
    auto client = obs::Client::connect(silent.port, "");
    const double waited = seconds_since(start);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ObsError::Other);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 10.0);
}

TEST(obs, silence_after_the_hello_fails_after_the_read_limit) {
    // The fake still sends its hello, but each message from the client gets an empty list of
    // replies. The client is thus left waiting for Identified.
    FakeObs fake(FakeObs::with_script(
        [](const json&) { return std::optional<std::vector<Frame>>(std::vector<Frame>{}); }));
    const auto start = Clock::now();
    auto client = obs::Client::connect(fake.port(), "");
    const double waited = seconds_since(start);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ObsError::Other);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 10.0);
}

// ---------------------------------------------------------------------------------------------
// Hostile peers: whatever OBS's port sends, the client ends within its limits

namespace {

// The process's peak resident size so far.
long peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence the division. The value is a peak and does not fall
    // again, so the difference of two readings shows how far the peak has grown, not what is in
    // use.
    return usage.ru_maxrss / 1024;
}

// A peer of the test's own on OBS's port, written at the byte level: it takes one connection,
// reads the upgrade request and hands the socket to `play`. It gives up by itself after 30 s, so a
// client that never returns still lets the test end (and fail on its clock).
class HostileObs {
  public:
    class Peer {
      public:
        Peer(int fd, std::string request, const std::atomic<bool>& stop)
            : fd_(fd),
              request_(std::move(request)),
              stop_(stop),
              until_(Clock::now() + std::chrono::seconds(30)) {}

        // Still playing: the test has not ended and the 30 s are not over.
        bool on() const { return !stop_ && Clock::now() < until_; }

        // Sends everything or returns false. One call may take only part of the bytes, so it
        // continues from `done`; the short poll lets the loop notice the end of the play even
        // while the client is not reading.
        bool send(std::string_view bytes) {
            std::size_t done = 0;
            while (done < bytes.size() && on()) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it
                // SIGPIPE would end the whole test program once the client hangs up.
                const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return done == bytes.size();
        }
        bool send(const Frame& frame) { return send(fake_obs::encode(frame)); }

        // The 101 answer to the upgrade request.
        bool upgrade() {
            const std::string name = "Sec-WebSocket-Key: ";
            // Cuts out the text between the header's name and the end of its line. The accept
            // value in the answer is derived from this key, and a client rejects the upgrade if it
            // does not fit.
            const auto at = request_.find(name);
            if (at == std::string::npos) return false;
            const std::string key =
                request_.substr(at + name.size(), request_.find("\r\n", at) - at - name.size());
            return send(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                fake_obs::websocket_accept(key) + "\r\n\r\n");
        }

        // Reads one whole frame from the client and gives its unmasked payload.
        std::optional<std::string> receive() {
            // Decodes a frame just far enough for these tests: the first byte with the opcode is
            // ignored, so a close frame would also be returned as a payload.
            auto head = take(2);
            if (!head) return std::nullopt;
            // The top bit of the second byte is the mask flag; the other seven are the length. 126
            // means that two more bytes hold the real length, 127 that eight do.
            std::uint64_t size = static_cast<unsigned char>((*head)[1]) & 0x7F;
            if (size >= 126) {
                auto extended = take(size == 126 ? 2 : 8);
                if (!extended) return std::nullopt;
                size = 0;
                // The length is sent with its highest byte first: 01 2C gives (1 << 8) | 44 = 300.
                // The cast keeps bytes from 80 up from being sign-extended into the sum.
                for (char c : *extended) size = (size << 8) | static_cast<unsigned char>(c);
            }
            // Frames from a client are masked, so four key bytes come before the payload. Payload
            // byte i is restored with key byte i % 4.
            auto mask = take(4);
            auto payload = mask ? take(size) : std::nullopt;
            if (!payload) return std::nullopt;
            for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*mask)[i % 4];
            return payload;
        }

        // Upgrade, Hello, Identified and the answer to the client's GetVersion, as OBS gives them.
        bool greet() {
            // The chain stops at the first step that fails. The first receive() takes Identify and
            // the second GetVersion, so the reply must carry id "1". After a true result the next
            // frame to read is the client's own request.
            return upgrade() &&
                   send(Frame::text(
                       {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}})) &&
                   receive() && send(Frame::text({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}})) &&
                   receive() &&
                   send(Frame::text({{"op", 7},
                                     {"d",
                                      {{"requestType", "GetVersion"},
                                       {"requestId", "1"},
                                       {"requestStatus", {{"result", true}, {"code", 100}}},
                                       {"responseData", {{"obsVersion", "29.0.2"}}}}}}));
        }

        // Sends frames made by `next` every `pause` until the client hangs up or the play ends.
        void flood(const std::function<std::string()>& next, std::chrono::milliseconds pause) {
            while (on() && send(next())) std::this_thread::sleep_for(pause);
        }

      private:
        // Returns exactly `size` bytes, or nothing when the client closes or the play ends first.
        // A size of 0 gives an empty text and not nullopt, so a frame without payload still counts
        // as received.
        std::optional<std::string> take(std::size_t size) {
            std::string out;
            while (out.size() < size && on()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char chunk[4096];
                // Asks for no more than is still needed. Bytes of the next frame must stay in the
                // socket, because nothing here would keep them for the next call.
                const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - out.size()), 0);
                if (n <= 0) return std::nullopt;
                out.append(chunk, static_cast<std::size_t>(n));
            }
            if (out.size() < size) return std::nullopt;
            return out;
        }

        // Borrowed: serve() opens the descriptor and closes it after the play.
        int fd_;
        std::string request_;
        // Refers to the flag in HostileObs, which the destructor sets from the test's thread. The
        // peer exists only inside serve(), and the destructor joins that thread, so the flag
        // outlives it.
        const std::atomic<bool>& stop_;
        Clock::time_point until_;
    };

    using Play = std::function<void(Peer&)>;

    explicit HostileObs(Play play) : play_(std::move(play)) {
        // Started in the constructor's body, after the members are initialised, because serve()
        // uses them at once. Client connections made before the first accept wait in the
        // listener's queue.
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileObs() {
        // The flag must be set before the join; otherwise a silent play would hold the test until
        // its 30 seconds are over. The loops poll for 100 ms at a time and so see it soon.
        stop_ = true;
        thread_.join();
    }
    // The thread holds `this`, so a copy would leave it working on the wrong object.
    HostileObs(const HostileObs&) = delete;
    HostileObs& operator=(const HostileObs&) = delete;

    std::uint16_t port() const { return listener_.port; }

  private:
    void serve() {
        int fd = -1;
        // Polls before accepting, so that a test whose client never connects can still end; a bare
        // accept() would block the join.
        while (fd < 0 && !stop_) {
            pollfd p{listener_.fd.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) fd = ::accept(listener_.fd.fd, nullptr, nullptr);
        }
        if (fd < 0) return;
        std::string request;
        // The upgrade request may arrive in pieces, so it reads up to the blank line that ends the
        // headers. If the client hangs up first, the play still runs, with whatever has come so
        // far.
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        Peer peer(fd, request, stop_);
        play_(peer);
        ::close(fd);
    }

    testing_support::Listener listener_ = listening(8);
    Play play_;
    // Written by the test's thread and read by the serving one, hence atomic.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

std::string event_frame() {
    return fake_obs::encode(
        Frame::text({{"op", 5}, {"d", {{"eventType", "InputVolumeMeters"}, {"eventIntent", 65536}}}}));
}

std::string wrong_id_frame() {
    return fake_obs::encode(Frame::text(
        {{"op", 7},
         {"d",
          {{"requestType", "GetSceneList"}, {"requestId", "99"}, {"requestStatus", {{"result", true}}}}}}));
}

std::string binary_frame() { return fake_obs::encode(Frame::binary(std::string(512, '\x01'))); }

// The header of a text frame announcing `size` bytes, in the 64-bit length form.
std::string frame_header(std::uint64_t size) {
    // 0x81 marks a complete text frame and 0x7F an unmasked one whose length follows in eight
    // bytes.
    std::string header = "\x81\x7F";
    // Appends the length with its highest byte first. For message_limit + 1, which is 4194305 or
    // 0x400001, the eight bytes are 00 00 00 00 00 40 00 01.
    for (int i = 7; i >= 0; --i) header += static_cast<char>((size >> (8 * i)) & 0xFF);
    return header;
}

// A text frame header announcing 2^62 bytes; what follows is its payload, a byte at a time.
std::string endless_frame_header() { return frame_header(std::uint64_t{1} << 62); }

// The client's limit on one message.
constexpr std::uint64_t message_limit = 4u << 20;

// Keeps the connection open and says nothing more.
void stay_silent(HostileObs::Peer& p) {
    while (p.on()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

TEST(obs, connecting_ends_within_its_limits_whatever_the_peer_sends) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        HostileObs::Play play;
        std::string expected;
    } cases[] = {
        {"binary frames instead of the hello",
         [](HostileObs::Peer& p) {
             if (p.upgrade()) p.flood(binary_frame, 10ms);
         },
         timed_out},
        {"an upgrade answer that never ends",
         [](HostileObs::Peer& p) {
             // The blank line that would end the headers is left out. At one byte every 100 ms
             // only about 50 more arrive in five seconds, so it is the time limit that ends this
             // and not a limit on the header's size.
             if (p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"))
                 p.flood([] { return std::string("X"); }, 100ms);
         },
         timed_out},
        {"a hello that never ends",
         [](HostileObs::Peer& p) {
             // The announced length alone is past the limit, so the client can refuse the message
             // without waiting for its payload. That is why the size error is expected here and
             // not the timeout.
             if (p.upgrade() && p.send(endless_frame_header()))
                 p.flood([] { return std::string(" "); }, 100ms);
         },
         too_big},
        {"binary frames instead of identified",
         [](HostileObs::Peer& p) {
             // receive() takes the client's Identify first, so the flood stands where Identified
             // should come.
             if (p.upgrade() && p.send(Frame::text({{"op", 0}, {"d", {{"rpcVersion", 1}}}})) && p.receive())
                 p.flood(binary_frame, 10ms);
         },
         timed_out},
    };
    for (const Case& c : cases) {
        // A new peer for each case, since it accepts only one connection.
        HostileObs peer(c.play);
        const auto start = Clock::now();
        auto client = obs::Client::connect(peer.port(), "");
        const double waited = seconds_since(start);
        ASSERT_FALSE(client) << c.name;
        EXPECT_EQ(client.error(), obs::other(c.expected)) << c.name << ": " << client.error().text();
        // Harmless frames arrive every 10 ms in the flooding cases. A limit that started again
        // with each frame would not run out before the peer gave up after 30 seconds, so the bound
        // requires one that covers the whole step.
        EXPECT_LT(waited, 10.0) << c.name;
    }
}

TEST(obs, a_request_ends_within_its_limit_whatever_the_peer_sends) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(HostileObs::Peer&)> answer;
        ObsError expected;
    } cases[] = {
        {"unrelated events", [](HostileObs::Peer& p) { p.flood(event_frame, 10ms); }, obs::other(timed_out)},
        {"replies to other requests", [](HostileObs::Peer& p) { p.flood(wrong_id_frame, 10ms); },
         obs::other(timed_out)},
        {"binary frames", [](HostileObs::Peer& p) { p.flood(binary_frame, 10ms); }, obs::other(timed_out)},
        {"an endless frame, trickled",
         [](HostileObs::Peer& p) {
             if (p.send(endless_frame_header())) p.flood([] { return std::string(" "); }, 100ms);
         },
         obs::other(too_big)},
        // A refused frame or a close ends the connection at once, whether or not the peer closes.
        {"a frame past the size limit, then silence",
         [](HostileObs::Peer& p) {
             // One byte over the limit is refused on the header alone, although no payload ever
             // comes.
             if (p.send(frame_header(message_limit + 1))) stay_silent(p);
         },
         obs::other(too_big)},
        {"a frame at the size limit, then silence",
         [](HostileObs::Peer& p) {
             // Exactly at the limit the frame is accepted, so the client waits for the payload
             // until its time is up. Together with the case before, this fixes the boundary at
             // 4194304 bytes.
             if (p.send(frame_header(message_limit))) stay_silent(p);
         },
         obs::other(timed_out)},
        {"a close, then silence",
         [](HostileObs::Peer& p) {
             // The peer sends its close frame but leaves the socket open. The client must report
             // it from the frame and not wait for the connection to end.
             if (p.send(Frame::close(1001))) stay_silent(p);
         },
         ObsError::not_open()},
    };
    for (const Case& c : cases) {
        HostileObs peer([&](HostileObs::Peer& p) {
            // The connect is played properly and the request is read before the case's own part
            // starts, so the connect must succeed and only the request can fail.
            if (p.greet() && p.receive()) c.answer(p);
        });
        auto client = obs::Client::connect(peer.port(), "");
        ASSERT_TRUE(client) << c.name << ": " << client.error().text();
        // The clock starts after the connect, so only the request's own limit is measured.
        const auto start = Clock::now();
        auto result = client->request("GetSceneList", json::object());
        const double waited = seconds_since(start);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().text();
        EXPECT_LT(waited, 10.0) << c.name;
    }
}

TEST(obs, a_message_past_the_size_limit_is_refused_unread) {
    // 12 MiB of small numbers: far more memory once parsed than the bytes themselves.
    std::string huge =
        R"({"op":7,"d":{"requestId":"2","requestStatus":{"result":true},"responseData":{"list":[0)";
    // Each ",0" adds a number for two bytes, about 6.3 million in 12 MiB. At 16 bytes or more for
    // a json value on a 64-bit build, parsing them would take some 96 MiB, twice the growth
    // allowed below.
    huge.reserve(12u << 20);
    while (huge.size() < (12u << 20)) huge += ",0";
    huge += "]}}}";
    const std::string frame = fake_obs::encode(Frame::raw(std::move(huge)));
    HostileObs peer([&](HostileObs::Peer& p) {
        if (p.greet() && p.receive()) p.send(frame);
        // Keeps reading until the client hangs up or the test ends. Closing right after the send
        // could break the connection first and hide the size error.
        while (p.on() && p.receive()) {
        }
    });
    auto client = obs::Client::connect(peer.port(), "");
    ASSERT_TRUE(client) << client.error().text();
    // Read after the frame has been built, so that the test's own large texts already count in the
    // peak and only the client's share shows up as growth.
    const long before = peak_rss_mib();
    const auto start = Clock::now();
    auto result = client->request("GetSceneList", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), obs::other(too_big)) << result.error().text();
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_LT(peak_rss_mib() - before, 48);
}

// ---------------------------------------------------------------------------------------------
// OBS's settings file

TEST(obs, config_dir_prefers_the_user_configuration_then_flatpak) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path xdg = t.path() / "xdg";
    const fs::path flatpak = home / ".var/app/com.obsproject.Studio/config/obs-studio";
    fs::create_directories(home);

    // The home folder exists but holds neither settings folder, so there is nothing to return. The
    // function looks for existing folders and does not propose one.
    EXPECT_EQ(obs::config_dir(nullptr, home.c_str()), std::nullopt);
    EXPECT_EQ(obs::config_dir(nullptr, nullptr), std::nullopt);
    fs::create_directories(flatpak);
    EXPECT_EQ(obs::config_dir(nullptr, home.c_str()), flatpak);
    fs::create_directories(home / ".config/obs-studio");
    // Both folders exist by now, and ~/.config wins over the Flatpak one.
    EXPECT_EQ(obs::config_dir(nullptr, home.c_str()), home / ".config/obs-studio");
    // An empty or relative XDG_CONFIG_HOME is treated as not set, so ~/.config is still consulted.
    EXPECT_EQ(obs::config_dir("", home.c_str()), home / ".config/obs-studio");
    EXPECT_EQ(obs::config_dir("relative/xdg", home.c_str()), home / ".config/obs-studio");
    // An absolute XDG_CONFIG_HOME without obs-studio in it falls to the Flatpak folder, not ~/.config.
    fs::create_directories(xdg);
    EXPECT_EQ(obs::config_dir(xdg.c_str(), home.c_str()), flatpak);
    fs::create_directories(xdg / "obs-studio");
    EXPECT_EQ(obs::config_dir(xdg.c_str(), home.c_str()), xdg / "obs-studio");
    // A file is not a folder.
    fs::remove_all(flatpak);
    // A plain file now stands at the Flatpak path and the XDG folder does not exist.
    // ~/.config/obs-studio is still there but must not be used, because an absolute XDG path was
    // given.
    write_file(flatpak, "x");
    EXPECT_EQ(obs::config_dir((t.path() / "none").c_str(), home.c_str()), std::nullopt);
}

TEST(obs, config_dir_reads_the_environment) {
    TempDir t;
    fs::create_directories(t.path() / "obs-studio");
    EnvGuard xdg("XDG_CONFIG_HOME", t.path().string());
    // Without arguments the function takes its values from the environment, here from the variable
    // set above.
    EXPECT_EQ(obs::config_dir(), t.path() / "obs-studio");
}

TEST(obs, read_ws_config_takes_each_member_by_itself) {
    struct Case {
        std::string text;
        // The values are password, port, enabled and auth_required, by default "", 4455, false and
        // true. An empty optional is expected only for text that is not valid JSON in UTF-8; a
        // member of the wrong type or out of range merely falls back to its own default.
        std::optional<obs::WsConfig> expected;
    } cases[] = {
        {R"({"server_enabled":true,"server_port":4456,"auth_required":false,"server_password":"pw"})",
         obs::WsConfig{"pw", 4456, true, false}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF"
         R"({"server_enabled":true,"server_port":4456})",
         obs::WsConfig{"", 4456, true, true}},
        {R"({"server_port":70000})", obs::WsConfig{}},
        {R"({"server_port":-1})", obs::WsConfig{}},
        {R"({"server_port":4455.0})", obs::WsConfig{}},
        {R"({"server_port":4460.5})", obs::WsConfig{}},
        {R"({"server_port":"4456"})", obs::WsConfig{}},
        {R"({"server_port":0})", obs::WsConfig{"", 0, false, true}},
        {R"({"server_port":65535})", obs::WsConfig{"", 65535, false, true}},
        {R"({"server_port":18446744073709551615})", obs::WsConfig{}},
        {R"({"server_enabled":"true","auth_required":0,"server_password":1234})", obs::WsConfig{}},
        {R"({"server_password":null})", obs::WsConfig{}},
        {R"([1,2])", obs::WsConfig{}},
        {R"(null)", obs::WsConfig{}},
        {R"(12)", obs::WsConfig{}},
        {"", std::nullopt},
        {"{", std::nullopt},
        {R"({"server_enabled":true} trailing)", std::nullopt},
        {"{\"server_password\":\"p\xC3\xA4ss \xE2\x80\xBA \xF0\x9F\x8E\xA5\"}",
         obs::WsConfig{"p\xC3\xA4ss \xE2\x80\xBA \xF0\x9F\x8E\xA5", 4455, false, true}},
        {"{\"server_password\":\"\xC3\x28\"}", std::nullopt},          // not UTF-8
        {"{\"server_password\":\"\xC0\xAF\"}", std::nullopt},          // overlong
        {"{\"server_password\":\"\xED\xA0\x80\"}", std::nullopt},      // a surrogate
        {"{\"server_password\":\"\xF4\x90\x80\x80\"}", std::nullopt},  // past U+10FFFF
        {"{\"server_password\":\"x\"}\xE2\x82", std::nullopt},         // cut short
        {"\xFF\xFE{}", std::nullopt},
    };
    // The range of the port is 0 to 65535: both ends are taken, while 70000 and -1 give 4455. Byte
    // order marks at the start are skipped, even two in a row. Valid JSON that is not an object
    // gives the defaults.
    for (const Case& c : cases) {
        TempDir t;
        write_file(t.path() / obs::ws_config_file, c.text);
        EXPECT_EQ(obs::read_ws_config(t.path()), c.expected) << c.text;
    }
    TempDir empty;
    // Without a file the result is empty, which a caller can tell from a file that merely lacks
    // settings.
    EXPECT_EQ(obs::read_ws_config(empty.path()), std::nullopt);
}

namespace {

void expect_new_password(const json& settings) {
    // Stops the helper before the conversion below would throw on a value that is not a text. It
    // ends only this function; the calling test goes on.
    ASSERT_TRUE(settings["server_password"].is_string());
    const std::string pw = settings["server_password"];
    EXPECT_EQ(pw.size(), 16u);
    // isalnum is undefined for negative values, which a plain char may have, hence the cast.
    for (char c : pw) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pw;
    EXPECT_EQ(settings["auth_required"], true);
}

}  // namespace

TEST(obs, enable_in_config_creates_a_missing_file_with_exactly_four_keys) {
    TempDir t;
    ASSERT_TRUE(obs::enable_in_config(t.path()));
    const std::string text = read_file(t.path() / obs::ws_config_file);
    const json settings = json::parse(text);
    expect_new_password(settings);
    const std::string pw = settings["server_password"];
    // The exact text fixes the sorted keys, the indent of two spaces and the absence of a final
    // newline.
    EXPECT_EQ(text, "{\n  \"auth_required\": true,\n  \"server_enabled\": true,\n  \"server_password\": \"" +
                        pw + "\",\n  \"server_port\": 4455\n}");
    EXPECT_EQ(obs::read_ws_config(t.path()), (obs::WsConfig{pw, 4455, true, true}));
    // Only the owner may read the password, and no temporary file is left behind.
    struct stat st {};
    ASSERT_EQ(::stat((t.path() / obs::ws_config_file).c_str(), &st), 0);
    // 0777 masks out the file type bits, leaving the permissions alone to be compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "plugin_config/obs-websocket"),
                            fs::directory_iterator()),
              1);
}

TEST(obs, enable_in_config_makes_a_different_password_each_time) {
    TempDir a, b;
    ASSERT_TRUE(obs::enable_in_config(a.path()));
    ASSERT_TRUE(obs::enable_in_config(b.path()));
    EXPECT_NE(obs::read_ws_config(a.path())->password, obs::read_ws_config(b.path())->password);
}

TEST(obs, enable_in_config_keeps_a_set_password_and_other_members) {
    TempDir t;
    write_file(t.path() / obs::ws_config_file,
               "\xEF\xBB\xBF"
               R"({"zeta":[],"server_password":"mine","auth_required":false,"server_enabled":false,)"
               R"("alerts_enabled":true,"server_port":"x","nested":{"b":1.5,"a":{}}})");
    ASSERT_TRUE(obs::enable_in_config(t.path()));
    // Only server_enabled has changed. Because the password is kept, auth_required stays false,
    // and even the unusable port "x" is left alone. The byte order mark is gone and the keys are
    // sorted, nested ones too.
    EXPECT_EQ(read_file(t.path() / obs::ws_config_file),
              "{\n  \"alerts_enabled\": true,\n  \"auth_required\": false,\n  \"nested\": {\n    \"a\": {},\n"
              "    \"b\": 1.5\n  },\n  \"server_enabled\": true,\n  \"server_password\": \"mine\",\n"
              "  \"server_port\": \"x\",\n  \"zeta\": []\n}");
}

TEST(obs, enable_in_config_replaces_an_unusable_password) {
    // The first value is the JSON text "", an empty password; the others are not texts. All of
    // them count as no password.
    for (const char* password : {R"("")", "1234", "null", "false"}) {
        TempDir t;
        write_file(
            t.path() / obs::ws_config_file,
            std::string(R"({"auth_required":false,"server_port":4460,"server_password":)") + password + "}");
        ASSERT_TRUE(obs::enable_in_config(t.path())) << password;
        const json settings = json::parse(read_file(t.path() / obs::ws_config_file));
        // With a new password auth_required is switched on, although the file said false. That
        // differs from a file whose password is kept.
        expect_new_password(settings);
        EXPECT_EQ(settings["server_port"], 4460) << password;
        EXPECT_EQ(settings["server_enabled"], true) << password;
    }
}

TEST(obs, enable_in_config_starts_afresh_from_a_file_that_is_not_json) {
    for (const std::string& text : {std::string("{broken"), std::string("\xC3\x28")}) {
        TempDir t;
        write_file(t.path() / obs::ws_config_file, text);
        ASSERT_TRUE(obs::enable_in_config(t.path()));
        // Four keys means that nothing of the old content was carried over. The two inputs fail in
        // different ways, one as JSON and the other as UTF-8.
        EXPECT_EQ(json::parse(read_file(t.path() / obs::ws_config_file)).size(), 4u);
    }
}

TEST(obs, enable_in_config_refuses_json_that_is_not_an_object) {
    for (const std::string& text : std::vector<std::string>{"[1,2]", "null", "\"text\"", "3"}) {
        TempDir t;
        write_file(t.path() / obs::ws_config_file, text);
        auto result = obs::enable_in_config(t.path());
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), "OBS's settings file is not what we expected.");
        // A refusal must leave the file exactly as it was. Reading is milder than writing here:
        // the same text gives the default settings.
        EXPECT_EQ(read_file(t.path() / obs::ws_config_file), text);
        EXPECT_EQ(obs::read_ws_config(t.path()), obs::WsConfig{}) << text;
    }
}

TEST(obs, a_settings_file_nested_too_deep_is_read_as_defaults_and_never_rewritten) {
    const std::string deep_member =
        R"({"server_enabled":true,"server_port":4456,"a":)" + nested(100000) + "}";
    // In the first text the server is enabled on port 4456, yet the defaults are expected: nothing
    // is picked out of a file that is nested too deep.
    for (const std::string& text : {deep_member, nested(100000)}) {
        TempDir t;
        write_file(t.path() / obs::ws_config_file, text);
        EXPECT_EQ(obs::read_ws_config(t.path()), obs::WsConfig{});
        auto result = obs::enable_in_config(t.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "OBS's settings file is not what we expected.");
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of some 200,000
        // brackets, as EXPECT_EQ would.
        EXPECT_TRUE(read_file(t.path() / obs::ws_config_file) == text);
    }

    // As deep as the bound allows, and brackets inside texts, are ordinary settings.
    TempDir t;
    const std::string password(300, '[');
    // The object and 127 arrays make 128 levels, the deepest that is allowed. The 300 brackets in
    // the password would go past that if brackets inside texts were counted.
    write_file(t.path() / obs::ws_config_file,
               R"({"server_enabled":true,"server_password":")" + password + R"(","a":)" + nested(127) + "}");
    EXPECT_EQ(obs::read_ws_config(t.path()), (obs::WsConfig{password, 4455, true, true}));
    ASSERT_TRUE(obs::enable_in_config(t.path()));
    EXPECT_EQ(json::parse(read_file(t.path() / obs::ws_config_file))["server_password"], password);
}

TEST(obs, enable_in_config_reports_a_folder_it_cannot_make) {
    TempDir t;
    // A file in the folder's place makes the creation fail for root as well, which taking away
    // permissions would not.
    write_file(t.path() / "plugin_config", "a file where the folder should be");
    auto result = obs::enable_in_config(t.path());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(read_file(t.path() / "plugin_config"), "a file where the folder should be");
}

TEST(obs, obs_running_is_pgreps_exit_status) {
    struct Case {
        // The first script notes its arguments in a file beside itself. It can do with a PATH that
        // holds only this folder, because echo is built into the shell and /bin/sh is named in
        // full.
        const char* script;
        bool running;
    } cases[] = {
        {"#!/bin/sh\necho \"$@\" > \"${0%/*}/args\"\necho 1234\nexit 0\n", true},
        {"#!/bin/sh\nexit 1\n", false},
        {"#!/bin/sh\nexit 2\n", false},
        {nullptr, false},  // no pgrep at all
    };
    for (const Case& c : cases) {
        TempDir t;
        if (c.script != nullptr) {
            write_file(t.path() / "pgrep", c.script);
            fs::permissions(t.path() / "pgrep", fs::perms::owner_all);
        }
        // The temporary folder is the whole PATH, so the system's own pgrep cannot be found. In
        // the last case there is then nothing to run, which counts as not running.
        EnvGuard path("PATH", t.path().string());
        EXPECT_EQ(obs::obs_running(), c.running) << (c.script ? c.script : "none");
        if (c.running) {
            // -x asks for a match of the whole name, so a program whose name merely contains "obs"
            // does not count.
            EXPECT_EQ(read_file(t.path() / "args"), "-x obs\n");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Placing a phone, through the client, against the fake's small OBS

namespace {

const std::string phone_link = "http://127.0.0.1:8555/";

// Width and height are json and not int so that a test can pass 1920.0 and differ only in the
// number's type.
json settings_for(const std::string& url, json width = 1920, json height = 1080) {
    return {{"url", url}, {"width", width}, {"height", height}, {"reroute_audio", true}};
}

struct Placing {
    FakeObs fake;
    // Initialised after the fake it connects to; members are built in the order of their
    // declaration. The constructor then drops the connect's messages from the record.
    obs::Client client = connect_ok(fake);
    Placing() { fake.forget(); }

    std::expected<obs::Placement, ObsError> place(std::uint8_t phone = 1,
                                                  const std::string& url = phone_link) {
        // Clears the record on each call, so request_types() lists the requests of the latest
        // placing alone.
        fake.forget();
        return obs::place_phone(client, phone, url);
    }
    void in_place(json settings) {
        // Sets up the scene and source of phone 1 directly in the model, so the client finds them
        // without having sent a request for them.
        fake.edit([&](fake_obs::Model& m) { m.add_source("Velmora Phone 1", "Velmora Camera 1", settings); });
    }
};

using Types = std::vector<std::string>;

}  // namespace

TEST(obs, placing_into_a_fresh_obs_adds_scene_and_source) {
    Placing p;
    auto placed = p.place();
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, obs::Placement::Added);
    // The order carries meaning: the canvas size is needed for the source's settings, and the
    // scene must exist before the source can be created in it.
    EXPECT_EQ(p.fake.request_types(),
              (Types{"GetVideoSettings", "GetSceneList", "CreateScene", "GetInputList", "CreateInput"}));
    const auto requests = p.fake.requests();
    EXPECT_EQ(requests[2].data, (json{{"sceneName", "Velmora Phone 1"}}));
    EXPECT_EQ(requests[4].data, (json{{"sceneName", "Velmora Phone 1"},
                                      {"inputName", "Velmora Camera 1"},
                                      {"inputKind", "browser_source"},
                                      {"inputSettings", settings_for(phone_link)},
                                      {"sceneItemEnabled", true}}));
    // Requests without arguments must carry an empty object too, not null.
    for (const auto& r : requests) EXPECT_TRUE(r.data.is_object()) << r.type;

    // A second time everything is in place: five requests and nothing changed.
    const auto before = p.fake.model();
    placed = p.place();
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, obs::Placement::Already);
    EXPECT_EQ(p.fake.request_types(), (Types{"GetVideoSettings", "GetSceneList", "GetInputList",
                                             "GetInputSettings", "GetSceneItemId"}));
    EXPECT_EQ(p.fake.model().inputs.at("Velmora Camera 1").settings,
              before.inputs.at("Velmora Camera 1").settings);
}

TEST(obs, placing_into_an_existing_scene_adds_only_the_source) {
    Placing p;
    p.fake.edit([](fake_obs::Model& m) { m.scenes.push_back("Velmora Phone 3"); });
    auto placed = p.place(3, "http://127.0.0.1:8575/");
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, obs::Placement::Added);
    // No CreateScene this time. GetInputList is still asked, since a scene by that name says
    // nothing about the source.
    EXPECT_EQ(p.fake.request_types(),
              (Types{"GetVideoSettings", "GetSceneList", "GetInputList", "CreateInput"}));
    EXPECT_EQ(p.fake.requests()[3].data["inputName"], "Velmora Camera 3");
    EXPECT_EQ(p.fake.requests()[3].data["sceneName"], "Velmora Phone 3");
    EXPECT_EQ(obs::scene_name(3), "Velmora Phone 3");
    EXPECT_EQ(obs::source_name(3), "Velmora Camera 3");
}

TEST(obs, placing_rewrites_settings_that_differ) {
    const json differing[] = {
        settings_for("http://127.0.0.1:9999/"),  // the user edited the phone_link
        settings_for(phone_link, 1280, 720),     // the canvas was resized
        settings_for(phone_link, 1920.0, 1080),  // same value, other JSON type
        {{"url", phone_link}, {"width", 1920}, {"height", 1080}, {"reroute_audio", false}},
        {{"url", phone_link}, {"width", 1920}, {"height", 1080}},  // reroute_audio absent
        {{"url", phone_link}, {"width", 1920}},                    // height absent
        // Each setting alone: differing, then absent.
        settings_for(phone_link, 1280, 1080),
        settings_for(phone_link, 1920, 720),
        settings_for(phone_link, 1920, 1080.0),
        {{"width", 1920}, {"height", 1080}, {"reroute_audio", true}},
        {{"url", phone_link}, {"height", 1080}, {"reroute_audio", true}},
        {{"url", phone_link}, {"width", 1920}, {"reroute_audio", true}},
    };
    for (const json& current : differing) {
        Placing p;
        json kept = current;
        // A setting of the user's that placing does not know about; it has to survive the update.
        kept["css"] = "body { margin: 0 }";
        p.in_place(kept);
        auto placed = p.place();
        ASSERT_TRUE(placed) << current << placed.error().text();
        EXPECT_EQ(*placed, obs::Placement::Updated) << current;
        // The settings are read, found to differ and rewritten before the scene item is looked up.
        // An absent member counts as different.
        EXPECT_EQ(p.fake.request_types(), (Types{"GetVideoSettings", "GetSceneList", "GetInputList",
                                                 "GetInputSettings", "SetInputSettings", "GetSceneItemId"}))
            << current;
        // Only the four settings are sent, and overlay asks OBS to merge them into the present
        // ones. Without it the css member would be lost.
        EXPECT_EQ(p.fake.requests()[4].data, (json{{"inputName", "Velmora Camera 1"},
                                                   {"inputSettings", settings_for(phone_link)},
                                                   {"overlay", true}}));
        json merged = settings_for(phone_link);
        merged["css"] = "body { margin: 0 }";
        EXPECT_EQ(p.fake.model().inputs.at("Velmora Camera 1").settings, merged);
    }
}

TEST(obs, placing_puts_a_source_back_into_its_scene) {
    Placing p;
    p.in_place(settings_for(phone_link));
    // The source still exists but its scene no longer contains it. GetSceneItemId then fails, and
    // CreateSceneItem puts the existing source back instead of making a second one.
    p.fake.edit([](fake_obs::Model& m) { m.items["Velmora Phone 1"].clear(); });
    auto placed = p.place();
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, obs::Placement::Updated);
    EXPECT_EQ(p.fake.request_types(), (Types{"GetVideoSettings", "GetSceneList", "GetInputList",
                                             "GetInputSettings", "GetSceneItemId", "CreateSceneItem"}));
    EXPECT_EQ(p.fake.requests()[5].data, (json{{"sceneName", "Velmora Phone 1"},
                                               {"sourceName", "Velmora Camera 1"},
                                               {"sceneItemEnabled", true}}));
    EXPECT_EQ(p.fake.model().items.at("Velmora Phone 1"), std::vector<std::string>{"Velmora Camera 1"});
}

TEST(obs, placing_returns_the_first_refusal_unchanged) {
    struct Case {
        const char* refused;
        std::int64_t code;
        Types sent;
    } cases[] = {
        {"GetSceneItemId",
         601,
         {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings", "GetSceneItemId"}},
        {"GetVideoSettings", 702, {"GetVideoSettings"}},
        {"GetInputSettings", 600, {"GetVideoSettings", "GetSceneList", "GetInputList", "GetInputSettings"}},
    };
    for (const Case& c : cases) {
        Placing p;
        // With everything in place, placing gets as far as GetSceneItemId. The list of sent
        // requests shows that it stops at the refused one.
        p.in_place(settings_for(phone_link));
        p.fake.edit([&](fake_obs::Model& m) { m.refuse[c.refused] = {c.code, "nope"}; });
        auto placed = p.place();
        ASSERT_FALSE(placed) << c.refused;
        EXPECT_EQ(placed.error(), ObsError::refused("nope", c.code)) << c.refused;
        EXPECT_EQ(p.fake.request_types(), c.sent) << c.refused;
    }

    // Debian's OBS has no browser source: the scene made before the refusal stays.
    Placing p;
    p.fake.edit([](fake_obs::Model& m) { m.missing_kinds.insert("browser_source"); });
    auto placed = p.place();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, 605);
    const auto scenes = p.fake.model().scenes;
    EXPECT_NE(std::find(scenes.begin(), scenes.end(), "Velmora Phone 1"), scenes.end());
}

TEST(obs, placing_a_lost_connection_gives_its_error) {
    Placing p;
    p.fake.drop_clients();
    auto placed = p.place();
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().kind, ObsError::Refused);
}

TEST(obs, canvas_size_falls_back_to_1920_by_1080) {
    struct Case {
        json video;
        json width, height;
    } cases[] = {
        {{{"baseWidth", 1280}, {"baseHeight", 720}}, 1280, 720},
        {{{"baseWidth", 1280.5}, {"baseHeight", 720}}, 1920, 720},
        {{{"baseWidth", -1}, {"baseHeight", 720}}, 1920, 720},
        {{{"baseWidth", "1280"}, {"baseHeight", 720}}, 1920, 720},
        {{{"baseWidth", 1280}}, 1280, 1080},
        {{{"baseWidth", 0}, {"baseHeight", 0}}, 0, 0},
        {json(nullptr), 1920, 1080},
    };
    for (const Case& c : cases) {
        Placing p;
        p.fake.edit([&](fake_obs::Model& m) { m.video = c.video; });
        ASSERT_TRUE(p.place()) << c.video;
        // The model starts without the source, so the last request is CreateInput, which carries
        // the settings.
        const json sent = p.fake.requests().back().data["inputSettings"];
        // same_json also compares the types, so a width sent as 1920.0 would fail here.
        EXPECT_TRUE(obs::same_json(sent["width"], c.width)) << c.video << sent;
        EXPECT_TRUE(obs::same_json(sent["height"], c.height)) << c.video << sent;
        EXPECT_TRUE(sent["width"].is_number_integer());
    }
}

TEST(obs, names_takes_text_members_in_list_order) {
    const json response = {
        {"scenes", {{{"sceneName", "B"}}, {{"sceneName", 3}}, {{"other", "x"}}, "C", {{"sceneName", "A"}}}}};
    // The 3 is not a text, the third entry lacks the key and "C" is not an object; each is skipped
    // without ending the search, and the order of the list is kept.
    EXPECT_EQ(obs::names(response, "scenes", "sceneName"), (std::vector<std::string>{"B", "A"}));
    EXPECT_TRUE(obs::names(response, "inputs", "inputName").empty());
    // Here "scenes" is a single object where a list belongs, so it holds no names, even though the
    // member itself would fit.
    EXPECT_TRUE(obs::names(json{{"scenes", {{"sceneName", "A"}}}}, "scenes", "sceneName").empty());
    EXPECT_TRUE(obs::names(json{{"scenes", "A"}}, "scenes", "sceneName").empty());
    EXPECT_TRUE(obs::names(json(nullptr), "scenes", "sceneName").empty());
}

TEST(obs, same_json_compares_types) {
    // A C++ int is stored as a signed number, while the parser stores 1920 as unsigned. Both are
    // integers and must count as the same, so comparing the bare stored types would be too strict.
    EXPECT_TRUE(obs::same_json(1920, json::parse("1920")));
    // The json type's own comparison calls these equal. The difference matters when placing
    // decides whether the settings need rewriting.
    EXPECT_FALSE(obs::same_json(1920, 1920.0));
    EXPECT_TRUE(obs::same_json(1920.0, json::parse("1920.0")));
    EXPECT_FALSE(obs::same_json(json(true), 1));
    EXPECT_FALSE(obs::same_json(json(nullptr), false));
    // The stricter rule also holds inside objects and arrays, so a number deep in the settings is
    // compared just as closely.
    EXPECT_FALSE(obs::same_json(json{{"a", 1}}, json{{"a", 1.0}}));
    EXPECT_TRUE(obs::same_json(json{{"a", {1, "x"}}}, json::parse(R"({"a":[1,"x"]})")));
    EXPECT_FALSE(obs::same_json(json::array({1}), json::array({1.0})));
    EXPECT_EQ(obs::text(obs::Placement::Added), "added to OBS");
    EXPECT_EQ(obs::text(obs::Placement::Updated), "updated in OBS");
    EXPECT_EQ(obs::text(obs::Placement::Already), "already in OBS");
}
