// Relay throughput of the iPhone bridge. A stand-in usbmuxd on a Unix socket accepts each Connect and then
// plays the phone app on the same socket; the same transfer is timed these ways:
//   direct     client <-TCP-> app                                   (no relay at all)
//   reference  client <-TCP-> plain C relay (two threads, read/write) <-Unix-> app
//   socat      client <-TCP-> socat <-TCP-> app                     (when socat is on PATH)
//   bridge     client <-TCP-> iphone::Bridge <-Unix-> app
// and printed as ratios. socat cannot speak the usbmuxd Connect, so it relays to the app's TCP port: the
// command-line proxy as people run it. Everything stays on 127.0.0.1.
// Usage: bridge_bench [MiB per transfer, default 512]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iphone.h"
#include "usbmux.h"

namespace {

enum class Direction { Down, Up };  // down: app to client (the camera stream); up: client to app

std::size_t total_bytes = 512u << 20;
Direction direction = Direction::Down;

int listen_tcp(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A connected client socket, or -1. Reads and writes give up after 10 s so a stuck relay ends the run.
int connect_tcp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// The phone app's side of one transfer: sends total_bytes (down) or takes them (up).
void play_app(int fd) {
    std::vector<char> buf(65536, 'v');
    std::size_t done = 0;
    while (done < total_bytes) {
        ssize_t n = direction == Direction::Down
                        ? ::send(fd, buf.data(), std::min(buf.size(), total_bytes - done), MSG_NOSIGNAL)
                        : ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The client's side: the time to move total_bytes through `port`, nothing when the transfer fails.
std::optional<double> transfer_seconds(std::uint16_t port) {
    auto start = std::chrono::steady_clock::now();
    int fd = connect_tcp(port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect to port %u\n", port);
        return std::nullopt;
    }
    std::vector<char> buf(65536, 'c');
    std::size_t done = 0;
    while (done < total_bytes) {
        ssize_t n = direction == Direction::Down
                        ? ::recv(fd, buf.data(), buf.size(), 0)
                        : ::send(fd, buf.data(), std::min(buf.size(), total_bytes - done), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (direction == Direction::Up) {
        ::shutdown(fd, SHUT_WR);
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    }
    ::close(fd);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done != total_bytes) {
        std::fprintf(stderr, "transfer cut short: %zu of %zu bytes\n", done, total_bytes);
        return std::nullopt;
    }
    return s;
}

// socat as a forking TCP relay from a free loopback port to `target`; inactive when socat is missing or
// does not come up within 5 s.
struct Socat {
    pid_t pid = -1;
    std::uint16_t port = 0;

    explicit Socat(std::uint16_t target) {
        int probe = listen_tcp(port);  // a free port; socat binds it again with reuseaddr
        ::close(probe);
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        std::string connect = "TCP:127.0.0.1:" + std::to_string(target);
        char* argv[] = {const_cast<char*>("socat"), listen.data(), connect.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        int rc = posix_spawnp(&pid, "socat", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid = -1;
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {  // gone: not installed, or the port was taken
                pid = -1;
                return;
            }
            if (listening()) return;
            ::poll(nullptr, 0, 10);
        }
        stop();
    }
    ~Socat() { stop(); }
    bool active() const { return pid > 0; }

  private:
    // Whether the port is listening on 127.0.0.1, read from the kernel's table: a probe connection would
    // start a transfer that socat then reports as a broken pipe.
    bool listening() const {
        std::FILE* f = std::fopen("/proc/net/tcp", "r");
        if (!f) return false;
        char want[32];
        std::snprintf(want, sizeof want, "0100007F:%04X", port);
        char line[512];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) {
            char local[64], remote[64];
            unsigned state = 0;
            if (std::sscanf(line, "%*d: %63s %63s %x", local, remote, &state) == 3)
                found = std::strcmp(local, want) == 0 && state == 0x0A;  // TCP_LISTEN
        }
        std::fclose(f);
        return found;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// usbmuxd stand-in: answers a Connect with Result 0, then plays the app on the same connection.
struct StandIn {
    std::string dir, path;
    int listener = -1;

    StandIn() {
        char tmpl[] = "/tmp/bridge-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        path = dir + "/usbmuxd";
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 16) != 0)
            std::abort();
        std::thread([fd = listener] {
            while (true) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    usbmux::Conn conn(usbmux::Conn::Unix, ::dup(c));
                    auto request = usbmux::read_message(conn);
                    usbmux::Dict ok;
                    ok.add("MessageType", "Result").add("Number", 0);
                    if (!request || !conn.write_all(usbmux::encode(ok))) {
                        ::close(c);
                        return;
                    }
                    play_app(c);
                }).detach();
            }
        }).detach();
    }
    ~StandIn() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

// ---- the plain C relay used as the reference ----

struct Pipe {
    int from, to;
};

void* pump(void* arg) {
    Pipe* p = static_cast<Pipe*>(arg);
    char* buf = static_cast<char*>(std::calloc(1, 65536));
    for (;;) {
        ssize_t n = read(p->from, buf, 65536);
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = send(p->to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) goto out;
            off += w;
        }
    }
out:
    shutdown(p->from, SHUT_RDWR);
    shutdown(p->to, SHUT_RDWR);
    std::free(buf);
    return nullptr;
}

void c_relay_accept(int listener, const char* muxd_path) {
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) return;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int phone = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, muxd_path, sizeof addr.sun_path - 1);
        if (connect(phone, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        // The Connect exchange is set-up, the same work the bridge does, and not what is compared.
        usbmux::Conn conn(usbmux::Conn::Unix, dup(phone));
        if (!conn.write_all(usbmux::encode(usbmux::connect_request(1, 8555))) || !usbmux::read_message(conn))
            std::abort();
        Pipe up{client, phone}, down{phone, client};
        pthread_t t1, t2;
        pthread_create(&t1, nullptr, pump, &up);
        pthread_create(&t2, nullptr, pump, &down);
        pthread_join(t1, nullptr);
        pthread_join(t2, nullptr);
        close(client);
        close(phone);
    }
}

std::optional<double> best_of(int runs, std::uint16_t port) {
    double best = 1e9;
    for (int k = 0; k < runs; ++k) {
        auto s = transfer_seconds(port);
        if (!s) return std::nullopt;
        best = std::min(best, *s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) total_bytes = static_cast<std::size_t>(std::atol(argv[1])) << 20;
    if (total_bytes == 0) total_bytes = 512u << 20;

    StandIn muxd;
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + muxd.path).c_str(), 1);

    std::uint16_t direct_port = 0;
    int direct = listen_tcp(direct_port);
    std::thread([direct] {
        while (true) {
            int c = ::accept4(direct, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread(play_app, c).detach();
        }
    }).detach();

    std::uint16_t reference_port = 0;
    int reference = listen_tcp(reference_port);
    std::string muxd_path = muxd.path;
    std::thread([reference, muxd_path] { c_relay_accept(reference, muxd_path.c_str()); }).detach();

    auto bridge = iphone::Bridge::open_on(0, 0, 1);
    if (!bridge) {
        std::fprintf(stderr, "bridge: %s\n", bridge.error().text.c_str());
        return 1;
    }

    Socat socat(direct_port);

    const int runs = 3;
    std::printf("transfer of %zu MiB, best of %d runs\n", total_bytes >> 20, runs);
    if (!socat.active()) std::printf("socat is not installed or did not start: no socat figures\n");
    for (Direction d : {Direction::Down, Direction::Up}) {
        direction = d;
        auto t_direct = best_of(runs, direct_port);
        auto t_reference = best_of(runs, reference_port);
        std::optional<double> t_socat;
        if (socat.active()) {
            t_socat = best_of(runs, socat.port);
            if (!t_socat) std::fprintf(stderr, "socat relay failed\n");
        }
        auto t_bridge = best_of(runs, bridge->port);
        if (!t_direct || !t_reference || !t_bridge) return 1;
        auto mbps = [](double s) { return static_cast<double>(total_bytes) / s / 1e6; };
        std::printf("%s (%s)\n", d == Direction::Down ? "down" : "up",
                    d == Direction::Down ? "phone app to client" : "client to phone app");
        std::printf("  direct loopback   %8.0f MB/s\n", mbps(*t_direct));
        std::printf("  plain C relay     %8.0f MB/s\n", mbps(*t_reference));
        if (t_socat) std::printf("  socat             %8.0f MB/s\n", mbps(*t_socat));
        std::printf("  bridge            %8.0f MB/s\n", mbps(*t_bridge));
        std::printf("  throughput ratio bridge / plain C relay  %.2f\n", *t_reference / *t_bridge);
        if (t_socat) std::printf("  throughput ratio bridge / socat          %.2f\n", *t_socat / *t_bridge);
        std::printf("  throughput ratio bridge / direct         %.2f\n", *t_direct / *t_bridge);
    }
    return 0;
}
