// The user's folders (home, configuration home, data home) and the AppImage the program runs from,
// each found one way for every module: an environment variable counts only when it holds an absolute
// path.
#pragma once

#include <filesystem>
#include <optional>

namespace paths {

// `value` (an environment variable's) as a path when it is an absolute one; none when it is unset,
// empty or relative.
std::optional<std::filesystem::path> absolute(const char* value);

// The home folder: `home_env` (the value of HOME) when it is an absolute path, else this user's entry in
// the user database when that is absolute; none when neither is known.
std::optional<std::filesystem::path> home(const char* home_env);
// The same for this process's HOME.
std::optional<std::filesystem::path> home();

// The configuration home: `xdg_config_home` when absolute, else `home`'s ".config" when `home` is an
// absolute path; none when neither.
std::optional<std::filesystem::path> config_home(const char* xdg_config_home,
                                                 const std::optional<std::filesystem::path>& home);
// The same for this process's XDG_CONFIG_HOME and home folder.
std::optional<std::filesystem::path> config_home();

// The data home: `xdg_data_home` when absolute, else `home`'s ".local/share" when `home` is an absolute
// path; none when neither.
std::optional<std::filesystem::path> data_home(const char* xdg_data_home,
                                               const std::optional<std::filesystem::path>& home);
// The same for this process's XDG_DATA_HOME and home folder.
std::optional<std::filesystem::path> data_home();

// The AppImage this program runs from: `appimage_env` (APPIMAGE) when it is an absolute path naming an
// existing regular file and `executable` lies inside `appdir_env` (APPDIR, the image's own mount);
// else none. An APPIMAGE inherited from another AppImage that started this program is not ours.
std::optional<std::filesystem::path> appimage(const char* appimage_env, const char* appdir_env,
                                              const std::filesystem::path& executable);
// The same for this process's APPIMAGE and APPDIR, `executable` being the running one.
std::optional<std::filesystem::path> appimage(const std::filesystem::path& executable);

}  // namespace paths
