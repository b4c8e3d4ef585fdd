// The user's home folder, found one way for every module.
#pragma once

#include <filesystem>
#include <optional>

namespace paths {

// The home folder: `home_env` (the value of HOME) when it is an absolute path, else this user's entry in
// the user database when that is absolute; none when neither is known.
std::optional<std::filesystem::path> home(const char* home_env);
// The same for this process's HOME.
std::optional<std::filesystem::path> home();

}  // namespace paths
