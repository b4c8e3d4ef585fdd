#include "usbmux.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "identity.h"

namespace usbmux {

namespace {

constexpr auto exchange_timeout = std::chrono::seconds(5);
constexpr const char* default_socket = "/var/run/usbmuxd";
// Deeper nesting than this is no reply of usbmuxd's, and converting it would only risk the stack.
constexpr int max_depth = 128;

// ---- libplist glue ----

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr Integer int64_min = std::numeric_limits<std::int64_t>::min();
constexpr Integer int64_max = std::numeric_limits<std::int64_t>::max();
constexpr Integer uint64_max = std::numeric_limits<std::uint64_t>::max();

// Integers outside what a property list holds are clamped; the program only writes small ones.
plist_t integer_node(Integer i) {
    i = std::clamp(i, int64_min, uint64_max);
    if (i <= int64_max) return plist_new_uint(static_cast<std::uint64_t>(static_cast<std::int64_t>(i)));
    // libplist 2.2's plist_new_uint marks every value as signed, so a value above INT64_MAX would be
    // written as a negative number; a node parsed from its decimal text carries the unsigned mark.
    std::string xml = "<plist version=\"1.0\"><integer>" + std::to_string(static_cast<std::uint64_t>(i)) +
                      "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    return node ? node : plist_new_uint(static_cast<std::uint64_t>(i));
}

plist_t to_node(const Value& value);

plist_t dict_node(const Dict& dict) {
    plist_t node = plist_new_dict();
    for (const auto& [key, item] : dict.items) plist_dict_set_item(node, key.c_str(), to_node(item));
    return node;
}

plist_t to_node(const Value& value) {
    if (auto s = value.string()) return plist_new_string(s->c_str());
    if (auto i = value.integer()) return integer_node(*i);
    if (auto a = value.array()) {
        plist_t node = plist_new_array();
        for (const auto& item : *a) plist_array_append_item(node, to_node(item));
        return node;
    }
    if (auto d = value.dict()) return dict_node(*d);
    return plist_new_bool(0);
}

// libplist 2.2 keeps every integer as 64 bits plus a private signed/unsigned mark that its API does not
// show; its XML writer does show it, so values that could be either are told apart through that.
Integer integer_of(plist_t node) {
    std::uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    if (Integer(raw) <= int64_max) return Integer(raw);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    bool negative = xml && std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
    if (xml) plist_to_xml_free(xml);
    return negative ? Integer(static_cast<std::int64_t>(raw)) : Integer(raw);
}

bool valid_utf8(std::string_view s);

// libplist takes the bytes of a string as they come; a text that is not UTF-8 is no readable reply (a
// serial like that would spoil the slot map file, which must stay UTF-8).
const char* const not_text = "the property list holds a string that is not UTF-8";

std::expected<Value, std::string> from_node(plist_t node, int depth) {
    if (depth > max_depth) return std::unexpected("the property list nests too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string text = s ? s : "";
            std::free(s);
            if (!valid_utf8(text)) return std::unexpected(not_text);
            return Value(std::move(text));
        }
        case PLIST_UINT:
            return Value(integer_of(node));
        case PLIST_ARRAY: {
            Array items;
            std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t k = 0; k < n; ++k) {
                auto item = from_node(plist_array_get_item(node, k), depth + 1);
                if (!item) return item;
                items.push_back(std::move(*item));
            }
            return Value(std::move(items));
        }
        case PLIST_DICT: {
            Dict dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (it) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                auto value = from_node(item, depth + 1);
                std::string k = key ? key : "";
                std::free(key);
                if (value && !valid_utf8(k)) value = std::unexpected(not_text);
                if (!value) {
                    std::free(it);
                    return value;
                }
                dict.items.emplace_back(std::move(k), std::move(*value));
            }
            std::free(it);
            return Value(std::move(dict));
        }
        default:
            return Value(Other{});
    }
}

// libplist 2.2 parses nested containers recursively, so a deep enough reply (a binary plist of 100,000
// nested arrays fits in one message) overflows the stack; and it copies a binary object for every reference
// to it, so a few hundred bytes of shared references expand to gigabytes. Both are measured before it parses.
constexpr std::uint64_t max_nodes = 100'000;

// True when the XML text opens more than `limit` arrays or dictionaries inside each other.
bool xml_too_deep(std::string_view xml, int limit) {
    int depth = 0;
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        std::string_view tag = xml.substr(at + 1);
        bool closing = tag.starts_with('/');
        if (closing) tag.remove_prefix(1);
        std::size_t name = tag.starts_with("array") ? 5 : tag.starts_with("dict") ? 4 : 0;
        if (!name || (tag.size() > name && tag[name] != '>' && tag[name] != '/' && tag[name] != ' '))
            continue;
        auto end = tag.find('>');
        if (!closing && end != std::string_view::npos && end > 0 && tag[end - 1] == '/')
            continue;  // <array/>
        depth += closing ? -1 : 1;
        if (depth > limit) return true;
    }
    return false;
}

// Why the object graph of a binary plist is refused: containers nested more than `limit` deep, or more
// than max_nodes values once every reference is expanded. Anything that cannot be walked is left to the
// parser, which refuses it.
std::optional<std::string> binary_too_large(std::span<const unsigned char> b, int limit) {
    const std::optional<std::string> fine, deep("the property list nests too deeply"),
        large("the property list holds too many values");
    if (b.size() < 8 + 32) return fine;
    auto be = [&](std::size_t at, std::size_t width, std::uint64_t& out) {
        if (width == 0 || width > 8 || at > b.size() || b.size() - at < width) return false;
        out = 0;
        for (std::size_t k = 0; k < width; ++k) out = (out << 8) | b[at + k];
        return true;
    };
    std::size_t trailer = b.size() - 32;
    std::size_t offset_size = b[trailer + 6], ref_size = b[trailer + 7];
    std::uint64_t count = 0, top = 0, table = 0;
    if (!be(trailer + 8, 8, count) || !be(trailer + 16, 8, top) || !be(trailer + 24, 8, table)) return fine;
    if (count == 0 || count > b.size() || top >= count || offset_size == 0 || offset_size > 8 ||
        ref_size == 0 || ref_size > 8 || table > trailer || (trailer - table) / offset_size < count)
        return fine;
    // The children of object `index`, or false when it is no container (or cannot be read).
    auto children = [&](std::uint64_t index, std::vector<std::uint64_t>& out) {
        out.clear();
        std::uint64_t at = 0;
        if (!be(static_cast<std::size_t>(table + index * offset_size), offset_size, at) || at >= trailer)
            return false;
        unsigned marker = b[at];
        unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return false;
        std::uint64_t n = marker & 0x0f;
        std::size_t refs = static_cast<std::size_t>(at) + 1;
        if (n == 0x0f) {
            if (refs >= trailer || (b[refs] >> 4) != 1) return false;
            std::size_t width = std::size_t(1) << (b[refs] & 0x0f);
            if (!be(refs + 1, width, n)) return false;
            refs += 1 + width;
        }
        if (type == 0xD) n *= 2;
        if (n > (trailer - std::min(refs, trailer)) / ref_size) return false;
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t child = 0;
            be(refs + static_cast<std::size_t>(k) * ref_size, ref_size, child);
            if (child < count) out.push_back(child);
        }
        return true;
    };
    // Height and expanded size of the graph, depth first with an explicit stack: each object is measured
    // once and its measures reused for every reference to it; a cycle is left to the parser.
    constexpr int unvisited = -1, walking = -2;
    std::vector<int> height(static_cast<std::size_t>(count), unvisited);
    std::vector<std::uint64_t> size(static_cast<std::size_t>(count), 0);
    struct Frame {
        std::uint64_t index;
        std::vector<std::uint64_t> kids;
        std::size_t next = 0;
        int best = 0;
        std::uint64_t total = 1;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{top, {}});
    if (!children(top, stack[0].kids)) return fine;
    height[static_cast<std::size_t>(top)] = walking;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.total > max_nodes) return large;
        if (f.next == f.kids.size()) {
            int h = f.best + 1;
            if (h > limit) return deep;
            height[static_cast<std::size_t>(f.index)] = h;
            size[static_cast<std::size_t>(f.index)] = f.total;
            std::uint64_t total = f.total;
            stack.pop_back();
            if (!stack.empty()) {
                stack.back().best = std::max(stack.back().best, h);
                stack.back().total += total;
            }
            continue;
        }
        std::uint64_t child = f.kids[f.next++];
        int& hc = height[static_cast<std::size_t>(child)];
        if (hc >= 0) {
            f.best = std::max(f.best, hc);
            f.total += size[static_cast<std::size_t>(child)];
            continue;
        }
        if (hc == walking) return fine;
        Frame next{child, {}};
        if (!children(child, next.kids)) {
            hc = 0;
            size[static_cast<std::size_t>(child)] = 1;
            f.total += 1;
            continue;
        }
        hc = walking;
        if (static_cast<int>(stack.size()) >= limit) return deep;
        stack.push_back(std::move(next));
    }
    return fine;
}

std::string serialise(const Dict& dict, bool binary) {
    PlistPtr node(dict_node(dict));
    char* out = nullptr;
    std::uint32_t length = 0;
    if (binary)
        plist_to_bin(node.get(), &out, &length);
    else
        plist_to_xml(node.get(), &out, &length);
    std::string bytes = out ? std::string(out, length) : std::string();
    if (out) binary ? plist_to_bin_free(out) : plist_to_xml_free(out);
    return bytes;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

std::uint32_t get_u32(std::span<const char> bytes) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[k]);
    return v;
}

Error invalid(std::string text) { return Error{ErrorKind::InvalidData, 0, std::move(text)}; }

bool valid_utf8(std::string_view s) {
    std::size_t k = 0;
    while (k < s.size()) {
        auto c = static_cast<unsigned char>(s[k]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++k;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (k + extra >= s.size()) return false;
        for (std::size_t j = 1; j <= extra; ++j) {
            auto d = static_cast<unsigned char>(s[k + j]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        static constexpr std::uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        k += extra + 1;
    }
    return true;
}

timeval to_timeval(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    return tv;
}

// A connect that waits on a peer is bounded: a send time-out limits a blocking connect on Linux (a full
// Unix listen queue, a TCP peer that never answers); it is cleared again once connected.
std::expected<int, Error> connect_socket(int family, const sockaddr* addr, socklen_t len) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    timeval limit = to_timeval(exchange_timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, addr, len) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(os_error(e == EINPROGRESS ? ETIMEDOUT : e));
    }
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
}

std::expected<Conn, Error> connect_unix(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    auto fd = connect_socket(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len);
    if (!fd) return std::unexpected(fd.error());
    return Conn(Conn::Unix, *fd);
}

std::expected<Conn, Error> connect_tcp(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(Error{ErrorKind::Os, EINVAL, "invalid socket address"});
    std::string host(address.substr(0, colon));
    std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535)
        return std::unexpected(Error{ErrorKind::Os, EINVAL, "invalid port value"});
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        if (rc == EAI_SYSTEM) return std::unexpected(os_error(errno));
        return std::unexpected(Error{ErrorKind::Os, 0, ::gai_strerror(rc)});
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    Error last{ErrorKind::Os, ECONNREFUSED, std::strerror(ECONNREFUSED)};
    for (auto* a = found; a; a = a->ai_next) {
        auto fd = connect_socket(a->ai_family, a->ai_addr, a->ai_addrlen);
        if (fd) return Conn(Conn::Tcp, *fd);
        last = fd.error();
    }
    return std::unexpected(last);
}

}  // namespace

Error os_error(int code) { return Error{ErrorKind::Os, code, std::strerror(code)}; }

// ---- values ----

Dict& Dict::add(std::string key, Value value) {
    for (auto& [k, v] : items) {
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    }
    items.emplace_back(std::move(key), std::move(value));
    return *this;
}

const Value* Dict::find(std::string_view key) const {
    for (const auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}

bool Dict::operator==(const Dict& other) const { return items == other.items; }

std::string to_xml(const Dict& dict) { return serialise(dict, false); }
std::string to_binary(const Dict& dict) { return serialise(dict, true); }

std::expected<Value, std::string> parse_plist(std::span<const char> bytes) {
    if (bytes.empty()) return std::unexpected("the property list is empty");
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected("the property list is too large");
    bool binary = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    auto* raw_bytes = reinterpret_cast<const unsigned char*>(bytes.data());
    if (binary) {
        if (auto refused = binary_too_large({raw_bytes, bytes.size()}, max_depth))
            return std::unexpected(*refused);
    } else if (xml_too_deep({bytes.data(), bytes.size()}, max_depth)) {
        return std::unexpected("the property list nests too deeply");
    }
    // libplist 2.2 reports no reason for a parse failure: it leaves the node NULL.
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    PlistPtr node(raw);
    if (!node) {
        return std::unexpected(binary ? "the binary property list is malformed"
                                      : "the XML property list is malformed");
    }
    return from_node(node.get(), 0);
}

// ---- framing ----

std::string encode(const Dict& dict) {
    std::string body = to_xml(dict);
    std::string out;
    out.reserve(header_size + body.size());
    put_u32(out, static_cast<std::uint32_t>(header_size + body.size()));
    put_u32(out, 1);  // protocol version
    put_u32(out, 8);  // message type: property list
    put_u32(out, 1);  // tag
    out += body;
    return out;
}

std::expected<std::size_t, Error> body_length(std::span<const char, header_size> header) {
    std::uint32_t length = get_u32(header.first<4>());
    if (length < header_size || length > max_message)
        return std::unexpected(invalid("usbmuxd sent a " + std::to_string(length) + "-byte message"));
    return length - header_size;
}

std::expected<Dict, Error> parse_body(std::span<const char> body) {
    auto value = parse_plist(body);
    if (!value) return std::unexpected(invalid(value.error()));
    if (auto* d = std::get_if<Dict>(&value->v)) return std::move(*d);
    return std::unexpected(invalid("usbmuxd sent a plist that is not a dictionary"));
}

Dict request(std::string_view message_type) {
    Dict d;
    d.add("MessageType", std::string(message_type));
    d.add("ClientVersionString", std::string(identity::package_name) + "-" + std::string(identity::version));
    d.add("ProgName", std::string(identity::product_name));
    d.add("kLibUSBMuxVersion", 3);
    return d;
}

// ---- connection ----

std::expected<Conn, Error> Conn::open() {
    const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
    std::optional<std::string_view> address;
    if (env && valid_utf8(env)) address = std::string_view(env);
    return open_at(address);
}

std::expected<Conn, Error> Conn::open_at(std::optional<std::string_view> address) {
    std::expected<Conn, Error> conn = std::unexpected(Error{});
    if (!address)
        conn = connect_unix(default_socket);
    else if (address->size() >= 5 && address->starts_with("UNIX:"))
        conn = connect_unix(address->substr(5));
    else
        conn = connect_tcp(*address);
    if (!conn) return conn;
    if (auto r = conn->set_read_timeout(exchange_timeout); !r) return std::unexpected(r.error());
    return conn;
}

Conn& Conn::operator=(Conn&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        kind_ = other.kind_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> Conn::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    timeval tv = timeout ? to_timeval(*timeout) : timeval{};
    if (timeout && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no limit"
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

void Conn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::expected<std::size_t, Error> Conn::read(std::span<char> buffer) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::unexpected(os_error(errno));
    return static_cast<std::size_t>(n);
}

std::expected<void, Error> write_all_fd(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(Error{ErrorKind::WriteZero, 0, "write accepted no bytes"});
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> Conn::write_all(std::span<const char> bytes) { return write_all_fd(fd_, bytes); }

std::expected<Conn, Error> Conn::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    return Conn(kind_, fd);
}

// ---- list and connect ----

std::vector<Device> devices_from(const Dict& reply) {
    std::vector<Device> all;
    const Value* list = reply.find("DeviceList");
    const Array* entries = list ? list->array() : nullptr;
    if (!entries) return {};
    for (const Value& entry : *entries) {
        const Dict* d = entry.dict();
        const Value* props_value = d ? d->find("Properties") : nullptr;
        const Dict* props = props_value ? props_value->dict() : nullptr;
        if (!props) continue;
        const Value* id = props->find("DeviceID");
        const Integer* number = id ? id->integer() : nullptr;
        if (!number || *number < 0 || *number > uint64_max) continue;
        const Value* serial = props->find("SerialNumber");
        if (!serial || !serial->string()) continue;
        const Value* type = props->find("ConnectionType");
        std::string connection = type && type->string() ? *type->string() : "USB";
        all.push_back(Device{*serial->string(), std::move(connection), static_cast<std::uint64_t>(*number)});
    }
    std::vector<Device> kept;
    for (auto& device : all) {
        if (device.connection != "USB") continue;
        if (std::ranges::any_of(kept, [&](const Device& k) { return k.serial == device.serial; })) continue;
        kept.push_back(std::move(device));
    }
    return kept;
}

namespace {

std::expected<Dict, Error> exchange(Conn& conn, const Dict& message) {
    std::string bytes = encode(message);
    if (auto w = conn.write_all(bytes); !w) return std::unexpected(w.error());
    return read_message(conn);
}

}  // namespace

std::expected<std::vector<Device>, Error> list() {
    auto conn = Conn::open();
    if (!conn) return std::unexpected(conn.error());
    auto reply = exchange(*conn, request("ListDevices"));
    if (!reply) return std::unexpected(reply.error());
    return devices_from(*reply);
}

Dict connect_request(std::uint64_t device, std::uint16_t port) {
    Dict d = request("Connect");
    d.add("DeviceID", device);
    d.add("PortNumber", port_number(port));
    return d;
}

std::optional<ConnectFailure> connect_result(const Dict& reply) {
    const Value* type = reply.find("MessageType");
    const Value* number = reply.find("Number");
    const Integer* code = number ? number->integer() : nullptr;
    if (!type || !type->string() || *type->string() != "Result" || !code || *code < 0 || *code > uint64_max)
        return ConnectFailure{"usbmuxd gave no result"};
    if (*code == 0) return std::nullopt;
    if (*code == 3) return ConnectFailure{std::nullopt};
    return ConnectFailure{"usbmuxd answered " + std::to_string(static_cast<std::uint64_t>(*code))};
}

std::expected<Conn, ConnectFailure> connect(std::uint64_t device, std::uint16_t port) {
    auto conn = Conn::open();
    if (!conn) return std::unexpected(ConnectFailure{conn.error().text});
    auto reply = exchange(*conn, connect_request(device, port));
    if (!reply) return std::unexpected(ConnectFailure{reply.error().text});
    if (auto failure = connect_result(*reply)) return std::unexpected(std::move(*failure));
    if (auto r = conn->set_read_timeout(std::nullopt); !r)
        return std::unexpected(ConnectFailure{r.error().text});
    return std::move(*conn);
}

}  // namespace usbmux
