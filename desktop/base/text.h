// Text rules every module reads outside input with: UTF-8, white space, lines and decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Whether `s` is strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// A code point and the length in bytes of the UTF-8 sequence that spells it.
struct CodePoint {
    char32_t value;
    std::size_t size;
};

// The code point that starts `s`, under the rules of `valid_utf8`; none when `s` is empty or does not
// start with a valid sequence.
std::optional<CodePoint> first_code_point(std::string_view s);

// `s` as UTF-8 with each maximal invalid prefix replaced by one U+FFFD, as the Unicode standard
// recommends.
std::string decode_lossy(std::string_view s);

// `s` cut to at most `most` code points, with "…" after the cut when one was made; the cut never
// splits a UTF-8 sequence. For texts from peers that would otherwise enter a line at any length.
std::string clip(std::string_view s, std::size_t most);

// A size for a message: "{n} MiB" when it is a whole number of MiB, else "{n} bytes".
std::string size_text(std::uint64_t bytes);

// Which white space `trim` takes off.
enum class Space {
    c_locale,  // the bytes of C's isspace: " \t\n\v\f\r"
    html,      // HTML's ASCII white space, no vertical tab: " \t\n\f\r"
    unicode,   // the code points of Unicode's White_Space, on valid UTF-8 text
};

// `s` without `space` at either end.
std::string_view trim(std::string_view s, Space space);

// Which carriage returns end a line.
enum class Cr {
    before_lf,  // only one that ends the line together with a line feed
    at_end,     // also one that ends the text
};

// The lines of `s`, each ended by a line feed (which, with a carriage return `cr` counts as part of
// the line end, is not kept); the last needs no line feed, and after a final one no empty line follows.
std::vector<std::string_view> lines(std::string_view s, Cr cr);

// The number that `s` spells as "+"? digits (leading zeros allowed), when it is at most `most`; none
// for anything else (a sign alone, a minus, a space, a larger number).
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t most);

}  // namespace text
