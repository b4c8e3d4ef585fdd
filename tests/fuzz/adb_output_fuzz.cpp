// What adb prints: the device list, the forward list and a phone's battery report. The input is
// split at NUL bytes into the three outputs (one output alone feeds all three readers).
#include <string_view>
#include <vector>

#include "adb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t nul = input.find('\0', start);
        parts.push_back(
            input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    auto part = [&](std::size_t i) { return parts.size() > i ? parts[i] : parts[0]; };
    auto devices = adb::parse_devices(part(0));
    for (std::uint8_t slot = 0; slot < 8; slot += 7) {
        (void)adb::forwards_in_place(part(1), "emulator-5554", slot);
        for (const auto& device : devices) (void)adb::forwards_in_place(part(1), device.first, slot);
    }
    (void)adb::parse_battery(part(2));
    return 0;
}
