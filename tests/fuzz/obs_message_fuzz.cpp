// OBS's messages as the real client reads them: a WebSocket peer on 127.0.0.1 plays OBS and sends
// the input's messages (split at NUL bytes) as text frames, all at once after the handshake, then
// ends its side. The client connects (Hello, Identify, Identified, GetVersion) and places phone 1,
// reading the rest as its answers. A message starting with byte 1 goes as a binary frame, one
// starting with byte 2 as raw bytes (frames of the input's own making).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"
#include "obs.h"

namespace {

std::mutex script_mutex;
std::vector<std::string> script;  // what the peer sends on the next connection

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string frame(std::uint8_t opcode, std::string_view payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>(std::uint64_t(payload.size()) >> (8 * i));
    }
    out += payload;
    return out;
}

// The Sec-WebSocket-Accept value for a client's key.
std::string accept_key(std::string_view key) {
    std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

void answer(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<std::string> messages;
    {
        std::lock_guard lock(script_mutex);
        messages = script;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string key;
    if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        at += 19;
        key = request.substr(at, request.find("\r\n", at) - at);
    }
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
    for (const auto& m : messages) {
        if (!m.empty() && m[0] == 1)
            out += frame(0x2, std::string_view(m).substr(1));
        else if (!m.empty() && m[0] == 2)
            out += m.substr(1);
        else
            out += frame(0x1, m);
    }
    if (send_all(fd, out)) {
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }  // until the client is done and closes
    }
}

std::uint16_t start_peer() {
    return fuzz::serve_on_loopback([](int fd) {
        answer(fd);
        ::close(fd);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint16_t port = start_peer();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> messages;
    for (std::size_t start = 0;;) {
        std::size_t nul = input.find('\0', start);
        messages.emplace_back(
            input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    {
        std::lock_guard lock(script_mutex);
        script = std::move(messages);
    }
    auto client = obs::Client::connect(port, "secret");
    if (!client) return 0;
    (void)client->version();
    (void)obs::place_phone(*client, 1, "http://127.0.0.1:8555/");
    return 0;
}
