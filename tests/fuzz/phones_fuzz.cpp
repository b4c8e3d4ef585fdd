// phones.txt, the slot map. A map read from any file must give every serial it holds that serial's
// slot, and be written and read back unchanged but for the serials the file cannot hold.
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
    phones::PhoneMap kept;
    for (const auto& entry : map.entries)
        if (phones::PhoneMap::can_keep(entry.first)) kept.entries.push_back(entry);
    if (phones::PhoneMap::load(again) != kept) {
        std::fprintf(stderr, "phones: the map read back differs from the map written\n");
        std::abort();
    }
    return 0;
}
