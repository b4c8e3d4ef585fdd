// Serving the compiled-in page: Brotli decoding, the policy a page document is served with, content
// types, and which page calls the bridge lets through. Pure functions, tested without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace shell {

// Decompresses Brotli data; nothing when the data are not a complete Brotli stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data);

// The decompressed bytes of the page file with exactly this key ("/index.html"); nothing when no
// file has the key or its data do not decompress. Decodes on every call, caches nothing.
std::optional<std::string> page_file(const PageFiles& files, std::string_view key);

// The configured policy with the gathered hash sources added: script hashes go into "script-src"
// (created when missing, "'self'" first unless present), style hashes into "style-src" likewise.
// Directives are written back joined by "; ", sources by single spaces; empty pieces are dropped.
std::string served_policy(std::string_view policy, std::span<const HashSource> hashes);

// The content type of a page file by its key's extension ("application/octet-stream" if unknown).
std::string content_type(std::string_view key);

// What a request at the app's origin is answered with.
struct Response {
    int status = 200;  // 200, or 404 when no page file matches
    std::string content_type;
    std::string body;
    std::optional<std::string> csp;  // the "Content-Security-Policy" header, page documents only
};

// Answers a request path at the app's origin ("/index.html"; "/" means "/index.html"). Only keys
// ending in ".html" carry a policy: the configured one with every-document then own hash sources.
Response serve(const Config& config, std::string_view path);

// The app's own origin for a configuration, "<scheme>://localhost".
std::string app_origin(const Config& config);

// The origin ("scheme://host[:port]") of an address; empty when it has none.
std::string origin_of(std::string_view uri);

// Whether an address is one of the app's own documents (its origin is exactly `app_origin`):
// the only ones the window may show, hold the bridge in, and send events to.
bool is_own_document(std::string_view app_origin, std::string_view uri);

// Whether a page call may run: the name must be bound, the calling window granted and the page
// at the app's own origin. Fails with the text the page's `invoke` rejects with.
std::expected<void, std::string> check_call(const std::set<std::string, std::less<>>& commands,
                                            const AccessGrant& grant, std::string_view app_origin,
                                            std::string_view name, std::string_view window,
                                            std::string_view origin);

}  // namespace shell
