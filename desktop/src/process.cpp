#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

extern char** environ;

namespace process {
namespace {

using Fd = UniqueFd;

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

// "4 MiB" for whole mebibytes, else "1000 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Starts argv with stdin from /dev/null and stdout, stderr on the two pipe ends given.
std::expected<pid_t, Error> spawn(const std::vector<std::string>& argv, const Fd& out_w, const Fd& err_w) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked, whatever this process did.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = argv[0].find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                 : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(Error{Failure::NotStarted, std::strerror(rc)});
    return pid;
}

// How reading the child's outputs ended.
enum class Drained { Closed, TimedOut, Flooded };

// Reads both pipes into `result` until both are closed, the deadline passes or either output
// passes `output_limit`.
Drained drain(Fd& out_r, Fd& err_r, std::chrono::steady_clock::time_point deadline, std::size_t output_limit,
              Output& result) {
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return Drained::TimedOut;
        pollfd fds[2];
        int n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
            std::string& sink = fds[i].fd == out_r.fd ? result.out : result.err;
            if (got <= 0)
                which.reset();
            else if (sink.size() + static_cast<size_t>(got) > output_limit)
                return Drained::Flooded;
            else
                sink.append(buf, static_cast<size_t>(got));
        }
    }
    return Drained::Closed;
}

// What waiting for the child gave: its status, or the errno that ended the wait.
struct Reaped {
    int status = 0;
    int error = 0;
    bool timed_out = false;  // the deadline passed while waiting and the child was killed
};

// Waits for the child: at once when it was killed, else until the deadline, past which it is killed.
Reaped reap(pid_t pid, bool killed, std::chrono::steady_clock::time_point deadline) {
    Reaped r;
    for (;;) {
        pid_t w = ::waitpid(pid, &r.status, killed ? 0 : WNOHANG);
        if (w == pid) return r;
        if (w < 0 && errno != EINTR) {
            r.error = errno;
            return r;
        }
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                r.timed_out = killed = true;
                ::kill(pid, SIGKILL);
                continue;
            }
            ::usleep(2000);
        }
    }
}

Error timed_out_error(std::chrono::milliseconds limit) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
    char text[64];
    std::snprintf(text, sizeof text, "timed out after %g s", secs);
    return Error{Failure::TimedOut, text};
}

}  // namespace

std::expected<Output, Error> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 std::size_t output_limit) {
    if (argv.empty()) return std::unexpected(Error{Failure::NotStarted, "nothing to run"});
    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return std::unexpected(Error{Failure::NotStarted, std::strerror(errno)});
    auto pid = spawn(argv, out_w, err_w);
    if (!pid) return std::unexpected(pid.error());
    out_w.reset();
    err_w.reset();

    Output result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const Drained drained = drain(out_r, err_r, deadline, output_limit, result);
    const bool flooded = drained == Drained::Flooded;
    const bool killed = flooded || drained == Drained::TimedOut;
    // A child that floods its output is ended: nothing it prints past the limit is read.
    if (killed) ::kill(*pid, SIGKILL);

    // The pipes are closed; a child that closed its outputs but lingers is waited for until the deadline.
    const Reaped reaped = reap(*pid, killed, deadline);
    const int status = reaped.status;
    if (drained == Drained::TimedOut || reaped.timed_out) return std::unexpected(timed_out_error(limit));
    if (flooded)
        return std::unexpected(Error{Failure::TooMuchOutput, "printed more than " + size_text(output_limit)});
    // No exit status to be had (the child was reaped elsewhere): not a success.
    if (reaped.error) return std::unexpected(Error{Failure::WaitFailed, std::strerror(reaped.error)});
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

}  // namespace process
