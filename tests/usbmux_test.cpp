// The usbmuxd client: plists and their framing, hostile replies, list and connect, the socket, the real one.
#include "usbmux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <variant>

#include "support/fake_usbmuxd.h"
#include "support/sockets.h"
#include "usbmux_detail.h"

// The tests build usbmuxd messages by hand and check what the client makes of them. Helpers write
// XML and binary plists piece by piece, the fake library frames them, and they reach the reader in
// one of two ways: from memory through a byte source, or over a socket from a scripted fake, a
// slow thread server or a spawned daemon. Tests that call list() or connect() first call use() or
// set USBMUXD_SOCKET_ADDRESS. That variable belongs to the whole process, so such tests must not
// run side by side in one process. Several expectations are exact error texts, which have to
// change together with the client's wording.
extern char** environ;

namespace {

using usbmux::Dict;
using usbmux::ErrorKind;
using usbmux::Integer;
using usbmux::Value;

// A byte source over a string that counts what was taken from it; it can fail its first read with EINTR.
struct StringSource {
    std::string bytes;
    // Doubles as the read position. It never passes bytes.size(), so the subtraction in read()
    // cannot wrap.
    std::size_t taken = 0;
    // Cleared before the error is returned, so a reader that repeats the call gets data the second
    // time, while one that treats EINTR as final fails.
    bool interrupt_first = false;

    // Returns 0 once the bytes are used up, which a reader takes as the end of the stream; the
    // cases cut off in mid-message rely on this to get UnexpectedEof.
    std::expected<std::size_t, usbmux::Error> read(std::span<char> out) {
        if (interrupt_first) {
            interrupt_first = false;
            return std::unexpected(usbmux::os_error(EINTR));
        }
        std::size_t n = std::min(out.size(), bytes.size() - taken);
        // With this cap a 16-byte header takes at least three reads, 7 + 7 + 2, so a reader that
        // expects a whole header from one call fails.
        n = std::min<std::size_t>(n, 7);  // short reads, as sockets give them
        std::copy_n(bytes.data() + taken, n, out.data());
        taken += n;
        return n;
    }
};

// Reads a little-endian field, highest byte first: the bytes 01 00 10 00 give 0, 0x10, 0x1000 and
// then 0x100001, which is 1,048,577. The cast to unsigned char keeps a byte of 0x80 or more from
// being sign-extended over the bytes already gathered. Four bytes must exist from `at` on.
std::uint32_t u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
}

// `inner` goes in as it is, with no escaping and no check, so a case can pass broken markup, raw
// NULs or several values at once.
std::string plist_xml(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner + "</plist>\n";
}

// The first number a 64-bit unsigned integer cannot hold. Tests step around it to catch a cut to
// the low 64 bits, which would turn 2^64 + 9 into 9. The conversion to Integer has to come before
// the shift, since an int cannot be shifted by 64.
constexpr Integer two_to_64 = Integer(1) << 64;

// Writes the lowest `width` bytes of `v`, highest first: 1000 in two bytes is 03 e8. Higher bytes
// are dropped without notice, and a width above 8 would shift by more than the type holds.
std::string big_endian(std::uint64_t v, int width) {
    std::string s;
    for (int k = width - 1; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return s;
}

// A binary plist of `n` arrays, object k holding `refs` references to object k + 1 (the last one empty):
// one reference each nests them n deep; two each double the expanded size at every level.
std::string binary_chain(int n, int refs) {
    // With two references, object 0 stands for 2^n - 1 arrays once expanded: 12 objects give 4,095
    // values, 60 objects about 10^18. The bytes themselves grow by a fixed amount per object, so a
    // small message can ask for endless work.
    std::string d = "bplist00";
    std::vector<std::size_t> offsets;
    for (int k = 0; k < n; ++k) {
        // Offsets count from the start of the data, magic included, so the first object is at 8.
        offsets.push_back(d.size());
        if (k == n - 1) {
            // An array marker with a count of 0 ends the chain.
            d += '\xa0';
            continue;
        }
        // The high half of the marker says array and the low half is the count, so `refs` has to
        // stay below 15, the value that announces a separate length.
        d += static_cast<char>(0xa0 | refs);
        // References take four bytes because the longest chain here has 100,000 objects, more than
        // one or two bytes can number.
        for (int r = 0; r < refs; ++r) d += big_endian(k + 1, 4);
    }
    std::size_t table = d.size();
    for (auto o : offsets) d += big_endian(o, 4);
    // The 32-byte trailer: six bytes left at zero, the width of an offset, the width of a
    // reference, then three 8-byte numbers for the object count, the top object and the start of
    // the offset table.
    d += std::string(6, '\0') + '\x04' + '\x04' + big_endian(n, 8) + big_endian(0, 8) + big_endian(table, 8);
    return d;
}

// A binary plist whose one array holds itself.
std::string binary_self_array() {
    std::string d = "bplist00";
    // An array with one entry, at byte 8. Following its reference leads straight back to it, so a
    // reader that does not notice the cycle would descend until some other limit stops it.
    d += "\xa1";
    d += '\0';    // reference to object 0
    d += '\x08';  // offset table: object 0 at byte 8
    // Both widths are one byte, there is one object and it is the top one. The table starts at
    // byte 10, after 8 bytes of magic and the 2 of the array.
    d += std::string(6, '\0') + '\x01' + '\x01' + big_endian(1, 8) + big_endian(0, 8) + big_endian(10, 8);
    return d;
}

// A binary plist of the given objects (object 0 the top), with 4-byte offsets and `ref`-byte references.
std::string bplist(const std::vector<std::string>& objects, int ref = 1) {
    // An object's place in the vector is the number by which others refer to it. Nothing is
    // checked, so a case can point at an object that does not exist. `ref` just records a width in
    // the trailer; the objects passed in must already hold references of that width.
    std::string d = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(d.size());
        d += o;
    }
    std::size_t table = d.size();
    for (auto o : offsets) d += big_endian(o, 4);
    d += std::string(6, '\0') + '\x04' + static_cast<char>(ref) + big_endian(objects.size(), 8) +
         big_endian(0, 8) + big_endian(table, 8);
    return d;
}

// Binary objects: an ASCII string, a UTF-16 string, an integer of 2^width_log bytes, a dictionary of one-byte
// references (keys first, then values) and an array.
std::string ascii(std::string_view s) {
    std::string o;
    // A length below 15 fits into the marker: "DeviceList" has 10 characters and starts with 0x5a.
    // From 15 on the low half is 0xf and the length follows as an integer object, here a 4-byte
    // one (0x12): 65,536 gives 5f 12 00 01 00 00.
    if (s.size() < 15) {
        o += static_cast<char>(0x50 | s.size());
    } else {
        o += '\x5f';
        o += '\x12';
        o += big_endian(s.size(), 4);
    }
    return o + std::string(s);
}
// The count is in UTF-16 units, not in characters or bytes. U+1F600 is the pair d83d de00, so its
// marker is 0x62 and four bytes follow. There is no long form here, so strings must stay under 15
// units.
std::string utf16(std::u16string_view s) {
    std::string o(1, static_cast<char>(0x60 | s.size()));
    for (char16_t c : s) o += big_endian(c, 2);
    return o;
}
// Writes `v` as two's complement, highest byte first, in 1, 2, 4, 8 or 16 bytes for a width_log of
// 0 to 4. -2 with width_log 3 becomes 13, seven times ff, then fe. A value too wide for the chosen
// size loses its upper bytes.
std::string integer_object(Integer v, int width_log) {
    int width = 1 << width_log;
    std::string o(1, static_cast<char>(0x10 | width_log));
    for (int k = width - 1; k >= 0; --k) o.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return o;
}
// A dictionary's count is the number of pairs, so its list is halved: 0xd0 with {1, 2, 3, 4} gives
// d2 01 02 03 04, where key 1 goes with value 3 and key 2 with value 4. Other containers count
// their entries directly. Counts must stay below 15, and object numbers must fit one byte.
std::string refs(unsigned marker, std::vector<int> objects) {
    std::string o(1, static_cast<char>(marker | (marker == 0xd0 ? objects.size() / 2 : objects.size())));
    for (int r : objects) o += static_cast<char>(r);
    return o;
}

// {MessageType: "Result", Number: <number object>} as a binary plist.
std::string binary_result(const std::string& number) {
    // `number` is a finished object rather than a value, so the caller picks its width and the
    // same number can be tested in 1, 2, 8 or 16 bytes.
    return bplist({refs(0xd0, {1, 2, 3, 4}), ascii("MessageType"), ascii("Number"), ascii("Result"), number});
}

// {DeviceList: [{Properties: {DeviceID: <id object>, SerialNumber: <serial object>}}, ...]} as a binary
// plist.
std::string binary_device_list(const std::vector<std::pair<std::string, std::string>>& devices) {
    // Objects 0 and 2 are place-holders. The top dictionary and the array are filled in at the
    // end, because the array's references are known after the loop has placed the devices.
    std::vector<std::string> objects{
        "", ascii("DeviceList"), "", ascii("Properties"), ascii("DeviceID"), ascii("SerialNumber")};
    std::vector<int> entries;
    for (const auto& [id, serial] : devices) {
        // Must be taken before the pushes, as the references below count from it. A device adds
        // four objects: its entry, its properties, its id and its serial. For the first one `at`
        // is 6, so the entry points to properties 7, and those point to id 8 and serial 9. The key
        // strings 3, 4 and 5 are shared by the devices.
        int at = static_cast<int>(objects.size());
        objects.push_back(refs(0xd0, {3, at + 1}));
        objects.push_back(refs(0xd0, {4, 5, at + 2, at + 3}));
        objects.push_back(id);
        objects.push_back(serial);
        entries.push_back(at);
    }
    objects[0] = refs(0xd0, {1, 2});
    // The array keeps the order of `devices`. Its count sits in the marker, so fewer than 15
    // devices fit.
    objects[2] = refs(0xa0, entries);
    return bplist(objects);
}

// `number` is text, so it can hold digits no 64-bit integer could carry.
std::string xml_result(const std::string& number) {
    return plist_xml("<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>" +
                     number + "</integer></dict>");
}

// On Linux ru_maxrss is in KiB. It is the highest level the whole process has reached and does not
// fall again, so tests that ran earlier in the same process count towards it.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A hostile usbmuxd on a Unix socket of its own: it answers every connection with `reply`, one byte every
// `gap` (well inside the five-second receive time-out each time), until the reply is out or the client goes.
struct TricklingUsbmuxd {
    std::filesystem::path dir;
    UniqueFd listener;
    // Written by the destructor and read by the acceptor and the client threads, hence atomic.
    std::atomic<bool> stopping{false};
    std::vector<std::thread> clients;  // touched by the acceptor only, until it ends
    std::thread acceptor;

    // The acceptor starts last, because its thread uses `dir`'s socket and `listener` through
    // `this` from its first moment. The members must not move afterwards.
    TricklingUsbmuxd(std::string reply, std::chrono::milliseconds gap) {
        char tmpl[] = "/tmp/usbmux-trickle-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        auto made = testing_support::listen_unix(dir / "sock", 8);
        if (!made) std::abort();
        listener = std::move(*made);
        acceptor = std::thread([this, reply = std::move(reply), gap] {
            while (!stopping) {
                pollfd p{listener.fd, POLLIN, 0};
                // Waits at most 50 ms at a time so that `stopping` is seen. A plain blocking
                // accept would leave the destructor waiting in join() when no client comes.
                if (::poll(&p, 1, 50) <= 0) continue;
                int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // The thread gets its own copies of the descriptor and the reply, since the loop
                // moves on to the next client at once. It never reads the request; the reply
                // starts as soon as the connection is accepted.
                clients.emplace_back([this, fd, reply, gap] {
                    for (char c : reply) {
                        // A client that has given up makes send fail, which ends the loop.
                        // MSG_NOSIGNAL turns that into an error return; without it SIGPIPE would
                        // end the test process.
                        if (stopping || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                        std::this_thread::sleep_for(gap);
                    }
                    ::close(fd);
                });
            }
        });
    }
    // The "UNIX:" prefix is the form Conn::open_at takes for a socket path.
    std::string address() const { return "UNIX:" + (dir / "sock").string(); }
    ~TricklingUsbmuxd() {
        // The order matters. Once the acceptor has been joined, `clients` can no longer grow and
        // may be walked here. A client thread looks at `stopping` before its next byte, so its
        // join takes about one `gap` at most. The listener closes when no thread polls it any
        // more.
        stopping = true;
        acceptor.join();
        for (auto& t : clients) t.join();
        listener.reset();
        std::filesystem::remove_all(dir);
    }
};
}  // namespace

namespace usbmux {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// Device. It makes a failed comparison of device lists show the devices instead of raw bytes.
void PrintTo(const Device& d, std::ostream* out) {
    *out << "{" << d.serial << ", " << d.connection << ", " << d.id << "}";
}
}  // namespace usbmux

// ---- wire format ----

TEST(usbmux, list_devices_request_is_one_framed_xml_message) {
    std::string bytes = usbmux::encode(usbmux::request("ListDevices"));
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>MessageType</key>\n"
        "\t<string>ListDevices</string>\n"
        "\t<key>ClientVersionString</key>\n"
        "\t<string>velmora-desktop-0.1.1</string>\n"
        "\t<key>ProgName</key>\n"
        "\t<string>Velmora for OBS</string>\n"
        "\t<key>kLibUSBMuxVersion</key>\n"
        "\t<integer>3</integer>\n"
        "</dict>\n"
        "</plist>\n";
    // Stops the test before the reads below could run past a message shorter than its header.
    ASSERT_GE(bytes.size(), 16u);
    // The length field counts the 16 header bytes as well as the body.
    EXPECT_EQ(u32(bytes, 0), bytes.size());
    // The other three header fields are little-endian too and hold 1, 8 and 1. The explicit length
    // of 12 is needed because the literal contains NULs, at the first of which it would otherwise
    // end.
    EXPECT_EQ(bytes.substr(4, 12), std::string("\x01\0\0\0\x08\0\0\0\x01\0\0\0", 12));
    // The body is compared whole, so key order, tabs, the version string and the final newline are
    // all fixed here; a change to one of them in the client has to be made here as well.
    EXPECT_EQ(bytes.substr(16), body);
}

TEST(usbmux, nested_values_are_indented_by_tabs_and_keep_their_order) {
    Dict inner;
    // "z" is added before "a", and "b" before "a" below, so a dictionary that sorted its keys
    // would fail.
    inner.add("z", 1).add("a", "x&<y");
    Dict outer;
    outer.add("b", inner).add("a", usbmux::Array{Value(2)});
    std::string xml = usbmux::to_xml(outer);
    EXPECT_NE(xml.find("<dict>\n\t<key>b</key>\n\t<dict>\n\t\t<key>z</key>\n\t\t<integer>1</integer>\n"
                       "\t\t<key>a</key>\n\t\t<string>x&amp;&lt;y</string>\n\t</dict>\n\t<key>a</key>\n"
                       "\t<array>\n\t\t<integer>2</integer>\n\t</array>\n</dict>\n"),
              std::string::npos)
        << xml;
}

TEST(usbmux, large_unsigned_integers_are_written_and_read_back_unsigned) {
    std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    std::string xml = usbmux::to_xml(usbmux::connect_request(big, 8555));
    // As a signed 64-bit number the same bits would be written as -1.
    EXPECT_NE(xml.find("<integer>18446744073709551615</integer>"), std::string::npos) << xml;
    auto back = usbmux::parse_plist(xml);
    ASSERT_TRUE(back);
    // Compared as the wide Integer, so a read that wrapped to -1 cannot pass as equal.
    EXPECT_EQ(*back->dict()->find("DeviceID")->integer(), Integer(big));
}

TEST(usbmux, integers_keep_their_sign_in_both_forms) {
    struct Case {
        const char* text;
        Integer value;
    } cases[] = {
        {"-1", -1},
        {"0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", Integer(std::numeric_limits<std::int64_t>::max()) + 1},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    // Each number is read from XML, written as binary and read again. The hard pair is
    // 18446744073709551615 and -1, whose low 64 bits are the same: the binary form has to carry
    // the sign separately or in more bytes.
    for (const auto& c : cases) {
        std::string xml =
            plist_xml(std::string("<dict><key>n</key><integer>") + c.text + "</integer></dict>");
        auto parsed = usbmux::parse_plist(xml);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_TRUE(*parsed->dict()->find("n")->integer() == c.value) << c.text;
        auto binary = usbmux::detail::to_binary(*parsed->dict());
        auto again = usbmux::parse_plist(binary);
        ASSERT_TRUE(again) << c.text;
        EXPECT_TRUE(*again->dict()->find("n")->integer() == c.value) << c.text << " (binary)";
    }
}

// The length covers header and body, so the allowed range is 16 to 1,048,576 and the body is the
// length less 16: 1,048,576 gives 1,048,560. A length of 15 has to be caught before that
// subtraction, which would otherwise wrap to a huge size.
TEST(usbmux, length_field_bounds) {
    struct Case {
        std::uint32_t length;
        std::optional<std::size_t> body;  // nullopt: refused
    } cases[] = {{0, {}},         {15, {}},        {16, 0}, {17, 1}, {1'048'576, 1'048'560},
                 {1'048'577, {}}, {0xffffffff, {}}};
    for (const auto& c : cases) {
        // The frame has no body at all; just the length field claims one, since body_length sees
        // nothing but the header.
        std::string header = fake::frame("", c.length);
        auto n = usbmux::body_length(std::span<const char, 16>(header.data(), 16));
        if (c.body) {
            ASSERT_TRUE(n) << c.length;
            EXPECT_EQ(*n, *c.body);
        } else {
            ASSERT_FALSE(n) << c.length;
            EXPECT_EQ(n.error().kind, ErrorKind::InvalidData);
            EXPECT_EQ(n.error().text, "usbmuxd sent a " + std::to_string(c.length) + "-byte message");
        }
    }
}

TEST(usbmux, oversized_message_is_refused_before_its_body_is_read) {
    StringSource source{fake::frame(std::string(100, 'x'), 1'048'577)};
    auto reply = usbmux::detail::read_message(source);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, "usbmuxd sent a 1048577-byte message");
    // A hundred body bytes were there to be taken, so 16 shows that the refusal came from the
    // header alone, and that the reader asks for no more than the header at first.
    EXPECT_EQ(source.taken, 16u);
}

TEST(usbmux, largest_allowed_message_is_read) {
    std::string xml = plist_xml("<dict><key>k</key><string>v</string></dict>");
    xml.append(1'048'560 - xml.size(), '\n');  // trailing whitespace pads the body to the limit
    StringSource source{fake::frame(xml)};
    // Checks the test's own padding: 16 + 1,048,560 is exactly the limit. A few bytes less and the
    // test would no longer touch the edge.
    ASSERT_EQ(u32(source.bytes, 0), 1'048'576u);
    auto reply = usbmux::detail::read_message(source);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply->find("k")->string(), "v");
}

TEST(usbmux, replies_in_every_readable_form_are_accepted) {
    Dict d;
    d.add("MessageType", "Result").add("Number", 0);
    // One case frames the same dictionary with 7, 3 and 99 in the rest of the header, so the
    // reader must not insist on particular values there.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"xml", fake::xml_reply(d)},
        {"binary", fake::binary_reply(d)},
        {"other header fields", fake::frame(usbmux::to_xml(d), std::nullopt, 7, 3, 99)},
        {"comment after the value", fake::frame(usbmux::to_xml(d) + "<!-- end -->\n")},
    };
    for (auto& c : cases) {
        StringSource source{c.bytes, 0, true};  // the first read is interrupted and repeated
        auto reply = usbmux::detail::read_message(source);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
        // Equality with the dictionary that was written, so no form may add, lose or convert a
        // value.
        EXPECT_EQ(*reply, d) << c.name;
    }
}

TEST(usbmux, unusable_replies_fail_with_invalid_data) {
    std::string deep;
    // Five thousand levels are far beyond the 128 that are read, while the text stays small enough
    // to pass the length check.
    for (int k = 0; k < 5000; ++k) deep += "<array>";
    for (int k = 0; k < 5000; ++k) deep += "</array>";
    // A body that arrives whole but cannot be used is InvalidData; bytes that end too soon are
    // UnexpectedEof. The frame of "<plist>" with length 64 promises 48 body bytes and delivers 7.
    // In the "object past the bytes" case the integer 10 01 sits at byte 8 and the table at byte
    // 10 gives its offset as 0xff, which is 255 in a body of 43 bytes.
    struct Case {
        const char* name;
        std::string bytes;
        ErrorKind kind;
        std::string text;  // empty: any text
    } cases[] = {
        {"empty body", fake::frame(""), ErrorKind::InvalidData, ""},
        {"array body", fake::frame(plist_xml("<array><string>x</string></array>")), ErrorKind::InvalidData,
         "usbmuxd sent a plist that is not a dictionary"},
        {"string body", fake::frame(plist_xml("<string>x</string>")), ErrorKind::InvalidData,
         "usbmuxd sent a plist that is not a dictionary"},
        {"not a plist", fake::frame("hello"), ErrorKind::InvalidData, ""},
        {"content behind the value", fake::frame(plist_xml("<dict/>") + "junk"), ErrorKind::InvalidData, ""},
        {"a second plist document", fake::frame(plist_xml("<dict/>") + plist_xml("<array/>")),
         ErrorKind::InvalidData, "the property list has content after its value"},
        {"a second value without a plist element", fake::frame("<dict/>\n<dict/>"), ErrorKind::InvalidData,
         "the property list has content after its value"},
        {"broken binary", fake::frame("bplist00\x01\x02"), ErrorKind::InvalidData, ""},
        {"string that is not UTF-8",
         fake::frame(
             plist_xml("<dict><key>DeviceList</key><array><dict><key>Properties</key><dict>"
                       "<key>SerialNumber</key><string>ab\xff\xfe</string></dict></dict></array></dict>")),
         ErrorKind::InvalidData, "the property list holds a string that is not UTF-8"},
        {"key that is not UTF-8", fake::frame(plist_xml("<dict><key>\xc3(</key><integer>1</integer></dict>")),
         ErrorKind::InvalidData, "the property list holds a string that is not UTF-8"},
        {"nested too deeply", fake::frame(plist_xml(deep)), ErrorKind::InvalidData,
         "the property list nests too deeply"},
        {"binary nested too deeply", fake::frame(binary_chain(100000, 1)), ErrorKind::InvalidData,
         "the property list nests too deeply"},
        {"binary references expanding without end", fake::frame(binary_chain(60, 2)), ErrorKind::InvalidData,
         "the property list holds too many values"},
        {"binary array holding itself", fake::frame(binary_self_array()), ErrorKind::InvalidData,
         "the binary property list is malformed"},
        {"binary object past the bytes",
         fake::frame(std::string("bplist00\x10\x01\xff", 11) + std::string(6, '\0') + "\x01\x01" +
                     big_endian(1, 8) + big_endian(0, 8) + big_endian(10, 8)),
         ErrorKind::InvalidData, "the binary property list is malformed"},
        {"binary reference to no object", fake::frame(bplist({refs(0xa0, {1, 2}), integer_object(1, 0)})),
         ErrorKind::InvalidData, "the binary property list is malformed"},
        {"end inside the header", std::string("\x20\0\0", 3), ErrorKind::UnexpectedEof, ""},
        {"end inside the body", fake::frame("<plist>", 64), ErrorKind::UnexpectedEof, ""},
    };
    for (auto& c : cases) {
        StringSource source{c.bytes};
        auto reply = usbmux::detail::read_message(source);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, c.kind) << c.name;
        // Even where a case leaves the wording open, there has to be some message to show.
        EXPECT_FALSE(reply.error().text.empty()) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(reply.error().text, c.text) << c.name;
        }
    }
}

TEST(usbmux, strings_and_keys_holding_a_nul_are_refused) {
    // Built with a length, because a string made from the bare literal would be empty. The UTF-16
    // literals in the cases pass their length for the same reason.
    const std::string nul("\0", 1);
    // Treated as a C string, "ab\0cd" would shrink to "ab" and so name a different serial. The
    // cases put the NUL into keys and into values, in XML text, in a CDATA section and in both
    // binary string kinds, since each of these is decoded in its own way.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"xml string", plist_xml("<dict><key>SerialNumber</key><string>ab" + nul + "cd</string></dict>")},
        {"xml key", plist_xml("<dict><key>Serial" + nul + "Number</key><string>abcd</string></dict>")},
        {"xml section in a string", plist_xml("<string><![CDATA[ab" + nul + "cd]]></string>")},
        {"binary ascii string",
         bplist({refs(0xd0, {1, 2}), ascii("SerialNumber"), ascii("ab" + nul + "cd")})},
        {"binary ascii key", bplist({refs(0xd0, {1, 2}), ascii("Serial" + nul), ascii("abcd")})},
        {"binary utf-16 string",
         bplist({refs(0xd0, {1, 2}), ascii("SerialNumber"), utf16(std::u16string_view(u"\u00e9\0b", 3))})},
        {"binary utf-16 key",
         bplist({refs(0xd0, {1, 2}), utf16(std::u16string_view(u"S\0", 2)), ascii("abcd")})},
    };
    for (auto& c : cases) {
        StringSource source{fake::frame(c.body)};
        auto reply = usbmux::detail::read_message(source);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, ErrorKind::InvalidData) << c.name;
        EXPECT_EQ(reply.error().text, "the property list holds a string with a NUL character") << c.name;
    }
    // The same strings without the NUL are read.
    auto fine = usbmux::parse_plist(bplist({refs(0xd0, {1, 2}), utf16(u"Sn"), utf16(u"\u00e9b")}));
    // Guards the cases above: if UTF-16 strings failed in general, they would be refused for the
    // wrong reason.
    ASSERT_TRUE(fine) << fine.error();
    // The units 00e9 0062 have to come back as UTF-8, the three bytes c3 a9 62.
    EXPECT_EQ(*fine->dict()->find("Sn")->string(), "\u00e9b");
}

namespace {

// These texts are compared word for word by the tests below, so they must follow the wording of
// the reader.
const char* const bad_xml = "the XML property list is malformed";
const char* const bad_binary = "the binary property list is malformed";
const char* const too_deep = "the property list nests too deeply";

Dict one(std::string key, Value value) {
    Dict d;
    d.add(std::move(key), std::move(value));
    return d;
}

// `bytes` with the `width`-byte big-endian field at `at` (counted back from the end when negative) set.
std::string patched(std::string bytes, long at, std::uint64_t value, int width) {
    // Counting from the end reaches the trailer whatever the size of the objects: the reference
    // width is at -25, the object count at -24, the top object at -16 and the table's start at -8.
    // The offset table ends at -32, so -32 - 4 is the 4-byte offset of the last object. The field
    // must lie within `bytes`.
    std::size_t from = at < 0 ? bytes.size() - static_cast<std::size_t>(-at) : static_cast<std::size_t>(at);
    bytes.replace(from, width, big_endian(value, width));
    return bytes;
}

// `n` arrays, each inside the one before.
std::string xml_nest(int n) {
    // The innermost array is empty, so the depth is exactly `n`.
    std::string s;
    for (int k = 0; k < n; ++k) s += "<array>";
    for (int k = 0; k < n; ++k) s += "</array>";
    return s;
}

// 1 MiB of what XML reads as comments and a naive scan as a comment and a processing instruction, then
// arrays nested as deep as the rest of a message allows.
std::string hidden_nesting() {
    std::string s;
    // To XML these ten characters are one comment: it opens with "<!--", holds "><?" and closes
    // with "-->". A scan that takes "<!-->" for a whole comment then sees "<?" open an instruction
    // that runs on to the "?>" at the very end, and so misses the arrays in between. The total is
    // 500,000 + 490,000 + 2 bytes, within the limit for a body.
    for (int k = 0; k < 50'000; ++k) s += "<!--><?-->";
    for (int k = 0; k < 70'000; ++k) s += "<array>";
    return s + "?>";
}

// What `run` returns, run on a thread of its own with a 2 MiB stack (what glibc gives threads under
// `ulimit -s unlimited`).
std::string on_small_stack(std::function<std::string()> run) {
    // Lives on the caller's stack. That works because the thread is joined before the function
    // returns.
    struct Job {
        std::function<std::string()> run;
        std::string out;
    } job{std::move(run), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Raw pthreads are used since std::thread offers no way to choose the stack size.
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    pthread_t thread;
    // Captures nothing, so that it converts to the plain function pointer pthread_create takes;
    // its data comes in through `p`.
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->out = j->run();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.out;
}

}  // namespace

TEST(usbmux, crafted_replies_are_read_once_as_usbmuxd_means_them) {
    const std::string nul("\0", 1);
    // NULs inside the opening tag, the text and the closing tag. Code that stops at the first NUL
    // would see a different element from code that goes by length.
    const std::string nul_string = "<string" + nul + ">" + nul + "</string" + nul + ">";
    // `id` is whole markup, not just digits, so a case can damage the tag around the number.
    auto device = [](const std::string& id, const std::string& serial) {
        return "<dict><key>Properties</key><dict><key>DeviceID</key>" + id +
               "<key>SerialNumber</key><string>" + serial + "</string></dict></dict>";
    };
    Dict result_7;
    result_7.add("MessageType", "Result").add("Number", 7);
    // With the usual document type present, the undeclared entity is the one thing left for the
    // reader to object to in the case that uses it.
    std::string doctype =
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    // 59 bytes: 8 of magic, 3 for the dictionary, 2 for each string, a 12-byte table from byte 15
    // on and the 32-byte trailer. The patched cases change one field of it and leave the rest
    // valid.
    std::string two_strings = bplist({refs(0xd0, {1, 2}), ascii("k"), ascii("v")});
    // The XML cases set apart a real parse from a search for the next ">". In <integer
    // a=">5">7</integer> the value is 7, while a search would end the tag inside the attribute. Of
    // the binary ones, three objects are numbered 0 to 2, so a reference to 3 is refused; the
    // marker 0x15 announces 2^5 = 32 bytes of integer; and the string that claims 1,000 characters
    // is followed by three.
    struct Case {
        const char* name;
        std::string body;
        // Holding a string means the reply must be refused with that text; holding a Dict means it
        // must be read as exactly that dictionary. Kinds the client has no use for, such as
        // booleans, reals, dates and data, are read as Other instead of failing the reply, and a
        // set is read as an array.
        std::variant<std::string, Dict> outcome;  // the reader's error, or the reply
    } cases[] = {
        {"xml: a NUL in a tag name", plist_xml("<dict><key>k</key>" + nul_string + "</dict>"), bad_xml},
        {"xml: a quoted > in an attribute around a NUL",
         plist_xml("<dict><key>k</key><string" + nul + " a=\">\">" + nul + "</string" + nul + "></dict>"),
         bad_xml},
        {"xml: a NUL in an attribute",
         plist_xml("<dict a=\">" + nul + "\"><key>k</key><string>v</string></dict>"), bad_xml},
        {"xml: a NUL in a comment opened as <!-->",
         plist_xml("<dict><key>k</key><!-->" + nul_string + "--></dict>"), bad_xml},
        {"xml: a comment opened as <!-->",
         plist_xml("<dict><key>k</key><!--><string>hidden</string>--><string>v</string></dict>"),
         one("k", "v")},
        {"xml: a processing instruction with a quoted ?>",
         plist_xml("<dict><key>k</key><?x a=\"?>\"" + nul_string + "\"?></dict>"), bad_xml},
        {"xml: a processing instruction with quotes",
         plist_xml("<dict><?x say \"a>b\" 'c'?><key>k</key><string>v</string></dict>"), one("k", "v")},
        {"xml: an attribute holding >",
         plist_xml("<dict><key>MessageType</key><string>Result</string><key>Number</key>"
                   "<integer a=\">5\">7</integer></dict>"),
         result_7},
        {"xml: a NUL in the tag of a DeviceID",
         plist_xml("<dict><key>DeviceList</key><array>" +
                   device("<integer" + nul + ">4611686018427387904</integer" + nul + ">", "a") +
                   device("<integer>77</integer>", "b") + "</array></dict>"),
         bad_xml},
        {"xml: a character reference to NUL", plist_xml("<dict><key>k</key><string>a&#0;b</string></dict>"),
         bad_xml},
        {"xml: references, a section, a comment and an instruction in a string",
         plist_xml("<dict><key>k&amp;</key><string>&lt;&#x41;&#66;<![CDATA[<&>]]><!-- c "
                   "--><?pi?>z</string></dict>"),
         one("k&", "<AB<&>z")},
        {"xml: an entity the document declares",
         "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><dict><key>k</key><string>&e;</string></dict></plist>",
         bad_xml},
        {"xml: an entity nobody declares",
         doctype + "<plist><dict><key>k</key><string>a&e;</string></dict></plist>", bad_xml},
        {"xml: a second value in the plist element", "<plist><dict/><dict/></plist>",
         "the property list has content after its value"},
        {"xml: text behind the value in the plist element", "<plist><dict/>x</plist>",
         "the property list has content after its value"},
        {"xml: a key without its value", plist_xml("<dict><key>k</key></dict>"), bad_xml},
        {"xml: a value without its key", plist_xml("<dict><string>v</string></dict>"), bad_xml},
        {"xml: an element inside a string", plist_xml("<dict><key>k</key><string>a<b/>c</string></dict>"),
         bad_xml},
        {"xml: an element no property list has", plist_xml("<dict><key>k</key><str>v</str></dict>"), bad_xml},
        {"xml: text inside a dictionary", plist_xml("<dict>x<key>k</key><true/></dict>"), bad_xml},
        {"the old text form", "{ MessageType = Result; Number = 0; }", bad_xml},
        {"binary: a reference to the last object",
         bplist({refs(0xd0, {1, 2}), ascii("k"), integer_object(7, 0)}), one("k", 7)},
        {"binary: a reference equal to the object count",
         bplist({refs(0xd0, {1, 3}), ascii("k"), integer_object(7, 0)}), bad_binary},
        {"binary: a top object equal to the object count", patched(two_strings, -16, 3, 8), bad_binary},
        {"binary: an offset into the magic", patched(two_strings, -32 - 4, 0, 4), bad_binary},
        {"binary: references of no width", patched(two_strings, -25, 0, 1), bad_binary},
        {"binary: a key that is no string", bplist({refs(0xd0, {1, 2}), integer_object(1, 0), ascii("v")}),
         bad_binary},
        {"binary: an integer wider than 16 bytes",
         bplist({refs(0xd0, {1, 2}), ascii("k"), "\x15" + std::string(32, '\0')}), bad_binary},
        {"binary: a length that is no integer", bplist({refs(0xd0, {1, 2}), ascii("k"), "\x5f\x51x"}),
         bad_binary},
        {"binary: a string running past the objects",
         bplist({refs(0xd0, {1, 2}), ascii("k"), "\x5f\x11" + big_endian(1000, 2) + "abc"}), bad_binary},
        {"binary: a null", bplist({refs(0xd0, {1, 2}), ascii("k"), nul}), bad_binary},
        {"binary: a UTF-16 surrogate pair", bplist({refs(0xd0, {1, 2}), ascii("k"), utf16(u"\U0001F600")}),
         one("k", "\U0001F600")},
        {"binary: a lone UTF-16 surrogate",
         bplist({refs(0xd0, {1, 2}), ascii("k"), utf16(std::u16string(1, char16_t(0xd800)))}),
         "the property list holds a string that is not UTF-8"},
        {"binary: kinds the program does not read",
         bplist({refs(0xd0, {1, 2}), ascii("k"), refs(0xa0, {3, 4, 5, 6, 7, 8}), "\x09", "\x08",
                 "\x23" + std::string(8, '\0'), "\x33" + std::string(8, '\0'), "\x42xy", "\x80\x05"}),
         one("k", usbmux::Array(6, Value(usbmux::Other{})))},
        {"binary: a set", bplist({refs(0xd0, {1, 2}), ascii("k"), refs(0xc0, {1})}),
         one("k", usbmux::Array{"k"})},
    };
    for (auto& c : cases) {
        StringSource source{fake::frame(c.body)};
        auto reply = usbmux::detail::read_message(source);
        // The alternative held in the variant decides which way the case goes.
        if (auto* text = std::get_if<std::string>(&c.outcome)) {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().kind, ErrorKind::InvalidData) << c.name;
            EXPECT_EQ(reply.error().text, *text) << c.name;
        } else {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
            EXPECT_EQ(*reply, std::get<Dict>(c.outcome)) << c.name;
        }
    }
}

TEST(usbmux, nesting_is_read_to_the_limit_and_refused_one_past_it) {
    for (bool binary : {false, true}) {
        // The top array counts as the first level, so 128 nested arrays are read and 129 are not.
        // Both forms have to agree on this, though their decoders walk the data differently.
        for (int depth : {128, 129}) {
            auto value = usbmux::parse_plist(binary ? binary_chain(depth, 1) : plist_xml(xml_nest(depth)));
            std::string name = (binary ? "binary " : "xml ") + std::to_string(depth);
            if (depth == 128) {
                ASSERT_TRUE(value) << name << ": " << value.error();
                EXPECT_TRUE(value->array()) << name;
            } else {
                ASSERT_FALSE(value) << name;
                EXPECT_EQ(value.error(), too_deep) << name;
            }
        }
    }
}

TEST(usbmux, value_count_and_expanded_size_are_read_to_the_limit_and_refused_one_past_it) {
    // An array and n values: 100,000 values in all are read.
    auto many_xml = [](int n) {
        // The array itself counts as a value, so 99,999 elements make 100,000.
        std::string s = "<array>";
        for (int k = 0; k < n; ++k) s += "<true/>";
        return plist_xml(s + "</array>");
    };
    auto many_binary = [](int n) {
        // Two objects are enough: an array with a 4-byte count whose one-byte references all name
        // the same `true`. The limit therefore has to count values as they are expanded, not the
        // objects stored.
        return bplist({"\xaf\x12" + big_endian(n, 4) + std::string(n, '\x01'), "\x09"});
    };
    // 4 MiB of text once shared strings are expanded is read: 64 copies of 64 KiB, then one byte more.
    std::string block(65'536, 's');
    auto text_xml = [&](bool over) {
        std::string s = "<array>";
        for (int k = 0; k < 64; ++k) s += "<string>" + block + "</string>";
        return plist_xml(s + (over ? "<string>s</string>" : "") + "</array>");
    };
    auto text_binary = [&](bool over) {
        // The count follows as a 1-byte integer (0x10), as 64 no longer fits the marker. Reference
        // 1 is the large block and reference 2 the single "s", so the block is stored once and
        // counted 64 times.
        std::string array = "\xaf\x10";
        array += static_cast<char>(over ? 65 : 64);
        array += std::string(64, '\x01') + (over ? "\x02" : "");
        return bplist({array, ascii(block), ascii("s")});
    };
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: read
    } cases[] = {
        {"xml 100,000 values", many_xml(99'999), ""},
        {"xml 100,001 values", many_xml(100'000), "the property list holds too many values"},
        {"binary 100,000 values", many_binary(99'999), ""},
        {"binary 100,001 values", many_binary(100'000), "the property list holds too many values"},
        {"xml 4 MiB of text", text_xml(false), ""},
        {"xml 4 MiB and a byte of text", text_xml(true), "the property list expands to too many bytes"},
        {"binary 4 MiB of text", text_binary(false), ""},
        {"binary 4 MiB and a byte of text", text_binary(true), "the property list expands to too many bytes"},
    };
    for (auto& c : cases) {
        // parse_plist is called directly because the 4 MiB of XML text is larger than a framed
        // message may be; read_message would refuse it by length first.
        auto value = usbmux::parse_plist(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(value) << c.name << ": " << value.error();
        } else {
            ASSERT_FALSE(value) << c.name;
            EXPECT_EQ(value.error(), c.error) << c.name;
        }
    }
}

// Running out of stack would kill the whole test process, so coming back with an error at all is
// half of what is checked here. A parser that recursed once per level before checking the depth
// would not come back from these bodies.
TEST(usbmux, deep_replies_are_refused_on_a_small_thread_stack) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"xml nesting behind comments", hidden_nesting()},
        {"xml nesting filling a message",
         [] {
             std::string s;
             // 149,790 times 7 characters is 1,048,530 bytes, just under the 1,048,560 a body may
             // have. The arrays are never closed, so the depth has to be refused on the way in,
             // before the missing end tags can matter.
             for (int k = 0; k < 149'790; ++k) s += "<array>";
             return s;
         }()},
        {"binary nesting filling a message", binary_chain(100'000, 1)},
    };
    for (auto& c : cases) {
        // A body over the limit would be refused for its length, and the nesting would go
        // untested.
        ASSERT_LE(c.body.size(), 1'048'560u) << c.name;
        std::string text = on_small_stack([&] {
            StringSource source{fake::frame(c.body)};
            auto reply = usbmux::detail::read_message(source);
            // "read" is no error text, so a reply that is accepted fails the comparison below.
            return reply ? std::string("read") : reply.error().text;
        });
        EXPECT_EQ(text, too_deep) << c.name;
    }
}

TEST(usbmux, shared_values_expanding_past_the_bound_are_refused_in_bounded_memory) {
    // One 60 KB string referenced 99,000 times: a 160 KB reply that would expand to 6 GB.
    std::vector<int> many(99'000, 1);
    // The count, 99,000, stays under the bound of 100,000 values on purpose, so that the size of
    // the text is what stops this reply.
    std::string array = "\xaf\x12" + big_endian(many.size(), 4);
    for (int r : many) array += static_cast<char>(r);
    std::string body = bplist({array, ascii(std::string(60'000, 's'))});
    ASSERT_LT(body.size(), 170'000u);
    StringSource source{fake::frame(body)};
    auto reply = usbmux::detail::read_message(source);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::InvalidData);
    // Copies of 60,000 bytes pass 4,194,304 at the 70th, so the refusal can come long before the
    // 99,000 references are worked through.
    EXPECT_EQ(reply.error().text, "the property list expands to too many bytes");
    // 256 MiB leaves room for what the rest of the process has used, yet is far below the 6 GB of
    // a full expansion.
    EXPECT_LT(peak_rss_kib(), 256 * 1024);

    // Sharing within the bound is read: the string 60 times.
    std::string few = "\xaf\x10\x3c" + std::string(60, '\x01');
    auto value = usbmux::parse_plist(bplist({few, ascii(std::string(60'000, 's'))}));
    ASSERT_TRUE(value) << value.error();
    ASSERT_EQ(value->array()->size(), 60u);
    EXPECT_EQ(value->array()->back().string()->size(), 60'000u);
}

TEST(usbmux, integers_are_read_from_the_bytes_in_both_forms) {
    // In the binary form 1 and 4 bytes are read as unsigned, so ff is 255, while 8 and 16 bytes
    // are signed, so -2 stays -2. Numbers far outside the 64-bit range are held at 2^100 or
    // -2^100: sixty nines and 2^120 both come back as 2^100. They stay recognisably out of range
    // instead of wrapping into a believable value.
    struct Case {
        const char* name;
        std::string body;
        Integer value;
    } cases[] = {
        {"xml 2^64", plist_xml("<integer>18446744073709551616</integer>"), two_to_64},
        {"xml -(2^64 - 5)", plist_xml("<integer>-18446744073709551611</integer>"), -(two_to_64 - 5)},
        {"xml -2^63 - 1", plist_xml("<integer>-9223372036854775809</integer>"), -(Integer(1) << 63) - 1},
        {"xml far beyond", plist_xml("<integer>" + std::string(60, '9') + "</integer>"), Integer(1) << 100},
        {"xml hexadecimal", plist_xml("<integer>0x10</integer>"), 16},
        {"xml padded", plist_xml("<integer>\n\t-7 </integer>"), -7},
        {"xml empty", plist_xml("<integer/>"), 0},
        {"binary 1 byte", bplist({integer_object(0xff, 0)}), 0xff},
        {"binary 4 bytes", bplist({integer_object(0xffffffff, 2)}), 0xffffffff},
        {"binary 8 bytes negative", bplist({integer_object(-2, 3)}), -2},
        {"binary 16 bytes 2^64", bplist({integer_object(two_to_64, 4)}), two_to_64},
        {"binary 16 bytes 2^64 - 1", bplist({integer_object(two_to_64 - 1, 4)}), two_to_64 - 1},
        {"binary 16 bytes -1", bplist({integer_object(-1, 4)}), -1},
        {"binary 16 bytes -2^64", bplist({integer_object(-two_to_64, 4)}), -two_to_64},
        {"binary 16 bytes far beyond", bplist({integer_object(Integer(1) << 120, 4)}), Integer(1) << 100},
        {"binary 16 bytes far below", bplist({integer_object(-(Integer(1) << 120), 4)}),
         -(Integer(1) << 100)},
    };
    for (auto& c : cases) {
        auto value = usbmux::parse_plist(c.body);
        ASSERT_TRUE(value) << c.name << ": " << value.error();
        ASSERT_TRUE(value->integer()) << c.name;
        // The message narrows the number to long long, so for values beyond 64 bits it shows the
        // low bits and not the number that was compared.
        EXPECT_TRUE(*value->integer() == c.value)
            << c.name << ": " << static_cast<long long>(*value->integer());
    }
    // The same integer object shared by several values, and integers inside containers.
    auto shared = usbmux::parse_plist(
        bplist({refs(0xa0, {1, 2, 1}), integer_object(two_to_64, 4), integer_object(7, 0)}));
    ASSERT_TRUE(shared) << shared.error();
    // Object 1 is referenced twice and must give its full value both times.
    EXPECT_EQ(*shared->array(), (usbmux::Array{Value(two_to_64), Value(7), Value(two_to_64)}));
}

TEST(usbmux, modest_nesting_and_shared_values_are_read) {
    // The two shapes that are refused elsewhere when overdone: 100 levels stay under 128, and 12
    // objects with two references each expand to 4,095 values, under 100,000.
    for (auto [n, refs] : {std::pair{100, 1}, std::pair{12, 2}}) {
        auto value = usbmux::parse_plist(binary_chain(n, refs));
        ASSERT_TRUE(value) << n << "x" << refs << ": " << value.error();
        EXPECT_TRUE(value->array());
    }
    std::string nested;
    for (int k = 0; k < 100; ++k) nested += "<array>";
    for (int k = 0; k < 100; ++k) nested += "</array>";
    // The outer array brings the depth to 101, with an empty array and an empty dictionary beside
    // the nested ones.
    EXPECT_TRUE(usbmux::parse_plist(plist_xml("<array><array/><dict/>" + nested + "</array>")));
}

// ---- list ----

TEST(usbmux, device_list_filtering) {
    // Takes Values and not plain types, so an entry can carry an id or a serial of the wrong kind;
    // without `type` the key is left out altogether.
    auto entry = [](Value id, Value serial, std::optional<Value> type = std::nullopt) {
        Dict props;
        props.add("DeviceID", std::move(id)).add("SerialNumber", std::move(serial));
        if (type) props.add("ConnectionType", std::move(*type));
        Dict e;
        e.add("Properties", props);
        return Value(e);
    };
    // Here the id sits one level too high, outside Properties, where it must not be picked up.
    Dict no_props;
    no_props.add("DeviceID", 9);
    Dict props_not_dict;
    props_not_dict.add("Properties", "USB");
    usbmux::Array entries{
        entry(1, "ok-usb", Value("USB")),
        entry(-1, "negative"),
        entry(two_to_64, "too-large"),
        entry("3", "string-id"),
        Value(no_props),
        Value(props_not_dict),
        Value("not a dict"),
        entry(4, 44),                         // serial not a string
        entry(5, "no-type"),                  // counts as USB
        entry(6, "lower", Value("usb")),      // dropped
        entry(7, "net", Value("Network")),    // dropped
        entry(8, "twice", Value("Network")),  // dropped, then its USB entry stays
        entry(9, "twice", Value("USB")),
        entry(10, "twice", Value("USB")),                      // second USB entry of a serial: dropped
        entry(std::numeric_limits<std::uint64_t>::max(), ""),  // largest number, empty serial
        entry(11, "odd-type", Value(7)),                       // a non-string type counts as USB
    };
    // One bad entry costs that entry and not the list. The connection type has to be judged before
    // repeated serials are: otherwise the Network entry of "twice" would claim the serial and its
    // USB entry, number 9, would be lost.
    auto devices = usbmux::devices_from(fake::device_list(entries));
    // In the order of the reply. Entries with no type, or with one that is not a string, come out
    // marked "USB".
    std::vector<usbmux::Device> expected{
        {.serial = "ok-usb", .connection = "USB", .id = 1},
        {.serial = "no-type", .connection = "USB", .id = 5},
        {.serial = "twice", .connection = "USB", .id = 9},
        {.serial = "", .connection = "USB", .id = std::numeric_limits<std::uint64_t>::max()},
        {.serial = "odd-type", .connection = "USB", .id = 11},
    };
    EXPECT_EQ(devices, expected);
}

TEST(usbmux, reply_without_usable_device_list_is_empty) {
    Dict none;
    none.add("MessageType", "Result");
    Dict string_list;
    string_list.add("DeviceList", "nothing");
    // A reply without a list means no devices and is not an error; the same goes for a list of the
    // wrong kind.
    EXPECT_TRUE(usbmux::devices_from(none).empty());
    EXPECT_TRUE(usbmux::devices_from(string_list).empty());
}

TEST(usbmux, list_asks_usbmuxd_and_keeps_its_order) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"b-serial", "USB", 7}, {"net", "Network", 8}, {"a-serial", "USB", 3}});
    auto devices = usbmux::list();
    ASSERT_TRUE(devices) << devices.error().text;
    // The serials are not in alphabetical order, so a sorted result would fail.
    std::vector<usbmux::Device> expected{{"b-serial", "USB", 7}, {"a-serial", "USB", 3}};
    EXPECT_EQ(*devices, expected);
    auto got = muxd.received();
    // One call to list() sends one message, whose bytes are those of the request tested on its own
    // above.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw, usbmux::encode(usbmux::request("ListDevices")));
}

TEST(usbmux, list_reads_an_xml_reply_with_out_of_range_numbers) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    // `id` is whole markup, which lets the second entry give its number as a string.
    auto props = [](const std::string& id, const std::string& serial) {
        return "<dict><key>Properties</key><dict><key>DeviceID</key>" + id +
               "<key>SerialNumber</key><string>" + serial + "</string></dict></dict>";
    };
    muxd.script(fake::Action::reply(fake::frame(plist_xml(
        "<dict><key>DeviceList</key><array>" + props("<integer>-5</integer>", "neg") +
        props("<string>2</string>", "str") + props("<integer>12</integer>", "good") + "</array></dict>"))));
    auto devices = usbmux::list();
    ASSERT_TRUE(devices) << devices.error().text;
    std::vector<usbmux::Device> expected{{"good", "USB", 12}};
    EXPECT_EQ(*devices, expected);
}

// One fake serves the four calls in turn, so the test also covers that a failed call leaves
// nothing behind to spoil the next one.
TEST(usbmux, list_reports_unreadable_replies_and_a_missing_service) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.script(fake::Action::reply(fake::frame(plist_xml("<array/>"))));
    auto not_dict = usbmux::list();
    ASSERT_FALSE(not_dict);
    EXPECT_EQ(not_dict.error().text, "usbmuxd sent a plist that is not a dictionary");

    // A connection closed with no reply ends inside the header, which is a different error from a
    // reply that cannot be read.
    muxd.script(fake::Action::close());
    auto closed = usbmux::list();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::UnexpectedEof);

    muxd.stop_listening();
    auto gone = usbmux::list();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::Os);
    // Refused, not missing: connecting to a socket file with no listener behind it gives
    // ECONNREFUSED, where a path that does not exist would give ENOENT.
    EXPECT_EQ(gone.error().code, ECONNREFUSED);
    EXPECT_EQ(gone.error().text, std::strerror(ECONNREFUSED));

    muxd.resume_listening();
    EXPECT_TRUE(usbmux::list());
}

TEST(usbmux, list_skips_device_numbers_beyond_64_bits_in_both_forms) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    auto props = [](const std::string& id, const std::string& serial) {
        return "<dict><key>Properties</key><dict><key>DeviceID</key><integer>" + id +
               "</integer><key>SerialNumber</key><string>" + serial + "</string></dict></dict>";
    };
    // Cut to 64 bits, 2^64 would become 0 and -18446744073709551609 would become 7, both
    // believable device numbers. 18446744073709551615 is the largest that fits and has to stay.
    muxd.script(fake::Action::reply(fake::frame(
        plist_xml("<dict><key>DeviceList</key><array>" + props("18446744073709551616", "too-large") +
                  props("-18446744073709551609", "wraps-to-7") + props("18446744073709551615", "largest") +
                  props("12", "good") + "</array></dict>"))));
    // Queued before the first call, so the first list() gets the XML reply and the second this
    // one. The id 2^64 + 9 has 9 in its low bits, and -1 has the same low 64 bits as the largest
    // valid number, which stands right after it.
    muxd.script(fake::Action::reply(fake::frame(binary_device_list({
        {integer_object(two_to_64 + 9, 4), ascii("low-bits-9")},
        {integer_object(-1, 4), ascii("minus-one")},
        {integer_object(two_to_64 - 1, 4), ascii("largest")},
        {integer_object(5, 0), ascii("good")},
    }))));
    auto xml = usbmux::list();
    ASSERT_TRUE(xml) << xml.error().text;
    std::vector<usbmux::Device> expected{{"largest", "USB", std::numeric_limits<std::uint64_t>::max()},
                                         {"good", "USB", 12}};
    EXPECT_EQ(*xml, expected);
    auto binary = usbmux::list();
    ASSERT_TRUE(binary) << binary.error().text;
    // The two replies differ just in the number of the "good" device.
    expected.back().id = 5;
    EXPECT_EQ(*binary, expected);
}

TEST(usbmux, list_refuses_a_serial_cut_at_a_nul) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.script(fake::Action::reply(
        fake::frame(binary_device_list({{integer_object(1, 0), ascii(std::string("ab\0cd", 5))}}))));
    // Unlike a bad device number, which costs one entry, a string with a NUL fails the whole
    // reply: the reader refuses it before the devices are looked at.
    auto devices = usbmux::list();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(devices.error().text, "the property list holds a string with a NUL character");
}

TEST(usbmux, a_trickled_reply_ends_within_the_exchange_time_out) {
    // One byte every 250 ms: each read gets its byte long before five seconds, but the whole reply would
    // take about 10 s (list) and 30 s (connect, which would then succeed).
    std::string listing = fake::frame("<plist><dict/></plist>");
    // 126 bytes with the header, about 31 seconds. The reply says 0, so here too patience would be
    // rewarded with success.
    std::string accepted = fake::frame(
        "<plist><dict><key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>"
        "</dict></plist>");
    for (bool list : {true, false}) {
        // A new server for each round. It goes at the end of the round, when its destructor joins
        // the threads.
        TricklingUsbmuxd muxd(list ? listing : accepted, std::chrono::milliseconds(250));
        ::setenv("USBMUXD_SOCKET_ADDRESS", muxd.address().c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        std::string text;
        if (list) {
            auto devices = usbmux::list();
            ASSERT_FALSE(devices) << "listed";
            EXPECT_EQ(devices.error().kind, ErrorKind::Os);
            // The limit on the whole exchange reports the same code as a single read that times
            // out, so callers have one case to handle.
            EXPECT_EQ(devices.error().code, EAGAIN);
            text = devices.error().text;
        } else {
            auto conn = usbmux::connect(1, 8555);
            ASSERT_FALSE(conn) << "connected";
            // A refusal carries no text, so this has to hold before the text is dereferenced
            // below.
            ASSERT_FALSE(conn.error().refused());
            text = *conn.error().text;
        }
        // This bound matters for connect, whose reply would take longer than that. The listing
        // would be complete in under 15 seconds, so there the check that it failed does the work.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(text, std::strerror(EAGAIN));
    }
}

TEST(usbmux, connecting_to_a_service_that_never_accepts_gives_up) {
    // A listener whose queue is full and that never accepts: a blocking connect would wait for ever.
    char dir[] = "/tmp/usbmux-full-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    std::string path = std::string(dir) + "/sock";
    // A queue length of 0 still lets the kernel take in some connections, so the loop below has to
    // fill it first.
    auto listener = testing_support::listen_unix(path, 0);
    ASSERT_TRUE(listener) << listener.error();
    // Keeps the connections that got in open until the end of the test.
    std::vector<usbmux::Conn> queued;
    std::optional<usbmux::Error> failure;
    auto start = std::chrono::steady_clock::now();
    // Stops at the first failure. Eight tries are meant to be more than the queue holds.
    for (int k = 0; k < 8 && !failure; ++k) {
        auto conn = usbmux::Conn::open_at("UNIX:" + path);
        if (conn)
            queued.push_back(std::move(*conn));
        else
            failure = conn.error();
    }
    // If all the tries got in, the queue never filled, and the test fails here instead of passing
    // without having tested anything.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ErrorKind::Os);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    listener->reset();
    std::filesystem::remove_all(dir);
}

TEST(usbmux, silent_service_times_out_after_five_seconds) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    // The fake takes the connection but sends nothing, so the wait is in the read and not in
    // connecting.
    muxd.script(fake::Action::silence());
    auto start = std::chrono::steady_clock::now();
    auto devices = usbmux::list();
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind, ErrorKind::Os);
    EXPECT_EQ(devices.error().code, EAGAIN);
    // Slightly under five seconds, to allow for timer rounding. The upper bound leaves room for a
    // busy machine but not for a second full wait.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(9));
}

// ---- connect ----

TEST(usbmux, connect_results) {
    // An argument of nullopt leaves its key out, which is a different case from a key with a value
    // of the wrong kind.
    auto reply = [](std::optional<Value> type, std::optional<Value> number) {
        Dict d;
        if (type) d.add("MessageType", *type);
        if (number) d.add("Number", *number);
        return d;
    };
    struct Case {
        const char* name;
        Dict reply;
        // Two levels of optional: no failure at all means connected, a failure without text means
        // refused (the answer 3), and a failure with text covers everything else.
        std::optional<usbmux::ConnectFailure> outcome;  // nullopt: connected
    } cases[] = {
        {"0", reply("Result", 0), std::nullopt},
        {"3", reply("Result", 3), usbmux::ConnectFailure{std::nullopt}},
        {"2", reply("Result", 2), usbmux::ConnectFailure{"usbmuxd answered 2"}},
        {"2^64-1", reply("Result", std::numeric_limits<std::uint64_t>::max()),
         usbmux::ConnectFailure{"usbmuxd answered 18446744073709551615"}},
        {"-1", reply("Result", -1), usbmux::ConnectFailure{"usbmuxd gave no result"}},
        {"2^64", reply("Result", two_to_64), usbmux::ConnectFailure{"usbmuxd gave no result"}},
        {"no Number", reply("Result", std::nullopt), usbmux::ConnectFailure{"usbmuxd gave no result"}},
        {"Number a string", reply("Result", "0"), usbmux::ConnectFailure{"usbmuxd gave no result"}},
        {"lower-case type", reply("result", 0), usbmux::ConnectFailure{"usbmuxd gave no result"}},
        {"no type", reply(std::nullopt, 0), usbmux::ConnectFailure{"usbmuxd gave no result"}},
    };
    for (auto& c : cases) {
        auto outcome = usbmux::connect_result(c.reply);
        // Checked before the texts, because outcome and expectation are then both present or both
        // absent when they are dereferenced.
        ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.name;
        if (outcome) {
            EXPECT_EQ(outcome->text, c.outcome->text) << c.name;
        }
    }
}

TEST(usbmux, connect_results_beyond_64_bits_give_no_result) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"udid", "USB", 1}});
    const std::string no_result = "usbmuxd gave no result";
    // Cut to 64 bits, 2^64 would read as 0 and pass for a successful connect, while 2^64 + 3 and
    // -(2^64 - 3) would read as 3 and pass for a refusal. They must give "no result" instead. 2^64
    // - 1 does fit and is reported as the number it is.
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> text;  // nullopt: refused
    } cases[] = {
        {"xml 2^64", xml_result("18446744073709551616"), no_result},
        {"xml -(2^64 - 3)", xml_result("-18446744073709551613"), no_result},
        {"xml 2^64 - 1", xml_result("18446744073709551615"), "usbmuxd answered 18446744073709551615"},
        {"xml 3", xml_result("3"), std::nullopt},
        {"binary 16 bytes 2^64", binary_result(integer_object(two_to_64, 4)), no_result},
        {"binary 16 bytes 2^64 + 3", binary_result(integer_object(two_to_64 + 3, 4)), no_result},
        {"binary 16 bytes -1", binary_result(integer_object(-1, 4)), no_result},
        {"binary 16 bytes 2^64 - 1", binary_result(integer_object(two_to_64 - 1, 4)),
         "usbmuxd answered 18446744073709551615"},
        {"binary 8 bytes -1", binary_result(integer_object(-1, 3)), no_result},
        {"binary 2 bytes 2", binary_result(integer_object(2, 1)), "usbmuxd answered 2"},
        {"binary 1 byte 3", binary_result(integer_object(3, 0)), std::nullopt},
    };
    for (auto& c : cases) {
        muxd.script(fake::Action::reply(fake::frame(c.body)));
        auto conn = usbmux::connect(1, 8555);
        ASSERT_FALSE(conn) << c.name << ": connected";
        EXPECT_EQ(conn.error().text, c.text) << c.name;
    }
}

TEST(usbmux, connect_request_exchanges_the_port_bytes) {
    // 8555 is 0x216b; with its bytes exchanged it is 0x6b21, or 27425. In the same way 1 becomes
    // 0x0100, or 256.
    EXPECT_EQ(usbmux::port_number(8555), 27425u);
    EXPECT_EQ(usbmux::port_number(1), 256u);
    fake::FakeUsbmuxd muxd;
    muxd.use();
    // The device is known but has no app set for it, so the fake refuses the connection.
    muxd.set_devices({{"udid", "USB", 42}});
    auto conn = usbmux::connect(42, 8555);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().refused());
    auto got = muxd.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].dict);
    Dict expected = usbmux::request("Connect");
    // The two keys follow the ones that "ListDevices" also sends, and PortNumber carries the
    // exchanged form, not 8555.
    expected.add("DeviceID", 42).add("PortNumber", 27425);
    EXPECT_EQ(*got[0].dict, expected);
}

TEST(usbmux, connect_failures_through_the_service) {
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"udid", "USB", 1}});
    // 99 is not in the fake's list, which it answers with 2: a failure with text, not a refusal.
    auto unknown = usbmux::connect(99, 8555);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "usbmuxd answered 2");

    muxd.script(
        fake::Action::reply(fake::frame(plist_xml("<dict><key>MessageType</key><string>Result</string>"
                                                  "<key>Number</key><integer>-1</integer></dict>"))));
    auto negative = usbmux::connect(1, 8555);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().text, "usbmuxd gave no result");

    // A header claiming 15 bytes is less than a header's own size. The framing error has to reach
    // the caller of connect word for word.
    muxd.script(fake::Action::reply(fake::frame("", 15)));
    auto bad = usbmux::connect(1, 8555);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "usbmuxd sent a 15-byte message");

    muxd.stop_listening();
    auto gone = usbmux::connect(1, 8555);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, std::strerror(ECONNREFUSED));
}

TEST(usbmux, accepted_connect_becomes_the_stream_and_drops_the_time_out) {
    // The app waits 5.5 seconds, longer than the five-second limit on reads during the exchange.
    // Were that limit still set on the stream, the read below would fail.
    fake::AppServer app([](int fd) {
        // Says nothing for longer than the exchange time-out, then one line.
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        (void)usbmux::write_all_fd(fd, std::string_view("late\n"));
        fake::read_all(fd);
    });
    fake::FakeUsbmuxd muxd;
    muxd.use();
    muxd.set_devices({{"udid", "USB", 5}});
    // The fake passes connections for device 5 on to this port once it has accepted them.
    muxd.set_app(5, app.port());
    auto conn = usbmux::connect(5, 8555);
    ASSERT_TRUE(conn) << conn.error().text.value_or("refused");
    // Starts out non-zero, so that the zeros below must have come from getsockopt. For SO_RCVTIMEO
    // zero means no limit.
    timeval tv{1, 1};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    char buf[16];
    auto n = conn->read(buf);  // waits past five seconds instead of failing
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(std::string(buf, *n), "late\n");
    conn->shutdown();
}

// ---- where usbmuxd is ----

TEST(usbmux, socket_address_forms) {
    fake::FakeUsbmuxd unix_muxd;
    fake::FakeUsbmuxd tcp_muxd(fake::FakeUsbmuxd::Transport::Tcp);
    // Drops the five characters of "UNIX:".
    std::string unix_path = unix_muxd.address().substr(5);

    auto unix_conn = usbmux::Conn::open_at(unix_muxd.address());
    ASSERT_TRUE(unix_conn) << unix_conn.error().text;
    EXPECT_EQ(unix_conn->kind(), usbmux::Conn::Unix);

    auto tcp_conn = usbmux::Conn::open_at(tcp_muxd.address());
    ASSERT_TRUE(tcp_conn) << tcp_conn.error().text;
    EXPECT_EQ(tcp_conn->kind(), usbmux::Conn::Tcp);

    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    std::string port = tcp_muxd.address().substr(tcp_muxd.address().rfind(':') + 1);
    auto by_name = usbmux::Conn::open_at("localhost:" + port);
    ASSERT_TRUE(by_name) << by_name.error().text;
    EXPECT_EQ(by_name->kind(), usbmux::Conn::Tcp);

    // The prefix has to be in capitals: "unix:" is refused even with the path of a socket that is
    // listening. 65536 is one past the largest port and must not wrap to 0, nor may -1 wrap to
    // 65535.
    for (std::string bad : {"unix:" + unix_path, std::string(), std::string("UNIX:"), std::string("no-port"),
                            std::string("127.0.0.1:65536"), std::string("127.0.0.1:-1")}) {
        auto conn = usbmux::Conn::open_at(bad);
        ASSERT_FALSE(conn) << "'" << bad << "'";
        EXPECT_EQ(conn.error().kind, ErrorKind::Os);
        EXPECT_FALSE(conn.error().text.empty());
    }

    // A fresh connection reads with a five-second limit.
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(unix_conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // A client that has connected but not yet exchanged anything already has its limit; it goes
    // once a connect has been accepted.
    EXPECT_EQ(tv.tv_sec, 5);
}

TEST(usbmux, environment_picks_the_socket) {
    fake::FakeUsbmuxd muxd;
    ::setenv("USBMUXD_SOCKET_ADDRESS", muxd.address().c_str(), 1);
    auto from_env = usbmux::Conn::open();
    ASSERT_TRUE(from_env) << from_env.error().text;

    // Unset, or not UTF-8: the system socket, which is there or not on this machine.
    bool system_socket = std::filesystem::exists("/var/run/usbmuxd");
    // The cast gives both elements of the list the same type, without which it could not be
    // deduced. The last value stays in the environment after the test, so a later test has to set
    // its own.
    for (const char* value : {static_cast<const char*>(nullptr), "UNIX:\xff\xfe"}) {
        if (value)
            ::setenv("USBMUXD_SOCKET_ADDRESS", value, 1);
        else
            ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        auto conn = usbmux::Conn::open();
        if (system_socket) {
            // Opening may still fail although the socket exists, for want of permission or of a
            // running daemon, so the kind is checked when there is a connection to ask.
            if (conn) {
                EXPECT_EQ(conn->kind(), usbmux::Conn::Unix);
            }
        } else {
            ASSERT_FALSE(conn);
            // ENOENT is what a missing socket path gives.
            EXPECT_EQ(conn.error().code, ENOENT) << conn.error().text;
        }
    }
}

// ---- the real usbmuxd ----

namespace {

// The real usbmuxd with no device, in a private mount namespace; stopped when this goes.
struct RealUsbmuxd {
    // A named constant because start() returns it and the test compares against it to choose
    // between skipping and failing.
    static constexpr const char* no_namespace =
        "no private mount namespace can be made here (as in a chroot)";
    std::filesystem::path dir;
    // Above 0 just while there is a child that has not been waited for; the destructor goes by
    // this.
    pid_t pid = -1;

    // Returns an empty string once the daemon's socket exists, and otherwise the reason why it
    // could not be had. A child that was started but never opened its socket keeps its pid, so the
    // destructor still stops it.
    std::string start() {
        if (::geteuid() != 0) return "the real usbmuxd needs root (it runs in a private mount namespace)";
        if (!std::filesystem::exists("/usr/sbin/usbmuxd")) return "usbmuxd is not installed";
        char tmpl[] = "/tmp/real-usbmuxd-XXXXXX";
        if (!::mkdtemp(tmpl)) return "no temporary folder";
        dir = tmpl;
        std::string script = VELMORA_SOURCE_DIR "/tests/peers/real_usbmuxd.sh";
        std::string log = (dir / "log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Has to come after the line that opens the log as descriptor 1, because the actions run
        // in the order they were added and this one copies that descriptor for the error output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string d = dir.string();
        // The pointers go into `script` and `d`, which therefore have to outlive the spawn call.
        const char* argv[] = {"/bin/sh", script.c_str(), d.c_str(), nullptr};
        int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return "usbmuxd could not be started";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The socket file is the sign that the daemon is ready, so it is looked for before
            // asking whether the child has ended.
            if (std::filesystem::exists(dir / "run" / "usbmuxd")) return {};
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been reaped, so its number may be reused; without this the
                // destructor could signal some other process.
                pid = -1;
                // The exit status 77 is how the script says that it could not make the namespace.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return no_namespace;
                return "usbmuxd exited at start";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "usbmuxd did not open its socket within 10 seconds";
    }

    std::string address() const { return "UNIX:" + (dir / "run" / "usbmuxd").string(); }

    // Asks with SIGTERM and gives the child five seconds before SIGKILL. The final waitpid may
    // block, since a killed process does end. The folder goes last, when nothing is writing its
    // log there any more.
    ~RealUsbmuxd() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // waitpid gives 0 while the child is still running, so the loop ends when it has been
            // reaped or when the call fails.
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // Empty when start() gave up before making the folder.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace

TEST(usbmux, real_usbmuxd_lists_nothing_and_refuses_an_unknown_device) {
    RealUsbmuxd real;
    if (std::string why = real.start(); !why.empty()) {
        // A machine that cannot run the daemon (no root, not installed, no namespace) skips the
        // test; a daemon that could have run but did not start is a failure.
        if (::geteuid() != 0 || why == "usbmuxd is not installed" || why == RealUsbmuxd::no_namespace)
            GTEST_SKIP() << why;
        FAIL() << why;
    }
    ::setenv("USBMUXD_SOCKET_ADDRESS", real.address().c_str(), 1);
    auto devices = usbmux::list();
    ASSERT_TRUE(devices) << devices.error().text;
    EXPECT_TRUE(devices->empty());
    auto conn = usbmux::connect(12345, 8555);
    ASSERT_FALSE(conn);
    // The same text the fake's answer for an unknown device gives, which ties the fake's behaviour
    // to that of the real daemon.
    EXPECT_EQ(conn.error().text, "usbmuxd answered 2");
}
