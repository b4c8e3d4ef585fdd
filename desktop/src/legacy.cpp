#include "legacy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "files.h"
#include "paths.h"
#include "process.h"
#include "text.h"

namespace legacy {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

LockGuard::~LockGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

constexpr const char* lock_name = "velmora-usb.lock";
constexpr const char* service_name = "velmora-usb.service";
// The largest process id the kernel hands out; a larger number would signal a process group.
constexpr std::uint32_t max_pid = 2147483647;
// "systemctl --user" talks to the user's service manager; a stuck manager must not hold the window.
constexpr auto systemctl_limit = std::chrono::seconds(10);

std::filesystem::path lock_dir(const std::filesystem::path& data_dir) { return data_dir / lock_name; }

// The pid file's number: white space around "+"? digits, within 32 bits.
std::optional<std::uint32_t> read_pid(const std::filesystem::path& lock) {
    const auto read = files::read_whole(lock / "pid");
    if (!read) return std::nullopt;
    const auto value = text::parse_decimal(text::trim(*read, text::Space::c_locale),
                                           std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool alive(std::uint32_t pid) { return files::process_alive(static_cast<pid_t>(pid)); }

std::string system_text(int error) { return std::system_category().message(error); }

// This process's id into the lock's pid file; the system's error text when that fails.
std::expected<void, std::string> write_pid(const std::filesystem::path& lock) {
    const int fd = ::open((lock / "pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(system_text(errno));
    int error = 0;
    if (auto written = files::write_all(fd, std::to_string(::getpid())); !written)
        error = written.error().code;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(system_text(error));
    return {};
}

}  // namespace

std::vector<std::filesystem::path> autostart_files() {
    const auto base = paths::config_home();
    if (!base) return {};
    return {*base / "systemd" / "user" / service_name, *base / "autostart" / "velmora-usb.desktop"};
}

bool autostart_present() {
    struct stat st;
    for (const auto& file : autostart_files())
        if (::stat(file.c_str(), &st) == 0) return true;
    return false;
}

std::expected<std::optional<LockGuard>, std::string> take(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    const auto lock = lock_dir(data_dir);
    // mkdir fails with EEXIST when the directory exists, so of several programs trying at once exactly one
    // wins. Any other failure means there is no directory, so no old helper holds it.
    if (::mkdir(lock.c_str(), 0777) != 0) {
        if (errno != EEXIST) return std::unexpected(system_text(errno));
        if (holder(data_dir)) return std::nullopt;
        std::filesystem::remove_all(lock, ec);
        if (ec) return std::unexpected(ec.message());
        if (::mkdir(lock.c_str(), 0777) != 0) {
            if (errno != EEXIST) return std::unexpected(system_text(errno));
            return std::nullopt;  // another program took it in the meantime
        }
    }
    // Without a pid file the directory names no live holder, so the next try clears it as stale.
    if (auto written = write_pid(lock); !written) return std::unexpected(written.error());
    return std::optional<LockGuard>(LockGuard(lock));
}

std::optional<std::uint32_t> holder(const std::filesystem::path& data_dir) {
    const auto pid = read_pid(lock_dir(data_dir));
    if (!pid || *pid == 0 || *pid > max_pid || *pid == static_cast<std::uint32_t>(::getpid()))
        return std::nullopt;
    if (!alive(*pid)) return std::nullopt;
    return pid;
}

namespace {

// Runs "systemctl" (from PATH) with `args` and waits for it, at most a few seconds; its output, exit
// status and any failure to start it are ignored.
void quiet(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)process::run(argv, systemctl_limit);
}

}  // namespace

std::expected<void, std::string> replace(const std::filesystem::path& data_dir) {
    quiet({"--user", "disable", "--now", service_name});

    for (const auto& file : autostart_files()) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) continue;
        // Gone in the meantime is what we wanted.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("Could not remove " + file.string() + ": " + system_text(errno));
    }

    quiet({"--user", "daemon-reload"});

    if (const auto pid = holder(data_dir)) {
        ::kill(static_cast<pid_t>(*pid), SIGTERM);
        for (int i = 0; i < 20 && alive(*pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (alive(*pid))
            return std::unexpected("The old Velmora USB is still running. Close its window and try again.");
        // The link loop may have taken the lock for this process once the old helper was gone: keep that.
        const auto lock = lock_dir(data_dir);
        if (read_pid(lock) != static_cast<std::uint32_t>(::getpid())) {
            std::error_code ec;
            std::filesystem::remove_all(lock, ec);
        }
    }

    std::error_code ec;
    std::filesystem::remove_all(data_dir / "usb-helper", ec);
    return {};
}

}  // namespace legacy
