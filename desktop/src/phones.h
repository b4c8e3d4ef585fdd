// The slot map: every phone met keeps its slot (0 to 7) for good, across runs, in "phones.txt".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slots.h"

namespace phones {

// Serial to slot, in the order the pairs were read or added; pairs are never removed or changed.
struct PhoneMap {
    std::vector<std::pair<std::string, std::uint8_t>> entries;

    // Reads the map from `path`. Never fails: a missing, unreadable or non-UTF-8 file gives an empty
    // map, and a line that is not "serial slot" is skipped.
    static PhoneMap load(const std::filesystem::path& path);

    // Writes the whole map to `path` (creating its folders), replacing the old file atomically.
    // Fails with the system's error text.
    std::expected<void, std::string> save(const std::filesystem::path& path) const;

    // Adds (serial, slot) unless the serial is already known or the slot is out of range;
    // true when the pair was added.
    bool remember(const std::string& serial, std::uint8_t slot);

    // The serial's slot, else the lowest slot no pair holds, else none (all slots are held).
    std::optional<std::uint8_t> slot_for(const std::string& serial) const;

    // The file's text: "serial slot\n" for every pair the file can hold, in order.
    std::string to_txt() const;

    // Whether the file can hold `serial` so that it reads back as itself: not empty, valid UTF-8, and
    // no white space or control character. Other serials keep their slot for this run only.
    static bool can_keep(std::string_view serial);

    friend bool operator==(const PhoneMap&, const PhoneMap&) = default;
};

}  // namespace phones
