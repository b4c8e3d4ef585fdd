// The fake obs-websocket server: a hand-written WebSocket side and a small OBS behind it.
#include "support/fake_obs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/sockets.h"

namespace fake_obs {
namespace {

// Runs a small obs-websocket server on one background thread, for a client under test to talk to.
// serve() accepts a client and hands it to serve_client(), which upgrades the connection, sends
// the greeting, cuts the byte stream into frames and joins them into messages. Text messages are
// recorded, then answered by the optional script or by answer(), which passes requests to
// answer_request() and its in-memory model. The test's thread and the serving thread share the
// model, the records and the stop and drop state under mutex_; changed_ wakes waiters and an
// eventfd wakes poll. FakeObsAs runs the same server in a child process under another user id.
std::string base64(const unsigned char* bytes, std::size_t size) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes: 20 bytes give 28 characters and 32 give 44. The resize below drops
    // the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string sha256_base64(const std::string& text) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return base64(digest, size);
}

std::string lower(std::string s) {
    // Taking unsigned char matters, because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Header names are compared without regard to case, and the colon is part of the match, so a
// longer name with the same start does not fit. The value keeps its own case and loses only
// leading spaces; a missing header gives an empty string.
std::string header_value(const std::string& request, const std::string& name) {
    const std::string wanted = lower(name) + ":";
    std::size_t pos = 0;
    while (pos < request.size()) {
        std::size_t end = request.find("\r\n", pos);
        if (end == std::string::npos) end = request.size();
        const std::string line = request.substr(pos, end - pos);
        if (lower(line).rfind(wanted, 0) == 0) {
            std::string value = line.substr(wanted.size());
            const auto first = value.find_first_not_of(' ');
            return first == std::string::npos ? "" : value.substr(first);
        }
        pos = end + 2;
    }
    return {};
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into a false result instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Parsed {
    unsigned char opcode = 0;
    bool fin = false;
    std::string payload;
};

// Takes one complete client frame off the front of `buffer`, if there is one.
std::optional<Parsed> take_frame(std::string& buffer) {
    // Each early return leaves the buffer untouched, so the caller can append more bytes and try
    // again from the start of the same frame.
    if (buffer.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buffer[0]);
    const auto b1 = static_cast<unsigned char>(buffer[1]);
    std::size_t pos = 2;
    // The low seven bits are the length itself up to 125; 126 means that the next two bytes hold
    // it and 127 the next eight, high byte first. For example 126, 0x01, 0x00 announces 256 bytes.
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
        if (buffer.size() < 4) return std::nullopt;
        length = (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
        pos = 4;
    } else if (length == 127) {
        if (buffer.size() < 10) return std::nullopt;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(buffer[2 + i]);
        pos = 10;
    }
    const bool masked = (b1 & 0x80) != 0;
    // With a zero mask the XOR below changes nothing, so unmasked frames take the same path as
    // masked ones.
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
        if (buffer.size() < pos + 4) return std::nullopt;
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buffer[pos + i]);
        pos += 4;
    }
    if (buffer.size() < pos + length) return std::nullopt;
    Parsed frame;
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    frame.payload = buffer.substr(pos, length);
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    // Removes just this frame; bytes of a following frame stay at the front for the next call.
    buffer.erase(0, pos + length);
    return frame;
}

json failure(std::int64_t code, const std::string& comment) {
    return {{"result", false}, {"code", code}, {"comment", comment}};
}

// Thrown by answer_request() to leave a request from any depth, including its lambdas; answer()
// turns it into a failed requestStatus.
struct Refusal {
    std::int64_t code;
    std::string comment;
};

}  // namespace

// Computes the Sec-WebSocket-Accept value: SHA-1 over the client's key text, not its decoded
// bytes, followed by the protocol's fixed GUID, then base64 of the raw digest.
std::string websocket_accept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64(digest, size);
}

// Builds one unfragmented server frame: the final-frame bit is set in the first byte and the mask
// bit stays clear in the second, since servers must not mask.
std::string encode(const Frame& frame) {
    unsigned char opcode = 0x1;
    std::string payload = frame.payload;
    switch (frame.kind) {
        case Frame::Text:
            opcode = 0x1;
            break;
        case Frame::Binary:
            opcode = 0x2;
            break;
        case Frame::Ping:
            opcode = 0x9;
            break;
        case Frame::Close:
            opcode = 0x8;
            // A close body must begin with a two-byte code, so without a code the reason is
            // dropped too. Code 4009 is sent as 0x0F 0xA9, followed by the reason text.
            payload.clear();
            if (frame.code) {
                payload += static_cast<char>(*frame.code >> 8);
                payload += static_cast<char>(*frame.code & 0xFF);
                payload += frame.payload;
            }
            break;
    }
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    // Picks the shortest length form: 125 bytes fit in the second byte, 126 are written as 126, 0,
    // 126, and 65536 is the first size to need the eight-byte form.
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    return out + payload;
}

// Creates the scene when it is missing and appends the source to it. An input of the same name is
// overwritten, so its latest settings count in whichever scene shows it.
void Model::add_source(const std::string& scene, const std::string& source, json settings) {
    if (std::find(scenes.begin(), scenes.end(), scene) == scenes.end()) scenes.push_back(scene);
    items[scene].push_back(source);
    inputs[source] = Input{"browser_source", std::move(settings)};
}

// The inner hash is base64 text before the challenge is appended, and the outer hash runs over
// that text. Both the order of the parts and the encoding in between must match what the client
// computes.
std::string FakeObs::expected_auth(const std::string& password, const std::string& salt,
                                   const std::string& challenge) {
    return sha256_base64(sha256_base64(password + salt) + challenge);
}

FakeObs::FakeObs() : FakeObs(Options{}) {}

FakeObs::Options FakeObs::with_password(std::string password) {
    Options options;
    options.password = std::move(password);
    return options;
}

FakeObs::Options FakeObs::with_greeting(std::vector<Frame> greeting) {
    Options options;
    options.greeting = std::move(greeting);
    return options;
}

FakeObs::Options FakeObs::with_script(Script script) {
    Options options;
    options.script = std::move(script);
    return options;
}

FakeObs::FakeObs(Options options) : options_(std::move(options)) {
    if (options_.dual_stack) {
        listen_fd_.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Switching off IPV6_V6ONLY lets this one socket take IPv4 clients as well, which appear
        // as mapped addresses.
        const int no = 0;
        ::setsockopt(listen_fd_.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        socklen_t size = sizeof any;
        // The port was left at zero, so bind lets the kernel choose a free one and getsockname
        // reads it back into the same structure.
        if (listen_fd_.fd < 0 || ::bind(listen_fd_.fd, reinterpret_cast<sockaddr*>(&any), size) != 0 ||
            ::listen(listen_fd_.fd, 16) != 0 ||
            ::getsockname(listen_fd_.fd, reinterpret_cast<sockaddr*>(&any), &size) != 0)
            throw std::runtime_error("fake OBS cannot listen");
        port_ = ntohs(any.sin6_port);
    } else {
        auto loopback = testing_support::listen_loopback();
        if (!loopback) throw std::runtime_error("fake OBS cannot listen: " + loopback.error());
        listen_fd_ = std::move(loopback->fd);
        port_ = loopback->port;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because serve() at once uses the listening socket and wake_fd_ set up above.
    thread_ = std::thread([this] { serve(); });
}

FakeObs::~FakeObs() {
    // The thread must be joined before wake_fd_ is closed, as it polls that descriptor until it
    // ends.
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// May be called again, as the destructor does after an explicit stop: the flag just stays set and
// joinable() skips the second join.
void FakeObs::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set before the eventfd is written, so the thread finds the flag when it wakes.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void FakeObs::drop_clients() {
    {
        std::lock_guard lock(mutex_);
        // A counter rather than a flag: serve_client() compares it with the value at its own
        // start, so a drop ends the current connection without touching later ones and nothing has
        // to be reset.
        ++drops_;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

// Serves one client at a time; further connections wait in the listen backlog until serve_client()
// returns.
void FakeObs::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_.fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) {
            // Reading resets the eventfd to zero; otherwise poll would return at once over and
            // over.
            std::uint64_t value;
            (void)!::read(wake_fd_, &value, sizeof value);
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard lock(mutex_);
            // Counted before the client is served, so connections() includes one whose handshake
            // has not finished.
            ++connections_;
        }
        changed_.notify_all();
        serve_client(client);
        ::close(client);
        std::lock_guard lock(mutex_);
        // serve_client() may already have consumed the wake-up that stop() sent. Without this
        // second check the loop would go back into poll and wait without end, and stop() would
        // hang in join.
        if (stopping_) break;
    }
    listen_fd_.reset();
}

// Handles one connection until the peer closes, a send or receive fails, a close goes unanswered,
// or the test stops the server or drops its clients. The caller closes the descriptor.
void FakeObs::serve_client(int fd) {
    int drops_at_start;
    {
        std::lock_guard lock(mutex_);
        drops_at_start = drops_;
    }
    std::string buffer;
    bool upgraded = false;
    bool closing = false;  // we sent a close frame and wait for the client's
    std::string message;
    unsigned char message_opcode = 0;

    // Returns false only when the socket fails. Frames listed after a Close are not sent, and from
    // then on the loop merely waits for the client's own close.
    auto send_frames = [&](const std::vector<Frame>& frames) {
        for (const Frame& frame : frames) {
            if (!send_all(fd, encode(frame))) return false;
            if (frame.kind == Frame::Close) {
                closing = true;
                break;
            }
        }
        return true;
    };

    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Waits without limit in normal use, so a result of zero can occur only after we sent a
        // close; the client then has one second of silence before the connection is given up.
        const int ready = ::poll(fds, 2, closing ? 1000 : -1);
        if (ready == 0) return;  // the client never answered our close
        if (fds[1].revents != 0) {
            std::uint64_t value;
            (void)!::read(wake_fd_, &value, sizeof value);
            std::lock_guard lock(mutex_);
            if (stopping_ || drops_ != drops_at_start) return;
        }
        // A hang-up or socket error also sets revents, so it falls through to recv, which reports
        // the end.
        if (fds[0].revents == 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));

        if (!upgraded) {
            const auto end = buffer.find("\r\n\r\n");
            // The request may arrive in pieces; nothing is answered until its blank line is there.
            if (end == std::string::npos) continue;
            const std::string request = buffer.substr(0, end + 4);
            // Bytes after the blank line stay in the buffer and are read as frames by the loop
            // further down.
            buffer.erase(0, end + 4);
            {
                std::lock_guard lock(mutex_);
                upgrade_ = request;
            }
            const std::string response =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                websocket_accept(header_value(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
            if (!send_all(fd, response)) return;
            upgraded = true;
            std::vector<Frame> greeting;
            // Tests whether a greeting was set, not whether it has frames: an empty list upgrades
            // the connection and then sends nothing, whereas an unset one sends the normal Hello
            // with op 0.
            if (options_.greeting) {
                greeting = *options_.greeting;
            } else {
                json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
                // The challenge and salt are offered only with a password set; their presence
                // tells the client that it must authenticate.
                if (options_.password)
                    d["authentication"] = {{"challenge", options_.challenge}, {"salt", options_.salt}};
                greeting.push_back(Frame::text({{"op", 0}, {"d", d}}));
            }
            if (!send_frames(greeting)) return;
        }

        // One recv can bring several frames or part of one, so this drains the complete ones and
        // leaves the rest for the next read.
        while (auto frame = take_frame(buffer)) {
            switch (frame->opcode) {
                case 0x8:  // close
                    // Answers a close that the client began; when ours went first, this frame is
                    // the awaited reply and the connection just ends.
                    if (!closing) send_all(fd, encode(Frame::close(1000)));
                    return;
                case 0x9:  // ping
                    // Frame has no pong kind, so the payload is encoded as binary and the first
                    // byte, 0x82, is exchanged for 0x8A, a final pong. The length bytes after it
                    // are the same for both.
                    send_all(fd, encode(Frame{Frame::Binary, frame->payload, {}}).replace(0, 1, "\x8A"));
                    continue;
                case 0xA:
                    continue;
                case 0x0:
                    // A continuation extends the message begun earlier and leaves message_opcode
                    // alone, so the type of the first frame decides. Pings between fragments do
                    // not disturb it, as they skip this code.
                    message += frame->payload;
                    break;
                default:
                    message_opcode = frame->opcode;
                    message = frame->payload;
                    break;
            }
            // Waits for the last fragment. After our close, later messages are read but neither
            // recorded nor answered.
            if (!frame->fin || closing) continue;
            if (message_opcode != 0x1) continue;
            // Parsing without exceptions yields a discarded value for bad JSON. The raw text is
            // still recorded, and answer() returns no frames for it because it is not an object.
            json parsed = json::parse(message, nullptr, false);
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(message);
                messages_.push_back(parsed);
            }
            changed_.notify_all();
            std::vector<Frame> reply;
            // The lock is released by now, so the script runs without it. No value from the script
            // means the normal answer, while an empty list means that the client gets no reply.
            if (auto scripted = options_.script ? options_.script(parsed) : std::nullopt)
                reply = std::move(*scripted);
            else
                reply = answer(parsed);
            if (!send_frames(reply)) return;
        }
    }
}

// Handles Identify (op 1) and Request (op 6); other messages, and those without an object in d,
// get no reply. The checks come first because reading a missing key of a const json is undefined.
std::vector<Frame> FakeObs::answer(const json& message) {
    if (!message.is_object() || !message.contains("op") || !message.contains("d") ||
        !message["d"].is_object())
        return {};
    const json& d = message["d"];
    if (message["op"] == 1) {
        if (options_.password) {
            const std::string expected = expected_auth(*options_.password, options_.salt, options_.challenge);
            // A missing authentication field and a wrong one end alike, with close code 4009.
            // Without a password set, whatever the client sends here is ignored.
            if (!d.contains("authentication") || d["authentication"] != expected)
                return {Frame::close(4009, "Authentication failed.")};
        }
        return {Frame::text({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}})};
    }
    if (message["op"] == 6) {
        const std::string type = d.contains("requestType") && d["requestType"].is_string()
                                     ? d["requestType"].get<std::string>()
                                     : std::string();
        json reply_d = {{"requestType", type},
                        {"requestId", d.contains("requestId") ? d["requestId"] : json()}};
        json result;
        try {
            result = answer_request(type, d.contains("requestData") ? d["requestData"] : json::object());
            reply_d["requestStatus"] = {{"result", true}, {"code", 100}};
            // Null stands for success without data, as after CreateScene, so the field is left
            // out.
            if (!result.is_null()) reply_d["responseData"] = result;
        } catch (const Refusal& refusal) {
            reply_d["requestStatus"] = failure(refusal.code, refusal.comment);
        }
        return {Frame::text({{"op", 7}, {"d", reply_d}})};
    }
    return {};
}

json FakeObs::answer_request(const std::string& type, const json& data) {
    // Held for the whole request, so edit() cannot change the model halfway through. A thrown
    // Refusal releases it on the way out.
    std::lock_guard lock(mutex_);
    Model& m = model_;
    // Refusals set by the test come before the fields are looked at, so they win even over a
    // request that is malformed or of an unknown type.
    if (auto it = m.refuse.find(type); it != m.refuse.end())
        throw Refusal{it->second.first, it->second.second};
    // Fetches a required string field; a missing field and one of another type are both refused
    // with code 300.
    auto text = [&](const char* key) {
        if (!data.is_object() || !data.contains(key) || !data[key].is_string())
            throw Refusal{300, std::string("Your request is missing the `") + key + "` field."};
        return data[key].get<std::string>();
    };
    auto has_scene = [&](const std::string& name) {
        return std::find(m.scenes.begin(), m.scenes.end(), name) != m.scenes.end();
    };
    auto item_id = [&](const std::string& scene, const std::string& source) -> json {
        auto& list = m.items[scene];
        auto it = std::find(list.begin(), list.end(), source);
        if (it == list.end()) return nullptr;
        // An item's id is its one-based place in the scene's list, so the source at index 1 gets
        // id 2. Null means that the scene does not hold the source.
        return static_cast<int>(it - list.begin()) + 1;
    };

    if (type == "GetVersion") return m.version;
    if (type == "GetVideoSettings") return m.video;
    if (type == "GetSceneList") {
        json scenes = json::array();
        for (std::size_t i = 0; i < m.scenes.size(); ++i)
            scenes.push_back({{"sceneIndex", m.scenes.size() - 1 - i}, {"sceneName", m.scenes[i]}});
        return {{"currentProgramSceneName", m.scenes.empty() ? json() : json(m.scenes.front())},
                {"currentPreviewSceneName", nullptr},
                {"scenes", scenes}};
    }
    if (type == "CreateScene") {
        const std::string name = text("sceneName");
        if (has_scene(name)) throw Refusal{601, "A source already exists by that scene name."};
        m.scenes.push_back(name);
        return nullptr;
    }
    if (type == "GetInputList") {
        json inputs = json::array();
        for (const auto& [name, input] : m.inputs)
            inputs.push_back(
                {{"inputKind", input.kind}, {"inputName", name}, {"unversionedInputKind", input.kind}});
        return {{"inputs", inputs}};
    }
    if (type == "CreateInput") {
        const std::string scene = text("sceneName");
        const std::string name = text("inputName");
        const std::string kind = text("inputKind");
        // The order of the checks decides which code is reported when several things are wrong:
        // unknown scene, then taken name, then unsupported kind. The model is changed only after
        // they pass.
        if (!has_scene(scene)) throw Refusal{600, "No source was found by the name of `" + scene + "`."};
        if (m.inputs.contains(name)) throw Refusal{601, "A source already exists by that input name."};
        if (m.missing_kinds.contains(kind))
            throw Refusal{605,
                          "Your specified input kind is not supported by OBS. Check that your specified kind "
                          "is properly versioned and that any necessary plugins are loaded."};
        json settings = data.contains("inputSettings") ? data["inputSettings"] : json::object();
        m.inputs[name] = Model::Input{kind, settings};
        m.items[scene].push_back(name);
        return {{"sceneItemId", item_id(scene, name)}};
    }
    if (type == "GetInputSettings") {
        const std::string name = text("inputName");
        auto it = m.inputs.find(name);
        if (it == m.inputs.end()) throw Refusal{600, "No source was found by the name of `" + name + "`."};
        return {{"inputKind", it->second.kind}, {"inputSettings", it->second.settings}};
    }
    if (type == "SetInputSettings") {
        const std::string name = text("inputName");
        auto it = m.inputs.find(name);
        if (it == m.inputs.end()) throw Refusal{600, "No source was found by the name of `" + name + "`."};
        const json settings = data.contains("inputSettings") ? data["inputSettings"] : json::object();
        // Overlay is the default, and only a literal false turns it off. Sending {"a":1} over
        // {"a":0,"b":2} leaves {"a":1,"b":2} with overlay and {"a":1} without.
        const bool overlay = !(data.contains("overlay") && data["overlay"] == false);
        if (overlay && settings.is_object()) {
            // Merges top-level keys only; a nested object replaces the old one as a whole.
            for (auto s = settings.begin(); s != settings.end(); ++s)
                it->second.settings[s.key()] = s.value();
        } else {
            it->second.settings = settings;
        }
        return nullptr;
    }
    if (type == "GetSceneItemId") {
        const std::string scene = text("sceneName");
        const std::string source = text("sourceName");
        if (!has_scene(scene)) throw Refusal{600, "No source was found by the name of `" + scene + "`."};
        json id = item_id(scene, source);
        if (id.is_null())
            throw Refusal{600, "No scene items were found in the specified scene by that name or offset."};
        return {{"sceneItemId", id}};
    }
    if (type == "CreateSceneItem") {
        const std::string scene = text("sceneName");
        const std::string source = text("sourceName");
        if (!has_scene(scene)) throw Refusal{600, "No source was found by the name of `" + scene + "`."};
        // The source must be a known input; a scene's name is refused here unless an input also
        // bears it.
        if (!m.inputs.contains(source))
            throw Refusal{600, "No source was found by the name of `" + source + "`."};
        m.items[scene].push_back(source);
        return {{"sceneItemId", item_id(scene, source)}};
    }
    throw Refusal{204, "Your request type is not valid."};
}

std::vector<std::string> FakeObs::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::vector<json> FakeObs::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

namespace {

// Keeps the op 6 messages in order of arrival and skips the rest, including unparsable text. A
// request without a string type is kept with an empty one, and missing data becomes null.
std::vector<Request> requests_of(const std::vector<json>& messages) {
    std::vector<Request> out;
    for (const json& m : messages) {
        if (!m.is_object() || !m.contains("op") || m["op"] != 6 || !m.contains("d") || !m["d"].is_object())
            continue;
        const json& d = m["d"];
        const bool typed = d.contains("requestType") && d["requestType"].is_string();
        out.push_back({typed ? d["requestType"].get<std::string>() : std::string(),
                       d.contains("requestData") ? d["requestData"] : json()});
    }
    return out;
}

}  // namespace

// messages() returns a copy taken under the lock, so the filtering runs without holding it.
std::vector<Request> FakeObs::requests() const { return requests_of(messages()); }

std::vector<std::string> FakeObs::request_types() const {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.type);
    return out;
}

void FakeObs::forget() {
    // Both records are cleared under one lock, so they stay in step; the model, the upgrade
    // request and the connection count remain.
    std::lock_guard lock(mutex_);
    texts_.clear();
    messages_.clear();
}

std::string FakeObs::upgrade_request() const {
    std::lock_guard lock(mutex_);
    return upgrade_;
}

int FakeObs::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void FakeObs::edit(const std::function<void(Model&)>& change) {
    // The change runs with the lock held, so it must not call back into methods that take it, such
    // as model() or requests().
    std::lock_guard lock(mutex_);
    change(model_);
}

Model FakeObs::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

bool FakeObs::wait_for(const std::function<bool(const std::vector<Request>&)>& done,
                       std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Checks at once and again after each notification, and returns false if the condition still
    // fails at the limit. The predicate runs under the lock, which is why it is handed the
    // requests instead of calling requests() itself.
    return changed_.wait_for(lock, limit, [&] { return done(requests_of(messages_)); });
}

// Forks a child that takes on the given user id and runs the server there. One pipe carries the
// port and later the count of texts up to the parent; the other carries the signal to finish down.
FakeObsAs::FakeObsAs(uid_t uid, FakeObs::Options options) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(up[0]);
        ::close(down[1]);
        // The listening socket is made after the switch, so it is the other user's.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        // Exceptions must not leave this block, or the child would go on running its copy of the
        // parent's code; they become exit status 4 instead.
        try {
            FakeObs fake(std::move(options));
            const std::uint16_t port = fake.port();
            if (::write(up[1], &port, sizeof port) != sizeof port) ::_exit(3);
            char done;
            (void)!::read(down[0], &done, 1);  // the parent writes or goes away
            // Counted after the wait, while the server still exists, so it covers the texts
            // recorded up to the parent's signal.
            const std::size_t received = fake.texts().size();
            if (::write(up[1], &received, sizeof received) != sizeof received) ::_exit(3);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
    // The parent has closed its own copy of the write end, so a child that dies early makes this
    // read return zero instead of blocking. Port 0 therefore tells the caller that the server did
    // not start.
    if (child_ < 0 || ::read(from_child_, &port_, sizeof port_) != sizeof port_) port_ = 0;
}

std::optional<std::size_t> FakeObsAs::finish() {
    if (child_ <= 0) return std::nullopt;
    std::optional<std::size_t> received;
    const char done = 1;
    std::size_t value = 0;
    // The byte releases the child from its read, and the count that it writes back is fetched
    // before waiting for its exit.
    if (::write(to_child_, &done, 1) == 1 && ::read(from_child_, &value, sizeof value) == sizeof value)
        received = value;
    int status = 0;
    ::waitpid(child_, &status, 0);
    // Marks the child as reaped, so a second call, such as the one from the destructor, returns
    // without a value and does not wait on a process id that may be reused.
    child_ = -1;
    // A count already read is discarded if the child did not end with status 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return received;
}

FakeObsAs::~FakeObsAs() {
    finish();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
}

}  // namespace fake_obs
