/*
 * Answers where the user's folders and the running AppImage are, as optionals in which an empty
 * one means not known. Each lookup has a form that takes the environment's values as arguments and
 * decides, and a thin form that reads this process's environment and hands the values over. The
 * configuration and data homes lean on the home folder, which in turn falls back on the user
 * database.
 */
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace paths {

std::optional<std::filesystem::path> absolute(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

namespace {

// `home` joined with `below` when it is an absolute path.
std::optional<std::filesystem::path> under(const std::optional<std::filesystem::path>& home,
                                           const std::filesystem::path& below) {
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / below;
}

std::optional<std::filesystem::path> database_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // `sysconf` gives -1 when the system names no size, so the buffer then starts at 4096 bytes.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 4096 bytes, eight doublings reach 1 MiB, where
        // a further ERANGE ends in none instead of growing without end.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry is reported as success with a null `found`, so both are checked.
        if (rc != 0 || found == nullptr) return std::nullopt;
        // `pw_dir` points into `buffer`; the path built from it holds its own copy, which outlives
        // the buffer.
        return absolute(found->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> home(const char* home_env) {
    if (auto from_env = absolute(home_env)) return from_env;
    return database_home();
}

std::optional<std::filesystem::path> home() { return home(std::getenv("HOME")); }

std::optional<std::filesystem::path> config_home(const char* xdg_config_home,
                                                 const std::optional<std::filesystem::path>& home) {
    if (auto xdg = absolute(xdg_config_home)) return xdg;
    return under(home, ".config");
}

std::optional<std::filesystem::path> config_home() {
    return config_home(std::getenv("XDG_CONFIG_HOME"), home());
}

std::optional<std::filesystem::path> data_home(const char* xdg_data_home,
                                               const std::optional<std::filesystem::path>& home) {
    if (auto xdg = absolute(xdg_data_home)) return xdg;
    return under(home, std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> data_home() { return data_home(std::getenv("XDG_DATA_HOME"), home()); }

std::optional<std::filesystem::path> appimage(const char* appimage_env, const char* appdir_env,
                                              const std::filesystem::path& executable) {
    auto image = absolute(appimage_env);
    const auto appdir = absolute(appdir_env);
    if (!image || !appdir) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*image, ec)) return std::nullopt;
    // Both sides are made canonical, so symbolic links and ".." cannot make the comparison by
    // components go wrong.
    const auto mount = std::filesystem::canonical(*appdir, ec);
    if (ec) return std::nullopt;
    const auto exe = std::filesystem::canonical(executable, ec);
    if (ec) return std::nullopt;
    // Inside means below it, component by component: "/tmp/.mount_ab" does not hold "/tmp/.mount_abc/x".
    auto [m, e] = std::mismatch(mount.begin(), mount.end(), exe.begin(), exe.end());
    // With the mount "/tmp/m" and the executable "/tmp/m/usr/x", `m` reaches the end while `e`
    // stands at "usr". An `e` at its end would mean the executable is the mount itself, not
    // something in it.
    if (m != mount.end() || e == exe.end()) return std::nullopt;
    return image;
}

std::optional<std::filesystem::path> appimage(const std::filesystem::path& executable) {
    return appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), executable);
}

}  // namespace paths
