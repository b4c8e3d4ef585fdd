// The adb download job: one job at a time, its lines, and how the link loop takes its result.
#include <gtest/gtest.h>

#include "linker.h"
#include "support/https_server.h"
#include "support/testing.h"
#include "support/zip_fixture.h"

using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

const std::string archive = "/platform-tools-latest-linux.zip";

class DownloadJob : public ::testing::Test {
protected:
    https_server::HttpsServer server;  // before PATH goes: it runs openssl
    TempDir home;
    // No adb anywhere but where the job puts it.
    EnvGuard path{"PATH", (home.path() / "empty").string()};
    EnvGuard home_dir{"HOME", (home.path() / "empty").string()};
    EnvGuard data_home{"XDG_DATA_HOME", (home.path() / "empty").string()};
    EnvGuard sdk{"ANDROID_HOME", std::nullopt};
    EnvGuard sdk_root{"ANDROID_SDK_ROOT", std::nullopt};
    EnvGuard xdg_config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    EnvGuard usbmux{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (home.path() / "no-usbmuxd").string()};
    std::filesystem::path data = home.path() / "data";
    Shared shared{data};
    linker::PassState state;

    adb::DownloadOptions options() {
        adb::DownloadOptions o;
        o.url = server.url(archive);
        o.ca_file = server.ca_file();
        return o;
    }

    bool job_done() {
        std::lock_guard g(shared.downloading_mutex);
        return !shared.downloading;
    }

    Snapshot stored() {
        std::lock_guard g(shared.state_mutex);
        return shared.state;
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto& l : shared.log.recent()) out.push_back(l.substr(10));
        return out;
    }
};

}  // namespace

TEST_F(DownloadJob, failure_shows_failed_and_a_new_press_clears_it) {
    linker::download(shared, options());  // 404: nothing routed yet
    EXPECT_EQ(stored().adb_state, "downloading");
    ASSERT_TRUE(wait_until([&] { return job_done(); }));
    auto s = stored();
    EXPECT_EQ(s.adb_state, "failed");
    ASSERT_TRUE(s.adb_error.has_value());
    EXPECT_TRUE(s.adb_error->starts_with("Download failed: ")) << *s.adb_error;
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "Downloading adb from Google (" + server.url(archive) + ")\u2026");
    EXPECT_EQ(l[1], *s.adb_error);

    // A pass without adb leaves "failed" and its text.
    linker::one_pass(shared, state, data / "phones.txt");
    EXPECT_EQ(stored().adb_state, "failed");
    EXPECT_EQ(stored().adb_error, s.adb_error);

    // A new press clears the text and shows "downloading" again.
    server.route(archive, {.body = zip_fixture::make_zip({{.name = "platform-tools/adb",
                                                           .content = "#!/bin/sh\necho 'List of devices attached'\n",
                                                           .mode = 0100755}})});
    linker::download(shared, options());
    auto during = stored();
    EXPECT_TRUE(during.adb_state == "downloading" || job_done());
    ASSERT_TRUE(wait_until([&] { return job_done(); }));
    EXPECT_EQ(stored().adb_error, std::nullopt);
    EXPECT_EQ(lines().back(), "adb is ready: " + (data / "platform-tools" / "adb").string());

    // The next pass finds the downloaded adb and announces it.
    linker::one_pass(shared, state, data / "phones.txt");
    auto after = stored();
    EXPECT_EQ(after.adb_state, "ready");
    EXPECT_EQ(after.adb_path, (data / "platform-tools" / "adb").string());
    auto l2 = lines();
    EXPECT_NE(std::find(l2.begin(), l2.end(), "Using adb: " + (data / "platform-tools" / "adb").string()), l2.end());
}

TEST_F(DownloadJob, two_presses_start_one_job) {
    server.route(archive, {.body = zip_fixture::make_zip({{.name = "platform-tools/adb", .content = "x",
                                                           .mode = 0100755}}),
                           .stall_after = 10});  // holds the first job until the server stops
    auto stalling = options();
    stalling.stall_limit = std::chrono::seconds(1);
    linker::download(shared, stalling);
    linker::download(shared, stalling);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 1; }));
    int starts = 0;
    for (auto& l : lines()) starts += l.starts_with("Downloading adb from Google (");
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(job_done());
    // The stalled transfer is given up; the job ends before the shared state goes.
    EXPECT_TRUE(wait_until([&] { return job_done(); }, std::chrono::seconds(30)));
    EXPECT_EQ(stored().adb_state, "failed");
}
