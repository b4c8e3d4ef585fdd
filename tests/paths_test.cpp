// Where the home folder is, and that every module takes it by the same rule.
#include "paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adb.h"
#include "legacy.h"
#include "obs.h"
#include "shared.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;

namespace {

// This user's home in the user database.
fs::path database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

}  // namespace

TEST(paths, home_is_an_absolute_home_else_the_user_database) {
    ASSERT_TRUE(database_home().is_absolute()) << "this user has a home in the user database";
    struct Case {
        const char* what;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"absolute HOME", "/home/u", "/home/u"},
        {"unset HOME", nullptr, database_home()},
        {"empty HOME", "", database_home()},
        {"relative HOME", "home/u", database_home()},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::home(c.home), c.expected) << c.what;
}

TEST(paths, every_module_takes_the_home_the_same_way) {
    // A relative HOME is no home: each module takes the user database's, not a folder under the working
    // directory.
    TempDir dir;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{cwd};
    fs::create_directories("rel/.config/obs-studio");
    const fs::path home = database_home();
    EnvGuard relative("HOME", "rel");
    EnvGuard no_data("XDG_DATA_HOME", std::nullopt);
    EnvGuard no_config("XDG_CONFIG_HOME", std::nullopt);

    EXPECT_EQ(paths::home(), home);
    EXPECT_EQ(data_folder(), home / ".local/share/velmora");
    const auto places = adb::Places::from_environment();
    EXPECT_EQ(places.home, home);
    EXPECT_EQ(places.local_data, home / ".local/share");
    EXPECT_EQ(legacy::autostart_files(),
              (std::vector<fs::path>{home / ".config/systemd/user/velmora-usb.service",
                                     home / ".config/autostart/velmora-usb.desktop"}));
    const auto obs_folder = obs::config_dir();
    if (obs_folder) {
        EXPECT_EQ(obs_folder->string().rfind(home.string(), 0), 0u) << *obs_folder;
    }
}

TEST(paths, without_any_home_the_data_folder_is_relative) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user the user database does not know";
    uid_t unknown = 54321;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    const pid_t child = ::fork();
    if (child == 0) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        if (::setuid(unknown) != 0) ::_exit(2);
        int wrong = 0;
        if (paths::home()) wrong |= 4;
        if (data_folder() != fs::path("velmora")) wrong |= 8;
        if (!legacy::autostart_files().empty()) wrong |= 16;
        const auto places = adb::Places::from_environment();
        if (places.home || places.local_data) wrong |= 32;
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(paths, an_xdg_folder_counts_only_when_absolute_and_a_home_only_when_absolute) {
    struct Case {
        const char* what;
        const char* xdg;
        std::optional<fs::path> home;
        std::optional<fs::path> config, data;
    };
    const Case cases[] = {
        {.what = "absolute XDG", .xdg = "/x", .home = "/home/u", .config = "/x", .data = "/x"},
        {.what = "absolute XDG, no home", .xdg = "/x", .home = std::nullopt, .config = "/x", .data = "/x"},
        {.what = "unset XDG",
         .xdg = nullptr,
         .home = "/home/u",
         .config = "/home/u/.config",
         .data = "/home/u/.local/share"},
        {.what = "empty XDG",
         .xdg = "",
         .home = "/home/u",
         .config = "/home/u/.config",
         .data = "/home/u/.local/share"},
        {.what = "relative XDG",
         .xdg = "x",
         .home = "/home/u",
         .config = "/home/u/.config",
         .data = "/home/u/.local/share"},
        {.what = "no home", .xdg = "x", .home = std::nullopt, .config = std::nullopt, .data = std::nullopt},
        {.what = "an empty home",
         .xdg = nullptr,
         .home = fs::path(),
         .config = std::nullopt,
         .data = std::nullopt},
        {.what = "a relative home",
         .xdg = "",
         .home = "home/u",
         .config = std::nullopt,
         .data = std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::config_home(c.xdg, c.home), c.config) << c.what;
        EXPECT_EQ(paths::data_home(c.xdg, c.home), c.data) << c.what;
    }
}

TEST(paths, the_environment_gives_the_homes_and_the_appimage) {
    TempDir dir;
    EnvGuard config("XDG_CONFIG_HOME", (dir / "config").string());
    EnvGuard data("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(paths::config_home(), dir / "config");
    EXPECT_EQ(paths::data_home(), dir / "data");
    struct Case {
        std::optional<std::string> env;
        std::optional<fs::path> appimage;
    };
    const Case cases[] = {
        {.env = "/opt/Velmora.AppImage", .appimage = "/opt/Velmora.AppImage"},
        {.env = "Velmora.AppImage", .appimage = std::nullopt},
        {.env = "", .appimage = std::nullopt},
        {.env = std::nullopt, .appimage = std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard appimage("APPIMAGE", c.env);
        EXPECT_EQ(paths::appimage(), c.appimage) << c.env.value_or("(unset)");
    }
}
