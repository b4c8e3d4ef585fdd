// Starting a server that announces itself on a pipe, and the private X server built on it.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

// Starts a child program that is told the number of a pipe's write end, and collects the line it
// writes there. The parent closes its own copy of that end, so a child that dies ends the wait
// with an end of file. The destructor stops the child and reaps it.
AnnouncedServer::AnnouncedServer(std::vector<std::string> args, const std::string& fd_placeholder) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    for (auto& a : args)
        if (const auto at = a.find(fd_placeholder); at != std::string::npos)
            a.replace(at, fd_placeholder.size(), std::to_string(fds[1]));
    // The pointers lead into the strings of `args`, so they are taken after the placeholder is
    // replaced.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Waking every 200 ms lets the loop notice the deadline while the child stays silent.
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(&p, 1, 200) > 0) {
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            line_ += c;
        }
    }
    ::close(fds[0]);
}

AnnouncedServer::~AnnouncedServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

Xvfb::Xvfb()
    : AnnouncedServer({"Xvfb", "-displayfd", "@FD@", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                      "@FD@") {}

}  // namespace testing_support
