// The settings every HTTPS transfer of the program shares.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <optional>

namespace https {

// HTTPS only, redirects included (at most 10); the certificate and host name are always checked
// against the system's trust store, or against `ca_file` when one is given (tests). No signals.
void secure(CURL* handle, const std::optional<std::filesystem::path>& ca_file);

}  // namespace https
