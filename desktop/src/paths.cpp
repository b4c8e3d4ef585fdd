/*
 * Finds the home folder by trying the HOME value first and the user database second, putting both
 * through the same absolute-path test.
 */
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace paths {
namespace {

std::optional<std::filesystem::path> absolute(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::filesystem::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> database_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles, from 4096 to 8192 for
        // example; at 1 MiB or more it gives none instead.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        // pw_dir points into buffer, so the path is built before the buffer goes away.
        return absolute(found->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> home(const char* home_env) {
    if (auto from_env = absolute(home_env)) return from_env;
    return database_home();
}

std::optional<std::filesystem::path> home() { return home(std::getenv("HOME")); }

}  // namespace paths
