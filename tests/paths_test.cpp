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
    // The entry is null for a user the database does not know, and the result is then an empty
    // path. The path copies the text, because getpwuid may overwrite its record on the next call.
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

}  // namespace

TEST(paths, home_is_an_absolute_home_else_the_user_database) {
    // The fallback cases below compare against this value, so without a real home there they would
    // prove nothing.
    ASSERT_TRUE(database_home().is_absolute()) << "this user has a home in the user database";
    struct Case {
        const char* what;
        const char* home;
        fs::path expected;
    };
    // The value is handed in directly, so no case touches the environment. Unset, empty and
    // relative all end at the same fallback.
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
    // Declared after dir and so destroyed before it: the working directory is left before the
    // temporary folder goes away.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{cwd};
    // A decoy: a module that took the relative HOME as it stands would find an OBS folder here and
    // return it.
    fs::create_directories("rel/.config/obs-studio");
    const fs::path home = database_home();
    EnvGuard relative("HOME", "rel");
    // With both XDG variables unset, the folders below can only be derived from the home.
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
    // OBS need not be installed for this user, so the folder is checked only if one is found.
    // rfind with position 0 tests whether the path starts with the home.
    if (obs_folder) {
        EXPECT_EQ(obs_folder->string().rfind(home.string(), 0), 0u) << *obs_folder;
    }
}

TEST(paths, without_any_home_the_data_folder_is_relative) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user the user database does not know";
    // Only a starting point: the loop counts upward until it meets a number without an entry in
    // the user database.
    uid_t unknown = 54321;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    // The variables and the user are changed in a child process, because a root process that calls
    // setuid cannot go back and the other tests need both unchanged.
    const pid_t child = ::fork();
    if (child == 0) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        if (::setuid(unknown) != 0) ::_exit(2);
        // The child reports through its exit code, one bit per check, and 2 alone if it could not
        // change user. A code of 12, for example, is 4 + 8: both the home and the data folder were
        // wrong. Leaving by _exit skips the test framework's own shutdown in the child.
        int wrong = 0;
        if (paths::home()) wrong |= 4;
        // With neither a home nor an XDG folder, the name is left relative to the working
        // directory instead of being empty.
        if (data_folder() != fs::path("velmora")) wrong |= 8;
        if (!legacy::autostart_files().empty()) wrong |= 16;
        const auto places = adb::Places::from_environment();
        if (places.home || places.local_data) wrong |= 32;
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so a crash is told apart before the code is
    // read.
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
    // An absolute XDG value wins even without a home. Otherwise an absolute home gets the usual
    // subfolder, and failing that there is no result. For example, "x" with /home/u gives
    // /home/u/.config and /home/u/.local/share, since a relative XDG value counts as unset.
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
        // The same inputs go to both functions: they share the rule and differ only in the
        // subfolder they add to the home.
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
    // The running test binary inside its own folder as the image's mount.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const std::string image = (dir / "Velmora.AppImage").string();
    testing_support::write_file(image, "image");
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> appdir;
        std::optional<fs::path> appimage;
    };
    // Only the first case meets every condition. The others lack APPDIR, name a folder that does
    // not hold the test binary, or give the image as a relative, empty or unset value.
    const Case cases[] = {
        {.env = image, .appdir = exe.parent_path().string(), .appimage = image},
        {.env = image, .appdir = std::nullopt, .appimage = std::nullopt},
        {.env = image, .appdir = dir.path().string(), .appimage = std::nullopt},
        {.env = "Velmora.AppImage", .appdir = exe.parent_path().string(), .appimage = std::nullopt},
        {.env = "", .appdir = exe.parent_path().string(), .appimage = std::nullopt},
        {.env = std::nullopt, .appdir = exe.parent_path().string(), .appimage = std::nullopt},
    };
    for (const auto& c : cases) {
        // Both guards live for one round of the loop, so no case sees the variables of the one
        // before.
        EnvGuard appimage("APPIMAGE", c.env);
        EnvGuard appdir("APPDIR", c.appdir);
        EXPECT_EQ(paths::appimage(exe), c.appimage)
            << c.env.value_or("(unset)") << " in " << c.appdir.value_or("(unset)");
    }
}

TEST(paths, an_appimage_counts_only_when_the_executable_runs_from_its_mount) {
    TempDir dir;
    const fs::path mount = dir / ".mount_Velmor";
    const fs::path exe = mount / "usr" / "bin" / "velmora-desktop";
    fs::create_directories(exe.parent_path());
    testing_support::write_file(exe, "program");
    const fs::path image = dir / "Velmora.AppImage";
    // A real file too, so the cases that use it can be turned down only because of the mount, not
    // because the image is missing.
    const fs::path other = dir / "Other.AppImage";
    testing_support::write_file(image, "image");
    testing_support::write_file(other, "another program's image");
    // This name and the next differ from the real mount's by one letter more and one letter less.
    // As text, .mount_Velmo is the beginning of .mount_Velmor, so comparing strings instead of
    // whole path components would accept it.
    fs::create_directories(dir / ".mount_Velmora" / "usr");
    fs::create_directory(dir / ".mount_Velmo");
    // The two links lead to the real mount and the real executable, so a match requires links to
    // be resolved on both sides.
    fs::create_directory_symlink(mount, dir / "mount-link");
    fs::create_symlink(exe, dir / "exe-link");
    // Bears an image's name but is a folder: existing is not enough, the image has to be a file.
    fs::create_directory(dir / "folder.AppImage");
    struct Case {
        const char* what;
        std::optional<fs::path> appimage;
        std::optional<fs::path> appdir;
        fs::path exe;
        bool ours;
    };
    // Most cases change one thing from the first, so a failure names the condition that broke.
    // Where the executable itself is given as APPDIR, the two paths are equal, and that does not
    // count: the executable has to lie below the mount.
    const Case cases[] = {
        {.what = "our own image", .appimage = image, .appdir = mount, .exe = exe, .ours = true},
        {.what = "APPDIR with a trailing slash",
         .appimage = image,
         .appdir = mount / "",
         .exe = exe,
         .ours = true},
        {.what = "APPDIR through a link",
         .appimage = image,
         .appdir = dir / "mount-link",
         .exe = exe,
         .ours = true},
        {.what = "the executable through a link",
         .appimage = image,
         .appdir = mount,
         .exe = dir / "exe-link",
         .ours = true},
        {.what = "inherited, no APPDIR",
         .appimage = other,
         .appdir = std::nullopt,
         .exe = exe,
         .ours = false},
        {.what = "inherited, the other image's mount",
         .appimage = other,
         .appdir = dir / ".mount_Velmora",
         .exe = exe,
         .ours = false},
        {.what = "a mount whose name starts ours",
         .appimage = image,
         .appdir = dir / ".mount_Velmo",
         .exe = exe,
         .ours = false},
        {.what = "the mount itself", .appimage = image, .appdir = exe, .exe = exe, .ours = false},
        {.what = "a mount that is not there",
         .appimage = image,
         .appdir = dir / "gone",
         .exe = exe,
         .ours = false},
        {.what = "an image that is not there",
         .appimage = dir / "gone.AppImage",
         .appdir = mount,
         .exe = exe,
         .ours = false},
        {.what = "an image that is a folder",
         .appimage = dir / "folder.AppImage",
         .appdir = mount,
         .exe = exe,
         .ours = false},
        {.what = "a relative image",
         .appimage = "Velmora.AppImage",
         .appdir = mount,
         .exe = exe,
         .ours = false},
        {.what = "a relative mount", .appimage = image, .appdir = "usr", .exe = exe, .ours = false},
        {.what = "no image", .appimage = std::nullopt, .appdir = mount, .exe = exe, .ours = false},
    };
    for (const auto& c : cases) {
        // Named strings keep the text alive while the call uses its pointers. A missing value is
        // passed as a null pointer, as getenv gives for an unset variable, not as empty text.
        const std::string env = c.appimage ? c.appimage->string() : "";
        const std::string appdir = c.appdir ? c.appdir->string() : "";
        const auto found =
            paths::appimage(c.appimage ? env.c_str() : nullptr, c.appdir ? appdir.c_str() : nullptr, c.exe);
        // An accepted image comes back as it was given.
        EXPECT_EQ(found, c.ours ? c.appimage : std::nullopt) << c.what;
    }
}
