// The real OBS Studio as a test peer: under its own Xvfb with a fresh HOME, its WebSocket server on
// a free port, stopped with SIGINT. Needs obs, Xvfb and /usr/bin/python3 (tests/peers/real_obs.py).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace real_obs {

// Why the real OBS cannot run here ("obs is not installed", ...), or none when it can.
std::optional<std::string> missing();

// What OBS's WebSocket server is set to. OBS 29 reads global.ini's [OBSWebSocket]; the same values
// go into plugin_config/obs-websocket/config.json, which newer OBS and our program read.
struct Settings {
    bool enabled = true;
    bool auth_required = true;
    std::string password = "velmora-test-pw";
};

class RealObs {
  public:
    // Writes the settings into a fresh HOME, starts OBS and waits until its server listens (30 s).
    static std::expected<std::unique_ptr<RealObs>, std::string> start(const Settings& settings = {});
    ~RealObs();
    RealObs(const RealObs&) = delete;
    RealObs& operator=(const RealObs&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& home() const { return home_; }
    // OBS's configuration folder: HOME/.config/obs-studio.
    std::filesystem::path config_dir() const { return home_ / ".config/obs-studio"; }
    // Stops OBS (SIGINT) and its Xvfb and waits until both are gone; later calls do nothing.
    void stop();
    bool running() const { return pid_ > 0; }

  private:
    RealObs() = default;

    std::filesystem::path home_;
    std::uint16_t port_ = 0;
    int pid_ = -1;   // the peer script
    int to_ = -1;    // its stdin
    int from_ = -1;  // its stdout
};

}  // namespace real_obs
