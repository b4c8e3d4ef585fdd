// HTTPS GETs over libcurl, and the settings every transfer of the program shares.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace https {

// HTTPS only, redirects included (at most 10); the certificate and host name are always checked
// against the system's trust store, or against `ca_file` when one is given (tests). No signals.
void secure(CURL* handle, const std::optional<std::filesystem::path>& ca_file);

// How a status outside 200 to 299 is taken.
enum class Statuses {
    // Every status is an answer; only the body of a 2xx is read.
    answer_all,
    // A status of 400 or above fails with curl's text ("The requested URL returned error: 404");
    // the body of any other is read.
    fail_from_400,
};

// Sees every piece of the body as it is kept, with the Content-Length when the answer gives one.
using OnPiece = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

struct Options {
    // Certificates to trust instead of the system's store (tests point it at their own CA).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds connect_timeout{30};
    // A transfer that moves no byte for this long fails.
    std::chrono::seconds stall_timeout{60};
    // Request header lines ("Accept: application/json"); none of the program's own by default.
    std::vector<std::string> headers;
    // No User-Agent line without one.
    std::optional<std::string> user_agent;
    Statuses statuses = Statuses::answer_all;
    // An exception it throws ends the transfer with its text.
    OnPiece on_piece;
};

struct Answer {
    long status = 0;
    std::vector<std::uint8_t> body;  // empty for a status whose body is not read
};

struct Failure {
    enum class Kind {
        no_client,  // libcurl could not start
        too_large,  // the Content-Length or the body passed the limit
        transfer,   // `text` says why
    };
    Kind kind = Kind::transfer;
    // curl's reason, the progress callback's, or that the memory ran out.
    std::string text;
};

// One GET of `url`, following https redirects, the body held in memory up to `limit` bytes. An
// announced Content-Length past the limit is refused before any of the body is kept; one that fits
// is reserved. Without one the whole limit is reserved, so the body is never copied while it grows.
std::expected<Answer, Failure> get(const std::string& url, std::uint64_t limit, const Options& options);

}  // namespace https
