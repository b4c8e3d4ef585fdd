// An in-test obs-websocket 5 server on 127.0.0.1 for what a real OBS cannot be made to do: closes
// with 4009, odd Hellos, replies out of order, numeric ids, silence. It plays a small OBS (scenes,
// inputs, canvas) and records every message it receives. The WebSocket side is written by hand so
// that tests can send any frame.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "unique_fd.h"

namespace fake_obs {

// One frame the fake sends.
struct Frame {
    enum Kind { Text, Binary, Ping, Close };
    Kind kind = Text;
    std::string payload;                // Text/Binary/Ping payload; Close reason
    std::optional<std::uint16_t> code;  // Close: the close code, none for an empty close frame

    static Frame text(const json& message) { return {Text, message.dump(), {}}; }
    static Frame raw(std::string text) { return {Text, std::move(text), {}}; }
    static Frame binary(std::string bytes) { return {Binary, std::move(bytes), {}}; }
    static Frame ping() { return {Ping, "p", {}}; }
    static Frame close(std::optional<std::uint16_t> code, std::string reason = {}) {
        return {Close, std::move(reason), code};
    }
};

// The bytes of one unmasked server frame, and the Sec-WebSocket-Accept answering a key: for tests
// that play a peer by hand.
std::string encode(const Frame& frame);
std::string websocket_accept(const std::string& key);

// The OBS the fake plays.
struct Model {
    struct Input {
        std::string kind;
        json settings = json::object();
    };
    json video = {{"baseWidth", 1920}, {"baseHeight", 1080}, {"outputWidth", 1920}, {"outputHeight", 1080}};
    json version = {{"obsVersion", "29.0.2"}, {"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
    std::vector<std::string> scenes = {"Scene"};            // in OBS's order
    std::map<std::string, std::vector<std::string>> items;  // scene -> sources in it
    std::map<std::string, Input> inputs;
    std::set<std::string> missing_kinds;                                 // CreateInput refuses these with 605
    std::map<std::string, std::pair<std::int64_t, std::string>> refuse;  // request type -> code, comment

    // Adds the phone's scene and source as place_phone would have left them.
    void add_source(const std::string& scene, const std::string& source, json settings);
};

// A request the fake answered: its type and data.
struct Request {
    std::string type;
    json data;
};

class FakeObs {
  public:
    // Runs for every message after the handshake before the model sees it; frames given back are
    // sent instead of the model's answer (an empty list is silence).
    using Script = std::function<std::optional<std::vector<Frame>>(const json& message)>;

    struct Options {
        std::optional<std::string> password;         // the Hello asks for authentication with it
        std::optional<std::vector<Frame>> greeting;  // sent in place of the Hello
        Script script;
        std::string salt = "c2FsdHNhbHRzYWx0";
        std::string challenge = "Y2hhbGxlbmdlY2hhbGxlbmdl";
        bool dual_stack = false;  // listens on [::], taking IPv4 connections too, instead of 127.0.0.1
    };

    FakeObs();
    explicit FakeObs(Options options);
    static Options with_password(std::string password);
    static Options with_greeting(std::vector<Frame> greeting);
    static Options with_script(Script script);
    ~FakeObs();
    FakeObs(const FakeObs&) = delete;
    FakeObs& operator=(const FakeObs&) = delete;

    std::uint16_t port() const { return port_; }

    // Every text message received, as sent, and parsed; the requests among them.
    std::vector<std::string> texts() const;
    std::vector<json> messages() const;
    std::vector<Request> requests() const;
    std::vector<std::string> request_types() const;
    void forget();
    // The HTTP upgrade request of the last connection.
    std::string upgrade_request() const;
    // Connections accepted so far.
    int connections() const;

    // Changes or reads the model under the fake's lock.
    void edit(const std::function<void(Model&)>& change);
    Model model() const;

    // Waits until `done` holds for the recorded requests (at most `limit`).
    bool wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Cuts open connections without a close frame; the fake keeps listening.
    void drop_clients();
    // Stops listening: the port then refuses connections.
    void stop();

    // The authentication string OBS expects, computed independently of the client.
    static std::string expected_auth(const std::string& password, const std::string& salt,
                                     const std::string& challenge);

  private:
    void serve();
    void serve_client(int fd);
    std::vector<Frame> answer(const json& message);
    json answer_request(const std::string& type, const json& data);

    Options options_;
    UniqueFd listen_fd_;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    bool stopping_ = false;
    int drops_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Model model_;
    std::vector<std::string> texts_;
    std::vector<json> messages_;
    std::string upgrade_;
    int connections_ = 0;
    std::thread thread_;
};

// A FakeObs in a child process that listens as another user id (switched with setresuid; the
// caller must be root): the program on OBS's port when someone else holds it.
class FakeObsAs {
  public:
    FakeObsAs(uid_t uid, FakeObs::Options options = {});
    ~FakeObsAs();
    FakeObsAs(const FakeObsAs&) = delete;
    FakeObsAs& operator=(const FakeObsAs&) = delete;

    // 0 when the child could not start listening.
    std::uint16_t port() const { return port_; }
    // Ends the child and gives the number of text messages it received; none when the child failed.
    std::optional<std::size_t> finish();

  private:
    pid_t child_ = -1;
    int from_child_ = -1;
    int to_child_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace fake_obs
