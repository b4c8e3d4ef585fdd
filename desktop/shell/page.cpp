/*
 * Turns a request path into an answer from the embedded page files and decides which addresses and
 * calls belong to the app. A request goes through serve, which has the matching file decompressed
 * and, for a .html key, merges the hash sources into the configured policy text. origin_of cuts an
 * address down to its scheme and host; is_own_document compares the result with the app's origin,
 * and check_call expects it ready made. No state is kept between calls.
 */
#include "page.h"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

#include "text.h"

namespace shell {

// The input is handed over whole, so a result that asks for more input means a cut-off stream; it
// ends the loop just as an error does.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[16384];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result =
            BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appends the filled part: the decoder lowers available_out by what it wrote.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    // Anything but a finished stream with no bytes left over is damaged data.
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

// The first entry with the key decides: if its data are damaged the result is empty and later
// entries are not tried.
std::optional<std::string> page_file(const PageFiles& files, std::string_view key) {
    for (const auto& f : files.files)
        if (f.key == key) return brotli_decode(f.brotli);
    return std::nullopt;
}

namespace {

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// served_policy skips them itself.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        out.emplace_back(
            s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// With no hashes the directive is neither made nor changed. Once script-src exists it replaces
// default-src for scripts, so a new one needs 'self' or the app's own script files would no longer
// be admitted by address.
void add_hashes(std::vector<Directive>& directives, const std::string& name,
                const std::vector<std::string>& hashes) {
    if (hashes.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
        directives.push_back({name, {}});
        // push_back may have moved the storage, so the iterator is taken anew.
        it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
        it->sources.push_back("'self'");
    for (const auto& h : hashes) it->sources.push_back(h);
}

}  // namespace

// With one script hash H, "default-src 'self';" becomes "default-src 'self'; script-src 'self' H".
std::string served_policy(std::string_view policy, std::span<const HashSource> hashes) {
    std::vector<Directive> directives;
    for (const auto& piece : split(policy, ';')) {
        const auto d = text::trim(piece, text::Space::html);
        if (d.empty()) continue;
        Directive dir;
        for (const auto& word : split(d, ' ')) {
            if (word.empty()) continue;
            if (dir.name.empty())
                dir.name = word;
            else
                dir.sources.push_back(word);
        }
        directives.push_back(std::move(dir));
    }
    std::vector<std::string> scripts, styles;
    for (const auto& h : hashes) (h.kind == HashSource::Kind::Script ? scripts : styles).push_back(h.source);
    add_hashes(directives, "script-src", scripts);
    add_hashes(directives, "style-src", styles);

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

std::string content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
    };
    for (const auto& [ext, type] : types)
        if (key.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

Response serve(const Config& config, std::string_view path) {
    const std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
    Response r;
    auto body = page_file(config.page, key);
    if (!body) {
        r.status = 404;
        r.content_type = "text/plain";
        return r;
    }
    r.body = std::move(*body);
    r.content_type = content_type(key);
    if (key.ends_with(".html")) {
        // Gathered in a copy, since the document's own hashes are appended and config stays as it
        // is for the next request.
        std::vector<HashSource> gathered = config.page.every_document;
        if (auto it = config.page.per_document.find(key); it != config.page.per_document.end())
            gathered.insert(gathered.end(), it->second.begin(), it->second.end());
        r.csp = served_policy(config.csp, gathered);
    }
    return r;
}

std::string app_origin(const Config& config) { return config.scheme + "://localhost"; }

std::string origin_of(std::string_view uri) {
    const auto colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto end = uri.find_first_of("/?#", colon + 3);
    return std::string(uri.substr(0, end));
}

// Without the first test an empty app origin would match an address that has no origin, as both
// are empty texts.
bool is_own_document(std::string_view app_origin, std::string_view uri) {
    return !app_origin.empty() && origin_of(uri) == app_origin;
}

// The order decides the message: a page at another origin is refused before its window or the
// command name is looked up, so the answer does not tell it which commands exist.
std::expected<void, std::string> check_call(const std::set<std::string, std::less<>>& commands,
                                            const AccessGrant& grant, std::string_view app_origin,
                                            std::string_view name, std::string_view window,
                                            std::string_view origin) {
    if (origin != app_origin)
        return std::unexpected("command " + std::string(name) + " not allowed: the page at " +
                               (origin.empty() ? std::string("an unknown address") : std::string(origin)) +
                               " is not the application's own page");
    if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end())
        return std::unexpected("command " + std::string(name) + " not allowed in window " +
                               std::string(window));
    if (!commands.contains(name)) return std::unexpected("command " + std::string(name) + " not found");
    return {};
}

}  // namespace shell
