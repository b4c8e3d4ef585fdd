// The application configuration the shell is built from: identity, the one window, the page files
// with their hash sources, the content-security policy, the access grant, the icon and the updater
// settings. Plain values with no GTK in sight, so the configuration can be built and tested alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Package information (what a release is called and which version it carries).
struct PackageInfo {
    std::string name;          // "velmora-desktop"
    std::string display_name;  // "Velmora for OBS"
    std::string version;       // semantic version text, "0.1.1"
    std::string description;
    std::string authors;
};

// The one window: created at build time, shown or hidden as `visible` says.
struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";  // page document, relative to the app's origin
    double width = 800;              // inner size, logical pixels
    double height = 600;
    double min_width = 0;
    double min_height = 0;
    bool visible = true;
};

// An RGBA image, 8 bits per channel, row by row from the top (width * height * 4 bytes).
struct Icon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};

// A hash source for the content-security policy, e.g. "'sha256-…='" (53 characters).
struct HashSource {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string source;
};

// One compiled-in page file: its key ("/app.js") and its Brotli-compressed bytes.
struct PageFile {
    std::string key;
    std::span<const std::uint8_t> brotli;
};

// The page files with the hash sources added to the policy of page documents.
struct PageFiles {
    std::vector<PageFile> files;
    std::vector<HashSource> every_document;                       // for every page document
    std::map<std::string, std::vector<HashSource>> per_document;  // by document key
};

// Who may call through the page bridge: only the app's own origin, only these windows.
struct AccessGrant {
    std::vector<std::string> windows = {"main"};
};

// What the updater needs: where the release manifest is and the key its signatures verify with.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;                // Base64 of a two-line minisign public key
    std::string windows_install_mode;  // kept for the configuration's sake; no effect on Linux
};

// The complete configuration the application is built from.
struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain id; also the single-instance bus name
    PackageInfo package;
    WindowConfig window;
    std::string csp;  // configured policy; page documents get it with the hash sources added
    UpdaterConfig updater;
    std::optional<Icon> default_icon;
    bool global_bridge = true;  // the bridge is the page's global `window.__SHELL__`
    PageFiles page;
    AccessGrant grant;
    std::string scheme = "app";  // the app's origin is "<scheme>://localhost"
};

}  // namespace shell
