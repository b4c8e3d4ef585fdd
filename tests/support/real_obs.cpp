// Starting and stopping the real OBS Studio for a test through tests/peers/real_obs.py.
#include "support/real_obs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/sockets.h"

// Runs OBS through a Python script driven over two pipes. start() makes a fresh HOME, picks a
// port, writes the WebSocket settings in two formats, spawns the script and waits for a line
// beginning with "ready ". stop() sends "stop", waits for "stopped" and reaps the script. A pid_,
// to_ or from_ of -1 means nothing is held, which lets stop() run again from the destructor,
// before the HOME is removed.
extern char** environ;

namespace real_obs {
namespace fs = std::filesystem;
namespace {

const char* const script = VELMORA_SOURCE_DIR "/tests/peers/real_obs.py";

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    std::size_t pos = 0;
    // For "/usr/bin:/bin" the entries start at 0 and 9, then pos becomes 14, past the size of 13,
    // and the loop ends. Empty entries are skipped.
    while (pos <= rest.size()) {
        std::size_t end = rest.find(':', pos);
        if (end == std::string::npos) end = rest.size();
        const std::string dir = rest.substr(pos, end - pos);
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// One line from `fd`, waiting at most `limit`; none on time-out or end of output.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    // One deadline covers the whole line, so output that trickles in cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // Reads one byte at a time so that nothing after the newline is taken from the pipe and
        // lost to the next call. A partial line at end of output is dropped.
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

void write_text(const fs::path& path, const std::string& text) {
    // The stream does not create folders itself, and the fresh HOME has none yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

std::optional<std::string> missing() {
    if (!on_path("obs")) return "obs is not installed (Debian package obs-studio)";
    if (!on_path("Xvfb")) return "Xvfb is not installed (Debian package xvfb)";
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing";
    return std::nullopt;
}

std::expected<std::unique_ptr<RealObs>, std::string> RealObs::start(const Settings& settings) {
    // Owned from the start, so every early return below runs the destructor, which removes the
    // HOME. The constructor is private, which rules out make_unique.
    std::unique_ptr<RealObs> obs(new RealObs());
    std::string tmpl = (fs::temp_directory_path() / "real-obs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("no temporary folder"));
    obs->home_ = tmpl;
    const auto chosen = testing_support::free_port();
    if (!chosen) return std::unexpected("no free port: " + chosen.error());
    obs->port_ = *chosen;

    const auto yes = [](bool b) { return b ? "true" : "false"; };
    const fs::path config = obs->config_dir();
    write_text(config / "global.ini",
               std::string("[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=") +
                   yes(settings.enabled) + "\nServerPort=" + std::to_string(obs->port_) +
                   "\nAlertsEnabled=false\nAuthRequired=" + yes(settings.auth_required) +
                   "\nServerPassword=" + settings.password + "\n");
    // The password is inserted as it stands, so it must not contain quotes, backslashes or line
    // breaks.
    write_text(config / "plugin_config/obs-websocket/config.json",
               std::string("{\"alerts_enabled\":false,\"auth_required\":") + yes(settings.auth_required) +
                   ",\"first_load\":false,\"server_enabled\":" + yes(settings.enabled) +
                   ",\"server_password\":\"" + settings.password +
                   "\",\"server_port\":" + std::to_string(obs->port_) + "}");

    // Close-on-exec keeps the original pipe ends out of the script; the copies made by adddup2 as
    // its stdin and stdout stay open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("no pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string home = obs->home_.string();
    const std::string port = std::to_string(obs->port_);
    // These pointers refer to home and port, which must live until the spawn returns.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script),
                               const_cast<char*>(home.c_str()), const_cast<char*>(port.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The script's ends are closed here by now, so its exit shows up as end of output in
    // read_line() instead of a wait for the full limit.
    obs->to_ = in[1];
    obs->from_ = out[0];
    if (spawned != 0) return std::unexpected(std::string("cannot start ") + script);
    obs->pid_ = pid;

    auto line = read_line(obs->from_, std::chrono::seconds(40));
    if (!line || line->rfind("ready ", 0) != 0) {
        // Stopped first, so the script has been reaped before the log is read. Only the last 2000
        // bytes go into the message.
        obs->stop();
        std::ifstream log(obs->home_ / "obs.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (text.size() > 2000) text = text.substr(text.size() - 2000);
        return std::unexpected("OBS did not start: " + line.value_or("no answer") + "\n" + text);
    }
    return obs;
}

void RealObs::stop() {
    if (pid_ > 0) {
        if (to_ >= 0) {
            (void)!::write(to_, "stop\n", 5);
            ::close(to_);
            to_ = -1;
        }
        // The script answers "stopped" once OBS and Xvfb are gone (at most about 20 s).
        while (auto line = read_line(from_, std::chrono::seconds(30))) {
            // Other lines are skipped, and each gets a new 30-second wait; a time-out or end of
            // output also ends the loop.
            if (*line == "stopped") break;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // waitpid gives 0 while the script still runs. After 10 seconds it is killed, and the
        // blocking wait then reaps it so that no zombie stays behind.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(20000);  // the script is exiting: nothing to watch but its end
        }
        // Makes running() false and keeps a later stop() from signalling a process number that may
        // have been reused.
        pid_ = -1;
    }
    if (from_ >= 0) {
        ::close(from_);
        from_ = -1;
    }
}

RealObs::~RealObs() {
    stop();
    std::error_code ec;
    // The path is empty when no temporary folder could be made. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    if (!home_.empty()) fs::remove_all(home_, ec);
}

}  // namespace real_obs
