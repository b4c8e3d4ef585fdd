// The two property-list forms against each other: every value the reader accepts, of either form, is
// written back out in both (the binary form always; XML when its strings hold only characters XML can
// carry as they are) and read again, and must come back as the same value.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "usbmux.h"
#include "usbmux_detail.h"

namespace {

// Whether XML 1.0 content keeps `s` as it is: no control character but tab and line feed (a carriage
// return comes back as a line feed), and neither U+FFFE nor U+FFFF.
bool xml_keeps_text(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return false;
    return s.find("\xef\xbf\xbe") == std::string_view::npos &&
           s.find("\xef\xbf\xbf") == std::string_view::npos;
}

bool xml_keeps(const usbmux::Value& value) {
    if (auto s = value.string()) return xml_keeps_text(*s);
    if (auto a = value.array())
        for (const auto& item : *a)
            if (!xml_keeps(item)) return false;
    if (auto d = value.dict())
        for (const auto& [key, item] : d->items)
            if (!xml_keeps_text(key) || !xml_keeps(item)) return false;
    return true;
}

void same_when_read_again(const usbmux::Value& value, const std::string& written, const char* form) {
    auto again = usbmux::parse_plist(written);
    if (again && *again == value) return;
    std::fprintf(stderr, "the value written as %s reads %s\n", form,
                 again ? "as another value" : ("with the error: " + again.error()).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = usbmux::parse_plist({reinterpret_cast<const char*>(data), size});
    if (!value) return 0;
    same_when_read_again(*value, usbmux::detail::to_binary(*value), "binary");
    if (xml_keeps(*value)) same_when_read_again(*value, usbmux::detail::to_xml(*value), "XML");
    return 0;
}
