// Client of usbmuxd, the service that carries byte streams to iPhones over USB: the connection, the framing
// of one message, property-list values, and the two operations the program uses (list and connect). Nothing
// here keeps state between calls, starts threads or logs; every call opens its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace usbmux {

// ---- errors ----

// What went wrong, for callers that act on the kind.
enum class ErrorKind {
    Os,             // the operating system's error, `code` holds errno (a read time-out is EAGAIN)
    InvalidData,    // usbmuxd sent something unusable
    UnexpectedEof,  // the stream ended inside a header or body
    WriteZero,      // a write accepted no bytes
};

// An I/O error: its kind, errno for system errors (0 otherwise), and a plain text.
struct Error {
    ErrorKind kind = ErrorKind::Os;
    int code = 0;
    std::string text;
};

// The error for the current errno value, with the system's own text.
Error os_error(int code);

// ---- property-list values ----

struct Value;

// Integers as property lists carry them: any signed or unsigned 64-bit value, and beyond, for checks (a
// reader keeps one beyond 2^100 in size at ±2^100).
using Integer = __int128;
// A value of a kind the program never reads (true/false, real, data, date, uid).
struct Other {
    bool operator==(const Other&) const = default;
};
using Array = std::vector<Value>;

// A dictionary that keeps its keys in insertion order; writers emit them in that order.
struct Dict {
    std::vector<std::pair<std::string, Value>> items;

    // Appends a key (or replaces the value of an existing one, keeping its place). Returns *this.
    Dict& add(std::string key, Value value);
    // The value under `key`, or nullptr.
    const Value* find(std::string_view key) const;
    bool operator==(const Dict&) const;
};

// One property-list value.
struct Value {
    std::variant<std::string, Integer, Array, Dict, Other> v;

    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(Integer i) : v(i) {}
    Value(int i) : v(Integer(i)) {}
    Value(std::int64_t i) : v(Integer(i)) {}
    Value(std::uint64_t i) : v(Integer(i)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Dict d) : v(std::move(d)) {}
    Value(Other o) : v(o) {}

    const std::string* string() const { return std::get_if<std::string>(&v); }
    const Integer* integer() const { return std::get_if<Integer>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const Dict* dict() const { return std::get_if<Dict>(&v); }
    bool operator==(const Value&) const = default;
};

// Writes a dictionary as an XML property list (declaration, doctype, tab-indented, keys in order).
std::string to_xml(const Dict& dict);
// Reads one property-list value of whichever form (XML or binary) the bytes hold; fails with a text. Only
// white space, comments and processing instructions may follow the value.
std::expected<Value, std::string> parse_plist(std::span<const char> bytes);

// ---- framing ----

constexpr std::size_t header_size = 16;
constexpr std::uint32_t max_message = 1'048'576;  // header included

// The bytes of one framed request: length, version 1, type 8 (plist), tag 1, then the XML body.
std::string encode(const Dict& dict);
// The body length announced by a 16-byte header, or the "usbmuxd sent a {}-byte message" error.
std::expected<std::size_t, Error> body_length(std::span<const char, header_size> header);
// Turns a received body into the reply dictionary: unreadable or not a dictionary is invalid data.
std::expected<Dict, Error> parse_body(std::span<const char> body);
// The base request: MessageType, ClientVersionString, ProgName, kLibUSBMuxVersion, in that order.
Dict request(std::string_view message_type);

// ---- connection ----

// One open connection to usbmuxd (or, after an accepted Connect, a byte stream to a port on an iPhone).
// Owns its socket; destroying it closes the socket. Move-only.
class Conn {
  public:
    enum Kind { Unix, Tcp };

    // Connects where USBMUXD_SOCKET_ADDRESS says (default "/var/run/usbmuxd"), with a 5-second read time-out.
    static std::expected<Conn, Error> open();
    // Same, with the variable's value passed in (nullopt = unset or not UTF-8).
    static std::expected<Conn, Error> open_at(std::optional<std::string_view> address);
    // Takes ownership of a connected socket descriptor.
    Conn(Kind kind, int fd) : kind_(kind), fd_(fd) {}

    Conn(Conn&& other) noexcept : kind_(other.kind_), fd_(std::exchange(other.fd_, -1)) {}
    Conn& operator=(Conn&& other) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // Sets (or with nullopt clears, so reads wait without limit) the socket's receive time-out.
    std::expected<void, Error> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
    // Shuts the socket down both ways (every handle on it sees the end); errors ignored; stays open.
    void shutdown();
    // One read: bytes read, 0 at the end of the stream, or the system's error (EINTR included).
    std::expected<std::size_t, Error> read(std::span<char> buffer);
    // Writes all of `bytes`, repeating interrupted and partial writes; never raises SIGPIPE.
    std::expected<void, Error> write_all(std::span<const char> bytes);
    // A second handle on the same socket (a duplicated descriptor, close-on-exec).
    std::expected<Conn, Error> duplicate() const;

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }

  private:
    Kind kind_;
    int fd_;
};

// Writes all of `bytes` to a socket descriptor (send with MSG_NOSIGNAL), repeating partial and interrupted
// writes.
std::expected<void, Error> write_all_fd(int fd, std::span<const char> bytes);

// ---- list and connect ----

// One attached iPhone as usbmuxd lists it.
struct Device {
    std::string serial;      // the UDID
    std::string connection;  // "USB" when usbmuxd gave none
    std::uint64_t id = 0;    // usbmuxd's current number for it; take it from the latest listing
    bool operator==(const Device&) const = default;
};

// The USB iPhones of a ListDevices reply, in its order: malformed entries skipped, non-USB entries dropped,
// the first entry of each serial kept. A reply without a usable DeviceList gives an empty list.
std::vector<Device> devices_from(const Dict& reply);

// Asks usbmuxd which iPhones are attached over USB; any failure to reach it or read its reply is the error.
std::expected<std::vector<Device>, Error> list();

// How a Connect failed: no text means refused (the iPhone has nothing serving on that port).
struct ConnectFailure {
    std::optional<std::string> text;
    bool refused() const { return !text; }
};

// The PortNumber usbmuxd expects: the port's two bytes exchanged (8555 is sent as 27425).
constexpr std::uint64_t port_number(std::uint16_t port) { return (port % 256) * 256 + port / 256; }
// The Connect request for `device` and `port`.
Dict connect_request(std::uint64_t device, std::uint16_t port);
// The outcome a Connect reply stands for: nullopt for success, else the failure.
std::optional<ConnectFailure> connect_result(const Dict& reply);

// Opens a byte stream to `port` on iPhone `device`. On success the Conn carries the raw stream, with no read
// time-out. Refused and other failures stay apart (ConnectFailure); the connection is closed on failure.
std::expected<Conn, ConnectFailure> connect(std::uint64_t device, std::uint16_t port);

}  // namespace usbmux
