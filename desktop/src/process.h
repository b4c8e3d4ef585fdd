// Child processes run to completion: no shell, stdin empty, stdout and stderr captured whole up to a
// limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace process {

struct Output {
    int status = 0;   // exit status; 128 + signal number when the child was killed by a signal
    std::string out;  // standard output, bytes as written
    std::string err;  // standard error, bytes as written
};

// How a run failed before producing an exit status.
enum class Failure { NotStarted, TimedOut, WaitFailed, TooMuchOutput };

// How much of each of a child's two outputs is kept: far above what adb or the other tools print.
inline constexpr std::size_t default_output_limit = std::size_t{4} << 20;

struct Error {
    Failure kind;
    // The system's own words ("No such file or directory"), "timed out after N s" or
    // "printed more than N MiB".
    std::string text;
};

// Runs argv[0] with the rest of argv as its arguments. A name without a slash is looked up on PATH.
// The child gets /dev/null as stdin and inherits the environment. When it runs longer than `limit`
// it is killed (SIGKILL) and reaped, and the run fails with Failure::TimedOut. When it prints more
// than `output_limit` bytes on either output it is killed and reaped likewise, and the run fails with
// Failure::TooMuchOutput ("printed more than 4 MiB").
std::expected<Output, Error> run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30),
                                 std::size_t output_limit = default_output_limit);

}  // namespace process
