// OBS Studio: a small blocking obs-websocket 5 client, OBS's own WebSocket settings file, and
// placing a phone into OBS as its own scene with a browser source.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json.h"

namespace obs {

// What went wrong talking to OBS. `text()` is the display text shown to the user.
struct ObsError {
    enum Kind { NotOpen, BadPassword, Refused, Other };

    Kind kind = Other;
    std::int64_t code = 0;  // Refused: OBS's request status code
    std::string detail;     // Refused: OBS's comment; Other: the whole text

    static ObsError not_open() { return {NotOpen, 0, {}}; }
    static ObsError bad_password() { return {BadPassword, 0, {}}; }
    static ObsError refused(std::string comment, std::int64_t code) {
        return {Refused, code, std::move(comment)};
    }

    // "OBS is not open", "OBS refused the password", "OBS said no (code): comment", or the text itself.
    std::string text() const;
    bool operator==(const ObsError&) const = default;
};

// Wraps any error text (WebSocket, system, or our own) as ObsError::Other.
ObsError other(std::string text);
// Wraps a system error as ObsError::Other with its message.
ObsError other(const std::error_code& error);

// The obs-websocket 5 authentication string for a password and the Hello's salt and challenge.
std::string auth_string(std::string_view password, std::string_view salt, std::string_view challenge);

// Protocol pieces, apart from the transport.

// The compact wire text of a message: no spaces, keys in byte order, no final newline. Fails with
// ObsError::Other for text that is not valid UTF-8.
std::expected<std::string, ObsError> wire(const json& message);
// Parses one text message from OBS. Fails with ObsError::Other for text that is not JSON, or that
// nests arrays and objects more than 128 deep.
std::expected<json, ObsError> parse_message(std::string_view text);
// OBS's version from a Hello: obsStudioVersion, else obsWebSocketVersion, else "".
std::string hello_version(const json& hello);
// The Identify answering a Hello; it carries authentication only when the Hello asks with a text
// challenge and salt.
json identify_message(const json& hello, std::string_view password);
// A Request message; requestData is always present.
json request_message(const std::string& type, std::string_view id, const json& data);
// When `message` answers request `id` (op 7, the same text requestId): its response data (null when
// absent) or ObsError::Refused; none for every other message.
std::optional<std::expected<json, ObsError>> match_response(const json& message, std::string_view id);

// The one seam between placing phones and the connection: send a request, wait for its answer.
class Obs {
  public:
    virtual ~Obs() = default;
    // Sends one request and gives its response data (null when OBS sends none), or why it failed;
    // a request OBS answered with a failed status is ObsError::Refused.
    virtual std::expected<json, ObsError> request(const std::string& type, const json& data) = 0;
};

// One open, identified connection to OBS's WebSocket server on 127.0.0.1. Owned and used by one
// thread; dropping it closes the TCP connection without a close message.
class Client final : public Obs {
  public:
    // Connects (at most 2 s), identifies with `password` when OBS asks for one, and asks for OBS's
    // version. The handshake, each message awaited and each request end within 5 s apiece,
    // whatever else OBS sends meanwhile; a message above 4 MiB is refused and ends the connection.
    // Fails, before anything is sent after the handshake, when the program on the port belongs to
    // another user; fails when the version request is not answered (a refusal is only no version).
    static std::expected<Client, ObsError> connect(std::uint16_t port, const std::string& password);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client() override;

    // The next JSON message OBS sent, within 5 s; a close with 4009 is BadPassword, another close
    // NotOpen.
    std::expected<json, ObsError> read();
    // Writes one compact JSON text message (keys in byte order).
    std::expected<void, ObsError> send(const json& value);
    // Sends a request with the next id and waits for the response carrying that id, 5 s in all;
    // other messages are dropped.
    std::expected<json, ObsError> request(const std::string& type, const json& data) override;

    // OBS's version as the window shows it; empty when OBS gave none.
    const std::string& version() const { return version_; }
    // The number the next request will carry.
    std::uint64_t next_id() const { return next_id_; }

    struct Socket;  // the WebSocket stream; defined where the transport lives

  private:
    explicit Client(std::unique_ptr<Socket> ws);

    std::unique_ptr<Socket> ws_;
    std::string version_;
    std::uint64_t next_id_ = 1;
};

// How to reach OBS, from its WebSocket settings file.
struct WsConfig {
    std::string password;       // server_password, "" by default
    std::uint16_t port = 4455;  // server_port, 4455 unless a whole number 0..65535
    bool enabled = false;       // server_enabled
    bool auth_required = true;  // auth_required
    bool operator==(const WsConfig&) const = default;
};

// The settings file below OBS's configuration folder.
inline constexpr std::string_view ws_config_file = "plugin_config/obs-websocket/config.json";

// OBS's configuration folder: "obs-studio" in the user configuration folder ($XDG_CONFIG_HOME when
// absolute, else ~/.config), else the Flatpak one; none when neither is a directory.
std::optional<std::filesystem::path> config_dir();
// The same from given values (null: unset), for callers that bring their own environment.
std::optional<std::filesystem::path> config_dir(const char* xdg_config_home, const char* home);

// Reads OBS's WebSocket settings; none when the file cannot be read, is not UTF-8 or not JSON.
std::optional<WsConfig> read_ws_config(const std::filesystem::path& folder);

// Whether a process named exactly "obs" runs ("pgrep -x obs" exits 0). A failed pgrep is false.
bool obs_running();

// Switches OBS's WebSocket server on in its settings file, making a password when it has none.
// Fails with a text for the user; a file whose JSON is not an object is left alone.
std::expected<void, std::string> enable_in_config(const std::filesystem::path& folder);

// What placing a phone did.
enum class Placement { Added, Updated, Already };

// "added to OBS", "updated in OBS" or "already in OBS".
std::string_view text(Placement placement);

// The scene and the browser source of a phone number.
std::string scene_name(std::uint8_t phone);
std::string source_name(std::uint8_t phone);

// Puts the phone's link into OBS as scene "Velmora Phone N" with browser source "Velmora Camera N"
// at OBS's canvas size, creating or rewriting only what is missing or different. Gives the first
// failed request's error unchanged.
std::expected<Placement, ObsError> place_phone(Obs& obs, std::uint8_t phone, const std::string& link);

// The text members `name_key` of the elements of the list `response[list_key]`, in order; elements
// without one are skipped, and a missing or non-list member gives none.
std::vector<std::string> names(const json& response, std::string_view list_key, std::string_view name_key);

// JSON equality that also compares types: the integer 1920 differs from the number 1920.0.
bool same_json(const json& a, const json& b);

}  // namespace obs
