/*
 * Supplies the steps an updater needs from outside: fetching over HTTPS, checking a minisign
 * signature and putting the new program in place of the old one. The settings are checked up
 * front, then the steps are bound into three callbacks that hold their own copies of the HTTP
 * options, the key and the target path, so they don't depend on the settings object afterwards.
 * Installing checks the kind of program but not its signature, so verification has to succeed
 * first. Failures come back as text.
 */
#include "update_transport.h"

#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "https.h"
#include "paths.h"
#include "text.h"
#include "unique_fd.h"

namespace update_transport {
namespace {

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Four characters decode to three bytes, and the 3 extra cover a partial last group: 56
    // characters get room for 45 bytes and fill at most 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // White space anywhere in the text is skipped. Because an end pointer is passed, the decoder
    // reports success even when it stops early at a foreign character; comparing that pointer with
    // the end of the text is what refuses such input.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a key or signature file: a carriage return ends a line wherever it stands at its end.
std::vector<std::string_view> lines_of(std::string_view text) { return text::lines(text, text::Cr::at_end); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The HTTP status is handed on with the body, so judging it is left to the caller. An error here
// means that no usable answer was obtained.
std::expected<updater::Answer, std::string> get(const std::string& url, const std::string& accept,
                                                std::uint64_t limit, const HttpOptions& options,
                                                const updater::OnChunk& on_chunk) {
    if (!starts_with_https(url)) return std::unexpected("the address is not https: " + url);
    auto got = https::get(url, limit,
                          {.ca_file = options.ca_file,
                           .connect_timeout = options.connect_timeout,
                           .stall_timeout = options.stall_timeout,
                           .headers = {"Accept: " + accept},
                           .user_agent = options.user_agent,
                           .statuses = https::Statuses::answer_all,
                           .on_piece = on_chunk});
    if (got) return updater::Answer{got->status, std::move(got->body)};
    switch (got.error().kind) {
        case https::Failure::Kind::no_client:
            return std::unexpected(std::string("the HTTPS client could not start"));
        case https::Failure::Kind::too_large:
            return std::unexpected("the answer is larger than " + text::size_text(limit));
        case https::Failure::Kind::transfer:
            break;
    }
    return std::unexpected(std::move(got.error().text));
}

// The configured value is base64 around a whole key file, so it is decoded twice: first the file's
// text, then the key on its second line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view configured) {
    const std::string invalid = "The update key is not a minisign public key.";
    if (sodium_init() < 0) return std::unexpected(std::string("The signature checker could not start."));
    auto text = base64_decode(configured);
    if (!text) return std::unexpected(invalid);
    auto lines = lines_of(*text);
    if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:")) return std::unexpected(invalid);
    auto raw = base64_decode(lines[1]);
    // The 42 bytes are the algorithm "Ed" (2), the key id (8) and the Ed25519 key (32), which is
    // why the copies below start at offsets 2 and 10.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(invalid);
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, key.id.size());
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

// Two signatures must both match: the first covers the data, the second covers the first signature
// together with the trusted comment. The parts are checked for form before any cryptography runs.
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature) {
    const std::string unreadable = "The update's signature could not be read.";
    if (sodium_init() < 0) return std::unexpected(std::string("The signature checker could not start."));
    std::string text;
    // The signature may be the file's plain text or that text in base64; the first words tell
    // which.
    if (starts_with(signature, "untrusted comment:")) {
        text = signature;
    } else if (auto decoded = base64_decode(signature)) {
        text = std::move(*decoded);
    } else {
        return std::unexpected(unreadable);
    }
    auto lines = lines_of(text);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], trusted_prefix))
        return std::unexpected(unreadable);
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The 74 bytes are the algorithm (2), the key id (8) and the signature itself (64); the second
    // signature is the bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(unreadable);

    std::string algorithm = sig->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return std::unexpected(std::string("The update's signature uses an unknown algorithm."));
    // The id is only a label that allows a clearer message; the signature check below is what
    // decides.
    if (std::memcmp(sig->data() + 2, key.id.data(), key.id.size()) != 0)
        return std::unexpected(std::string("The update was signed with another key."));
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int bad;
    // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. The two are not
    // interchangeable, so the wrong branch would refuse a good file.
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
    }
    if (bad != 0) return std::unexpected(std::string("The update's signature does not match the download."));

    // What was signed is the 64 raw signature bytes followed by the comment without its prefix.
    // Leaving the prefix in, or a carriage return at the end, would make a genuine comment fail.
    std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
    signed_comment += lines[2].substr(trusted_prefix.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("The update's signature has a forged trusted comment."));
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> data) {
    if (target.empty()) return std::unexpected(std::string("This copy of the program cannot be updated."));
    // Used for the error message alone; a bare file name is reported as being in ".".
    std::filesystem::path dir =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // The old file's permission bits exactly, whatever the umask.
    mode_t mode = 0755;
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755. When there is no old file to ask, 0755 stays.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto written = files::write_atomically(
        target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
        files::Mode::exactly(mode));
    if (!written)
        return std::unexpected("Could not write the update into " + dir.string() + ": " + written.error());
    return {};
}

// The running program's own header is the measure: word size, byte order and machine must equal
// it, so no list of architectures is needed.
std::expected<void, std::string> check_runnable(std::span<const std::uint8_t> data) {
    // The ELF identification, e_type and e_machine: the first 20 bytes in both classes.
    constexpr std::size_t head = EI_NIDENT + 4;
    std::array<std::uint8_t, head> own{};
    {
        UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (exe.fd < 0 || ::pread(exe.fd, own.data(), own.size(), 0) != static_cast<ssize_t>(own.size()))
            return std::unexpected(
                std::string("The update cannot be checked: this program's file cannot be read."));
    }
    const std::string not_a_program = "The update is not a Linux program.";
    // The length is tested first, because the reads below reach up to byte 19.
    if (data.size() < head || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0)
        return std::unexpected(not_a_program);
    std::uint16_t type = 0;
    std::memcpy(&type, data.data() + EI_NIDENT, sizeof type);
    // The two bytes at EI_NIDENT + 2 are e_machine, which follows the two-byte e_type. They can be
    // compared raw, since the byte order has just been matched.
    if (data[EI_CLASS] != own[EI_CLASS] || data[EI_DATA] != own[EI_DATA] ||
        std::memcmp(data.data() + EI_NIDENT + 2, own.data() + EI_NIDENT + 2, 2) != 0)
        return std::unexpected(std::string("The update is a program for another kind of computer."));
    // Read in our own byte order, which the bundle's has just been found to be.
    if (type != ET_EXEC && type != ET_DYN) return std::unexpected(not_a_program);
    // A type 2 AppImage carries this mark in bytes 8 to 10, inside the ELF identification. An
    // ordinary executable for the same machine passes the checks above and is refused here.
    constexpr std::array<std::uint8_t, 3> mark = {'A', 'I', 2};
    if (!std::equal(mark.begin(), mark.end(), data.begin() + 8))
        return std::unexpected(std::string("The update is not an AppImage."));
    return {};
}

// Symbolic links are resolved so that the rename replaces the real file and not the link to it. If
// that fails, for example because the file does not exist, the path is used as given.
std::filesystem::path install_target(const std::optional<std::filesystem::path>& appimage,
                                     const std::filesystem::path& executable) {
    const std::filesystem::path path = appimage.value_or(executable);
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return ec ? path : resolved;
}

Settings settings_for(std::vector<std::string> endpoints, std::string pubkey, std::string package_version,
                      const std::filesystem::path& executable) {
    // Whether the program runs as an AppImage decides two things: which file gets replaced and
    // which targets are asked for.
    const auto appimage = paths::appimage(executable);
    Settings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = std::move(pubkey);
    s.package_version = std::move(package_version);
    s.install_path = install_target(appimage, executable);
    s.targets = updater::running_targets(appimage.has_value());
    return s;
}

std::expected<updater::Updater, std::string> obtain(const Settings& settings) {
    if (settings.endpoints.empty()) return std::unexpected(std::string("No update address is configured."));
    // A single address that is not https refuses the whole configuration before anything is
    // fetched. get repeats the test on each address it is handed.
    for (const auto& endpoint : settings.endpoints)
        if (!starts_with_https(endpoint))
            return std::unexpected("The update address is not secure (https): " + endpoint);
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = updater::parse_semver(settings.package_version);
    if (!current)
        return std::unexpected("The program's version is not a semantic version: " +
                               settings.package_version);

    updater::Transport transport;
    transport.get = [http = settings.http](const std::string& url, const std::string& accept,
                                           std::uint64_t limit, const updater::OnChunk& on_chunk) {
        return get(url, accept, limit, http, on_chunk);
    };
    transport.verify = [k = *key](std::span<const std::uint8_t> bytes, const std::string& signature) {
        return verify(k, bytes, signature);
    };
    transport.install = [path = settings.install_path](
                            std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        // A signed file of the maker's is not yet a program this computer can start.
        if (auto runnable = check_runnable(bytes); !runnable) return runnable;
        return replace_file(path, bytes);
    };
    return updater::Updater(settings.endpoints, *current, settings.targets, std::move(transport));
}

}  // namespace update_transport
