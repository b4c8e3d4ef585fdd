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

namespace phones {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// "+"? digits, value below the number of slots; leading zeros are fine.
std::optional<std::uint8_t> parse_slot(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const auto first = s.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    s.remove_prefix(first);
    if (s.size() != 1) return std::nullopt;
    const auto value = static_cast<std::uint8_t>(s.front() - '0');
    if (value >= slots) return std::nullopt;
    return value;
}

}  // namespace

PhoneMap PhoneMap::load(const std::filesystem::path& path) {
    PhoneMap map;
    const auto read = files::read_whole(path);
    if (!read || !valid_utf8(*read)) return map;
    const std::string& text = *read;

    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(end + 1);
            // Only a carriage return that ends the line together with a line feed is dropped.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (std::count(line.begin(), line.end(), ' ') != 1) continue;
        const auto space = line.find(' ');
        if (space == 0) continue;
        const auto slot = parse_slot(line.substr(space + 1));
        if (!slot) continue;
        map.remember(std::string(line.substr(0, space)), *slot);
    }
    return map;
}

std::expected<void, std::string> PhoneMap::save(const std::filesystem::path& path) const {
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
    if (slot >= slots) return false;
    for (const auto& [known, _] : entries)
        if (known == serial) return false;
    entries.emplace_back(serial, slot);
    return true;
}

std::optional<std::uint8_t> PhoneMap::slot_for(const std::string& serial) const {
    std::array<bool, slots> held{};
    for (const auto& [known, slot] : entries) {
        if (known == serial) return slot;
        if (slot < slots) held[slot] = true;
    }
    for (std::uint8_t s = 0; s < slots; ++s)
        if (!held[s]) return s;
    return std::nullopt;
}

bool PhoneMap::can_keep(std::string_view serial) {
    if (serial.empty() || !valid_utf8(serial)) return false;
    return std::none_of(serial.begin(), serial.end(), [](char c) {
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
