// Internals of the usbmux client that tests, fakes and the bridge benchmark reach: the writers of any value
// in both property-list forms and the framed reads. Not for the program's other modules.
#pragma once

#include <array>
#include <cerrno>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "usbmux.h"

namespace usbmux::detail {

// Writes a value as an XML property list, as `to_xml` writes a dictionary.
std::string to_xml(const Value& value);
// Writes a value as a binary property list (fakes use it to answer in the other form); every integer keeps
// its value.
std::string to_binary(const Value& value);

// Reads exactly buffer.size() bytes from `source` (anything with `read(std::span<char>)` returning
// std::expected<std::size_t, Error>), repeating interrupted reads; an early end is UnexpectedEof.
template <class Source>
std::expected<void, Error> read_exact(Source& source, std::span<char> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = source.read(buffer.subspan(done));
        if (!n) {
            if (n.error().kind == ErrorKind::Os && n.error().code == EINTR) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) return std::unexpected(Error{ErrorKind::UnexpectedEof, 0, "unexpected end of stream"});
        done += *n;
    }
    return {};
}

// Reads one framed message from `source` and returns its dictionary. The length is checked before any
// body byte is read; header fields other than the length are not looked at.
template <class Source>
std::expected<Dict, Error> read_message(Source& source) {
    std::array<char, header_size> header{};
    if (auto r = read_exact(source, header); !r) return std::unexpected(r.error());
    auto length = body_length(header);
    if (!length) return std::unexpected(length.error());
    std::vector<char> body(*length, 0);
    if (auto r = read_exact(source, body); !r) return std::unexpected(r.error());
    return parse_body(body);
}

}  // namespace usbmux::detail
