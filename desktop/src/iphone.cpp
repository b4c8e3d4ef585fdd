#include "iphone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "iphone_detail.h"
#include "unique_fd.h"

namespace iphone {

namespace {

constexpr std::size_t buffer_size = 65536;
constexpr int idle_wait_ms = 50;
constexpr auto error_pause = std::chrono::milliseconds(200);
constexpr auto full_wait = std::chrono::milliseconds(200);
// A relay holds the client, the iPhone stream and a second handle on each.
constexpr std::uint64_t descriptors_per_relay = 4;
constexpr std::uint64_t bridges = 8;
constexpr std::size_t most_relays = 32;

// Closes its descriptor when it goes, so a thread that never starts still gives its socket back.
using Fd = UniqueFd;

int start_error(const std::system_error& e) { return e.code().value() ? e.code().value() : EAGAIN; }

// The relays of one bridge that count against its limit.
struct Relays {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

// One relay's place under the limit, given back once: when its connection is done, or when the
// relay never starts.
class Place {
  public:
    // A place among `max`, waiting up to `full_wait` while all are taken: a client that closed and at
    // once connects again can be here before its old relay has seen the close. None once the wait is over.
    static std::optional<Place> take(const std::shared_ptr<Relays>& relays, std::size_t max) {
        std::unique_lock lock(relays->mutex);
        if (!relays->ended.wait_for(lock, full_wait, [&] { return relays->running < max; }))
            return std::nullopt;
        ++relays->running;
        return Place(relays);
    }
    Place(Place&& other) noexcept : relays_(std::move(other.relays_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() { give_back(); }
    void give_back() {
        if (!relays_) return;
        {
            std::lock_guard lock(relays_->mutex);
            --relays_->running;
        }
        relays_->ended.notify_one();
        relays_.reset();
    }

  private:
    explicit Place(std::shared_ptr<Relays> relays) : relays_(std::move(relays)) {}
    std::shared_ptr<Relays> relays_;
};

// Relays one accepted client (owning its descriptor) to port 8555 on iPhone `device` until either side
// ends. A client whose Connect fails is closed without a byte. `place` is given back before the client
// can see its connection end, so the client's next connection finds it free; what is left then is the
// teardown, which nothing holds up.
void serve(int client_fd, std::uint64_t device, Place& place) {
    Fd client(client_fd);
    try {
        int flags = ::fcntl(client.fd, F_GETFL);
        if (flags >= 0) ::fcntl(client.fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        auto stream = usbmux::connect(device, phone_app_port);
        if (!stream) {
            place.give_back();
            ::shutdown(client.fd, SHUT_RDWR);
            return;
        }
        // Over TCP to usbmuxd, Nagle's algorithm would hold a client's second small write until usbmuxd
        // acknowledges the first, which it delays (up to 40 ms) while the phone app waits for the rest.
        if (stream->kind() == usbmux::Conn::Tcp)
            ::setsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Fd client_up(::fcntl(client.fd, F_DUPFD_CLOEXEC, 0));
        if (client_up.fd < 0) return;
        auto stream_up = stream->duplicate();
        if (!stream_up) return;

        // Allocated before the upstream thread starts: nothing may throw while that thread is joinable.
        std::vector<char> buffer(buffer_size, 0);
        std::thread upstream;
        try {
            upstream = std::thread([source = std::move(client_up), sink = std::move(*stream_up)]() mutable {
                try {
                    (void)detail::copy(source.fd, sink);
                } catch (...) {
                }
                sink.shutdown();
            });
        } catch (const std::system_error&) {
            return;
        }

        while (true) {
            auto n = stream->read(buffer);
            if (!n || *n == 0) break;
            if (!usbmux::write_all_fd(client.fd, std::span<const char>(buffer.data(), *n))) break;
        }
        place.give_back();
        ::shutdown(client.fd, SHUT_RDWR);
        stream->shutdown();
        upstream.join();
    } catch (...) {
        // A relay that fails inside (out of memory) ends; the descriptors are closed on the way out.
    }
}

// Accepts clients on the non-blocking `listener` until `stop` is true, each relayed on a detached thread
// "iphone-conn" with the device number read at its accept; a client that finds `max_relays` relays
// running, and none of them done within `full_wait`, is closed. Then closes the listener.
void accept_loop(int listener, std::shared_ptr<std::atomic<std::uint64_t>> device,
                 std::shared_ptr<std::atomic<bool>> stop, std::size_t max_relays) {
    // Relays past the limit would take descriptors that adb runs, saves and the other bridges need.
    auto relays = std::make_shared<Relays>();
    while (!stop->load(std::memory_order_relaxed)) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            auto place = Place::take(relays, max_relays);
            if (!place) {
                ::close(client);
                continue;
            }
            std::uint64_t id = device->load(std::memory_order_relaxed);
            try {
                std::thread relay(
                    [client, id, place = std::move(*place)]() mutable { serve(client, id, place); });
                ::pthread_setname_np(relay.native_handle(), "iphone-conn");
                relay.detach();
            } catch (const std::system_error&) {
                ::close(client);
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Waiting on the socket rather than sleeping takes a new client at once and still looks at
            // the stop flag every 50 ms.
            pollfd p{listener, POLLIN, 0};
            ::poll(&p, 1, idle_wait_ms);
        } else {
            std::this_thread::sleep_for(error_pause);
        }
    }
    device.reset();
    stop.reset();
    ::close(listener);
}

}  // namespace

namespace detail {

std::expected<void, usbmux::Error> copy(int source, usbmux::Conn& destination) {
    std::vector<char> buffer(buffer_size, 0);
    while (true) {
        ssize_t n = ::recv(source, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::unexpected(usbmux::os_error(errno));
        if (n == 0) return {};
        auto w = destination.write_all(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
        if (!w) return w;
    }
}

}  // namespace detail

std::size_t relay_limit(std::uint64_t descriptors) {
    const std::uint64_t share = descriptors / 2 / bridges / descriptors_per_relay;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, most_relays));
}

std::size_t relay_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return relay_limit(1024);
    return relay_limit(limit.rlim_cur);
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::expected<Bridge, usbmux::Error> Bridge::open(std::uint8_t slot, std::uint64_t device) {
    return open_on(slot_port(slot), slot, device);
}

std::expected<Bridge, usbmux::Error> Bridge::open_on(std::uint16_t port, std::uint8_t slot,
                                                     std::uint64_t device, std::size_t max_relays) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(usbmux::os_error(errno));
    auto fail = [fd](int e) {
        ::close(fd);
        return std::unexpected(usbmux::os_error(e));
    };
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
    if (::listen(fd, 128) != 0) return fail(errno);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno);

    Bridge bridge;
    bridge.device = std::make_shared<std::atomic<std::uint64_t>>(device);
    bridge.stop = std::make_shared<std::atomic<bool>>(false);
    bridge.slot = slot;
    bridge.port = ntohs(addr.sin_port);
    try {
        std::thread accept_thread(accept_loop, fd, bridge.device, bridge.stop, max_relays);
        std::string name = "iphone-" + std::to_string(slot + 1);
        ::pthread_setname_np(accept_thread.native_handle(), name.c_str());
        accept_thread.detach();
    } catch (const std::system_error& e) {
        bridge.device.reset();
        bridge.stop.reset();
        return fail(start_error(e));
    }
    return bridge;
}

Bridge& Bridge::operator=(Bridge&& other) noexcept {
    if (this != &other) {
        if (stop) stop->store(true, std::memory_order_relaxed);
        device = std::move(other.device);
        stop = std::move(other.stop);
        slot = other.slot;
        port = other.port;
    }
    return *this;
}

Bridge::~Bridge() {
    if (stop) stop->store(true, std::memory_order_relaxed);
}

}  // namespace iphone
