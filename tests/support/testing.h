// Small helpers shared by the tests: temporary folders, environment overrides, waiting on a condition.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and puts the old value back at the end.
class EnvGuard {
  public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Polls `condition` until it holds or `limit` passes; returns whether it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& text);

// The sockets this process holds now, as /proc names them ("socket:[inode]").
std::set<std::string> open_sockets();
// The sockets a child started through the program's process module holds (it lists its own descriptors).
// Fails with the reason when the child does not run.
std::expected<std::set<std::string>, std::string> sockets_of_a_child();

}  // namespace testing_support
