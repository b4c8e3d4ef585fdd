// The Android transport: running the adb tool and reading its output, finding adb on this
// computer, and downloading Google's platform-tools when it is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity.h"

namespace adb {

// How long one adb command may run before it is killed and counts as failed. A phone that is slow
// to answer a shell command takes a few seconds; a hung adb must not stall the link loop.
inline constexpr std::chrono::milliseconds command_limit = std::chrono::seconds(20);

// The state column of one line of "adb devices".
struct DevState {
    enum Kind { Device, Unauthorized, Offline, NoPermissions, Other };
    Kind kind = Other;
    std::string text;  // the trimmed state text for Other (possibly empty); empty for the rest
    bool operator==(const DevState&) const = default;
};

// One phone as "adb devices" lists it.
using Device = std::pair<std::string, DevState>;

// Reads the output of "adb devices": one (serial, state) per line that holds a tab, in order.
std::vector<Device> parse_devices(std::string_view output);
// True when the output of "forward --list" holds both forwards of `slot` for `serial`.
bool forwards_in_place(std::string_view output, std::string_view serial, std::uint8_t slot);
// Reads the battery level from the output of "dumpsys battery": the first "level:" line decides.
std::optional<std::uint8_t> parse_battery(std::string_view output);

// The adb executable, run one command at a time on the caller's thread. Keeps no state.
struct Adb {
    std::filesystem::path path;
    std::chrono::milliseconds limit = command_limit;  // per command; tests shorten it

    // Runs adb with `args`: its standard output on exit code 0, else its trimmed standard error
    // (its trimmed standard output when that is empty), or the system's text when it cannot run,
    // overran `limit` or printed more than process::default_output_limit ("printed more than 4 MiB").
    std::expected<std::string, std::string> run(const std::vector<std::string>& args) const;
    // The phones adb lists; empty when adb fails.
    std::vector<Device> devices() const;
    // Whether both forwards of `slot` stand for `serial`; false when adb fails.
    bool is_linked(const std::string& serial, std::uint8_t slot) const;
    // Forwards the slot's main port to the phone's 8555, then its second port to the phone's 8554.
    // Fails with "Port {} on this computer is busy or blocked: {}"; the second is not tried when the
    // first fails.
    std::expected<void, std::string> link(const std::string& serial, std::uint8_t slot) const;
    // The phone's model name; none when adb fails or prints only white space.
    std::optional<std::string> model(const std::string& serial) const;
    // The phone's battery level as the phone reports it; none when adb fails or it does not read.
    std::optional<std::uint8_t> battery(const std::string& serial) const;
    // Broadcasts the slot's link and phone number to the phone app; the result is not read.
    void send_link(const std::string& serial, std::uint8_t slot) const;
};

// Where adb is looked for, as the environment and the desktop give it.
struct Places {
    std::optional<std::string> path;                  // PATH, raw (set but empty counts)
    std::optional<std::string> android_home;          // ANDROID_HOME, raw
    std::optional<std::string> android_sdk_root;      // ANDROID_SDK_ROOT, raw
    std::optional<std::filesystem::path> home;        // the home directory
    std::optional<std::filesystem::path> local_data;  // the XDG data home

    // Reads this process's environment (HOME and XDG_DATA_HOME for the two folders).
    static Places from_environment();
};

// The first candidate path of adb that names a regular file (following links), or none.
std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir, const Places& places);
// The same with this process's environment.
std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir);

// The largest archive accepted.
inline constexpr std::size_t download_limit = 67108864;

// The most the archive may unpack to, all entries together: platform-tools unpacks to about 25 MiB,
// and eight times the largest archive accepted leaves room for any real one.
inline constexpr std::uint64_t unpack_limit = std::uint64_t{512} << 20;
// The most one entry may unpack to per byte it takes in the archive. Real entries stay below 20;
// deflate reaches about 1000 on repeated bytes.
inline constexpr std::uint64_t ratio_limit = 100;
// Entries up to this size are not held to the ratio: a short text can shrink far.
inline constexpr std::uint64_t ratio_floor = std::uint64_t{1} << 20;

// How to fetch the archive. The certificate is always verified.
struct DownloadOptions {
    std::string url = std::string(identity::platform_tools_url);
    // Certificates to trust instead of the system's store; tests point it at their own CA.
    std::optional<std::filesystem::path> ca_file;
    // A transfer that moves no byte for this long is given up (the server stalled).
    std::chrono::seconds stall_limit = std::chrono::seconds(60);
    // The most the archive may unpack to; tests lower it.
    std::uint64_t unpack_limit = adb::unpack_limit;
};

// Fetches the platform-tools archive and unpacks it into `data_dir`; the path of
// data_dir/platform-tools/adb, or "Download failed: {}", "Bad download: {}", "The download did not
// contain adb." or the reader's or system's text. adb itself is put in place last, whole. Only
// regular files (with at most the bits 0777 of their recorded mode) and folders are made; an
// archive that unpacks past `unpack_limit`, or an entry past `ratio_limit` times its packed size,
// stops with "Bad download: …". Leftovers of a download whose process died are removed first.
std::expected<std::filesystem::path, std::string> download_adb(const std::filesystem::path& data_dir,
                                                               const DownloadOptions& options = {});

}  // namespace adb
