#include "usbmux.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <plist/plist.h>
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

#include "identity.h"
#include "text.h"
#include "usbmux_detail.h"

namespace usbmux {

namespace {

constexpr auto exchange_timeout = std::chrono::seconds(5);
constexpr const char* default_socket = "/var/run/usbmuxd";
// Deeper nesting than this is no reply of usbmuxd's, and converting it would only risk the stack.
constexpr int max_depth = 128;
constexpr std::uint64_t max_nodes = 100'000;
// Bytes of text and data once shared binary objects are expanded; a reply holds at most 1 MiB of them.
constexpr std::uint64_t max_expanded = 4 * std::uint64_t(max_message);
constexpr std::uint64_t marker_base = std::uint64_t(1) << 62;
// Integers far beyond 64 bits are kept at this size, which is out of every range the program accepts.
constexpr Integer integer_cap = Integer(1) << 100;

const char* const too_deep = "the property list nests too deeply";
const char* const has_nul = "the property list holds a string with a NUL character";
const char* const bad_xml = "the XML property list is malformed";
const char* const bad_binary = "the binary property list is malformed";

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

// libplist takes the bytes of a string as they come; a text that is not UTF-8 is no readable reply (a
// serial like that would spoil the slot map file, which must stay UTF-8).
const char* const not_text = "the property list holds a string that is not UTF-8";

// The integers' values behind their markers (see prepare_xml and prepare_binary), and the text for a
// number that is no marker.
struct Integers {
    std::span<const Integer> values;
    const char* malformed;
};

std::expected<Value, std::string> from_node(plist_t node, int depth, const Integers& integers) {
    if (depth > max_depth) return std::unexpected("the property list nests too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string text = s ? s : "";
            std::free(s);
            if (!text::valid_utf8(text)) return std::unexpected(not_text);
            return Value(std::move(text));
        }
        case PLIST_UINT: {
            std::uint64_t marker = 0;
            plist_get_uint_val(node, &marker);
            if (marker < marker_base || marker - marker_base >= integers.values.size())
                return std::unexpected(integers.malformed);
            return Value(integers.values[marker - marker_base]);
        }
        case PLIST_ARRAY: {
            Array items;
            std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t k = 0; k < n; ++k) {
                auto item = from_node(plist_array_get_item(node, k), depth + 1, integers);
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
                auto value = from_node(item, depth + 1, integers);
                std::string k = key ? key : "";
                std::free(key);
                if (value && !text::valid_utf8(k)) value = std::unexpected(not_text);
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

// ---- reading: the bytes are checked and prepared before libplist sees them ----
//
// libplist 2.2 cannot be trusted with hostile bytes on its own:
// - it parses nested containers recursively (a binary plist of 100,000 nested arrays fits in one message
//   and overflows the stack), and copies a binary object for every reference to it (a 60 KB string
//   referenced 99,000 times is 6 GB);
// - it asserts (aborting the program) on a binary UTF-16 string holding a NUL, and cuts other strings
//   and keys at a NUL;
// - it clamps an XML integer above 2^64 - 1, reads one below -2^63 as a positive number, and keeps only
//   the low 64 bits of a binary 16-byte integer (2^64 reads as 0), with a signed/unsigned mark its API
//   does not show.
// So depth, expanded size and NULs are checked on the bytes, and every integer's value is read from the
// bytes too: each integer is replaced by a marker (marker_base + its index) in a copy that libplist
// parses, and the marker leads back to the value read here.

// The bytes libplist is given, and the values of the integers their markers stand for.
struct Prepared {
    std::string bytes;
    std::vector<Integer> integers;
};

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of an <integer> element's text, read as libplist reads it (surrounding white space, a sign,
// then strtoull's base 0: 0x hexadecimal, a leading 0 octal, digits up to the first other character), but
// without its clamping and wrapping. nullopt for a second sign, which strtoull would wrap.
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

// Where a scan of an XML property list stands: the copy being written, the position, and the nesting seen.
struct XmlScan {
    std::string_view xml;
    Prepared out{};
    std::size_t at = 0;
    int elements = 0, containers = 0;
    bool in_text = false, done = false;

    // Copies up to and past the next `end`; false when there is none.
    bool skip_to(std::string_view end) {
        std::size_t found = xml.find(end, at);
        if (found == std::string_view::npos) return false;
        out.bytes.append(xml.substr(at, found + end.size() - at));
        at = found + end.size();
        return true;
    }
};

using Step = std::expected<void, std::string>;

const char* const after_value = "the property list has content after its value";

Step skip_or_refuse(XmlScan& s, std::string_view end) {
    if (!s.skip_to(end)) return std::unexpected(bad_xml);
    return {};
}

// The characters up to the next '<'.
Step xml_text(XmlScan& s) {
    std::size_t next = std::min(s.xml.find('<', s.at), s.xml.size());
    std::string_view text = s.xml.substr(s.at, next - s.at);
    if (s.done && !std::ranges::all_of(text, xml_space)) return std::unexpected(after_value);
    if (s.in_text && text.find('\0') != std::string_view::npos) return std::unexpected(has_nul);
    s.out.bytes.append(text);
    s.at = next;
    return {};
}

Step xml_cdata(XmlScan& s) {
    std::size_t from = s.at;
    if (!s.skip_to("]]>")) return std::unexpected(bad_xml);
    if (s.in_text && s.xml.substr(from, s.at - from).find('\0') != std::string_view::npos)
        return std::unexpected(has_nul);
    return {};
}

// An <integer> element whose start tag ends at `end` (relative to s.at), copied as its marker.
Step xml_integer(XmlScan& s, std::size_t end, bool empty) {
    std::string_view text;
    std::size_t after = s.at + end + 1;
    if (!empty) {
        std::size_t close = s.xml.find("</integer", after);
        if (close == std::string_view::npos) return std::unexpected(bad_xml);
        text = s.xml.substr(after, close - after);
        // Comments or sections inside a number are no usbmuxd's.
        if (text.find('<') != std::string_view::npos) return std::unexpected(bad_xml);
        after = s.xml.find('>', close);
        if (after == std::string_view::npos) return std::unexpected(bad_xml);
        ++after;
    }
    auto value = xml_integer_value(text);
    if (!value) return std::unexpected(bad_xml);
    s.out.bytes += "<integer>" + std::to_string(marker_base + s.out.integers.size()) + "</integer>";
    s.out.integers.push_back(*value);
    s.at = after;
    if (s.elements == 0) s.done = true;
    return {};
}

// A start, end or empty-element tag: counted for nesting and copied.
Step xml_tag(XmlScan& s, std::string_view rest) {
    std::size_t end = rest.find('>');
    if (end == std::string_view::npos) return std::unexpected(bad_xml);
    std::string_view tag = rest.substr(1, end - 1);
    bool closing = tag.starts_with('/');
    bool empty = !closing && tag.ends_with('/');
    if (closing) tag.remove_prefix(1);
    std::string_view name = tag.substr(0, std::min(tag.size(), tag.find_first_of(" \t\r\n/")));
    if (name == "integer" && !closing) return xml_integer(s, end, empty);
    bool container = name == "array" || name == "dict";
    if (closing) {
        --s.elements;
        if (container) --s.containers;
        s.in_text = false;
        if (s.elements <= 0) s.done = true;
    } else if (empty) {
        if (s.elements == 0) s.done = true;
    } else {
        ++s.elements;
        if (container && ++s.containers > max_depth) return std::unexpected(too_deep);
        s.in_text = name == "string" || name == "key";
    }
    s.out.bytes.append(rest.substr(0, end + 1));
    s.at += end + 1;
    return {};
}

// Anything that starts with '<': comments and processing instructions may follow the value, nothing else.
Step xml_markup(XmlScan& s) {
    std::string_view rest = s.xml.substr(s.at);
    if (rest.starts_with("<!--")) return skip_or_refuse(s, "-->");
    if (rest.starts_with("<?")) return skip_or_refuse(s, "?>");
    if (s.done) return std::unexpected(after_value);
    if (rest.starts_with("<![CDATA[")) return xml_cdata(s);
    if (rest.starts_with("<!")) return skip_or_refuse(s, ">");  // the document type declaration
    return xml_tag(s, rest);
}

// Checks an XML property list and copies it with each <integer> element's text replaced by its marker:
// containers nested deeper than max_depth, a NUL inside a <string> or <key>, and anything but white space,
// comments and processing instructions after the first top-level element are refused. What this scan
// cannot tell apart it refuses, or leaves to libplist, whose every integer must then be a marker.
std::expected<Prepared, std::string> prepare_xml(std::string_view xml) {
    XmlScan s{.xml = xml};
    s.out.bytes.reserve(xml.size());
    while (s.at < xml.size()) {
        Step step = xml[s.at] != '<' ? xml_text(s) : xml_markup(s);
        if (!step) return std::unexpected(std::move(step.error()));
    }
    return std::move(s.out);
}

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

    // The count of a string, data or container object and where its contents start.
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

    // The children of object `index` (every object was checked), or false when it is no container.
    bool children(std::uint64_t index, std::vector<std::uint64_t>& kids) const {
        kids.clear();
        auto at = static_cast<std::size_t>(offsets[index]);
        unsigned type = b[at] >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return false;
        std::uint64_t n = 0;
        std::size_t refs = 0;
        length_of(at, n, refs);
        if (type == 0xD) n *= 2;
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t child = 0;
            be(refs + static_cast<std::size_t>(k) * ref_size, ref_size, child);
            kids.push_back(child);
        }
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
        p.ref_size == 0 || p.ref_size > 8 || table > p.trailer ||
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

// What the object scan found: each object's own expanded bytes (its text or data), and which objects
// are integers (their values go to Prepared::integers in the same order).
struct Objects {
    std::vector<std::uint64_t> own;
    std::vector<std::uint64_t> integers;
};

// An integer object at `at`: up to 4 bytes unsigned; 8 and 16 bytes two's complement.
std::expected<Integer, std::string> binary_integer(const BinaryPlist& p, std::size_t at) {
    std::size_t width = std::size_t(1) << (p.b[at] & 0x0f);
    if (width > 16 || p.trailer - at - 1 < width) return std::unexpected(bad_binary);
    Integer value = width >= 8 && (p.b[at + 1] & 0x80) ? -1 : 0;
    for (std::size_t j = 0; j < width; ++j)
        value = static_cast<Integer>((static_cast<unsigned __int128>(value) << 8) | p.b[at + 1 + j]);
    return value;
}

// A string, data or container object of `type` at `at`: its contents inside the object area, its
// references to existing objects, no NUL in its text. Returns its own expanded bytes.
std::expected<std::uint64_t, std::string> sized_object(const BinaryPlist& p, std::size_t at, unsigned type) {
    std::uint64_t n = 0;
    std::size_t contents = 0;
    if (!p.length_of(at, n, contents) || contents > p.trailer) return std::unexpected(bad_binary);
    std::uint64_t width = type == 0x6                  ? 2
                          : type == 0xA || type == 0xC ? p.ref_size
                          : type == 0xD                ? 2 * p.ref_size
                                                       : 1;
    if (n > (p.trailer - contents) / width) return std::unexpected(bad_binary);
    std::uint64_t bytes = n * width;
    if (type >= 0xA) {
        for (std::uint64_t j = 0; j < n * width / p.ref_size; ++j) {
            std::uint64_t child = 0;
            p.be(contents + static_cast<std::size_t>(j * p.ref_size), p.ref_size, child);
            if (child >= p.count) return std::unexpected(bad_binary);
        }
        return 0;
    }
    if (type == 0x5 && std::memchr(p.b.data() + contents, 0, static_cast<std::size_t>(bytes)))
        return std::unexpected(has_nul);
    if (type == 0x6) {
        for (std::size_t j = 0; j < bytes; j += 2)
            if (p.b[contents + j] == 0 && p.b[contents + j + 1] == 0) return std::unexpected(has_nul);
    }
    return type == 0x6 ? n * 3 : n;  // a UTF-16 unit is at most 3 bytes of UTF-8
}

// Checks every object and reads the integers' values into `values`.
std::expected<Objects, std::string> check_objects(const BinaryPlist& p, std::vector<Integer>& values) {
    Objects found{.own = std::vector<std::uint64_t>(static_cast<std::size_t>(p.count), 0), .integers = {}};
    for (std::uint64_t k = 0; k < p.count; ++k) {
        auto at = static_cast<std::size_t>(p.offsets[k]);
        unsigned type = p.b[at] >> 4;
        if (type == 0x1) {
            auto value = binary_integer(p, at);
            if (!value) return std::unexpected(std::move(value.error()));
            values.push_back(*value);
            found.integers.push_back(k);
            continue;
        }
        // Every object must lie inside the object area: libplist 2.2 does not check all of them itself.
        std::size_t fixed = type == 0x0   ? 0
                            : type == 0x2 ? std::size_t(1) << (p.b[at] & 0x0f)
                            : type == 0x3 ? 8
                            : type == 0x8 ? (p.b[at] & 0x0f) + 1
                                          : 0;
        if (type == 0x0 || type == 0x2 || type == 0x3 || type == 0x8) {
            if (fixed > 16 || p.trailer - at - 1 < fixed) return std::unexpected(bad_binary);
            continue;
        }
        if (type != 0x4 && type != 0x5 && type != 0x6 && type != 0xA && type != 0xC && type != 0xD)
            return std::unexpected(bad_binary);
        auto own = sized_object(p, at, type);
        if (!own) return std::unexpected(std::move(own.error()));
        found.own[k] = *own;
    }
    return found;
}

// Height and expanded size of the object graph, depth first with an explicit stack: each object is
// measured once and its measures reused for every reference to it. A cycle is refused.
class GraphWalk {
  public:
    GraphWalk(const BinaryPlist& p, const std::vector<std::uint64_t>& own)
        : p_(p),
          own_(own),
          height_(static_cast<std::size_t>(p.count), unvisited),
          nodes_(static_cast<std::size_t>(p.count), 0),
          bytes_(own) {}

    Step run() {
        stack_.push_back(Frame{p_.top, {}});
        bool walk = p_.children(p_.top, stack_[0].kids);
        if (walk) height_[static_cast<std::size_t>(p_.top)] = walking;
        while (walk && !stack_.empty()) {
            Frame& f = stack_.back();
            if (f.nodes > max_nodes) return std::unexpected("the property list holds too many values");
            if (f.bytes > max_expanded) return std::unexpected("the property list expands to too many bytes");
            Step step = f.next == f.kids.size() ? finish() : visit(f);
            if (!step) return step;
        }
        return {};
    }

  private:
    static constexpr int unvisited = -1, walking = -2;
    struct Frame {
        std::uint64_t index;
        std::vector<std::uint64_t> kids;
        std::size_t next = 0;
        int best = 0;
        std::uint64_t nodes = 1, bytes = 0;
    };

    // The top frame's children are all measured: its own measures are known and go to its parent.
    Step finish() {
        Frame& f = stack_.back();
        int h = f.best + 1;
        if (h > max_depth) return std::unexpected(too_deep);
        auto index = static_cast<std::size_t>(f.index);
        height_[index] = h;
        nodes_[index] = f.nodes;
        bytes_[index] = f.bytes;
        Frame done = std::move(f);
        stack_.pop_back();
        if (!stack_.empty()) {
            stack_.back().best = std::max(stack_.back().best, h);
            stack_.back().nodes += done.nodes;
            stack_.back().bytes += done.bytes;
        }
        return {};
    }

    // The next child of `f`: counted when measured already or no container, else walked into.
    Step visit(Frame& f) {
        auto child = static_cast<std::size_t>(f.kids[f.next++]);
        int& hc = height_[child];
        if (hc >= 0) {
            f.best = std::max(f.best, hc);
            f.nodes += nodes_[child];
            f.bytes += bytes_[child];
            return {};
        }
        if (hc == walking) return std::unexpected(bad_binary);
        Frame next{child, {}};
        if (!p_.children(child, next.kids)) {
            hc = 0;
            nodes_[child] = 1;
            f.nodes += 1;
            f.bytes += own_[child];
            return {};
        }
        hc = walking;
        if (static_cast<int>(stack_.size()) >= max_depth) return std::unexpected(too_deep);
        stack_.push_back(std::move(next));  // `f` is not used after this
        return {};
    }

    const BinaryPlist& p_;
    const std::vector<std::uint64_t>& own_;
    std::vector<int> height_;
    std::vector<std::uint64_t> nodes_, bytes_;
    std::vector<Frame> stack_;
};

// The objects as they were, each integer again as an 8-byte marker, then an offset table of 8-byte
// entries and a trailer pointing at it; references keep their size and meaning.
void write_markers(const BinaryPlist& p, const std::vector<std::uint64_t>& integer_objects,
                   std::string& out) {
    std::vector<std::uint64_t> offsets = p.offsets;
    out.resize(p.trailer);
    auto put_be = [&](std::uint64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    };
    for (std::size_t j = 0; j < integer_objects.size(); ++j) {
        offsets[integer_objects[j]] = out.size();
        out.push_back('\x13');
        put_be(marker_base + j, 8);
    }
    std::uint64_t new_table = out.size();
    for (auto offset : offsets) put_be(offset, 8);
    out.append(reinterpret_cast<const char*>(p.b.data() + p.trailer), 6);
    out.push_back('\x08');
    out.push_back(static_cast<char>(p.ref_size));
    put_be(p.count, 8);
    put_be(p.top, 8);
    put_be(new_table, 8);
}

// Checks a binary property list and copies it with each integer object moved to a new 8-byte integer
// holding its marker (a new offset table points at them). Refused: a trailer, offset or object that does
// not lie inside the bytes (libplist 2.2 reads some past them), an object of a kind it does not read, a
// reference to no object, a cycle, a string or key holding a NUL, an integer wider than 16 bytes, and an
// object graph nested more than max_depth deep or expanding to more than max_nodes values or max_expanded
// bytes.
std::expected<Prepared, std::string> prepare_binary(std::span<const unsigned char> b) {
    Prepared out{std::string(reinterpret_cast<const char*>(b.data()), b.size()), {}};
    auto plist = read_trailer(b);
    if (!plist) return std::unexpected(std::move(plist.error()));
    auto objects = check_objects(*plist, out.integers);
    if (!objects) return std::unexpected(std::move(objects.error()));
    if (auto walked = GraphWalk(*plist, objects->own).run(); !walked) return std::unexpected(walked.error());
    if (!objects->integers.empty()) write_markers(*plist, objects->integers, out.bytes);
    return out;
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

std::expected<Value, std::string> parse_plist(std::span<const char> bytes) {
    if (bytes.empty()) return std::unexpected("the property list is empty");
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected("the property list is too large");
    bool binary = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    auto prepared = binary
                        ? prepare_binary({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()})
                        : prepare_xml({bytes.data(), bytes.size()});
    if (!prepared) return std::unexpected(prepared.error());
    // libplist 2.2 reports no reason for a parse failure: it leaves the node NULL.
    plist_t raw = nullptr;
    plist_from_memory(prepared->bytes.data(), static_cast<std::uint32_t>(prepared->bytes.size()), &raw);
    PlistPtr node(raw);
    if (!node) return std::unexpected(binary ? bad_binary : bad_xml);
    return from_node(node.get(), 0, Integers{prepared->integers, binary ? bad_binary : bad_xml});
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

std::string to_binary(const Dict& dict) { return serialise(dict, true); }

}  // namespace detail

}  // namespace usbmux
