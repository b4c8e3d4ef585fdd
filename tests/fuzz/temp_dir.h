// A folder of the fuzz target's own, removed when the process ends normally (a crash leaves it for a
// look; under -keep_going the driver removes it): in /dev/shm when there is one, as renaming over a file on a
// disk waits for the disk. `on_disk` keeps it in the system's temp folder (for targets that may write much).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// Files written here need not reach the disk: the fuzz targets that save files would otherwise spend
// most of their time waiting for the disk. These replace the C library's for the whole target.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }

namespace fuzz {

inline const std::filesystem::path& temp_dir(bool on_disk = false) {
    // Never destroyed, so the clean-up at exit still has it.
    static const auto* made = [on_disk] {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (!on_disk && std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        // Named by the process, so the driver's -keep_going supervisor can remove it after a crash.
        const auto dir = base / ("velmora-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir, ec);
        if (!std::filesystem::create_directory(dir, ec)) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(temp_dir(), ec);
        });
        return new std::filesystem::path(dir);
    }();
    return *made;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz
