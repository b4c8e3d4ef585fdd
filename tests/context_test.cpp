// The compiled-in configuration: identity, window, policy, updater settings, icon, page files and
// their hash sources, as built from desktop/app.json, desktop/icons and ui/.
#include "context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adb.h"
#include "identity.h"
#include "shell/page.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string and no error, so a wrong path shows up as a failed comparison.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Encodes the 32 raw bytes of the digest, not its hex text, which is the form a policy's hash
// source uses.
std::string base64_sha256(const std::string& data) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    guint8 digest[32];
    // Room in the buffer on the way in, bytes written on the way out.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    // GLib owns neither result once it is returned: the text is copied into a string first and
    // then freed.
    std::string out = b64;
    g_free(b64);
    return out;
}

std::string base64_decode(const std::string& text) {
    gsize len = 0;
    guchar* raw = g_base64_decode(text.c_str(), &len);
    // The length comes from the decoder, because decoded key bytes may include zeros that would
    // end a C string early.
    std::string out(reinterpret_cast<char*>(raw), len);
    g_free(raw);
    return out;
}

}  // namespace

TEST(context, identity_and_window_are_the_configured_ones) {
    const shell::Config c = context::build();
    EXPECT_EQ(c.product_name, "Velmora for OBS");
    EXPECT_EQ(c.version, "0.1.1");
    EXPECT_EQ(c.identifier, "com.velmora.desktop");
    EXPECT_EQ(c.package.name, "velmora-desktop");
    EXPECT_EQ(c.package.display_name, "Velmora for OBS");
    EXPECT_EQ(c.package.version, "0.1.1");
    EXPECT_EQ(c.package.description, "Velmora for OBS: links Velmora Studio phones to OBS");
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Velmora for OBS");
    EXPECT_EQ(c.window.url, "index.html");
    EXPECT_EQ(c.window.width, 460.0);
    EXPECT_EQ(c.window.height, 640.0);
    EXPECT_EQ(c.window.min_width, 380.0);
    EXPECT_EQ(c.window.min_height, 480.0);
    EXPECT_FALSE(c.window.visible);
    EXPECT_TRUE(c.global_bridge);
    // The granted window carries the same name as the label checked above, so a rename has to
    // touch both.
    EXPECT_EQ(c.grant.windows, std::vector<std::string>{"main"});
    EXPECT_EQ(context::bundle_icons(),
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
}

TEST(context, policy_is_the_one_configured_text) {
    const shell::Config c = context::build();
    // Compared as one string, so a changed source, order or space in any directive fails here.
    EXPECT_EQ(c.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

TEST(context, updater_settings_name_an_https_manifest_and_a_minisign_key) {
    const shell::Config c = context::build();
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    const std::string& endpoint = c.updater.endpoints[0];
    // rfind from position 0 can only match at the very start, which makes it a prefix test.
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json")) << endpoint;
    EXPECT_EQ(endpoint.find('{'), std::string::npos) << "no placeholders";
    EXPECT_EQ(c.updater.windows_install_mode, "passive");

    // Base64 of two lines: the comment naming the key id, then the key (algorithm "Ed", the key id
    // little-endian, 32 bytes of public key).
    ASSERT_EQ(c.updater.pubkey.size(), 152u);
    // The sizes fit together: 39 characters of prefix, 16 of key id and a newline, then 56 of key
    // and a newline make 113 bytes, which base64 turns into 152 characters.
    const std::string text = base64_decode(c.updater.pubkey);
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string key_id = text.substr(prefix.size(), nl - prefix.size());
    ASSERT_EQ(key_id.size(), 16u);
    std::string key_line = text.substr(nl + 1);
    ASSERT_TRUE(key_line.ends_with("\n"));
    // The newline ends the line and is not part of the base64 text, so it goes before decoding.
    key_line.pop_back();
    const std::string key = base64_decode(key_line);
    // Two bytes of algorithm, eight of key id and 32 of public key.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::string id_hex;
    // The id fills bytes 2 to 9 with the lowest byte first, while the comment writes it highest
    // first. Walking backwards gives the 16 digits in the comment's order.
    for (int i = 9; i >= 2; --i) {
        char buf[3];
        // Without the cast a byte such as F0 could widen to a negative number and print as
        // FFFFFFF0, cut to "FF" by the buffer. The 02 keeps a leading zero, without which the ids
        // would differ in length.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(key[i]));
        id_hex += buf;
    }
    EXPECT_EQ(id_hex, key_id);
}

// The core takes its identity from the header the build makes of the same file the shell's
// configuration is packed from, so the two can never disagree.
TEST(context, the_core_and_the_shell_share_one_identity) {
    // Each pair is compared with the other and not with a literal, so a new version number needs
    // no change in this test.
    const shell::Config c = context::build();
    EXPECT_EQ(identity::product_name, c.product_name);
    EXPECT_EQ(identity::version, c.version);
    EXPECT_EQ(identity::identifier, c.identifier);
    EXPECT_EQ(identity::package_name, c.package.name);
    EXPECT_EQ(adb::DownloadOptions{}.url,
              "https://dl.google.com/android/repository/platform-tools-latest-linux.zip");
}

TEST(context, default_icon_is_the_32_pixel_bundle_icon) {
    const shell::Config c = context::build();
    ASSERT_TRUE(c.default_icon);
    EXPECT_EQ(c.default_icon->width, 32);
    EXPECT_EQ(c.default_icon->height, 32);
    // 32 by 32 pixels at four bytes each.
    ASSERT_EQ(c.default_icon->rgba.size(), 4096u);
    GdkPixbuf* png =
        gdk_pixbuf_new_from_file((fs::path(VELMORA_SOURCE_DIR) / "desktop/icons/32x32.png").c_str(), nullptr);
    ASSERT_NE(png, nullptr);
    // With alpha a pixel takes four bytes, as in the packed icon. Without it the rows compared
    // below would not line up.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    const guchar* pixels = gdk_pixbuf_read_pixels(png);
    // A row in the loaded image may be padded at its end, so the stride is asked for and the rows
    // are compared one by one. The packed rows follow each other without a gap, 128 bytes apart.
    const int stride = gdk_pixbuf_get_rowstride(png);
    for (int y = 0; y < 32; ++y)
        ASSERT_EQ(std::memcmp(pixels + y * stride, c.default_icon->rgba.data() + y * 128, 128), 0)
            << "row " << y;
    g_object_unref(png);
}

TEST(context, page_files_are_served_as_written_and_found_by_exact_key) {
    for (const char* name : {"index.html", "app.js", "style.css", "mark.svg"}) {
        const auto served = context::page_file(std::string("/") + name);
        ASSERT_TRUE(served) << name;
        // The served bytes must equal the source file, so whatever packing does to a file has to
        // be undone in full on the way out.
        EXPECT_EQ(*served, read_text(fs::path(VELMORA_SOURCE_DIR) / "ui" / name)) << name;
    }
    // Keys match in full and by case. "/" does not stand for the index page at this level, a name
    // without its slash is unknown, and the configuration file is not served although it is packed
    // from.
    for (const char* key :
         {"/", "index.html", "app.js", "/Index.html", "/index.html/", "", "/desktop/app.json"})
        EXPECT_FALSE(context::page_file(key)) << key;
    // Stored compressed: each file takes less room than it is served with.
    for (const auto& f : context::build().page.files)
        EXPECT_LT(f.brotli.size(), context::page_file(f.key)->size()) << f.key;
}

TEST(context, script_hash_source_is_that_of_the_served_app_js) {
    const shell::Config c = context::build();
    ASSERT_EQ(c.page.every_document.size(), 1u);
    const auto& h = c.page.every_document[0];
    EXPECT_EQ(h.kind, shell::HashSource::Kind::Script);
    // Eight characters of opening quote and "sha256-", 44 of base64 for 32 bytes, and the closing
    // quote.
    EXPECT_EQ(h.source.size(), 53u);
    // The hash is worked out again from the bytes that are served. Were it made from any other
    // form of the script, a browser would refuse to run the file under this source.
    EXPECT_EQ(h.source, "'sha256-" + base64_sha256(*context::page_file("/app.js")) + "'");
    // The page must have an entry even though its list is empty. It is counted first because at()
    // throws on a missing key.
    ASSERT_EQ(c.page.per_document.count("/index.html"), 1u);
    EXPECT_TRUE(c.page.per_document.at("/index.html").empty());
}

TEST(context, packing_refuses_a_configuration_it_cannot_build_whole) {
    // The process id keeps test runs at the same time apart, and the removal below clears what an
    // earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("context-pack-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "desktop" / "icons");
    fs::create_directories(dir / "ui");
    // Only this icon is copied, so the first packing below also shows that the other bundle icons
    // may be absent.
    fs::copy_file(fs::path(VELMORA_SOURCE_DIR) / "desktop/icons/32x32.png", dir / "desktop/icons/32x32.png");
    std::ofstream(dir / "ui" / "index.html") << "<!doctype html>";
    std::ofstream(dir / "ui" / "app.js") << "'use strict';";
    const std::string good = read_text(fs::path(VELMORA_SOURCE_DIR) / "desktop/app.json");

    // Writes the given configuration, runs the packing tool on it and tells whether it exited with
    // 0. Its error output lands in err, replacing what the last run left there.
    const auto pack = [&](const std::string& app_json, const std::vector<std::string>& files,
                          std::string& err) {
        // The stream closes at the end of the statement, so the text is on disk before the tool
        // starts.
        std::ofstream(dir / "desktop" / "app.json", std::ios::trunc) << app_json;
        std::string cmd = std::string(VELMORA_BINARY_DIR) + "/velmora_pack " +
                          (dir / "desktop/app.json").string() + " " + (dir / "out.inc").string();
        for (const auto& f : files) cmd += " " + f;
        gchar* out = nullptr;
        gchar* error_text = nullptr;
        gint status = 0;
        g_spawn_command_line_sync(cmd.c_str(), &out, &error_text, &status, nullptr);
        err = error_text ? error_text : "";
        g_free(out);
        g_free(error_text);
        return g_spawn_check_wait_status(status, nullptr);
    };
    // Gives the real configuration with one piece changed. A piece that is not found fails the
    // test, since the unchanged text would pack without complaint and hide which case is stale.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    std::string err;
    // The real configuration packs (the bundle icons beyond the first are not needed to pack).
    EXPECT_TRUE(pack(good, {"index.html", "app.js"}, err)) << err;
    // Of the two files packed, one is a script, so one hash is expected.
    EXPECT_NE(read_text(dir / "out.inc").find("script_hashes_count = 1;"), std::string::npos);

    struct Case {
        std::string app_json;
        std::vector<std::string> files;
        std::string message;
    };
    // Each row breaks one thing: a missing name, a wrong type, a missing policy, text that is not
    // JSON. The last keeps the good configuration but asks for style.css, which was never put in
    // this ui folder.
    const Case cases[] = {
        {with("\"productName\"", "\"name\""), {"index.html"}, "app.json: missing productName"},
        {with("\"visible\": false", "\"visible\": \"no\""), {"index.html"}, "visible is not a boolean"},
        {with("\"width\": 460.0", "\"width\": \"460\""), {"index.html"}, "width is not a number"},
        {with("\"csp\":", "\"policy\":"), {"index.html"}, "missing app.security.csp"},
        {"{ not json", {"index.html"}, "app.json: "},
        {good, {"index.html", "style.css"}, "cannot read"},
    };
    for (const auto& c : cases) {
        // The good run and earlier cases may have left an output. It is removed so that the check
        // for its absence speaks about this run alone.
        fs::remove(dir / "out.inc");
        EXPECT_FALSE(pack(c.app_json, c.files, err)) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out.inc")) << "no half-built output: " << c.message;
    }
    fs::remove_all(dir);
}
