/*
 * Checks, decodes, trims, splits and parses text byte by byte, independent of the C locale. One
 * strict sequence check underlies validation, decoding the first code point and the lossy copy,
 * while Unicode trimming uses a lighter decoder that expects valid input. Trimming and splitting
 * return views into the caller's text, so that text must outlive them; the lossy copy and the
 * clipped text are strings of their own.
 */
#include "text.h"

namespace text {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad` set to how many bytes form
// the maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    // Bytes are compared as unsigned, since a plain `char` may be negative from 0x80 on. `s` must
    // not be empty, as its first byte is read at once.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // The second byte's range shuts out what the lead byte alone cannot: after E0 and F0 the
        // overlong forms, after ED the surrogates from U+D800, after F4 anything above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        // `bad` already counts the bytes that fitted, so a text ending in E2 82 gives 2 and costs
        // one replacement character, not two.
        if (i >= s.size()) return 0;
        const unsigned char x = b(i);
        if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return 0;
        bad = i + 1;
    }
    return need;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point at `s[i]` of valid UTF-8 text and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence that would run past the end is taken as one byte, so nothing beyond `s` is read.
    if (i + len > s.size()) {
        len = 1;
        return c;
    }
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003, an em space.
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return v;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len;
        if (!is_unicode_space(code_point(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Going backwards, the start of the last code point is found by stepping over its
        // continuation bytes (10xxxxxx).
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        if (!is_unicode_space(code_point(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view trim_bytes(std::string_view s, std::string_view space) {
    const auto begin = s.find_first_not_of(space);
    // Text that is all white space gives an empty view at the end of `s`, still pointing into the
    // caller's text.
    if (begin == std::string_view::npos) return s.substr(s.size());
    return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

}  // namespace

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, bad);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::optional<CodePoint> first_code_point(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, bad);
    if (n == 0) return std::nullopt;
    std::size_t len = 0;
    const char32_t value = code_point(s, 0, len);
    return CodePoint{value, n};
}

std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, bad);
        if (n) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            // `bad` is at least 1, so the loop moves on with every pass.
            s.remove_prefix(bad);
        }
    }
    return out;
}

std::string_view trim(std::string_view s, Space space) {
    switch (space) {
        case Space::c_locale:
            return trim_bytes(s, " \t\n\v\f\r");
        case Space::html:
            return trim_bytes(s, " \t\n\f\r");
        case Space::unicode:
            return trim_unicode(s);
    }
    return s;
}

std::vector<std::string_view> lines(std::string_view s, Cr cr) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        const bool ended = nl != std::string_view::npos || cr == Cr::at_end;
        // Only one carriage return goes: "a\r\r\n" gives the line "a\r".
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t most) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `value` never overflows even when `most` is the largest
        // 64-bit number. With `most` 255, "256" reaches 25 and the digit 6, and 25 > (255 - 6) /
        // 10 = 24 refuses it; the digit 5 gives 25 and passes. Testing `digit > most` first keeps
        // the subtraction from wrapping.
        if (digit > most || value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string clip(std::string_view s, std::size_t most) {
    std::size_t points = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // a continuation byte
        // The cut falls at the first byte of the code point after the last one allowed: "abc" with
        // `most` 2 becomes "ab…", while "ab" comes back whole. The ellipsis is not counted in
        // `most`.
        if (points++ == most) return std::string(s.substr(0, i)) + "…";
    }
    return std::string(s);
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // 3145728 gives "3 MiB" and 1572864 stays "1572864 bytes"; the first test keeps zero from
    // reading "0 MiB".
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace text
