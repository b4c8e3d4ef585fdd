#include "obs.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "files.h"
#include "paths.h"
#include "process.h"
#include "text.h"
#include "unique_fd.h"

namespace obs {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Errors

std::string ObsError::text() const {
    switch (kind) {
        case NotOpen:
            return "OBS is not open";
        case BadPassword:
            return "OBS refused the password";
        case Refused:
            return "OBS said no (" + std::to_string(code) + "): " + detail;
        case Other:
            break;
    }
    return detail;
}

ObsError other(std::string text) { return {ObsError::Other, 0, std::move(text)}; }

ObsError other(const std::error_code& error) { return other(error.message()); }

namespace {

ObsError other(const beast::error_code& error) { return obs::other(error.message()); }

// ---------------------------------------------------------------------------------------------
// Hashing

std::array<unsigned char, 32> sha256(std::string_view a, std::string_view b) {
    std::array<unsigned char, 32> digest{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int size = 0;
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1) {
        EVP_DigestFinal_ex(ctx, digest.data(), &size);
    }
    EVP_MD_CTX_free(ctx);
    return digest;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

template <std::size_t N>
std::string base64(const std::array<unsigned char, N>& bytes) {
    return base64(bytes.data(), bytes.size());
}

}  // namespace

std::string auth_string(std::string_view password, std::string_view salt, std::string_view challenge) {
    const std::string secret = base64(sha256(password, salt));
    return base64(sha256(secret, challenge));
}

// ---------------------------------------------------------------------------------------------
// Protocol

namespace {

bool is_int(const json& value, std::int64_t wanted) { return value.is_number_integer() && value == wanted; }

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const json& data_of(const json& message) {
    static const json none;
    const json* d = member(message, "d");
    return d != nullptr ? *d : none;
}

// Far deeper than anything OBS writes. The JSON reader does not recurse, but copying, comparing
// and writing a value do, so a deep enough value from outside would overflow the stack.
constexpr std::size_t depth_limit = 128;

// Whether JSON text opens more than depth_limit arrays and objects inside each other.
bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > depth_limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::expected<json, ObsError> parse_message(std::string_view text) {
    if (nested_too_deep(text)) return std::unexpected(obs::other("JSON nested deeper than 128 levels"));
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(obs::other(e.what()));
    }
}

std::expected<std::string, ObsError> wire(const json& message) {
    try {
        return message.dump();
    } catch (const std::exception& e) {
        return std::unexpected(obs::other(e.what()));
    }
}

std::string hello_version(const json& hello) {
    const json& d = data_of(hello);
    if (const std::string* v = text_member(d, "obsStudioVersion")) return *v;
    if (const std::string* v = text_member(d, "obsWebSocketVersion")) return *v;
    return {};
}

json identify_message(const json& hello, std::string_view password) {
    json d = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
    const json* auth = member(data_of(hello), "authentication");
    if (auth != nullptr && auth->is_object()) {
        const std::string* challenge = text_member(*auth, "challenge");
        const std::string* salt = text_member(*auth, "salt");
        if (challenge != nullptr && salt != nullptr)
            d["authentication"] = auth_string(password, *salt, *challenge);
    }
    return {{"op", 1}, {"d", std::move(d)}};
}

json request_message(const std::string& type, std::string_view id, const json& data) {
    return {{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}, {"requestData", data}}}};
}

std::optional<std::expected<json, ObsError>> match_response(const json& message, std::string_view id) {
    const json* op = member(message, "op");
    if (op == nullptr || !is_int(*op, 7)) return std::nullopt;
    const json& d = data_of(message);
    const std::string* request_id = text_member(d, "requestId");
    if (request_id == nullptr || *request_id != id) return std::nullopt;

    const json* status = member(d, "requestStatus");
    const json* result = status != nullptr ? member(*status, "result") : nullptr;
    if (result != nullptr && result->is_boolean() && result->get<bool>()) {
        const json* response = member(d, "responseData");
        return response != nullptr ? *response : json(nullptr);
    }
    std::int64_t code = 0;
    if (const json* c = status != nullptr ? member(*status, "code") : nullptr) {
        if (c->is_number_unsigned()) {
            const auto u = c->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                code = static_cast<std::int64_t>(u);
        } else if (c->is_number_integer()) {
            code = c->get<std::int64_t>();
        }
    }
    const std::string* comment = status != nullptr ? text_member(*status, "comment") : nullptr;
    return std::unexpected(ObsError::refused(comment != nullptr ? *comment : std::string{}, code));
}

// ---------------------------------------------------------------------------------------------
// Transport. Asio's blocking reads ignore socket time-outs, so every operation is an async one
// with a tcp_stream expiry, run to completion on the calling thread.

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto connect_limit = std::chrono::seconds(2);
// The whole of one wait: the handshake, one message, or one request with its answer, however many
// other frames arrive meanwhile.
constexpr auto io_limit = std::chrono::seconds(5);
// Far above any answer OBS gives; a longer frame is refused from its header, before it is read.
constexpr std::size_t message_limit = 4u << 20;

// The TCP stream under the WebSocket. Beast's own teardown of a failed or closed connection waits
// for the peer to close its end, without any time limit: a peer that refuses to, after a frame we
// refuse or after its own close frame, would hold a read for ever. Here the teardown closes the
// socket at once; the close frame Beast sends before it is written under the usual limit.
class Stream {
  public:
    using executor_type = beast::tcp_stream::executor_type;

    explicit Stream(net::io_context& ioc) : tcp_(ioc) {}

    executor_type get_executor() { return tcp_.get_executor(); }
    beast::tcp_stream& next_layer() { return tcp_; }
    const beast::tcp_stream& next_layer() const { return tcp_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return tcp_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    beast::tcp_stream tcp_;
};

// Found by Beast through argument-dependent lookup in place of its own.
template <class Handler>
void async_teardown(beast::role_type, Stream& stream, Handler&& handler) {
    beast::error_code ignored;
    (void)stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close();
    net::post(stream.get_executor(),
              beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

}  // namespace

struct Client::Socket {
    net::io_context ioc;
    websocket::stream<Stream> ws{ioc};
    beast::flat_buffer buffer;

    template <class Start>
    beast::error_code run(Start start) {
        beast::error_code result = net::error::operation_aborted;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        ioc.restart();
        ioc.run();
        return result;
    }

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws); }
};

namespace {

// The next JSON message, waiting no later than `deadline` however many frames are dropped first.
std::expected<json, ObsError> read_message(Client::Socket& socket, Clock::time_point deadline) {
    for (;;) {
        if (!socket.ws.is_open()) return std::unexpected(ObsError::not_open());
        socket.buffer.clear();
        socket.tcp().expires_at(deadline);
        const beast::error_code ec =
            socket.run([&](auto handler) { socket.ws.async_read(socket.buffer, handler); });
        if (ec == websocket::error::closed) {
            if (socket.ws.reason().code == 4009) return std::unexpected(ObsError::bad_password());
            return std::unexpected(ObsError::not_open());
        }
        if (ec) return std::unexpected(other(ec));
        if (!socket.ws.got_text()) continue;
        const auto data = socket.buffer.cdata();
        return parse_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
}

// The user owning the far end of a connected loopback TCP socket: the kernel looks the peer's
// socket up by the connection's two addresses and ports (sock_diag), as it does to deliver packets,
// and says who made it; an accepted socket is its listener's. None when the kernel does not say
// (no sock_diag here, no such socket, or one no process holds any more).
std::optional<uid_t> peer_owner(int fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t size = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0 || mine.sin_family != AF_INET)
        return std::nullopt;
    size = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0 || theirs.sin_family != AF_INET)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The peer's socket: its own end is OBS's port, its far end ours. An IPv6 socket that accepted
    // this IPv4 connection is found by the same lookup.
    request.body.id.idiag_sport = theirs.sin_port;
    request.body.id.idiag_dport = mine.sin_port;
    request.body.id.idiag_src[0] = theirs.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = mine.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.fd < 0) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    alignas(nlmsghdr) char reply[8192];
    pollfd ready{diag.fd, POLLIN, 0};
    if (::sendto(diag.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof request) &&
        ::poll(&ready, 1, 1000) == 1) {
        const ssize_t got = ::recv(diag.fd, reply, sizeof reply, MSG_DONTWAIT);
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        if (got > 0 && NLMSG_OK(header, static_cast<std::size_t>(got)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A socket no process holds (inode 0: closing, or not yet accepted) has no owner to read.
            if (found->id.idiag_sport == theirs.sin_port && found->id.idiag_dport == mine.sin_port &&
                found->idiag_inode != 0)
                owner = found->idiag_uid;
        }
    }
    return owner;
}

std::expected<void, ObsError> send_message(Client::Socket& socket, const json& value,
                                           Clock::time_point deadline) {
    auto text = wire(value);
    if (!text) return std::unexpected(text.error());
    socket.ws.text(true);
    socket.tcp().expires_at(deadline);
    const beast::error_code ec =
        socket.run([&](auto handler) { socket.ws.async_write(net::buffer(*text), handler); });
    if (ec) return std::unexpected(other(ec));
    return {};
}

// Connects `socket` to OBS's port on 127.0.0.1 within the connect limit.
std::expected<void, ObsError> connect_tcp(Client::Socket& socket, std::uint16_t port) {
    socket.tcp().expires_after(connect_limit);
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    // Asio opens its sockets inheritable: an adb server started meanwhile would keep the connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(obs::other(std::strerror(errno)));
    beast::error_code ec;
    (void)socket.tcp().socket().assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(other(ec));
    }
    ec = socket.run([&](auto handler) { socket.tcp().async_connect(endpoint, handler); });
    if (ec == net::error::connection_refused || ec == beast::error::timeout)
        return std::unexpected(ObsError::not_open());
    if (ec) return std::unexpected(other(ec));
    return {};
}

}  // namespace

Client::Client(std::unique_ptr<Socket> ws) : ws_(std::move(ws)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, ObsError> Client::connect(std::uint16_t port, const std::string& password) {
    try {
        auto socket = std::make_unique<Socket>();
        if (auto connected = connect_tcp(*socket, port); !connected)
            return std::unexpected(connected.error());

        // The handshake asks for no subprotocol and sends no headers beyond the required ones.
        socket->ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        socket->ws.read_message_max(message_limit);
        socket->tcp().expires_after(io_limit);
        const std::string host = "127.0.0.1:" + std::to_string(port);
        beast::error_code ec =
            socket->run([&](auto handler) { socket->ws.async_handshake(host, "/", handler); });
        if (ec) return std::unexpected(other(ec));
        // OBS runs as this user (its settings come from this user's home). Another user's program
        // on the port would get an Identify made from a challenge of its choosing.
        if (auto owner = peer_owner(socket->tcp().socket().native_handle()); owner && *owner != ::getuid())
            return std::unexpected(obs::other("Port " + std::to_string(port) +
                                              " belongs to another user's program, not to your OBS."));

        Client client(std::move(socket));
        auto hello = client.read();
        if (!hello) return std::unexpected(hello.error());
        const json* op = member(*hello, "op");
        if (op == nullptr || !is_int(*op, 0)) return std::unexpected(obs::other("OBS did not say hello"));
        client.version_ = hello_version(*hello);

        // Identify and its answer are one exchange, with one limit, as a request is.
        const auto deadline = Clock::now() + io_limit;
        if (auto sent = send_message(*client.ws_, identify_message(*hello, password), deadline); !sent)
            return std::unexpected(sent.error());
        auto identified = read_message(*client.ws_, deadline);
        if (!identified) return std::unexpected(identified.error());
        op = member(*identified, "op");
        if (op == nullptr || !is_int(*op, 2))
            return std::unexpected(obs::other("OBS did not accept the connection"));

        // A refusal leaves the connection usable and only the version unknown; anything else (no
        // answer in time, a lost connection) leaves no connection to hand out.
        auto version = client.request("GetVersion", json::object());
        if (version) {
            if (const std::string* v = text_member(*version, "obsVersion")) client.version_ = *v;
        } else if (version.error().kind != ObsError::Refused) {
            return std::unexpected(version.error());
        }
        return client;
    } catch (const std::exception& e) {
        return std::unexpected(obs::other(e.what()));
    }
}

std::expected<json, ObsError> Client::read() {
    try {
        if (!ws_) return std::unexpected(ObsError::not_open());
        return read_message(*ws_, Clock::now() + io_limit);
    } catch (const std::exception& e) {
        return std::unexpected(obs::other(e.what()));
    }
}

std::expected<void, ObsError> Client::send(const json& value) {
    try {
        if (!ws_) return std::unexpected(obs::other("OBS's connection is closed"));
        return send_message(*ws_, value, Clock::now() + io_limit);
    } catch (const std::exception& e) {
        return std::unexpected(obs::other(e.what()));
    }
}

std::expected<json, ObsError> Client::request(const std::string& type, const json& data) {
    const std::string id = std::to_string(next_id_);
    ++next_id_;
    try {
        if (!ws_) return std::unexpected(obs::other("OBS's connection is closed"));
        const auto deadline = Clock::now() + io_limit;
        if (auto sent = send_message(*ws_, request_message(type, id, data), deadline); !sent)
            return std::unexpected(sent.error());
        for (;;) {
            auto message = read_message(*ws_, deadline);
            if (!message) return std::unexpected(message.error());
            if (auto answer = match_response(*message, id)) return std::move(*answer);
        }
    } catch (const std::exception& e) {
        return std::unexpected(obs::other(e.what()));
    }
}

// ---------------------------------------------------------------------------------------------
// OBS's WebSocket settings file

namespace {

// The settings file's text with leading byte-order marks skipped; none when unreadable or not UTF-8.
std::optional<std::string> read_settings_text(const fs::path& path) {
    auto read = files::read_whole(path);
    if (!read || !text::valid_utf8(*read)) return std::nullopt;
    std::string text = std::move(*read);
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::size_t start = 0;
    while (text.compare(start, bom.size(), bom) == 0) start += bom.size();
    return text.substr(start);
}

// The settings file's value; none when it cannot be read or is not JSON. Text nested too deep to
// handle safely counts as JSON that is not an object: its settings read as the defaults, and it is
// never rewritten.
std::optional<json> parse_settings(const fs::path& path) {
    auto text = read_settings_text(path);
    if (!text) return std::nullopt;
    if (nested_too_deep(*text)) return json(nullptr);
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<fs::path> home_dir(const char* home) {
    if (home != nullptr && *home != '\0') return fs::path(home);
    return std::nullopt;
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// 16 letters and digits drawn from the system's random source.
std::string new_password() {
    if (sodium_init() < 0) std::abort();  // only fails when the system gives no randomness at all
    for (;;) {
        std::array<unsigned char, 32> bytes{};
        randombytes_buf(bytes.data(), bytes.size());
        auto digest = sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), {});
        std::string encoded = base64(digest);
        std::string password;
        for (char c : encoded) {
            if (password.size() == 16) break;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) password += c;
        }
        sodium_memzero(bytes.data(), bytes.size());
        sodium_memzero(digest.data(), digest.size());
        sodium_memzero(encoded.data(), encoded.size());
        if (password.size() == 16) return password;
    }
}

}  // namespace

std::optional<fs::path> config_dir(const char* xdg_config_home, const char* home) {
    const std::optional<fs::path> home_path = home_dir(home);
    const std::optional<fs::path> user_config = paths::config_home(xdg_config_home, home_path);
    if (user_config && is_dir(*user_config / "obs-studio")) return *user_config / "obs-studio";
    if (home_path) {
        fs::path flatpak = *home_path / ".var/app/com.obsproject.Studio/config/obs-studio";
        if (is_dir(flatpak)) return flatpak;
    }
    return std::nullopt;
}

std::optional<fs::path> config_dir() {
    const auto home = paths::home();
    return config_dir(std::getenv("XDG_CONFIG_HOME"), home ? home->c_str() : nullptr);
}

std::optional<WsConfig> read_ws_config(const fs::path& folder) {
    auto value = parse_settings(folder / ws_config_file);
    if (!value) return std::nullopt;
    WsConfig config;
    if (const json* v = member(*value, "server_password"); v != nullptr && v->is_string())
        config.password = v->get<std::string>();
    if (const json* v = member(*value, "server_port"); v != nullptr && v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535)
            config.port = static_cast<std::uint16_t>(v->get<std::uint64_t>());
        else if (!v->is_number_unsigned() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 65535)
            config.port = static_cast<std::uint16_t>(v->get<std::int64_t>());
    }
    if (const json* v = member(*value, "server_enabled"); v != nullptr && v->is_boolean())
        config.enabled = v->get<bool>();
    if (const json* v = member(*value, "auth_required"); v != nullptr && v->is_boolean())
        config.auth_required = v->get<bool>();
    return config;
}

bool obs_running() {
    auto result = process::run({"pgrep", "-x", "obs"}, std::chrono::seconds(5));
    return result.has_value() && result->status == 0;
}

std::expected<void, std::string> enable_in_config(const fs::path& folder) {
    const fs::path path = folder / ws_config_file;
    json settings = json::object();
    if (auto value = parse_settings(path)) {
        if (!value->is_object())
            return std::unexpected(std::string("OBS's settings file is not what we expected."));
        settings = std::move(*value);
    }
    settings["server_enabled"] = true;
    if (!settings.contains("server_port")) settings["server_port"] = 4455;
    const std::string* password = text_member(settings, "server_password");
    if (password == nullptr || password->empty()) {
        settings["server_password"] = new_password();
        settings["auth_required"] = true;
    }

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::string text = settings.dump(2);
    // Replaced through a temporary file so OBS never finds it half-written; owner-only, as it holds
    // OBS's password.
    auto written = files::write_atomically(path, text, 0600);
    sodium_memzero(text.data(), text.size());
    return written;
}

// ---------------------------------------------------------------------------------------------
// Placing a phone

std::string_view text(Placement placement) {
    switch (placement) {
        case Placement::Added:
            return "added to OBS";
        case Placement::Updated:
            return "updated in OBS";
        case Placement::Already:
            return "already in OBS";
    }
    return {};
}

std::string scene_name(std::uint8_t phone) { return "Velmora Phone " + std::to_string(phone); }

std::string source_name(std::uint8_t phone) { return "Velmora Camera " + std::to_string(phone); }

std::vector<std::string> names(const json& response, std::string_view list_key, std::string_view name_key) {
    std::vector<std::string> out;
    const json* list = member(response, list_key);
    if (list == nullptr || !list->is_array()) return out;
    for (const json& element : *list) {
        if (const std::string* name = text_member(element, name_key)) out.push_back(*name);
    }
    return out;
}

bool same_json(const json& a, const json& b) {
    // nlohmann compares signed and unsigned integers by value, which is what JSON means.
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    if (a.is_number_float() || b.is_number_float())
        return a.is_number_float() && b.is_number_float() && a == b;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other_it = b.find(it.key());
            if (other_it == b.end() || !same_json(it.value(), *other_it)) return false;
        }
        return true;
    }
    return a == b;
}

namespace {

json canvas_side(const json& video, std::string_view key, std::uint64_t fallback) {
    const json* v = member(video, key);
    if (v != nullptr && v->is_number_unsigned()) return *v;
    if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0) return *v;
    return fallback;
}

const json& member_or_null(const json& object, std::string_view key) {
    static const json null_value;
    const json* v = member(object, key);
    return v != nullptr ? *v : null_value;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::expected<Placement, ObsError> place_phone(Obs& obs, std::uint8_t phone, const std::string& link) {
    const std::string scene = scene_name(phone);
    const std::string source = source_name(phone);

    auto video = obs.request("GetVideoSettings", json::object());
    if (!video) return std::unexpected(video.error());
    const json settings = {{"url", link},
                           {"width", canvas_side(*video, "baseWidth", 1920)},
                           {"height", canvas_side(*video, "baseHeight", 1080)},
                           {"reroute_audio", true}};

    auto scenes = obs.request("GetSceneList", json::object());
    if (!scenes) return std::unexpected(scenes.error());
    if (!contains(names(*scenes, "scenes", "sceneName"), scene)) {
        if (auto made = obs.request("CreateScene", {{"sceneName", scene}}); !made)
            return std::unexpected(made.error());
    }

    auto inputs = obs.request("GetInputList", json::object());
    if (!inputs) return std::unexpected(inputs.error());
    if (!contains(names(*inputs, "inputs", "inputName"), source)) {
        auto made = obs.request("CreateInput", {{"sceneName", scene},
                                                {"inputName", source},
                                                {"inputKind", "browser_source"},
                                                {"inputSettings", settings},
                                                {"sceneItemEnabled", true}});
        if (!made) return std::unexpected(made.error());
        return Placement::Added;
    }

    auto current = obs.request("GetInputSettings", {{"inputName", source}});
    if (!current) return std::unexpected(current.error());
    const json& now = member_or_null(*current, "inputSettings");
    Placement outcome = Placement::Already;
    // Every setting we send is compared, and only those: others are the user's.
    const auto sent = settings.items();
    const bool same = std::all_of(sent.begin(), sent.end(), [&](const auto& setting) {
        return same_json(member_or_null(now, setting.key()), setting.value());
    });
    if (!same) {
        auto set = obs.request("SetInputSettings",
                               {{"inputName", source}, {"inputSettings", settings}, {"overlay", true}});
        if (!set) return std::unexpected(set.error());
        outcome = Placement::Updated;
    }

    auto item = obs.request("GetSceneItemId", {{"sceneName", scene}, {"sourceName", source}});
    if (item) return outcome;
    if (item.error().kind != ObsError::Refused || item.error().code != 600)
        return std::unexpected(item.error());
    auto added = obs.request("CreateSceneItem",
                             {{"sceneName", scene}, {"sourceName", source}, {"sceneItemEnabled", true}});
    if (!added) return std::unexpected(added.error());
    return Placement::Updated;
}

}  // namespace obs
