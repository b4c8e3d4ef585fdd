// phones.txt, the slot map. A map read from any file must be written and read back unchanged, and
// give every serial it holds that serial's slot.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "phones.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzz::temp_dir() / "phones.txt";
    static const auto again = fuzz::temp_dir() / "again" / "phones.txt";
    fuzz::write_file(file, {reinterpret_cast<const char*>(data), size});
    auto map = phones::PhoneMap::load(file);
    for (const auto& [serial, slot] : map.entries) {
        if (map.slot_for(serial) != slot) {
            std::fprintf(stderr, "phones: a serial read from the file does not get its slot back\n");
            std::abort();
        }
    }
    (void)map.slot_for("serial-never-seen");
    if (auto saved = map.save(again); !saved) {
        std::fprintf(stderr, "phones: save failed: %s\n", saved.error().c_str());
        std::abort();
    }
    if (phones::PhoneMap::load(again) != map) {
        std::fprintf(stderr, "phones: the map read back differs from the map written\n");
        std::abort();
    }
    return 0;
}
