/*
 * Turns the constants compiled in through context_data.inc into the records the shell works with.
 * build() copies the text settings into owned strings and takes the page part from page_files(),
 * which passes each file on still compressed. page_file() looks in the same table but decompresses
 * the match on every call. Nothing here keeps state or needs a particular order of calls.
 */
#include "context.h"

#include "context_data.inc"
#include "shell/page.h"

namespace context {

namespace {

std::string str(std::string_view s) { return std::string(s); }

shell::PageFiles page_files() {
    shell::PageFiles page;
    // The spans point straight at the compiled-in arrays, so no file content is copied; only the
    // keys become owned strings.
    for (const auto& f : data::files)
        page.files.push_back({str(f.key), std::span<const std::uint8_t>(f.data, f.size)});
    for (std::size_t i = 0; i < data::script_hashes_count; ++i)
        page.every_document.push_back({shell::HashSource::Kind::Script, str(data::script_hashes[i])});
    // The page documents hold no inline script or style, so their own lists are empty.
    for (const auto& f : data::files)
        if (f.key.ends_with(".html")) page.per_document[str(f.key)] = {};
    return page;
}

}  // namespace

shell::Config build() {
    shell::Config c;
    c.product_name = str(data::product_name);
    c.version = str(data::version);
    c.identifier = str(data::identifier);
    c.package = {str(data::package_name), str(data::product_name), str(data::version),
                 str(data::package_description), str(data::package_authors)};
    c.window.label = str(data::window_label);
    c.window.title = str(data::window_title);
    c.window.url = str(data::window_url);
    c.window.width = data::window_width;
    c.window.height = data::window_height;
    c.window.min_width = data::window_min_width;
    c.window.min_height = data::window_min_height;
    c.window.visible = data::window_visible;
    c.csp = str(data::csp);
    for (std::size_t i = 0; i < data::updater_endpoints_count; ++i)
        c.updater.endpoints.push_back(str(data::updater_endpoints[i]));
    c.updater.pubkey = str(data::updater_pubkey);
    c.updater.windows_install_mode = str(data::updater_install_mode);
    // sizeof gives the byte count only while icon_rgba is a true array; through a pointer it would
    // measure the pointer.
    c.default_icon = shell::Icon{data::icon_width, data::icon_height,
                                 std::span<const std::uint8_t>(data::icon_rgba, sizeof data::icon_rgba)};
    c.global_bridge = data::global_bridge;
    c.page = page_files();
    // Drops whatever a fresh Config already lists, so that the grant covers exactly the configured
    // windows.
    c.grant.windows.clear();
    for (std::size_t i = 0; i < data::grant_windows_count; ++i)
        c.grant.windows.push_back(str(data::grant_windows[i]));
    return c;
}

std::optional<std::string> page_file(std::string_view key) {
    // The whole key must match, leading slash included: "index.html" does not find "/index.html".
    for (const auto& f : data::files)
        if (f.key == key) return shell::brotli_decode(std::span<const std::uint8_t>(f.data, f.size));
    return std::nullopt;
}

std::vector<std::string> bundle_icons() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < data::bundle_icons_count; ++i) out.push_back(str(data::bundle_icons[i]));
    return out;
}

}  // namespace context
