// Servers a test starts for itself that say they are ready with one line on a descriptor they are
// given: a private X server (Xvfb -displayfd) and, through the same start-up, a private session bus
// (dbus-daemon --print-address).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// A server started from `args`, in which `fd_placeholder` (a whole argument or part of one) stands
// for the write end of a pipe; the first line it writes there within 20 s is kept. Stopped with
// SIGTERM at the end.
class AnnouncedServer {
  public:
    AnnouncedServer(std::vector<std::string> args, const std::string& fd_placeholder);
    ~AnnouncedServer();
    AnnouncedServer(const AnnouncedServer&) = delete;
    AnnouncedServer& operator=(const AnnouncedServer&) = delete;

    // The line it announced itself with; empty when it did not start.
    const std::string& line() const { return line_; }

  private:
    pid_t pid_ = -1;
    std::string line_;
};

// A private X server on a display number it picks itself: one 1280x1024x24 screen, no TCP.
class Xvfb : public AnnouncedServer {
  public:
    Xvfb();
    // ":N", or empty when the server did not start.
    std::string display() const { return line().empty() ? std::string() : ":" + line(); }
};

}  // namespace testing_support
