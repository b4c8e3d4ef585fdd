// The base's text rules: UTF-8 checking and lossy decoding, trimming, line splitting, decimal numbers.
#include "text.h"

#include <gtest/gtest.h>

#include <limits>

using text::Cr;
using text::Space;

// Checks the text functions with tables of inputs and expected results, one table per function.
// The byte cases sit on the borders of the UTF-8 rules, and the number and size cases on either
// side of a limit. Expectations in the loops print the input when they fail, and do not stop the
// cases after it.
TEST(text, valid_utf8_is_strict) {
    struct Case {
        const char* what;
        std::string_view bytes;
        bool valid;
    };
    using namespace std::string_view_literals;
    // The overlong cases decode to values that fit a shorter form: E0 9F BF would be U+07FF, which
    // two bytes hold, and F0 8F BF BF would be U+FFFF, which three hold. ED A0 80 would be U+D800,
    // and F4 90 80 80 would be U+110000, one past the highest. The `sv` suffix keeps the bytes
    // after the NUL, where a plain literal would end.
    const Case cases[] = {
        {.what = "empty", .bytes = "", .valid = true},
        {.what = "ASCII with a NUL", .bytes = "a\0b"sv, .valid = true},
        {.what = "two, three and four bytes", .bytes = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", .valid = true},
        {.what = "the highest code point", .bytes = "\xF4\x8F\xBF\xBF", .valid = true},
        {.what = "a lone continuation byte", .bytes = "\x80", .valid = false},
        {.what = "overlong two bytes", .bytes = "\xC0\x80", .valid = false},
        {.what = "overlong two bytes, C1", .bytes = "\xC1\xBF", .valid = false},
        {.what = "overlong three bytes", .bytes = "\xE0\x9F\xBF", .valid = false},
        {.what = "overlong four bytes", .bytes = "\xF0\x8F\xBF\xBF", .valid = false},
        {.what = "a surrogate", .bytes = "\xED\xA0\x80", .valid = false},
        {.what = "above U+10FFFF", .bytes = "\xF4\x90\x80\x80", .valid = false},
        {.what = "a lead byte past F4", .bytes = "\xF5\x80\x80\x80", .valid = false},
        {.what = "FF", .bytes = "\xFF", .valid = false},
        {.what = "cut short at the end", .bytes = "ok\xE2\x82", .valid = false},
        {.what = "a continuation byte missing", .bytes = "\xE2\x82\x41", .valid = false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.bytes), c.valid) << c.what;
}

// An empty result means no valid sequence at the start, which differs from a NUL: that is a code
// point of value 0 and size 1. Bytes after the first sequence do not matter, so E2 80 AE followed
// by "x" gives size 3.
TEST(text, first_code_point_reads_one_strict_sequence) {
    struct Case {
        std::string_view bytes;
        std::optional<std::pair<char32_t, std::size_t>> point;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", std::nullopt},
        {"\0x"sv, std::pair{U'\0', 1u}},
        {"Ab", std::pair{U'A', 1u}},
        {"\xC2\x80", std::pair{U'\u0080', 2u}},
        {"\xE2\x80\xAEx", std::pair{U'\u202E', 3u}},
        {"\xF0\x9F\x98\x80", std::pair{U'\U0001F600', 4u}},
        {"\xF4\x8F\xBF\xBF", std::pair{U'\U0010FFFF', 4u}},
        {"\x80", std::nullopt},
        {"\xC0\xAF", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
        {"\xF4\x90\x80\x80", std::nullopt},
        {"\xE2\x82", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = text::first_code_point(c.bytes);
        // This has to stop the test on a mismatch, since the comparison below dereferences
        // `c.point`.
        ASSERT_EQ(got.has_value(), c.point.has_value()) << c.bytes;
        if (got) {
            EXPECT_EQ(std::pair(got->value, got->size), *c.point) << c.bytes;
        }
    }
}

TEST(text, decode_lossy_replaces_each_maximal_invalid_prefix_once) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string_view bytes;
        std::string decoded;
    };
    // One replacement covers the longest run that could still have begun a valid sequence. F0 9F
    // 98 is such a run of three, so it gives one mark. After ED a valid second byte is at most 9F,
    // so A0 does not belong to it and the three bytes give three marks.
    const Case cases[] = {
        {.bytes = "plain \xC3\xA9", .decoded = "plain \xC3\xA9"},
        {.bytes = "a\xF0\x9F\x98", .decoded = "a" + r},   // a cut four-byte sequence is one
        {.bytes = "\xC0\xAF", .decoded = r + r},          // C0 starts nothing
        {.bytes = "\xE2\x82\x41", .decoded = r + "A"},    // the A is kept
        {.bytes = "\xED\xA0\x80", .decoded = r + r + r},  // a surrogate: ED then two strays
        {.bytes = "\xFF\xFE", .decoded = r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::decode_lossy(c.bytes), c.decoded) << c.bytes;
        EXPECT_TRUE(text::valid_utf8(text::decode_lossy(c.bytes))) << c.bytes;
    }
}

// The three rules differ at the edges: the vertical tab is space for c_locale and unicode but not
// for html, and U+00A0 is space for unicode but not for c_locale. White space inside the text
// stays, as "a b" shows.
TEST(text, trim_takes_the_white_space_of_its_rule) {
    struct Case {
        Space space;
        std::string_view in, out;
    };
    // The digits after \xA0 are written as escapes because a hex escape would swallow a plain
    // "42".
    const Case cases[] = {
        {.space = Space::c_locale, .in = " \t\r\n\f\v 42 \v", .out = "42"},
        {.space = Space::c_locale, .in = "\xC2\xA0\x34\x32", .out = "\xC2\xA0\x34\x32"},
        {.space = Space::c_locale, .in = " \t ", .out = ""},
        {.space = Space::html, .in = " \t\r\n\f a b \f", .out = "a b"},
        {.space = Space::html, .in = "\va\v", .out = "\va\v"},  // no vertical tab in HTML
        {.space = Space::unicode, .in = "\xC2\xA0\xE3\x80\x80 Pixel 7\xE2\x80\xA8\v", .out = "Pixel 7"},
        {.space = Space::unicode, .in = "\xC2\x85x\xE2\x80\x8A", .out = "x"},
        {.space = Space::unicode,
         .in = "\xE2\x80\x8B\x78",
         .out = "\xE2\x80\x8B\x78"},  // zero width: no space
        {.space = Space::unicode, .in = "", .out = ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in, c.space), c.out) << c.in;
}

// A line feed ends a line and does not open another, so "a\n" is one line and "\n\n" is two empty
// ones. The rules part when the last line has a carriage return but no line feed: for "a\r\nb\r",
// before_lf keeps "b\r" while at_end gives "b".
TEST(text, lines_drop_a_carriage_return_as_their_rule_says) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string_view in;
        Lines before_lf, at_end;
    };
    const Case cases[] = {
        {.in = "", .before_lf = {}, .at_end = {}},
        {.in = "a", .before_lf = {"a"}, .at_end = {"a"}},
        {.in = "a\n", .before_lf = {"a"}, .at_end = {"a"}},
        {.in = "a\r\nb\n", .before_lf = {"a", "b"}, .at_end = {"a", "b"}},
        {.in = "a\r\nb\r", .before_lf = {"a", "b\r"}, .at_end = {"a", "b"}},
        {.in = "\r", .before_lf = {"\r"}, .at_end = {""}},
        {.in = "a\r\r\n", .before_lf = {"a\r"}, .at_end = {"a\r"}},  // one carriage return at most
        {.in = "\n\n", .before_lf = {"", ""}, .at_end = {"", ""}},
        {.in = "a\rb", .before_lf = {"a\rb"}, .at_end = {"a\rb"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lines(c.in, Cr::before_lf), c.before_lf) << c.in;
        EXPECT_EQ(text::lines(c.in, Cr::at_end), c.at_end) << c.in;
    }
}

// The bound is on the value and not on the number of digits, so 25 digits that are mostly leading
// zeros still read as 7. 18446744073709551616 is 2^64: a sum that wrapped would come out as 0 and
// pass, so the overflow has to be noticed while the digits are read.
TEST(text, parse_decimal_takes_plus_digits_up_to_the_most) {
    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view in;
        std::uint64_t most;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {.in = "7", .most = 7, .value = 7},
        {.in = "8", .most = 7, .value = std::nullopt},
        {.in = "9", .most = 0, .value = std::nullopt},
        {.in = "0", .most = 0, .value = 0},
        {.in = "+3", .most = 7, .value = 3},
        {.in = "0000000000000000000000007", .most = 7, .value = 7},
        {.in = "+", .most = 7, .value = std::nullopt},
        {.in = "", .most = 7, .value = std::nullopt},
        {.in = "++1", .most = 7, .value = std::nullopt},
        {.in = "-1", .most = 7, .value = std::nullopt},
        {.in = " 1", .most = 7, .value = std::nullopt},
        {.in = "1 ", .most = 7, .value = std::nullopt},
        {.in = "1a", .most = 7, .value = std::nullopt},
        {.in = "255", .most = 255, .value = 255},
        {.in = "256", .most = 255, .value = std::nullopt},
        {.in = "4294967295", .most = u32, .value = u32},
        {.in = "4294967296", .most = u32, .value = std::nullopt},
        {.in = "18446744073709551615", .most = u64, .value = u64},
        {.in = "18446744073709551616", .most = u64, .value = std::nullopt},
        {.in = "99999999999999999999999", .most = u64, .value = std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_decimal(c.in, c.most), c.value) << c.in;
}

// The limit counts code points and not bytes: four two-byte letters with a limit of 3 keep six
// bytes. The mark comes on top of the limit, so "abcd" at 3 becomes four code points. Text that
// fits exactly gets no mark.
TEST(text, clip_cuts_at_the_most_code_points_and_marks_the_cut) {
    struct Case {
        std::string in;
        std::size_t most;
        std::string out;
    };
    const Case cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc…"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9…"},
        {"ab\xf0\x9f\x98\x80", 2, "ab…"},
        {"x", 0, "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::clip(c.in, c.most), c.out) << c.in << " " << c.most;
}

// 268435456 is 256 times 1048576 and reads in MiB, while one byte more than 1 MiB falls back to
// bytes. Zero is a multiple as well but is still named in bytes.
TEST(text, size_text_names_whole_mebibytes_and_bytes_otherwise) {
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    const Case cases[] = {
        {0, "0 bytes"},     {1000, "1000 bytes"},       {1048575, "1048575 bytes"},
        {1048576, "1 MiB"}, {1048577, "1048577 bytes"}, {268435456, "256 MiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::size_text(c.bytes), c.text) << c.bytes;
}
