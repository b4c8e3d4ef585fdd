// The holder of one open file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

// Owns `fd` (when >= 0) and closes it when it goes, so no path out of a function leaks a descriptor.
// Move-only; a moved-from holder owns nothing.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    // Closes the descriptor held, then holds `f`.
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
};
