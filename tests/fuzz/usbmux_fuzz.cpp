// usbmuxd's replies: one framed message (the header is made here, the input is the body, XML or
// binary property list) read as the client reads it, then the two replies the program looks into,
// and the writers given back what the reader made.
#include <algorithm>
#include <cstring>

#include "usbmux.h"
#include "usbmux_detail.h"

namespace {

// The message's bytes as a stream, as the connection would give them.
struct Memory {
    std::string_view rest;
    std::expected<std::size_t, usbmux::Error> read(std::span<char> buffer) {
        std::size_t n = std::min(buffer.size(), rest.size());
        std::memcpy(buffer.data(), rest.data(), n);
        rest.remove_prefix(n);
        return n;
    }
};

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string framed;
    put_u32(framed, static_cast<std::uint32_t>(usbmux::header_size + size));
    put_u32(framed, 1);
    put_u32(framed, 8);
    put_u32(framed, 1);
    framed.append(reinterpret_cast<const char*>(data), size);
    Memory stream{framed};
    auto reply = usbmux::detail::read_message(stream);
    if (!reply) return 0;
    (void)usbmux::devices_from(*reply);
    (void)usbmux::connect_result(*reply);
    (void)usbmux::to_xml(*reply);
    (void)usbmux::detail::to_binary(*reply);
    return 0;
}
