// Child processes run to completion: no shell, stdin empty, stdout and stderr captured whole.
#pragma once

#include <chrono>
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
enum class Failure { NotStarted, TimedOut, WaitFailed };

struct Error {
    Failure kind;
    std::string text;  // the system's own words ("No such file or directory") or "timed out after N s"
};

// Runs argv[0] with the rest of argv as its arguments. A name without a slash is looked up on PATH.
// The child gets /dev/null as stdin and inherits the environment. When it runs longer than `limit`
// it is killed (SIGKILL) and reaped, and the run fails with Failure::TimedOut.
std::expected<Output, Error> run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace process
