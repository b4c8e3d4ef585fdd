#include "usbmux.h"

#include <expat.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "files.h"
#include "identity.h"
#include "text.h"
#include "usbmux_detail.h"

namespace usbmux {

namespace {

constexpr auto exchange_timeout = std::chrono::seconds(5);
constexpr const char* default_socket = "/var/run/usbmuxd";
// Deeper nesting than this is no reply of usbmuxd's. Both readers keep their own stack of open
// containers, so no reply reaches deeper into the thread's stack than any other.
constexpr int max_depth = 128;
constexpr std::uint64_t max_values = 100'000;
// Bytes of strings and keys once shared binary objects are expanded; a reply holds at most 1 MiB of them.
constexpr std::uint64_t max_expanded = 4 * std::uint64_t(max_message);
// Integers far beyond 64 bits are kept at this size, which is out of every range the program accepts.
constexpr Integer integer_cap = Integer(1) << 100;

const char* const too_deep = "the property list nests too deeply";
const char* const has_nul = "the property list holds a string with a NUL character";
// A serial that is not UTF-8 would spoil the slot map file, which must stay UTF-8.
const char* const not_text = "the property list holds a string that is not UTF-8";
const char* const after_value = "the property list has content after its value";
const char* const bad_xml = "the XML property list is malformed";
const char* const bad_binary = "the binary property list is malformed";

using Step = std::expected<void, std::string>;

// What one reply may hold, counted as its values are made; both forms count alike.
struct Budget {
    std::uint64_t values = 0, bytes = 0;

    // One value more (a dictionary's key counts as one).
    Step value() {
        if (++values > max_values) return std::unexpected("the property list holds too many values");
        return {};
    }
    // `n` bytes more of a string or key.
    Step text(std::uint64_t n) {
        bytes += n;
        if (bytes > max_expanded) return std::unexpected("the property list expands to too many bytes");
        return {};
    }
};

// ---- the XML form, read by expat ----

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of an <integer> element's text, read as the property-list libraries read it (surrounding
// white space, a sign, then strtoull's base 0: 0x hexadecimal, a leading 0 octal, digits up to the first
// other character), but without their clamping and wrapping. nullopt for a second sign, which strtoull
// would wrap.
std::optional<Integer> xml_integer_value(std::string_view text) {
    std::size_t k = 0;
    auto skip_space = [&] {
        while (k < text.size() && (xml_space(text[k]) || text[k] == '\v' || text[k] == '\f')) ++k;
    };
    skip_space();
    bool negative = false;
    if (k < text.size() && (text[k] == '-' || text[k] == '+')) negative = text[k++] == '-';
    skip_space();
    if (k < text.size() && (text[k] == '-' || text[k] == '+')) return std::nullopt;
    unsigned base = 10;
    auto digit = [&](std::size_t at) -> int {
        if (at >= text.size()) return -1;
        char c = text[at];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        return d >= 0 && d < static_cast<int>(base) ? d : -1;
    };
    if (k + 1 < text.size() && text[k] == '0' && (text[k + 1] == 'x' || text[k + 1] == 'X')) {
        base = 16;
        if (digit(k + 2) >= 0)
            k += 2;
        else
            base = 8;  // "0x" with no hexadecimal digit is the number 0
    } else if (k < text.size() && text[k] == '0') {
        base = 8;
    }
    Integer value = 0;
    for (int d; (d = digit(k)) >= 0; ++k) value = std::min(value * base + d, integer_cap);
    return negative ? -value : value;
}

// Makes a Value of expat's events. The open elements are on a stack of this reader's own, each container
// with the items read so far; a handler that finds the reply unusable keeps the reason and stops expat.
class XmlReader {
  public:
    explicit XmlReader(XML_Parser parser) : parser_(parser) {
        XML_SetUserData(parser, this);
        XML_SetElementHandler(
            parser, [](void* r, const XML_Char* name, const XML_Char**) { self(r).start(name); },
            [](void* r, const XML_Char*) { self(r).end(); });
        XML_SetCharacterDataHandler(parser, [](void* r, const XML_Char* s, int n) {
            self(r).text({s, static_cast<std::size_t>(n)});
        });
        // No usbmuxd declares entities, and expat 2.5 expands nested ones recursively.
        XML_SetEntityDeclHandler(
            parser, [](void* r, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) { self(r).fail(bad_xml); });
        // An entity that nothing declares, which expat passes over once a document type is named.
        XML_SetSkippedEntityHandler(parser, [](void* r, const XML_Char*, int) { self(r).fail(bad_xml); });
    }

    std::expected<Value, std::string> read(std::string_view xml) {
        bool parsed = XML_Parse(parser_, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
        if (!error_.empty()) return std::unexpected(error_);
        if (parsed && result_) return std::move(*result_);
        return std::unexpected(parse_error(xml));
    }

  private:
    // Text is kept for keys, strings and integers; real, date and data are values the program never
    // reads; true and false hold nothing.
    enum class Kind { Plist, Dict, Array, Key, String, Integer, Unread, Empty };
    struct Open {
        Kind kind;
        std::string text{};
        Array array{};
        Dict dict{};
        std::optional<std::string> key{};  // a dictionary's key still waiting for its value
        std::optional<Value> value{};      // the plist element's one value
    };

    static XmlReader& self(void* r) { return *static_cast<XmlReader*>(r); }

    static std::optional<Kind> kind_of(std::string_view name) {
        static constexpr std::pair<std::string_view, Kind> kinds[] = {
            {"plist", Kind::Plist}, {"dict", Kind::Dict},     {"array", Kind::Array},
            {"key", Kind::Key},     {"string", Kind::String}, {"integer", Kind::Integer},
            {"real", Kind::Unread}, {"date", Kind::Unread},   {"data", Kind::Unread},
            {"true", Kind::Empty},  {"false", Kind::Empty},
        };
        for (auto [n, kind] : kinds)
            if (n == name) return kind;
        return std::nullopt;
    }

    void fail(std::string text) {
        if (!error_.empty()) return;
        error_ = std::move(text);
        XML_StopParser(parser_, XML_FALSE);
    }

    // Whether a `kind` element may open inside `parent` (nullptr: at the top).
    static bool fits(Kind kind, const Open* parent) {
        if (!parent) return kind != Kind::Key;
        switch (parent->kind) {
            case Kind::Plist:
            case Kind::Array:
                return kind != Kind::Key && kind != Kind::Plist;
            case Kind::Dict:
                return kind != Kind::Plist && (kind == Kind::Key) == !parent->key;
            default:
                return false;  // no element inside text or inside true and false
        }
    }

    void start(std::string_view name) {
        if (!error_.empty()) return;
        Open* parent = stack_.empty() ? nullptr : &stack_.back();
        if (result_ || (parent && parent->kind == Kind::Plist && parent->value)) return fail(after_value);
        auto kind = kind_of(name);
        if (!kind || !fits(*kind, parent)) return fail(bad_xml);
        if (*kind != Kind::Plist) {
            if (auto counted = budget_.value(); !counted) return fail(counted.error());
        }
        if ((*kind == Kind::Dict || *kind == Kind::Array) && ++containers_ > max_depth) return fail(too_deep);
        stack_.push_back(Open{*kind});
    }

    void end() {
        if (!error_.empty()) return;
        Open open = std::move(stack_.back());
        stack_.pop_back();
        std::optional<Value> value;
        switch (open.kind) {
            case Kind::Plist:
                if (!open.value) return fail(bad_xml);
                value = std::move(open.value);
                break;
            case Kind::Dict:
                if (open.key) return fail(bad_xml);
                --containers_;
                value = Value(std::move(open.dict));
                break;
            case Kind::Array:
                --containers_;
                value = Value(std::move(open.array));
                break;
            case Kind::Key:
                stack_.back().key = std::move(open.text);  // the parent is a dictionary (see fits)
                return;
            case Kind::String:
                value = Value(std::move(open.text));
                break;
            case Kind::Integer:
                if (auto n = xml_integer_value(open.text)) {
                    value = Value(*n);
                    break;
                }
                return fail(bad_xml);
            case Kind::Unread:
            case Kind::Empty:
                value = Value(Other{});
                break;
        }
        if (stack_.empty()) {
            result_ = std::move(value);
            return;
        }
        Open& parent = stack_.back();
        if (parent.kind == Kind::Plist)
            parent.value = std::move(value);
        else if (parent.kind == Kind::Array)
            parent.array.push_back(std::move(*value));
        else
            parent.dict.items.emplace_back(*std::exchange(parent.key, std::nullopt), std::move(*value));
    }

    void text(std::string_view s) {
        if (!error_.empty() || stack_.empty()) return;
        Open& top = stack_.back();
        switch (top.kind) {
            case Kind::Key:
            case Kind::String:
                if (auto counted = budget_.text(s.size()); !counted) return fail(counted.error());
                [[fallthrough]];
            case Kind::Integer:
                top.text.append(s);  // no longer than the reply: no entity expands here
                return;
            case Kind::Unread:
                return;
            default:
                if (std::ranges::all_of(s, xml_space)) return;
                fail(top.kind == Kind::Plist && top.value ? after_value : bad_xml);
        }
    }

    // The reason for an error of expat's own: a NUL or a byte that is no UTF-8 where a string or key was
    // being read has the texts the binary form gives them too.
    std::string parse_error(std::string_view xml) const {
        if (result_) return after_value;
        XML_Index at = XML_GetCurrentByteIndex(parser_);
        if (XML_GetErrorCode(parser_) == XML_ERROR_INVALID_TOKEN && !stack_.empty() && at >= 0 &&
            static_cast<std::size_t>(at) < xml.size() &&
            (stack_.back().kind == Kind::String || stack_.back().kind == Kind::Key)) {
            auto c = static_cast<unsigned char>(xml[static_cast<std::size_t>(at)]);
            if (c == 0) return has_nul;
            if (c >= 0x80) return not_text;
        }
        return bad_xml;
    }

    XML_Parser parser_;
    std::vector<Open> stack_;
    int containers_ = 0;
    Budget budget_;
    std::optional<Value> result_;
    std::string error_;
};

std::expected<Value, std::string> read_xml(std::string_view xml) {
    // Read as UTF-8 whatever the declaration names, as usbmuxd's own property-list library does.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) return std::unexpected(std::strerror(ENOMEM));
    return XmlReader(parser.get()).read(xml);
}

// ---- the binary form ----

// A binary property list whose trailer and offset table were found sound.
struct BinaryPlist {
    std::span<const unsigned char> b;
    std::size_t trailer = 0, offset_size = 0, ref_size = 0;
    std::uint64_t count = 0, top = 0;
    std::vector<std::uint64_t> offsets{};

    // The big-endian number of `width` bytes at `at`; false when it does not lie inside the bytes.
    bool be(std::size_t at, std::size_t width, std::uint64_t& value) const {
        if (width == 0 || width > 8 || at > b.size() || b.size() - at < width) return false;
        value = 0;
        for (std::size_t k = 0; k < width; ++k) value = (value << 8) | b[at + k];
        return true;
    }

    // The count of a string, data or container object at `at` and where its contents start.
    bool length_of(std::size_t at, std::uint64_t& n, std::size_t& contents) const {
        n = b[at] & 0x0f;
        contents = at + 1;
        if (n != 0x0f) return true;
        if (contents >= trailer || (b[contents] >> 4) != 1) return false;
        std::size_t width = std::size_t(1) << (b[contents] & 0x0f);
        if (!be(contents + 1, width, n)) return false;
        contents += 1 + width;
        return true;
    }
};

// The trailer and the offset table, each offset inside the object area.
std::expected<BinaryPlist, std::string> read_trailer(std::span<const unsigned char> b) {
    if (b.size() < 8 + 32) return std::unexpected(bad_binary);
    BinaryPlist p{.b = b, .trailer = b.size() - 32};
    p.offset_size = b[p.trailer + 6];
    p.ref_size = b[p.trailer + 7];
    std::uint64_t table = 0;
    if (!p.be(p.trailer + 8, 8, p.count) || !p.be(p.trailer + 16, 8, p.top) ||
        !p.be(p.trailer + 24, 8, table))
        return std::unexpected(bad_binary);
    if (p.count == 0 || p.count > b.size() || p.top >= p.count || p.offset_size == 0 || p.offset_size > 8 ||
        p.ref_size == 0 || p.ref_size > 8 || table < 8 || table > p.trailer ||
        (p.trailer - table) / p.offset_size < p.count)
        return std::unexpected(bad_binary);
    p.offsets.resize(static_cast<std::size_t>(p.count));
    for (std::uint64_t k = 0; k < p.count; ++k) {
        if (!p.be(static_cast<std::size_t>(table + k * p.offset_size), p.offset_size, p.offsets[k]) ||
            p.offsets[k] < 8 || p.offsets[k] >= p.trailer)
            return std::unexpected(bad_binary);
    }
    return p;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The text of `n` units of an ASCII (one byte each; UTF-8 is taken too) or UTF-16 string, as UTF-8.
std::expected<std::string, std::string> binary_text(std::span<const unsigned char> units, bool utf16) {
    if (!utf16) {
        std::string s(reinterpret_cast<const char*>(units.data()), units.size());
        if (s.find('\0') != std::string::npos) return std::unexpected(has_nul);
        if (!text::valid_utf8(s)) return std::unexpected(not_text);
        return s;
    }
    auto unit = [&](std::size_t k) {
        return static_cast<std::uint32_t>(units[2 * k] << 8 | units[2 * k + 1]);
    };
    std::size_t n = units.size() / 2;
    for (std::size_t k = 0; k < n; ++k)
        if (unit(k) == 0) return std::unexpected(has_nul);
    std::string s;
    s.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t u = unit(k);
        if (u >= 0xdc00 && u <= 0xdfff) return std::unexpected(not_text);
        if (u >= 0xd800 && u <= 0xdbff) {
            std::uint32_t low = k + 1 < n ? unit(k + 1) : 0;
            if (low < 0xdc00 || low > 0xdfff) return std::unexpected(not_text);
            u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
            ++k;
        }
        put_utf8(s, u);
    }
    return s;
}

// Reads the object graph from the top object down with a stack of its own: a shared object is expanded
// at each reference to it (every copy counted), no container opens deeper than max_depth, and one that
// holds itself, directly or further down, is refused.
class BinaryReader {
  public:
    explicit BinaryReader(const BinaryPlist& p) : p_(p), open_(static_cast<std::size_t>(p.count), false) {
        stack_.reserve(max_depth);
    }

    std::expected<Value, std::string> read() {
        auto first = object(p_.top);
        if (!first) return std::unexpected(std::move(first.error()));
        if (*first) return std::move(**first);
        while (true) {
            Frame& f = stack_.back();
            if (f.next == f.n) {
                Value done = f.is_dict ? Value(std::move(f.dict)) : Value(std::move(f.array));
                open_[static_cast<std::size_t>(f.index)] = false;
                stack_.pop_back();
                if (stack_.empty()) return done;
                add(stack_.back(), std::move(done));
                continue;
            }
            if (f.is_dict) {
                auto key = key_at(f);
                if (!key) return std::unexpected(std::move(key.error()));
                f.key = std::move(*key);
            }
            auto child = ref(f, f.is_dict ? f.n + f.next : f.next);
            if (!child) return std::unexpected(std::move(child.error()));
            auto value = object(*child);  // `f` is not used after this: it may have pushed a frame
            if (!value) return std::unexpected(std::move(value.error()));
            if (*value) add(stack_.back(), std::move(**value));
        }
    }

  private:
    // A container being read: where its references start, its count (a dictionary's pairs) and the
    // items read so far.
    struct Frame {
        std::uint64_t index;
        bool is_dict;
        std::size_t refs;
        std::uint64_t n;
        std::uint64_t next = 0;
        Array array{};
        Dict dict{};
        std::string key{};
    };

    static void add(Frame& f, Value value) {
        if (f.is_dict)
            f.dict.items.emplace_back(std::move(f.key), std::move(value));
        else
            f.array.push_back(std::move(value));
        ++f.next;
    }

    // The object of the k-th reference of `f`.
    std::expected<std::uint64_t, std::string> ref(const Frame& f, std::uint64_t k) const {
        std::uint64_t index = 0;
        if (!p_.be(f.refs + static_cast<std::size_t>(k) * p_.ref_size, p_.ref_size, index) ||
            index >= p_.count)
            return std::unexpected(bad_binary);
        return index;
    }

    // The key of the next pair of dictionary `f`, which must be a string.
    std::expected<std::string, std::string> key_at(const Frame& f) {
        auto index = ref(f, f.next);
        if (!index) return std::unexpected(std::move(index.error()));
        unsigned type = p_.b[static_cast<std::size_t>(p_.offsets[static_cast<std::size_t>(*index)])] >> 4;
        if (type != 0x5 && type != 0x6) return std::unexpected(bad_binary);
        auto key = object(*index);
        if (!key) return std::unexpected(std::move(key.error()));
        return std::move(*std::get_if<std::string>(&(*key)->v));
    }

    // Object `index`: its value, or nullopt for a container, whose frame is then on the stack.
    std::expected<std::optional<Value>, std::string> object(std::uint64_t index) {
        if (auto counted = budget_.value(); !counted) return std::unexpected(std::move(counted.error()));
        auto at = static_cast<std::size_t>(p_.offsets[static_cast<std::size_t>(index)]);
        unsigned char marker = p_.b[at];
        unsigned type = marker >> 4, low = marker & 0x0f;
        std::size_t room = p_.trailer - at - 1;  // bytes behind the marker inside the object area
        switch (type) {
            case 0x0:  // false, true
                if (marker == 0x08 || marker == 0x09) return Value(Other{});
                return std::unexpected(bad_binary);
            case 0x1: {  // up to 4 bytes unsigned; 8 and 16 bytes two's complement
                std::size_t width = std::size_t(1) << low;
                if (low > 4 || room < width) return std::unexpected(bad_binary);
                Integer value = width >= 8 && (p_.b[at + 1] & 0x80) ? -1 : 0;
                for (std::size_t j = 0; j < width; ++j)
                    value =
                        static_cast<Integer>((static_cast<unsigned __int128>(value) << 8) | p_.b[at + 1 + j]);
                return Value(std::clamp(value, -integer_cap, integer_cap));
            }
            case 0x2:  // real of 4 or 8 bytes
                if ((low == 2 || low == 3) && room >= (std::size_t(1) << low)) return Value(Other{});
                return std::unexpected(bad_binary);
            case 0x3:  // date
                if (marker == 0x33 && room >= 8) return Value(Other{});
                return std::unexpected(bad_binary);
            case 0x8:  // uid
                if (room >= low + 1u) return Value(Other{});
                return std::unexpected(bad_binary);
            case 0x4:
            case 0x5:
            case 0x6:
            case 0xA:
            case 0xC:
            case 0xD:
                return sized(index, at, type);
            default:
                return std::unexpected(bad_binary);
        }
    }

    // Data, a string, an array (or set) or a dictionary at `at`, its contents inside the object area.
    std::expected<std::optional<Value>, std::string> sized(std::uint64_t index, std::size_t at,
                                                           unsigned type) {
        std::uint64_t n = 0;
        std::size_t contents = 0;
        if (!p_.length_of(at, n, contents) || contents > p_.trailer) return std::unexpected(bad_binary);
        std::uint64_t width = type == 0x6 ? 2 : type == 0xD ? 2 * p_.ref_size : type >= 0xA ? p_.ref_size : 1;
        if (n > (p_.trailer - contents) / width) return std::unexpected(bad_binary);
        if (type == 0x4) return Value(Other{});
        if (type == 0x5 || type == 0x6) {
            auto s = binary_text(p_.b.subspan(contents, static_cast<std::size_t>(n * width)), type == 0x6);
            if (!s) return std::unexpected(std::move(s.error()));
            if (auto counted = budget_.text(s->size()); !counted)
                return std::unexpected(std::move(counted.error()));
            return Value(std::move(*s));
        }
        if (open_[static_cast<std::size_t>(index)]) return std::unexpected(bad_binary);
        if (stack_.size() >= max_depth) return std::unexpected(too_deep);
        open_[static_cast<std::size_t>(index)] = true;
        stack_.push_back(Frame{index, type == 0xD, contents, n});
        return std::nullopt;
    }

    const BinaryPlist& p_;
    std::vector<bool> open_;  // the containers being read, from the top object down
    std::vector<Frame> stack_;
    Budget budget_;
};

std::expected<Value, std::string> read_binary(std::span<const unsigned char> b) {
    auto plist = read_trailer(b);
    if (!plist) return std::unexpected(std::move(plist.error()));
    return BinaryReader(*plist).read();
}

// ---- writing ----

constexpr Integer int64_min = std::numeric_limits<std::int64_t>::min();
constexpr Integer int64_max = std::numeric_limits<std::int64_t>::max();
constexpr Integer uint64_max = std::numeric_limits<std::uint64_t>::max();

std::string decimal(Integer i) {
    auto u = i < 0 ? -static_cast<unsigned __int128>(i) : static_cast<unsigned __int128>(i);
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u != 0);
    if (i < 0) digits += '-';
    std::ranges::reverse(digits);
    return digits;
}

// Text as element content: the three characters XML reads as markup are escaped, the rest kept.
void put_xml_text(std::string& out, std::string_view s) {
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
}

void put_xml(std::string& out, const Value& value, int depth);

void put_xml_dict(std::string& out, const Dict& dict, int depth) {
    std::string indent(static_cast<std::size_t>(depth), '\t');
    if (dict.items.empty()) {
        out += indent + "<dict/>\n";
        return;
    }
    out += indent + "<dict>\n";
    for (const auto& [key, item] : dict.items) {
        out += indent + "\t<key>";
        put_xml_text(out, key);
        out += "</key>\n";
        put_xml(out, item, depth + 1);
    }
    out += indent + "</dict>\n";
}

// One value at `depth` tabs. Recursive: it writes the program's own values, never deeper than a
// reader made them.
void put_xml(std::string& out, const Value& value, int depth) {
    std::string indent(static_cast<std::size_t>(depth), '\t');
    if (auto s = value.string()) {
        out += indent + "<string>";
        put_xml_text(out, *s);
        out += "</string>\n";
    } else if (auto i = value.integer()) {
        out += indent + "<integer>" + decimal(*i) + "</integer>\n";
    } else if (auto a = value.array()) {
        if (a->empty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const auto& item : *a) put_xml(out, item, depth + 1);
        out += indent + "</array>\n";
    } else if (auto d = value.dict()) {
        put_xml_dict(out, *d, depth);
    } else {
        out += indent + "<false/>\n";
    }
}

const char* const xml_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
const char* const xml_tail = "</plist>\n";

void put_be(std::string& out, std::uint64_t v, std::size_t width) {
    for (std::size_t k = width; k-- > 0;) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

// Writes a value as a binary property list: every value an object of its own (nothing shared), integers
// in the fewest bytes that hold them, strings in ASCII or else UTF-16.
class BinaryWriter {
  public:
    std::string write(const Value& value) {
        std::uint64_t count = objects_in(value);
        ref_size_ = count <= 0xff ? 1 : count <= 0xffff ? 2 : 4;
        add(value);
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            out += o;
        }
        std::uint64_t table = out.size();
        std::size_t offset_size = table <= 0xff ? 1 : table <= 0xffff ? 2 : table <= 0xffffffff ? 4 : 8;
        for (auto o : offsets) put_be(out, o, offset_size);
        out.append(6, '\0');
        out += static_cast<char>(offset_size);
        out += static_cast<char>(ref_size_);
        put_be(out, objects_.size(), 8);
        put_be(out, 0, 8);
        put_be(out, table, 8);
        return out;
    }

  private:
    static std::uint64_t objects_in(const Value& value) {
        std::uint64_t n = 1;
        if (auto a = value.array())
            for (const auto& item : *a) n += objects_in(item);
        if (auto d = value.dict())
            for (const auto& [key, item] : d->items) n += 1 + objects_in(item);
        return n;
    }

    static std::string integer(Integer v) {
        int log = v >= 0 && v <= 0xff                ? 0
                  : v >= 0 && v <= 0xffff            ? 1
                  : v >= 0 && v <= 0xffffffff        ? 2
                  : v >= int64_min && v <= int64_max ? 3
                                                     : 4;
        std::string o(1, static_cast<char>(0x10 | log));
        for (int k = (1 << log) - 1; k >= 0; --k)
            o += static_cast<char>(static_cast<unsigned __int128>(v) >> (8 * k) & 0xff);
        return o;
    }

    static std::string sized(unsigned type, std::uint64_t n) {
        if (n < 15) return std::string(1, static_cast<char>(type << 4 | n));
        return std::string(1, static_cast<char>(type << 4 | 0x0f)) + integer(static_cast<Integer>(n));
    }

    // ASCII when it is, else UTF-16 (a text that is not UTF-8 goes out as its bytes, for a reader to refuse).
    static std::string string(std::string_view s) {
        if (std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
            !text::valid_utf8(s))
            return sized(0x5, s.size()) + std::string(s);
        std::string units;
        for (std::size_t k = 0; k < s.size();) {
            auto c = static_cast<unsigned char>(s[k]);
            int len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
            std::uint32_t cp = len == 1 ? c : c & (0x3f >> (len - 1));
            for (int j = 1; j < len; ++j) cp = cp << 6 | (static_cast<unsigned char>(s[k + j]) & 0x3f);
            k += static_cast<std::size_t>(len);
            if (cp >= 0x10000) {
                put_be(units, 0xd800 + ((cp - 0x10000) >> 10), 2);
                cp = 0xdc00 + ((cp - 0x10000) & 0x3ff);
            }
            put_be(units, cp, 2);
        }
        return sized(0x6, units.size() / 2) + units;
    }

    std::string refs(unsigned type, std::uint64_t n, const std::vector<std::uint64_t>& to) const {
        std::string o = sized(type, n);
        for (auto r : to) put_be(o, r, ref_size_);
        return o;
    }

    std::uint64_t add_string(std::string_view s) {
        objects_.push_back(string(s));
        return objects_.size() - 1;
    }

    // Adds `value` and what it holds; returns its object's index.
    std::uint64_t add(const Value& value) {
        std::uint64_t index = objects_.size();
        objects_.emplace_back();
        std::string o;
        if (auto s = value.string()) {
            o = string(*s);
        } else if (auto i = value.integer()) {
            o = integer(*i);
        } else if (auto a = value.array()) {
            std::vector<std::uint64_t> items;
            for (const auto& item : *a) items.push_back(add(item));
            o = refs(0xA, items.size(), items);
        } else if (auto d = value.dict()) {
            std::vector<std::uint64_t> keys, items;
            for (const auto& [key, item] : d->items) {
                keys.push_back(add_string(key));
                items.push_back(add(item));
            }
            keys.insert(keys.end(), items.begin(), items.end());
            o = refs(0xD, d->items.size(), keys);
        } else {
            o = "\x08";
        }
        objects_[static_cast<std::size_t>(index)] = std::move(o);
        return index;
    }

    std::size_t ref_size_ = 1;
    std::vector<std::string> objects_;
};

void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

std::uint32_t get_u32(std::span<const char> bytes) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[k]);
    return v;
}

Error invalid(std::string text) { return Error{ErrorKind::InvalidData, 0, std::move(text)}; }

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

std::string to_xml(const Dict& dict) {
    std::string out = xml_head;
    put_xml_dict(out, dict, 0);
    return out + xml_tail;
}

std::expected<Value, std::string> parse_plist(std::span<const char> bytes) {
    if (bytes.empty()) return std::unexpected("the property list is empty");
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected("the property list is too large");
    std::string_view view(bytes.data(), bytes.size());
    if (view.starts_with("bplist00"))
        return read_binary({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    return read_xml(view);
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
    if (env && text::valid_utf8(env)) address = std::string_view(env);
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
    auto written = files::write_all(fd, std::string_view(bytes.data(), bytes.size()), files::Sink::socket);
    if (written) return {};
    // EIO is how the write reports a send that took nothing; a socket has no EIO of its own.
    if (written.error().code == EIO)
        return std::unexpected(Error{ErrorKind::WriteZero, 0, "write accepted no bytes"});
    return std::unexpected(os_error(written.error().code));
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

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes, which is the system's would-block error, the
// same a receive time-out gives.
std::expected<void, Error> wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(os_error(EAGAIN));
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    }
}

// A Conn read against one deadline for the whole reply: a peer that trickles bytes cannot stretch the
// receive time-out, which counts from each read.
struct Deadlined {
    Conn& conn;
    Clock::time_point deadline;

    std::expected<std::size_t, Error> read(std::span<char> buffer) {
        while (true) {
            if (auto ready = wait_for(conn.fd(), POLLIN, deadline); !ready)
                return std::unexpected(ready.error());
            ssize_t n = ::recv(conn.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
        }
    }
};

// One request and its reply, all within exchange_timeout.
std::expected<Dict, Error> exchange(Conn& conn, const Dict& message) {
    auto deadline = Clock::now() + exchange_timeout;
    std::string bytes = encode(message);
    std::span<const char> rest(bytes);
    while (!rest.empty()) {
        if (auto ready = wait_for(conn.fd(), POLLOUT, deadline); !ready)
            return std::unexpected(ready.error());
        ssize_t n = ::send(conn.fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(Error{ErrorKind::WriteZero, 0, "write accepted no bytes"});
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    Deadlined source{conn, deadline};
    return detail::read_message(source);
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

namespace detail {

std::string to_xml(const Value& value) {
    std::string out = xml_head;
    put_xml(out, value, 0);
    return out + xml_tail;
}

std::string to_binary(const Value& value) { return BinaryWriter().write(value); }

}  // namespace detail

}  // namespace usbmux
