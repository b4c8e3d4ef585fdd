// The stand-in usbmuxd: framing, its scripted and modelled replies, the relay to the app server.
#include "support/fake_usbmuxd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/sockets.h"
#include "usbmux_detail.h"

namespace fake {

namespace {

// Writes the low byte first whatever the host's byte order: 16 becomes the bytes 10 00 00 00 in
// hex.
void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// Limits receives only. After the limit recv fails with EAGAIN, which read_exact takes as a
// failure and wait_end as a reason to go on waiting. Zero seconds removes the limit.
void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Gathers short reads until n bytes are in. End of stream, an error or a timeout gives false and
// may leave part of the data in `out`. With n of 0 it succeeds without touching the socket, as for
// a message that is only a header.
bool read_exact(int fd, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd, out + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool send_all(int fd, std::string_view bytes) {
    return static_cast<bool>(usbmux::write_all_fd(fd, std::span<const char>(bytes.data(), bytes.size())));
}

// Waits until the peer ends its side (or the socket is shut down by the fake's destructor).
void wait_end(int fd) {
    char buf[4096];
    while (true) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        // A receive timeout does not mean the peer has left, so the wait goes on past the limit
        // handle sets.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return;
    }
}

// A listener on 127.0.0.1: on `port` when it is set (taken back at once after a stop), else on a free
// one, written to `port`.
UniqueFd listen_tcp(std::uint16_t& port) {
    auto made = testing_support::listen_loopback({.port = port, .backlog = 64, .reuse_address = port != 0});
    if (!made) {
        std::fprintf(stderr, "fake: listen: %s\n", made.error().c_str());
        std::abort();
    }
    // Kept by the caller, so a later call with the same variable listens on the same port again.
    port = made->port;
    return std::move(made->fd);
}

// Accepts with a 50 ms look at `stopping`; -1 once stopping.
int accept_until(int listener, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd p{listener, POLLIN, 0};
        // A timeout and a poll error both lead back to the flag, so a stop is noticed within about
        // 50 ms even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

// The length field counts the 16 header bytes too: a body of 100 bytes gives 116. A `length`
// passed in is written as it is, so a test can announce a size that differs from the bytes that
// follow.
std::string frame(std::string_view body, std::optional<std::uint32_t> length, std::uint32_t version,
                  std::uint32_t type, std::uint32_t tag) {
    std::string out;
    put_u32(out, length.value_or(static_cast<std::uint32_t>(16 + body.size())));
    put_u32(out, version);
    put_u32(out, type);
    put_u32(out, tag);
    out += body;
    return out;
}

std::string xml_reply(const usbmux::Dict& dict) { return frame(usbmux::to_xml(dict)); }
std::string binary_reply(const usbmux::Dict& dict) { return frame(usbmux::detail::to_binary(dict)); }

usbmux::Dict result(usbmux::Integer number) {
    usbmux::Dict d;
    d.add("MessageType", "Result").add("Number", number);
    return d;
}

usbmux::Value device_entry(std::uint64_t id, const std::string& serial, const std::string& connection) {
    usbmux::Dict props;
    props.add("ConnectionSpeed", 480000000)
        .add("ConnectionType", connection)
        .add("DeviceID", id)
        .add("LocationID", 0)
        .add("ProductID", 4776)
        .add("SerialNumber", serial);
    usbmux::Dict entry;
    entry.add("DeviceID", id).add("MessageType", "Attached").add("Properties", props);
    return entry;
}

usbmux::Dict device_list(usbmux::Array entries) {
    usbmux::Dict d;
    d.add("DeviceList", std::move(entries));
    return d;
}

// ---- FakeUsbmuxd ----

FakeUsbmuxd::FakeUsbmuxd(Transport transport) : transport_(transport) {
    if (transport == Transport::Unix) {
        // mkdtemp replaces the X's in place, so this must be a writable array. Each fake gets its
        // own directory, and so its own socket path.
        char dir[] = "/tmp/fake-usbmuxd-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        dir_ = dir;
        path_ = dir_ + "/usbmuxd";
    }
    resume_listening();
}

void FakeUsbmuxd::resume_listening() {
    // Does nothing while the acceptor runs. After stop_listening has joined it, the thread is no
    // longer joinable and a new one is started.
    if (acceptor_.joinable()) return;
    if (transport_ == Transport::Unix) {
        ::unlink(path_.c_str());
        auto made = testing_support::listen_unix(path_, 64);
        if (!made) {
            std::fprintf(stderr, "fake usbmuxd: listen: %s\n", made.error().c_str());
            std::abort();
        }
        listener_ = std::move(*made);
    } else {
        listener_ = listen_tcp(port_);
    }
    // Must be cleared before the thread starts, or accept_loop would see the old stop and end at
    // once.
    stop_accepting_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUsbmuxd::~FakeUsbmuxd() {
    // The acceptor has to be gone first: after this nothing adds to open_fds_ or threads_, so the
    // shutdown below reaches every connection still open.
    stop_listening();
    stopping_ = true;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // The threads are joined outside the lock because each of them takes mutex_ in forget
        // before it ends; joining with it held would deadlock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string FakeUsbmuxd::address() const {
    if (transport_ == Transport::Unix) return "UNIX:" + path_;
    return "127.0.0.1:" + std::to_string(port_);
}

void FakeUsbmuxd::use() const { ::setenv("USBMUXD_SOCKET_ADDRESS", address().c_str(), 1); }

void FakeUsbmuxd::set_devices(std::vector<usbmux::Device> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

// The app is reached only if `device` is also in the list given to set_devices; otherwise Connect
// is answered with 2.
void FakeUsbmuxd::set_app(std::uint64_t device, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    apps_[device] = port;
}

void FakeUsbmuxd::clear_app(std::uint64_t device) {
    std::lock_guard lock(mutex_);
    apps_.erase(device);
}

// Actions queue up, and each received request uses one, in order, whichever connection it comes
// on. Once the queue is empty the modelled replies apply again.
void FakeUsbmuxd::script(Action action) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(action));
}

// Connections already accepted carry on. The join makes sure the listener is closed on return,
// since accept_loop resets it as its last step.
void FakeUsbmuxd::stop_listening() {
    if (acceptor_.joinable()) {
        stop_accepting_ = true;
        acceptor_.join();
    }
}

std::vector<Received> FakeUsbmuxd::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeUsbmuxd::accept_loop() {
    while (true) {
        int fd = accept_until(listener_.fd, stop_accepting_);
        if (fd < 0) break;
        std::lock_guard lock(mutex_);
        // Listed before its thread starts, so forget finds it there.
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { handle(fd); });
    }
    listener_.reset();
}

void FakeUsbmuxd::forget(int fd) {
    // Removing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and given to something else.
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

void FakeUsbmuxd::send_result(int fd, int number) {
    send_all(fd, xml_reply(result(number)));
    wait_end(fd);
}

// Serves one request per connection: read it, record it, then follow the next scripted action or
// the model. Every path ends in forget, which closes `fd`.
void FakeUsbmuxd::handle(int fd) {
    set_timeout(fd, 30);
    Received request;
    char header[16];
    if (!read_exact(fd, header, sizeof header)) return forget(fd);
    request.raw.assign(header, sizeof header);
    std::uint32_t length = 0;
    // Reads the little-endian length from its last byte down: 20 00 00 00 in hex gives 32, so a
    // body of 16 bytes follows.
    for (int k = 3; k >= 0; --k) length = (length << 8) | static_cast<unsigned char>(header[k]);
    // The lower bound keeps length - 16 from wrapping round, the upper one limits the allocation.
    // A message outside them is recorded with its header alone and no dict.
    if (length >= 16 && length <= usbmux::max_message) {
        std::string body(length - 16, '\0');
        if (!read_exact(fd, body.data(), body.size())) return forget(fd);
        request.raw += body;
        if (auto d = usbmux::parse_body(std::span<const char>(body.data(), body.size()))) request.dict = *d;
    }
    std::optional<Action> scripted;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any reply goes out, so a test that has its answer will find the request
        // in received().
        received_.push_back(request);
        if (!script_.empty()) {
            scripted = std::move(script_.front());
            script_.pop_front();
        }
    }
    if (scripted) {
        switch (scripted->kind) {
            case Action::Close:
                break;
            case Action::Silence:
                wait_end(fd);
                break;
            case Action::Reply:
                send_all(fd, scripted->bytes);
                // The scripted bytes go out first, then the connection is joined to the local port
                // in `relay`. If that port can't be reached, the client is closed.
                if (scripted->relay) {
                    int app = connect_local(*scripted->relay);
                    if (app >= 0) relay(fd, app);
                } else {
                    wait_end(fd);
                }
                break;
        }
        return forget(fd);
    }

    const usbmux::Value* type = request.dict ? request.dict->find("MessageType") : nullptr;
    if (type && type->string() && *type->string() == "ListDevices") {
        usbmux::Array entries;
        {
            std::lock_guard lock(mutex_);
            for (const auto& d : devices_) entries.push_back(device_entry(d.id, d.serial, d.connection));
        }
        send_all(fd, xml_reply(device_list(std::move(entries))));
        wait_end(fd);
    } else if (type && type->string() && *type->string() == "Connect") {
        const usbmux::Value* id = request.dict->find("DeviceID");
        std::optional<std::uint16_t> app_port;
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            if (id && id->integer()) {
                auto number = static_cast<std::uint64_t>(*id->integer());
                known = std::ranges::any_of(devices_, [&](const auto& d) { return d.id == number; });
                if (auto it = apps_.find(number); it != apps_.end()) app_port = it->second;
            }
        }
        // Connects before replying, so that result 0 is sent only when the app server has really
        // accepted. An unknown device gets 2; a known one with no app port, or with a port that
        // refuses, gets 3.
        int app = known && app_port ? connect_local(*app_port) : -1;
        if (!known) {
            send_result(fd, 2);
        } else if (app < 0) {
            send_result(fd, 3);
        } else {
            send_all(fd, xml_reply(result(0)));
            relay(fd, app);
        }
    }
    // Also reached by other message types and unparsed bodies, which are closed without a reply.
    forget(fd);
}

// Copies bytes both ways until both sides have finished, one fails or the fake stops. It takes
// over `app` and closes it; `client` stays with handle.
void FakeUsbmuxd::relay(int client, int app) {
    {
        std::lock_guard lock(mutex_);
        open_fds_.push_back(app);
    }
    ++active_relays_;
    set_timeout(client, 0);
    set_timeout(app, 0);
    pollfd fds[2] = {{client, POLLIN, 0}, {app, POLLIN, 0}};
    // open[k] means side k may still send. When the client has finished, the app is told by
    // SHUT_WR, yet its remaining answer still flows back.
    bool open[2] = {true, true};
    char buf[65536];
    while (open[0] || open[1]) {
        for (auto& p : fds) p.revents = 0;
        fds[0].events = open[0] ? POLLIN : 0;
        fds[1].events = open[1] ? POLLIN : 0;
        // The 100 ms limit lets an idle relay notice stopping_.
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        if (stopping_) break;
        bool failed = false;
        for (int k = 0; k < 2; ++k) {
            // poll reports POLLHUP and POLLERR even with no events asked for, so a finished side
            // must be skipped here. For an open one recv drains what is left before it reports the
            // end.
            if (!open[k] || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open[k] = false;
                ::shutdown(fds[1 - k].fd, SHUT_WR);
                // A plain end closes one direction only, while an error ends the whole relay.
                if (n < 0) failed = true;
                continue;
            }
            if (!send_all(fds[1 - k].fd, std::string_view(buf, static_cast<std::size_t>(n)))) failed = true;
        }
        if (failed) break;
    }
    --active_relays_;
    forget(app);
}

// ---- AppServer ----

AppServer::AppServer(Handler handler) : handler_(std::move(handler)) {
    // Without a handler the server echoes what it receives until the peer ends.
    if (!handler_) {
        handler_ = [](int fd) {
            char buf[65536];
            while (true) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
            }
        };
    }
    listener_ = listen_tcp(port_);
    acceptor_ = std::thread([this] {
        while (true) {
            int fd = accept_until(listener_.fd, stop_accepting_);
            if (fd < 0) break;
            ++clients_;
            std::lock_guard lock(mutex_);
            open_fds_.push_back(fd);
            threads_.emplace_back([this, fd] {
                set_timeout(fd, 30);
                // The handler only borrows `fd`: it is closed here after the handler returns, so
                // the handler must not close it.
                handler_(fd);
                std::lock_guard lock(mutex_);
                std::erase(open_fds_, fd);
                ::close(fd);
            });
        }
        listener_.reset();
    });
}

void AppServer::stop_listening() {
    if (acceptor_.joinable()) {
        stop_accepting_ = true;
        acceptor_.join();
    }
}

AppServer::~AppServer() {
    stop_listening();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // This wakes handlers blocked in recv. A handler has to return once its socket is shut
        // down, or the join below never ends.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

// ---- helpers ----

std::string read_all(int fd, std::size_t limit) {
    set_timeout(fd, 10);
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        // Never asks for more than is still wanted: with a limit of 100 and 70 bytes read, at most
        // 30. End of stream, an error and 10 seconds of silence all return what has arrived so
        // far.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The caller owns the descriptor and must close it; a negative value means no connection.
int connect_local(std::uint16_t port) { return testing_support::connect_loopback(port).release(); }

bool wait_until_refused(std::uint16_t port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int fd = connect_local(port);
        if (fd < 0) return true;
        ::close(fd);
        // Checked after an attempt, so even a limit of zero tries once. Each successful probe is a
        // real connection that the listener may accept and count.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The count includes the descriptor that the directory iteration itself holds open, so compare two
// counts rather than relying on one.
int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace fake
