// Downloading platform-tools from a local HTTPS server: modes, failed requests, hostile archives, leftovers.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <fstream>
#include <iterator>

#include "adb.h"
#include "support/https_server.h"
#include "support/zip_fixture.h"

// GCC 12 warns about designated initializers that leave members with defaults out (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using https_server::HttpsServer;

namespace {

// Serves both as the route download() fills and as the path options() requests when given none;
// the redirect case also sends it as a Location without a host.
const std::string archive_path = "/android/repository/platform-tools-latest-linux.zip";

using zip_fixture::Entry;
using zip_fixture::make_zip;

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// text also proves the file exists.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Keeps the setuid, setgid and sticky bits (07000) beside the permissions, so an expected 0755
// fails if one of them survived unpacking. A path that cannot be examined gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Gives the paths of files and folders below `dir`, relative to it. A missing folder gives the
// same empty list as an empty one, so a test that cares must check for the folder itself.
// fs::relative resolves symbolic links, so an unpacked link would appear under its target's path
// and break the comparison.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list, in which a
    // folder comes before its contents.
    std::sort(out.begin(), out.end());
    return out;
}

const Entry tools_folder{.name = "platform-tools", .folder = true};
// 0100755 is the regular-file type (0100000) plus permissions 0755, as a Unix zip entry records
// them.
Entry adb_entry(std::string content = "adb binary") {
    return {.name = "platform-tools/adb", .content = std::move(content), .mode = 0100755};
}

// Gives each test its own HTTPS server and temporary folder. `data` lies two levels below `root`,
// so entries that climb out of it still land where the test can see them and TearDown removes
// them.
struct adb_download : ::testing::Test {
    HttpsServer server;
    fs::path root;
    fs::path data;
    mode_t old_mask = 0;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-download-test-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so `pattern` must be writable and
        // holds the real folder name only after this call.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root = pattern;
        // Not created here: download_adb has to make both levels itself.
        data = root / "share" / "velmora";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Without the server's own CA file the certificate check fails, as one case of
    // failed_requests_write_nothing shows. Fields not named here keep their defaults.
    adb::DownloadOptions options(const std::string& path = archive_path) {
        return {.url = server.url(path), .ca_file = server.ca_file()};
    }
    // Sets the route anew on each call, so a second call within one test serves its own archive
    // rather than the first one.
    std::expected<fs::path, std::string> download(const std::vector<Entry>& entries) {
        server.route(archive_path, {.body = make_zip(entries)});
        return adb::download_adb(data, options());
    }
};

}  // namespace

TEST_F(adb_download, unpacks_adb_with_exactly_its_recorded_mode) {
    // Mask 077 would cut 0755 down to 0700 on a plain create, while 0 cuts nothing; getting 0755
    // under both shows that the recorded mode is applied regardless of the mask. The entry without
    // a mode follows it instead: 0600, then 0666.
    for (mode_t umask : {077, 0}) {
        // The mask belongs to the whole process, so it is put back right after the download,
        // before an ASSERT can leave the test early.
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
    // NOTICE.txt is absent because the loop removed it; the exact list also shows that no staging
    // folder stays behind.
    EXPECT_EQ(listing(data),
              (std::vector<std::string>{"platform-tools", "platform-tools/adb", "platform-tools/lib64",
                                        "platform-tools/lib64/libc++.so"}));
    // One GET for each of the two passes, with no extra probing or repeated requests.
    EXPECT_EQ(server.requests(), std::vector<std::string>(2, "GET " + archive_path + " HTTP/1.1"));
    EXPECT_EQ(adb::find_adb(data, {}), data / "platform-tools" / "adb");
}

// Linux refuses to open a running executable for writing (ETXTBSY), so this passes only if the new
// adb arrives as a new file in place of the old one, not by writing into it.
TEST_F(adb_download, a_second_run_overwrites_the_first_even_while_its_adb_runs) {
    // A real executable as adb, so the first one can be running while it is replaced.
    const std::string sleep_binary = read("/bin/sleep");
    ASSERT_FALSE(sleep_binary.empty());
    auto first = download({adb_entry(sleep_binary), {.name = "platform-tools/old.txt", .content = "1"}});
    ASSERT_TRUE(first) << first.error();
    // A folder the archive does not mention; it shows that unpacking replaces single entries and
    // does not clear the data folder.
    fs::create_directories(data / "mine");
    std::ofstream(data / "mine" / "keep.txt") << "user file";

    pid_t pid;
    // The 30 seconds only need to outlast the second download; the process is killed before the
    // checks, so a failing check leaves none running.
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
    // One byte over the limit fails while downloading; /limit, exactly at it, gets through and
    // fails later as an unusable archive. The different prefixes tell the two stages apart.
    server.route("/huge", {.body = std::string(adb::download_limit + 1, 'x')});
    server.route("/limit", {.body = std::string(adb::download_limit, 'x')});
    server.route("/to-http", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x.zip"}}});
    server.route("/to-zip", {.status = 302, .headers = {{"Location", archive_path}}});
    server.route("/stall", {.body = make_zip({adb_entry()}), .stall_after = 0});
    server.route(archive_path, {.body = make_zip({adb_entry()})});
    // Only the start of each message is compared, which is enough to tell a failed transfer from
    // an unusable archive.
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
    // The cases share one data folder, so the empty listing after each also covers what earlier
    // ones might have left.
    for (const auto& c : cases) {
        auto got = adb::download_adb(data, c.options);
        ASSERT_FALSE(got) << c.options.url;
        EXPECT_TRUE(got.error().starts_with(c.starts_with)) << c.options.url << ": " << got.error();
        // The folder is made even when the request fails. This check is needed because listing()
        // would also be empty for a missing folder.
        EXPECT_TRUE(fs::is_directory(data));
        EXPECT_EQ(listing(data), std::vector<std::string>{}) << c.options.url;
    }
    // Shows that redirects as such are followed. It must come last, since it fills the folder the
    // loop expects to be empty.
    auto followed = adb::download_adb(data, options("/to-zip"));
    EXPECT_TRUE(followed) << followed.error();
}

TEST_F(adb_download, names_that_leave_the_data_folder_are_skipped) {
    const std::string outside = (root / "outside.txt").string();
    // The first three names resolve to share/outside.txt, one level above `data`; the absolute one
    // points to outside.txt in `root`. The last two relative names contain dots but stay inside,
    // so they are unpacked under their resolved paths.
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
    // Listed from the parent of `data` to catch an escape by one level. `sub` exists although its
    // entry landed beside it, while `a` does not: a skipped entry leaves no folders.
    EXPECT_EQ(listing(root / "share"),
              (std::vector<std::string>{"velmora", "velmora/platform-tools", "velmora/platform-tools/adb",
                                        "velmora/platform-tools/dot.txt", "velmora/platform-tools/inside.txt",
                                        "velmora/platform-tools/sub"}));
}

// The folder entry named platform-tools/adb/ makes the path exist, yet does not count as adb. The
// error comes after unpacking, so the other files stay.
TEST_F(adb_download, an_archive_without_platform_tools_adb_unpacks_and_says_so) {
    auto got = download({{.name = "other/adb", .content = "elsewhere", .mode = 0100755},
                         {.name = "platform-tools/fastboot", .content = "fb", .mode = 0100755},
                         {.name = "platform-tools/adb/", .folder = true}});
    EXPECT_EQ(got, std::unexpected("The download did not contain adb."));
    EXPECT_EQ(read(data / "other/adb"), "elsewhere");
    EXPECT_EQ(read(data / "platform-tools/fastboot"), "fb");
}

TEST_F(adb_download, an_encrypted_entry_stops_the_unpacking_with_the_readers_text) {
    // The second argument asks about encrypting, which make_zip needs, rather than decrypting.
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "this libzip cannot encrypt";
    auto got = download({{.name = "platform-tools/first.txt", .content = "1"},
                         {.name = "platform-tools/secret.txt", .content = "s", .encrypted = true},
                         adb_entry()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No password provided");
    // Entries are handled in archive order: the one before the failure stays, and adb, which
    // follows it, is not reached.
    EXPECT_EQ(read(data / "platform-tools/first.txt"), "1");
    EXPECT_FALSE(fs::exists(data / "platform-tools/secret.txt"));
    EXPECT_FALSE(fs::exists(data / "platform-tools/adb"));
}

TEST_F(adb_download, spoilt_content_fails_its_check_and_is_not_put_in_place) {
    const std::string content = "content that the archive's CRC covers";
    // adb is stored uncompressed so its bytes appear literally in the archive, where find() can
    // locate them.
    std::string zip =
        make_zip({{.name = "platform-tools/first.txt", .content = "1"},
                  {.name = "platform-tools/adb", .content = content, .mode = 0100755, .stored = true}});
    auto at = zip.find(content);
    ASSERT_NE(at, std::string::npos);
    // Flips one bit of the content and leaves the recorded CRC and sizes alone, so the archive
    // still opens and the mismatch shows only once the entry is read.
    zip[at] ^= 1;
    server.route(archive_path, {.body = zip});
    auto got = adb::download_adb(data, options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "CRC error");
    EXPECT_EQ(read(data / "platform-tools/first.txt"), "1");
    EXPECT_FALSE(fs::exists(data / "platform-tools/adb"));
    EXPECT_EQ(listing(data), (std::vector<std::string>{"platform-tools", "platform-tools/first.txt"}));
}

// A regular file stands where a parent folder is needed, so creating the folder fails with
// ENOTDIR. The empty request list shows that this happens before anything is fetched.
TEST_F(adb_download, a_data_folder_that_cannot_be_made_gives_the_systems_text) {
    std::ofstream(root / "file") << "x";
    auto got = adb::download_adb(root / "file" / "velmora", options());
    EXPECT_EQ(got, std::unexpected("Not a directory"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(adb_download, entries_become_plain_files_and_folders_without_special_bits) {
    // Under 022 a plain create could give at most 0755, so the 0777 expected of `sticky` also
    // shows that modes are set explicitly.
    const mode_t saved = ::umask(022);
    auto got = download({tools_folder,
                         {.name = "platform-tools/setuid", .content = "u", .mode = 0104755},
                         {.name = "platform-tools/setgid", .content = "g", .mode = 0102755},
                         {.name = "platform-tools/sticky", .content = "t", .mode = 0101777},
                         {.name = "platform-tools/link", .content = "/etc/passwd", .mode = 0120777},
                         {.name = "platform-tools/fifo", .content = "", .mode = 0010644},
                         {.name = "platform-tools/device", .content = "", .mode = 0020666},
                         {.name = "platform-tools/block", .content = "", .mode = 0060666},
                         {.name = "platform-tools/socket", .content = "", .mode = 0140777},
                         {.name = "platform-tools/linked/", .mode = 0120777, .folder = true},
                         adb_entry()});
    ::umask(saved);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(mode_of(data / "platform-tools/setuid"), 0755u);
    EXPECT_EQ(mode_of(data / "platform-tools/setgid"), 0755u);
    EXPECT_EQ(mode_of(data / "platform-tools/sticky"), 0777u);
    // Entries whose type bits say link, fifo, device or socket are skipped without an error and
    // not turned into plain files; that includes `linked/`, a folder by name but a link by mode.
    EXPECT_EQ(listing(data),
              (std::vector<std::string>{"platform-tools", "platform-tools/adb", "platform-tools/setgid",
                                        "platform-tools/setuid", "platform-tools/sticky"}));
}

TEST_F(adb_download, an_entry_that_unpacks_far_beyond_its_size_is_refused) {
    // 8 MiB of zeros pack into a few KiB: far more than 100 times their size in the archive.
    const std::string zeros(8 << 20, '\0');
    auto got = download({{.name = "platform-tools/first.txt", .content = "1"},
                         {.name = "platform-tools/bomb", .content = zeros},
                         adb_entry()});
    EXPECT_EQ(got, std::unexpected(std::string(
                       "Bad download: an entry unpacks to more than 100 times its size in the archive")));
    EXPECT_EQ(read(data / "platform-tools/first.txt"), "1");
    EXPECT_EQ(listing(data), (std::vector<std::string>{"platform-tools", "platform-tools/first.txt"}));

    // Up to 1 MiB is not held to the ratio; well-packed text at a real ratio is fine too.
    std::string text;
    // The growing number makes each line differ, which keeps the packing ratio realistic. At 3 MiB
    // the text is above the 1 MiB exemption, so the ratio check does apply to it.
    while (text.size() < (3 << 20))
        text += "Licensed under the Apache License " + std::to_string(text.size()) + "\n";
    // Exactly 1 MiB of zeros: it packs far better than 100 to 1, so it passes only because the
    // exemption includes its boundary.
    got = download({{.name = "platform-tools/small", .content = std::string(1 << 20, '\0')},
                    {.name = "platform-tools/NOTICE.txt", .content = text},
                    adb_entry()});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(fs::file_size(data / "platform-tools/small"), 1u << 20);
    EXPECT_EQ(read(data / "platform-tools/NOTICE.txt"), text);
}

TEST_F(adb_download, an_archive_that_unpacks_past_the_limit_stops_there) {
    // Bytes that do not pack, so only the total can stop them.
    std::string noise;
    // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    std::uint32_t x = 12345;
    while (noise.size() < 40000) {
        x = x * 1103515245 + 12345;
        noise += static_cast<char>(x >> 24);
    }
    server.route(archive_path, {.body = make_zip({{.name = "platform-tools/one", .content = noise},
                                                  {.name = "platform-tools/two", .content = noise},
                                                  {.name = "platform-tools/three", .content = noise},
                                                  adb_entry()})});
    auto small = options();
    // Two entries make 80000 bytes and fit; the third would make 120000, so it is stopped and
    // leaves no partial file.
    small.unpack_limit = 100000;
    auto got = adb::download_adb(data, small);
    EXPECT_EQ(got,
              std::unexpected(std::string("Bad download: the archive unpacks to more than 100000 bytes")));
    EXPECT_EQ(listing(data),
              (std::vector<std::string>{"platform-tools", "platform-tools/one", "platform-tools/two"}));
    static_assert(adb::unpack_limit >= 256u << 20);
    EXPECT_EQ(adb::DownloadOptions{}.unpack_limit, adb::unpack_limit);
}

TEST_F(adb_download, leftovers_of_a_download_that_died_are_removed_when_the_next_starts) {
    // A process that has ended and been waited for supplies a number that no longer belongs to a
    // running one.
    pid_t dead = -1;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawn(&dead, arg0, nullptr, nullptr, argv, environ), 0);
    ::waitpid(dead, nullptr, 0);
    const std::string stale[] = {
        ".platform-tools-download-" + std::to_string(dead) + "-Ab12Cd",
        ".platform-tools-download-Xy34Zw",  // made before staging folders carried their process
    };
    // Process 1 runs as long as the system does, so its folder counts as in use. `notes.txt` has
    // the prefix but neither the process number nor the six-character ending of a staging folder.
    const std::string kept[] = {
        ".platform-tools-download-1-Ab12Cd",  // a living process's download
        ".platform-tools-download-notes.txt",
    };
    for (const auto& name : stale) {
        fs::create_directories(data / name / "platform-tools");
        std::ofstream(data / name / "platform-tools" / "entry-3") << "half";
    }
    for (const auto& name : kept) fs::create_directories(data / name);
    // A link of that naming is not followed into its target.
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "mine.txt") << "mine";
    // Its name carries the dead process's number, so clean-up considers it; mine.txt must survive
    // in the folder it points to.
    fs::create_symlink(root / "elsewhere",
                       data / (".platform-tools-download-" + std::to_string(dead) + "-Link00"));

    // Even a download that then fails cleans up first.
    auto got = adb::download_adb(data, options("/missing"));
    ASSERT_FALSE(got);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::is_directory(data / name)) << name;
    EXPECT_EQ(read(root / "elsewhere" / "mine.txt"), "mine");

    got = download({adb_entry()});
    ASSERT_TRUE(got) << got.error();
    for (const auto& name : kept) EXPECT_TRUE(fs::is_directory(data / name)) << name;
}
