// A peer of the fuzz target's own on 127.0.0.1: a listener on a free port whose thread hands every
// accepted connection to `serve`, for the life of the process.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "support/sockets.h"

namespace fuzz {

template <class Serve>
std::uint16_t serve_on_loopback(Serve serve) {
    auto listener = testing_support::listen_loopback();
    if (!listener) {
        std::fprintf(stderr, "fuzz: cannot listen: %s\n", listener.error().c_str());
        std::abort();
    }
    std::thread([fd = listener->fd.release(), serve = std::move(serve)] {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) serve(client);
        }
    }).detach();
    return listener->port;
}

}  // namespace fuzz
