// A phone's slot (0 to 7, kept for good) and what it gives: the phone number shown to the user, the
// ports on this computer and the link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The number of slots; a slot is 0 to slot_count - 1.
inline constexpr std::uint8_t slot_count = 8;

// The phone app's ports on the phone: its page, and the second one Android phones forward.
inline constexpr std::uint16_t phone_app_port = 8555;
inline constexpr std::uint16_t phone_app_second_port = 8554;

// The phone number shown to the user: slot + 1; 0 means no number.
constexpr std::uint8_t phone_number(std::uint8_t slot) { return static_cast<std::uint8_t>(slot + 1); }
// The local main port of a slot: 8555 + 10 × slot.
constexpr std::uint16_t slot_port(std::uint8_t slot) { return static_cast<std::uint16_t>(8555 + 10 * slot); }
// The second port of a slot on this computer (8554 + 10 × slot), forwarded to the phone's 8554.
constexpr std::uint16_t second_port(std::uint8_t slot) {
    return static_cast<std::uint16_t>(8554 + 10 * slot);
}

// The link of a slot: "http://127.0.0.1:{port}/".
inline std::string slot_link(std::uint8_t slot) {
    return "http://127.0.0.1:" + std::to_string(slot_port(slot)) + "/";
}

// "Port {port} on this computer is busy or blocked: {why}".
inline std::string port_busy_text(std::uint16_t port, std::string_view why) {
    return "Port " + std::to_string(port) + " on this computer is busy or blocked: " + std::string(why);
}
