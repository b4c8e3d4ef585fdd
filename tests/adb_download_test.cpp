#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include "support/zip_fixture.h"

#include <fstream>
#include <iterator>

#include "adb.h"
#include "support/https_server.h"

// GCC 12 warns about designated initializers that leave members with defaults out (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using https_server::HttpsServer;

namespace {

const std::string archive_path = "/android/repository/platform-tools-latest-linux.zip";

using zip_fixture::Entry;
using zip_fixture::make_zip;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

unsigned mode_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

const Entry tools_folder{.name = "platform-tools", .folder = true};
Entry adb_entry(std::string content = "adb binary") {
    return {.name = "platform-tools/adb", .content = std::move(content), .mode = 0100755};
}

struct adb_download : ::testing::Test {
    HttpsServer server;
    fs::path root;
    fs::path data;
    mode_t old_mask = 0;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-download-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root = pattern;
        data = root / "share" / "velmora";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    adb::DownloadOptions options(const std::string& path = archive_path) {
        return {.url = server.url(path), .ca_file = server.ca_file()};
    }
    std::expected<fs::path, std::string> download(const std::vector<Entry>& entries) {
        server.route(archive_path, {.body = make_zip(entries)});
        return adb::download_adb(data, options());
    }
};

}  // namespace

TEST_F(adb_download, unpacks_adb_with_exactly_its_recorded_mode) {
    for (mode_t umask : {077, 0}) {
        const mode_t saved = ::umask(umask);
        auto got = download({tools_folder,
                             adb_entry(),
                             {.name = "platform-tools/lib64/libc++.so", .content = "lib", .mode = 0100644},
                             {.name = "platform-tools/NOTICE.txt", .content = "notice"}});
        ::umask(saved);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, data / "platform-tools" / "adb");
        EXPECT_EQ(read(*got), "adb binary");
        EXPECT_EQ(mode_of(*got), 0755u) << umask;
        EXPECT_EQ(mode_of(data / "platform-tools/lib64/libc++.so"), 0644u) << umask;
        // No recorded mode: created under the mask.
        EXPECT_EQ(mode_of(data / "platform-tools/NOTICE.txt"), 0666u & ~umask) << umask;
        fs::remove(data / "platform-tools/NOTICE.txt");  // created anew next time
    }
    EXPECT_EQ(listing(data),
              (std::vector<std::string>{"platform-tools", "platform-tools/adb", "platform-tools/lib64",
                                        "platform-tools/lib64/libc++.so"}));
    EXPECT_EQ(server.requests(), std::vector<std::string>(2, "GET " + archive_path + " HTTP/1.1"));
    EXPECT_EQ(adb::find_adb(data, {}), data / "platform-tools" / "adb");
}

TEST_F(adb_download, a_second_run_overwrites_the_first_even_while_its_adb_runs) {
    // A real executable as adb, so the first one can be running while it is replaced.
    const std::string sleep_binary = read("/bin/sleep");
    ASSERT_FALSE(sleep_binary.empty());
    auto first = download({adb_entry(sleep_binary), {.name = "platform-tools/old.txt", .content = "1"}});
    ASSERT_TRUE(first) << first.error();
    fs::create_directories(data / "mine");
    std::ofstream(data / "mine" / "keep.txt") << "user file";

    pid_t pid;
    std::string arg0 = first->string(), arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ), 0);
    auto second = download({adb_entry("new adb"), {.name = "platform-tools/old.txt", .content = "2"}});
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read(*second), "new adb");
    EXPECT_EQ(read(data / "platform-tools/old.txt"), "2");
    EXPECT_EQ(read(data / "mine/keep.txt"), "user file");
}

TEST_F(adb_download, failed_requests_write_nothing) {
    server.route("/html", {.body = "<!doctype html><html><body>Sorry</body></html>"});
    server.route("/empty", {.body = ""});
    server.route("/huge", {.body = std::string(adb::download_limit + 1, 'x')});
    server.route("/limit", {.body = std::string(adb::download_limit, 'x')});
    server.route("/to-http", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x.zip"}}});
    server.route("/to-zip", {.status = 302, .headers = {{"Location", archive_path}}});
    server.route("/stall", {.body = make_zip({adb_entry()}), .stall_after = 0});
    server.route(archive_path, {.body = make_zip({adb_entry()})});
    struct Case {
        adb::DownloadOptions options;
        std::string starts_with;
    } cases[] = {
        {options("/missing"), "Download failed: The requested URL returned error: 404"},
        {options("/html"), "Bad download: "},
        {options("/empty"), "Bad download: Not a zip archive"},
        {options("/huge"), "Download failed: "},
        {options("/limit"), "Bad download: "},  // the limit itself is still accepted
        {options("/to-http"), "Download failed: "},
        {{.url = server.url(archive_path)}, "Download failed: "},  // the test CA is not trusted
        {{.url = "http://127.0.0.1:" + std::to_string(server.port()) + archive_path,
          .ca_file = server.ca_file()},
         "Download failed: "},
        {{.url = server.url("/stall"), .ca_file = server.ca_file(), .stall_limit = std::chrono::seconds(1)},
         "Download failed: "},
    };
    for (const auto& c : cases) {
        auto got = adb::download_adb(data, c.options);
        ASSERT_FALSE(got) << c.options.url;
        EXPECT_TRUE(got.error().starts_with(c.starts_with)) << c.options.url << ": " << got.error();
        EXPECT_TRUE(fs::is_directory(data));
        EXPECT_EQ(listing(data), std::vector<std::string>{}) << c.options.url;
    }
    auto followed = adb::download_adb(data, options("/to-zip"));
    EXPECT_TRUE(followed) << followed.error();
}

TEST_F(adb_download, names_that_leave_the_data_folder_are_skipped) {
    const std::string outside = (root / "outside.txt").string();
    auto got = download({{.name = "../outside.txt", .content = "x"},
                         {.name = "platform-tools/../../outside.txt", .content = "x"},
                         {.name = "a/../../outside.txt", .content = "x"},
                         {.name = outside, .content = "x"},
                         {.name = "../share/velmora/sneaky.txt", .content = "x"},
                         {.name = "platform-tools/sub/../inside.txt", .content = "in"},
                         {.name = "./platform-tools/./dot.txt", .content = "dot"},
                         adb_entry()});
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(fs::exists(root / "outside.txt"));
    EXPECT_FALSE(fs::exists(root / "share" / "outside.txt"));
    EXPECT_EQ(read(data / "platform-tools/inside.txt"), "in");
    EXPECT_EQ(read(data / "platform-tools/dot.txt"), "dot");
    EXPECT_EQ(listing(root / "share"),
              (std::vector<std::string>{"velmora", "velmora/platform-tools", "velmora/platform-tools/adb",
                                        "velmora/platform-tools/dot.txt", "velmora/platform-tools/inside.txt",
                                        "velmora/platform-tools/sub"}));
}

TEST_F(adb_download, an_archive_without_platform_tools_adb_unpacks_and_says_so) {
    auto got = download({{.name = "other/adb", .content = "elsewhere", .mode = 0100755},
                         {.name = "platform-tools/fastboot", .content = "fb", .mode = 0100755},
                         {.name = "platform-tools/adb/", .folder = true}});
    EXPECT_EQ(got, std::unexpected("The download did not contain adb."));
    EXPECT_EQ(read(data / "other/adb"), "elsewhere");
    EXPECT_EQ(read(data / "platform-tools/fastboot"), "fb");
}

TEST_F(adb_download, an_encrypted_entry_stops_the_unpacking_with_the_readers_text) {
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "this libzip cannot encrypt";
    auto got = download({{.name = "platform-tools/first.txt", .content = "1"},
                         {.name = "platform-tools/secret.txt", .content = "s", .encrypted = true},
                         adb_entry()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No password provided");
    EXPECT_EQ(read(data / "platform-tools/first.txt"), "1");
    EXPECT_FALSE(fs::exists(data / "platform-tools/secret.txt"));
    EXPECT_FALSE(fs::exists(data / "platform-tools/adb"));
}

TEST_F(adb_download, spoilt_content_fails_its_check_and_is_not_put_in_place) {
    const std::string content = "content that the archive's CRC covers";
    std::string zip =
        make_zip({{.name = "platform-tools/first.txt", .content = "1"},
                  {.name = "platform-tools/adb", .content = content, .mode = 0100755, .stored = true}});
    auto at = zip.find(content);
    ASSERT_NE(at, std::string::npos);
    zip[at] ^= 1;
    server.route(archive_path, {.body = zip});
    auto got = adb::download_adb(data, options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "CRC error");
    EXPECT_EQ(read(data / "platform-tools/first.txt"), "1");
    EXPECT_FALSE(fs::exists(data / "platform-tools/adb"));
    EXPECT_EQ(listing(data), (std::vector<std::string>{"platform-tools", "platform-tools/first.txt"}));
}

TEST_F(adb_download, a_data_folder_that_cannot_be_made_gives_the_systems_text) {
    std::ofstream(root / "file") << "x";
    auto got = adb::download_adb(root / "file" / "velmora", options());
    EXPECT_EQ(got, std::unexpected("Not a directory"));
    EXPECT_TRUE(server.requests().empty());
}
