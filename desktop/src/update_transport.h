// The updater's ways to the outside world: HTTPS GETs through `https::get` (system trust store,
// peer and host verification always on, HTTPS only, redirects included), minisign signatures
// checked with libsodium, and the install that atomically replaces the program's file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater.h"

namespace update_transport {

// Limits and trust of the HTTPS client. The product keeps the defaults.
struct HttpOptions {
    // Extra CA bundle to trust instead of the system's (tests point it at their own CA).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds connect_timeout{30};
    // A transfer that moves no byte for this long fails.
    std::chrono::seconds stall_timeout{60};
    std::string user_agent = "velmora-desktop";
};

// GET of an https:// address with "Accept: {accept}", following https redirects. `on_chunk` sees
// every piece of a 2xx body with the Content-Length when the answer gives one; the body of any
// other status is not read. Fails with curl's reason when the server cannot be reached, the
// certificate is not trusted, the address is not https or the transfer stalls; and with "the answer
// is larger than 1 MiB" (`limit`) when the Content-Length says so, before any of the body is kept,
// or when more than `limit` bytes arrive.
std::expected<updater::Answer, std::string> get(const std::string& url, const std::string& accept,
                                                std::uint64_t limit, const HttpOptions& options,
                                                const updater::OnChunk& on_chunk);

// A minisign public key: its 8-byte id and the Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads the configured key: standard Base64 of the two-line minisign public-key text. Fails when
// it is not that.
std::expected<PublicKey, std::string> parse_public_key(std::string_view configured);

// Checks a minisign signature of `data`: the prehashed "ED" form (BLAKE2b-512 of the data) or the
// legacy "Ed" form, made by `key`, and the signature over its trusted comment. `signature` is the
// signature file's text or standard Base64 of it.
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature);

// Checks that `data` is an AppImage this computer runs: an ELF executable of the running program's
// class, byte order and machine, carrying the AppImage type-2 mark ("AI\x02" at offset 8). Fails
// with a text for the user otherwise, or when the running program's own header cannot be read.
std::expected<void, std::string> check_runnable(std::span<const std::uint8_t> data);

// Replaces `target` with `data` atomically: a temporary file in the same folder with the old
// file's permissions (0755 when there is none), flushed, then renamed over it. Temporary files of
// installs killed mid-way are removed first.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> data);

// The file an install replaces: `appimage` (the AppImage the program runs from, as
// `paths::appimage` finds it) when there is one, else the running executable; symbolic links
// resolved.
std::filesystem::path install_target(const std::optional<std::filesystem::path>& appimage,
                                     const std::filesystem::path& executable);

// What the updater is built from.
struct Settings {
    std::vector<std::string> endpoints;  // the configured manifest addresses
    std::string pubkey;                  // the configured minisign key (Base64 of its two lines)
    std::string package_version;         // the running version, "0.1.1"
    std::filesystem::path install_path;  // as `install_target` gives it
    std::vector<std::string> targets;    // as `updater::running_targets` gives them
    HttpOptions http;
};

// The settings for this process: the configured values, the target and install path from the
// running executable and the AppImage it runs from (`paths::appimage`).
Settings settings_for(std::vector<std::string> endpoints, std::string pubkey, std::string package_version,
                      const std::filesystem::path& executable);

// Builds the updater on this transport. Fails when no endpoint is given, an endpoint is not
// https, the key does not read or the package version is not a semantic version.
std::expected<updater::Updater, std::string> obtain(const Settings& settings);

}  // namespace update_transport
