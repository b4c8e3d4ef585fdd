// The maker's older USB helper: its lock directory, autostart files, and replacing it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace legacy {

// This program's hold of the old helper's lock directory; dropping it removes the directory.
class LockGuard {
  public:
    explicit LockGuard(std::filesystem::path path) : path_(std::move(path)) {}
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    LockGuard(LockGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    LockGuard& operator=(LockGuard&& other) noexcept;
    ~LockGuard();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The old helper's start-at-login files, in the order systemd user unit, XDG autostart entry, under the
// configuration base ($XDG_CONFIG_HOME when absolute, else the home folder's .config); empty when neither
// is known.
std::vector<std::filesystem::path> autostart_files();

// Whether at least one of the old helper's start-at-login files exists.
bool autostart_present();

// Takes the lock directory "velmora-usb.lock" in `data_dir` for this process, clearing a stale one
// first. None when another live process holds it; the system's error text when the directory (or its
// pid file) cannot be made for any other reason, as in a data folder that cannot be written.
std::expected<std::optional<LockGuard>, std::string> take(const std::filesystem::path& data_dir);

// The live process, other than this one, that the lock directory's pid file names; none otherwise.
std::optional<std::uint32_t> holder(const std::filesystem::path& data_dir);

// Stops the old helper and removes its user service, autostart entry, lock directory and folder.
// Fails with "Could not remove {path}: {reason}" or when the old helper outlives SIGTERM by about 2 s.
std::expected<void, std::string> replace(const std::filesystem::path& data_dir);

}  // namespace legacy
