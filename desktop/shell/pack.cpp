// Build tool: turns the application configuration (app.json) and the page files into a C++ source
// fragment of constants: the configuration's values, the page files compressed with Brotli, the
// SHA-256 hash sources of the page scripts, and the default window icon as raw RGBA pixels.
//
//   velmora_pack APP_JSON OUT_INC PAGE_FILE...
//
// Page files are named relative to the page folder that app.json names ("build.frontendDist",
// relative to app.json's own folder); their keys are "/" + that name. Fails (status 1, one line on
// stderr) on any missing or mistyped configuration value or unreadable file, so the program never
// carries a half-built configuration.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string hash_source(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A C++ string literal; octal escapes for everything but plain printable ASCII.
std::string literal(const std::string& s) {
    std::string out = "std::string_view(\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += "\", " + std::to_string(s.size()) + ")";
    return out;
}

std::string bytes(const std::string& data) {
    std::string out = "{";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 24 == 0) out += "\n    ";
        out += std::to_string(static_cast<unsigned char>(data[i]));
        out += ',';
    }
    if (data.empty()) out += "0";  // a zero-size array is not C++; the size constant says 0
    out += "\n}";
    return out;
}

const json& at(const json& j, const std::string& path) {
    const json* cur = &j;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!cur->is_object() || !cur->contains(key)) throw std::runtime_error("app.json: missing " + path);
        cur = &(*cur)[key];
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return *cur;
}

std::string text(const json& j, const std::string& path) {
    const json& v = at(j, path);
    if (!v.is_string()) throw std::runtime_error("app.json: " + path + " is not a string");
    return v.get<std::string>();
}

double number(const json& j, const std::string& key) {
    const json& v = at(j, key);
    if (!v.is_number()) throw std::runtime_error("app.json: " + key + " is not a number");
    return v.get<double>();
}

std::vector<std::string> texts(const json& j, const std::string& path) {
    const json& v = at(j, path);
    if (!v.is_array()) throw std::runtime_error("app.json: " + path + " is not a list");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) throw std::runtime_error("app.json: " + path + " holds a non-string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string string_list(const std::string& name, const std::vector<std::string>& items) {
    std::string out = "inline constexpr std::string_view " + name + "[] = {";
    for (const auto& i : items) out += literal(i) + ", ";
    if (items.empty()) out += "std::string_view()";
    out += "};\ninline constexpr std::size_t " + name + "_count = " + std::to_string(items.size()) + ";\n";
    return out;
}

std::string icon_pixels(const fs::path& png, int& width, int& height) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pixbuf) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot read icon " + png.string() + ": " + why);
    }
    if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        g_object_unref(pixbuf);
        pixbuf = with_alpha;
    }
    width = gdk_pixbuf_get_width(pixbuf);
    height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::string out;
    for (int y = 0; y < height; ++y)
        out.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
                   static_cast<std::size_t>(width) * 4);
    g_object_unref(pixbuf);
    return out;
}

json read_config(const fs::path& app_json) {
    try {
        return json::parse(read_file(app_json));
    } catch (const json::exception& e) {
        throw std::runtime_error("app.json: " + std::string(e.what()));
    }
}

// The configuration's values, the bundle icons last.
void write_config(std::ostream& o, const json& j, const fs::path& app_json) {
    const json& windows = at(j, "app.windows");
    if (!windows.is_array() || windows.size() != 1)
        throw std::runtime_error("app.json: app.windows must hold exactly one window");
    const json& w = windows[0];
    const json& visible = at(w, "visible");
    if (!visible.is_boolean()) throw std::runtime_error("app.json: visible is not a boolean");
    const json& global = at(j, "app.withGlobalBridge");
    if (!global.is_boolean()) throw std::runtime_error("app.json: app.withGlobalBridge is not a boolean");

    o << "// Generated by velmora_pack from " << app_json.filename().string() << " and the page files.\n"
      << "// Do not edit; change the sources and rebuild.\n"
      << "#pragma once\n#include <cstddef>\n#include <cstdint>\n#include <string_view>\n\n"
      << "namespace context::data {\n\n";
    o << "inline constexpr std::string_view product_name = " << literal(text(j, "productName")) << ";\n";
    o << "inline constexpr std::string_view version = " << literal(text(j, "version")) << ";\n";
    o << "inline constexpr std::string_view identifier = " << literal(text(j, "identifier")) << ";\n";
    o << "inline constexpr std::string_view package_name = " << literal(text(j, "package.name")) << ";\n";
    o << "inline constexpr std::string_view package_description = " << literal(text(j, "package.description"))
      << ";\n";
    o << "inline constexpr std::string_view package_authors = " << literal(text(j, "package.authors"))
      << ";\n";
    o << "inline constexpr bool global_bridge = " << (global.get<bool>() ? "true" : "false") << ";\n";
    o << "inline constexpr std::string_view window_label = " << literal(text(w, "label")) << ";\n";
    o << "inline constexpr std::string_view window_title = " << literal(text(w, "title")) << ";\n";
    o << "inline constexpr std::string_view window_url = " << literal(text(w, "url")) << ";\n";
    o.precision(17);
    o << "inline constexpr double window_width = " << std::showpoint << number(w, "width") << ";\n";
    o << "inline constexpr double window_height = " << number(w, "height") << ";\n";
    o << "inline constexpr double window_min_width = " << number(w, "minWidth") << ";\n";
    o << "inline constexpr double window_min_height = " << number(w, "minHeight") << ";\n"
      << std::noshowpoint;
    o << "inline constexpr bool window_visible = " << (visible.get<bool>() ? "true" : "false") << ";\n";
    o << "inline constexpr std::string_view csp = " << literal(text(j, "app.security.csp")) << ";\n";
    o << string_list("grant_windows", texts(j, "app.security.grant.windows"));
    o << string_list("updater_endpoints", texts(j, "plugins.updater.endpoints"));
    o << "inline constexpr std::string_view updater_pubkey = " << literal(text(j, "plugins.updater.pubkey"))
      << ";\n";
    o << "inline constexpr std::string_view updater_install_mode = "
      << literal(text(j, "plugins.updater.windows.installMode")) << ";\n";
}

// The bundle icons, and the default window icon from the first PNG among them.
void write_icon(std::ostream& o, const json& j, const fs::path& base) {
    const auto icons = texts(j, "bundle.icon");
    o << string_list("bundle_icons", icons);
    fs::path icon_png;
    for (const auto& i : icons)
        if (fs::path(i).extension() == ".png") {
            icon_png = base / i;
            break;
        }
    if (icon_png.empty()) throw std::runtime_error("app.json: bundle.icon names no PNG icon");
    int iw = 0, ih = 0;
    const std::string rgba = icon_pixels(icon_png, iw, ih);
    o << "\ninline constexpr int icon_width = " << iw << ";\ninline constexpr int icon_height = " << ih
      << ";\ninline constexpr std::uint8_t icon_rgba[] = " << bytes(rgba) << ";\n\n";
}

// The page files compressed, their table, and the hashes of the scripts among them.
void write_files(std::ostream& o, const fs::path& page_dir, const std::vector<std::string>& names) {
    std::vector<std::string> script_hashes, keys;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string data = read_file(page_dir / names[i]);
        const std::string packed = compress(data);
        o << "inline constexpr std::uint8_t file_" << i << "[] = " << bytes(packed) << ";\n";
        o << "inline constexpr std::size_t file_" << i << "_size = " << packed.size() << ";\n";
        keys.push_back("/" + names[i]);
        if (fs::path(names[i]).extension() == ".js") script_hashes.push_back(hash_source(data));
    }
    o << "\nstruct FileData {\n    std::string_view key;\n    const std::uint8_t* data;\n    std::size_t "
         "size;\n};\n";
    o << "inline constexpr FileData files[] = {\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        o << "    {" << literal(keys[i]) << ", file_" << i << ", file_" << i << "_size},\n";
    o << "};\n";
    o << string_list("script_hashes", script_hashes);
}

// Written whole to a temporary name, then renamed: a failed run leaves no half file behind.
void write_whole(const fs::path& out_file, const std::string& content) {
    const fs::path tmp = out_file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_file);
}

void pack(const fs::path& app_json, const fs::path& out_file, const std::vector<std::string>& names) {
    const json j = read_config(app_json);
    const fs::path base = app_json.parent_path();
    const fs::path page_dir = base / text(j, "build.frontendDist");
    std::ostringstream o;
    write_config(o, j, app_json);
    write_icon(o, j, base);
    write_files(o, page_dir, names);
    o << "\n}  // namespace context::data\n";
    write_whole(out_file, o.str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: velmora_pack APP_JSON OUT_INC PAGE_FILE...\n";
        return 2;
    }
    try {
        pack(argv[1], argv[2], std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "velmora_pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
