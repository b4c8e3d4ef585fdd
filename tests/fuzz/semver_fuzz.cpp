// Semantic versions: parse, print and compare. The input is two versions split at the first NUL
// (or at the middle). A parsed version must print to a text that parses to an equal version and
// prints the same again, and the order must be one order whichever side is asked.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updater.h"

namespace {

void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "semver: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void check_round_trip(std::string_view text) {
    auto v = updater::parse_semver(text);
    if (!v) return;
    std::string printed = updater::to_string(*v);
    auto again = updater::parse_semver(printed);
    if (!again) fail("the printed version does not parse", text);
    if (!(*again == *v)) fail("the printed version reads as another version", text);
    if (updater::to_string(*again) != printed) fail("printing is not stable", text);
    if (again->build != v->build) fail("the build part is lost", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t cut = input.find('\0');
    std::string_view a = cut == std::string_view::npos ? input.substr(0, size / 2) : input.substr(0, cut);
    std::string_view b = cut == std::string_view::npos ? input.substr(size / 2) : input.substr(cut + 1);
    check_round_trip(input);
    check_round_trip(a);
    check_round_trip(b);
    auto x = updater::parse_semver(a);
    auto y = updater::parse_semver(b);
    if (x && y) {
        auto xy = *x <=> *y;
        auto yx = *y <=> *x;
        if ((xy < 0) != (yx > 0) || (xy == 0) != (yx == 0))
            fail("the order depends on the side asked", input);
        if ((*x == *y) != (xy == 0)) fail("equality and order disagree", input);
    }
    return 0;
}
