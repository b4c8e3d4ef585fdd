// The sockets a test opens for itself: a listener on 127.0.0.1 or on a Unix socket path, a port nothing
// listens on, a connection to a local port. Header-only, so the fuzz targets, which are built without
// the test support library, share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace testing_support {

// A TCP socket on 127.0.0.1 and the port it is bound to.
struct Listener {
    UniqueFd fd;
    std::uint16_t port = 0;
};

struct LoopbackOptions {
    std::uint16_t port = 0;           // 0: a free one the system picks
    std::optional<int> backlog = 16;  // none: bound but not listening
    bool reuse_address = false;       // SO_REUSEADDR, to take a port back while old connections close
};

namespace detail {
inline std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }
}  // namespace detail

// A close-on-exec TCP socket bound to 127.0.0.1 and, unless the options say otherwise, listening on a
// free port; or which step failed and why.
inline std::expected<Listener, std::string> listen_loopback(const LoopbackOptions& options = {}) {
    Listener made{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    if (made.fd.fd < 0) return std::unexpected(detail::failed("socket"));
    const int one = 1;
    if (options.reuse_address && ::setsockopt(made.fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return std::unexpected(detail::failed("SO_REUSEADDR"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(made.fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(detail::failed("bind"));
    if (options.backlog && ::listen(made.fd.fd, *options.backlog) != 0)
        return std::unexpected(detail::failed("listen"));
    socklen_t len = sizeof addr;
    if (::getsockname(made.fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(detail::failed("getsockname"));
    made.port = ntohs(addr.sin_port);
    return made;
}

// A port on 127.0.0.1 that nothing listens on for now, off adb's server probes (5554-5585) and the
// phones' fixed ports (8555-8625).
inline std::expected<std::uint16_t, std::string> free_port() {
    for (;;) {
        auto bound = listen_loopback({.backlog = std::nullopt});
        if (!bound) return std::unexpected(bound.error());
        const std::uint16_t port = bound->port;
        if ((port < 5554 || port > 5585) && (port < 8555 || port > 8625)) return port;
    }
}

// A close-on-exec connection to `port` on 127.0.0.1; holds nothing when it cannot connect.
inline UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

// A close-on-exec stream socket listening at `path` (which must not exist yet); or which step failed.
inline std::expected<UniqueFd, std::string> listen_unix(const std::string& path, int backlog) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::unexpected("the socket path is too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return std::unexpected(detail::failed("socket"));
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(detail::failed("bind"));
    if (::listen(fd.fd, backlog) != 0) return std::unexpected(detail::failed("listen"));
    return fd;
}

}  // namespace testing_support
