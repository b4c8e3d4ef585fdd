/*
 * Turns a text file of "serial slot" lines into a list of pairs in memory and back. Loading passes
 * each well-formed line through the same adding step that callers use, so a repeated serial or a
 * slot out of range is refused in one place. Looking up a slot changes nothing: a new serial holds
 * its slot only once the caller adds the pair, and the pair reaches the disk only when the map is
 * saved.
 */
#include "phones.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "files.h"
#include "text.h"

namespace phones {
namespace {

// "+"? digits, value below the number of slots; leading zeros are fine.
std::optional<std::uint8_t> parse_slot(std::string_view s) {
    const auto value = text::parse_decimal(s, slot_count - 1);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

}  // namespace

PhoneMap PhoneMap::load(const std::filesystem::path& path) {
    PhoneMap map;
    const auto read = files::read_whole(path);
    if (!read || !text::valid_utf8(*read)) return map;

    // Only a carriage return that ends the line together with a line feed is dropped.
    for (const std::string_view line : text::lines(*read, text::Cr::before_lf)) {
        // Exactly one space is required: "abc 3" is read, while "abc", "a b 3" and a line with a
        // trailing space are skipped.
        if (std::count(line.begin(), line.end(), ' ') != 1) continue;
        const auto space = line.find(' ');
        if (space == 0) continue;
        const auto slot = parse_slot(line.substr(space + 1));
        if (!slot) continue;
        // The first line for a serial wins, because remember refuses one already known. Two
        // serials with the same slot are both kept.
        map.remember(std::string(line.substr(0, space)), *slot);
    }
    return map;
}

std::expected<void, std::string> PhoneMap::save(const std::filesystem::path& path) const {
    // A bare file name has no parent folder, so there is nothing to create.
    const auto folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
    }

    // Written beside the file and renamed over it, so a crash or a full disk never leaves a half-written map.
    return files::write_atomically(path, to_txt());
}

bool PhoneMap::remember(const std::string& serial, std::uint8_t slot) {
    if (slot >= slot_count) return false;
    for (const auto& [known, _] : entries)
        if (known == serial) return false;
    entries.emplace_back(serial, slot);
    return true;
}

std::optional<std::uint8_t> PhoneMap::slot_for(const std::string& serial) const {
    // With slots 0 and 2 held, an unknown serial gets 1. The range check before marking keeps the
    // index inside the array, since entries is public and can be filled without remember.
    std::array<bool, slot_count> held{};
    for (const auto& [known, slot] : entries) {
        if (known == serial) return slot;
        if (slot < slot_count) held[slot] = true;
    }
    for (std::uint8_t s = 0; s < slot_count; ++s)
        if (!held[s]) return s;
    return std::nullopt;
}

bool PhoneMap::can_keep(std::string_view serial) {
    if (serial.empty() || !text::valid_utf8(serial)) return false;
    return std::none_of(serial.begin(), serial.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would compare as negative and every non-ASCII
        // serial would be refused.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
    });
}

std::string PhoneMap::to_txt() const {
    std::string text;
    for (const auto& [serial, slot] : entries) {
        if (!can_keep(serial)) continue;
        text += serial;
        text += ' ';
        text += std::to_string(slot);
        text += '\n';
    }
    return text;
}

}  // namespace phones
