// The iPhone bridge against other relays. A stand-in usbmuxd (on a Unix socket, and on a TCP port for the
// round trip over TCP) lists one iPhone, accepts each Connect and then plays the phone app on the same
// connection. Each relay runs as a process of its own, so its CPU time is its own:
//   direct     client <-TCP-> app                                   (no relay at all)
//   reference  client <-TCP-> plain C relay (two threads, read/write) <-usbmuxd-> app
//   iproxy     client <-TCP-> iproxy (libusbmuxd-tools) <-usbmuxd-> app   (when installed)
//   socat      client <-TCP-> socat <-TCP-> app                     (throughput only, when installed)
//   bridge     client <-TCP-> iphone::Bridge <-usbmuxd-> app
// Printed: throughput of a large transfer each way, CPU seconds per GiB relayed, and the round trip of a
// one-byte exchange (median and 90th percentile), each as a ratio against the plain C relay. socat cannot
// speak the usbmuxd Connect, so it relays to the app's TCP port: the command-line proxy as people run it.
// Everything stays on 127.0.0.1.
// Usage: bridge_bench [MiB per transfer, default 512] [round trips per relay, default 20000]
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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "usbmux_detail.h"

namespace {

// What the app does with a connection: send the transfer (down: the camera stream), take it (up), or echo
// every byte back (the round trip).
enum class Mode { Down, Up, Echo };

std::size_t total_bytes = 512u << 20;
int round_trips = 20000;
std::atomic<Mode> mode{Mode::Down};
// In an exchange the client writes this many single bytes, and the app answers one byte once it has them all.
std::atomic<int> request_writes{1};

int listen_tcp(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(listen_tcp(port));
    return port;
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

// The phone app's side of one connection, in the current mode.
void play_app(int fd) {
    std::vector<char> buf(65536, 'v');
    Mode m = mode.load();
    const std::size_t request = static_cast<std::size_t>(request_writes.load());
    std::size_t done = 0;
    while (m == Mode::Echo || done < total_bytes) {
        ssize_t n = m == Mode::Down
                        ? ::send(fd, buf.data(), std::min(buf.size(), total_bytes - done), MSG_NOSIGNAL)
                        : ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        for (; m == Mode::Echo && done >= request; done -= request)
            if (::send(fd, buf.data(), 1, MSG_NOSIGNAL) != 1) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The client's side of one transfer: the time to move total_bytes through `port`, nothing when it fails.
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
        ssize_t n = mode == Mode::Down
                        ? ::recv(fd, buf.data(), buf.size(), 0)
                        : ::send(fd, buf.data(), std::min(buf.size(), total_bytes - done), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (mode == Mode::Up) {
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

// Appends `count` exchanges through `port` to `samples` (microseconds each); false on a failure.
bool round_trip_samples(std::uint16_t port, int count, std::vector<double>& samples) {
    int fd = connect_tcp(port);
    if (fd < 0) return false;
    bool ok = true;
    char c = 'p';
    const int writes = request_writes.load();
    for (int k = -std::min(200, count); k < count && ok; ++k) {  // the first ones warm the path up
        auto start = std::chrono::steady_clock::now();
        for (int w = 0; w < writes && ok; ++w) ok = ::send(fd, &c, 1, MSG_NOSIGNAL) == 1;
        ok = ok && ::recv(fd, &c, 1, 0) == 1;
        auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (k >= 0) samples.push_back(us);
    }
    ::close(fd);
    return ok;
}

// Whether something listens on 127.0.0.1 at `port`, read from the kernel's table: a probe connection would
// start a relay (and a usbmuxd exchange) of its own.
bool listening(std::uint16_t port) {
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

// A relay process listening on 127.0.0.1 at `port`: inactive when the program is missing or does not come
// up within 5 s. Its CPU time is read from its process clock.
struct Relay {
    pid_t pid = -1;
    std::uint16_t port = 0;
    clockid_t clock{};

    // Starts the program that `make_args` names for a free port.
    template <class MakeArgs>
    Relay(MakeArgs make_args, const std::string& muxd_address) : port(free_port()) {
        std::vector<std::string> args = make_args(port);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("USBMUXD_SOCKET_ADDRESS=")) env_text.emplace_back(*e);
        env_text.push_back("USBMUXD_SOCKET_ADDRESS=" + muxd_address);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0 || clock_getcpuclockid(pid, &clock) != 0) {
            pid = -1;
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {  // gone: not installed, or the port was taken
                pid = -1;
                return;
            }
            if (listening(port)) return;
            ::poll(nullptr, 0, 10);
        }
        stop();
    }
    ~Relay() { stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    bool active() const { return pid > 0; }

    // The process's CPU time so far, user and system, in seconds.
    double cpu_seconds() const {
        timespec t{};
        if (clock_gettime(clock, &t) != 0) return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

  private:
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A usbmuxd frame around an XML body, with the request's tag (libusbmuxd matches replies by tag).
std::string frame(const usbmux::Dict& dict, std::uint32_t tag) {
    std::string body = usbmux::to_xml(dict);
    std::uint32_t header[4] = {static_cast<std::uint32_t>(usbmux::header_size + body.size()), 1, 8, tag};
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + body;
}

// One connection to the stand-in usbmuxd: ListDevices lists the one iPhone; Connect is accepted and the
// connection then plays the app.
void stand_in_connection(int fd) {
    usbmux::Conn conn(usbmux::Conn::Unix, ::dup(fd));
    while (true) {
        std::array<char, usbmux::header_size> header{};
        if (!usbmux::detail::read_exact(conn, header)) break;
        auto length = usbmux::body_length(header);
        if (!length) break;
        std::vector<char> body(*length);
        if (!usbmux::detail::read_exact(conn, body)) break;
        auto request = usbmux::parse_body(body);
        if (!request) break;
        std::uint32_t tag = 0;
        std::memcpy(&tag, header.data() + 12, sizeof tag);
        const usbmux::Value* type = request->find("MessageType");
        if (type && type->string() && *type->string() == "ListDevices") {
            usbmux::Dict properties;
            properties.add("ConnectionType", "USB").add("DeviceID", 1).add("LocationID", 0);
            properties.add("ProductID", 4776).add("SerialNumber", "bench-udid");
            usbmux::Dict entry;
            entry.add("DeviceID", 1).add("MessageType", "Attached").add("Properties", properties);
            usbmux::Dict reply;
            reply.add("DeviceList", usbmux::Array{entry});
            if (!conn.write_all(frame(reply, tag))) break;
            continue;
        }
        usbmux::Dict ok;
        ok.add("MessageType", "Result").add("Number", 0);
        if (!conn.write_all(frame(ok, tag))) break;
        play_app(fd);
        return;
    }
    ::close(fd);
}

void serve_stand_in(int listener, bool tcp) {
    std::thread([listener, tcp] {
        while (true) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            if (tcp) {
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            std::thread(stand_in_connection, c).detach();
        }
    }).detach();
}

// The stand-in usbmuxd on a Unix socket and on a TCP port.
struct StandIn {
    std::string dir, path;
    std::uint16_t tcp_port = 0;

    StandIn() {
        char tmpl[] = "/tmp/bridge-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        path = dir + "/usbmuxd";
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 16) != 0)
            std::abort();
        serve_stand_in(listener, false);
        serve_stand_in(listen_tcp(tcp_port), true);
    }
    ~StandIn() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string unix_address() const { return "UNIX:" + path; }
    std::string tcp_address() const { return "127.0.0.1:" + std::to_string(tcp_port); }
};

// ---- the relays as child processes: the bridge, and the plain C relay used as the reference ----

[[noreturn]] void serve_bridge(std::uint16_t port) {
    auto bridge = iphone::Bridge::open_on(port, 0, 1);
    if (!bridge) {
        std::fprintf(stderr, "bridge: %s\n", bridge.error().text.c_str());
        std::exit(1);
    }
    while (true) ::pause();
}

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

[[noreturn]] void serve_c_relay(std::uint16_t port) {
    int listener = listen_tcp(port);
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) std::exit(1);
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The usbmuxd exchange is set-up, the same work the bridge does, and not what is compared.
        auto conn = usbmux::Conn::open();
        if (!conn || !conn->write_all(usbmux::encode(usbmux::connect_request(1, 8555))) ||
            !usbmux::detail::read_message(*conn) || !conn->set_read_timeout(std::nullopt))
            std::exit(1);
        int phone = conn->fd();
        if (conn->kind() == usbmux::Conn::Tcp) setsockopt(phone, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Pipe up{client, phone}, down{phone, client};
        pthread_t t1, t2;
        pthread_create(&t1, nullptr, pump, &up);
        pthread_create(&t2, nullptr, pump, &down);
        pthread_join(t1, nullptr);
        pthread_join(t2, nullptr);
        close(client);
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Contender {
    const char* name;
    Relay* relay;  // nullptr for the direct path
    std::uint16_t port;
    std::vector<double> samples{};
    double up = 0, down = 0, cpu = 0;
    bool failed = false;
};

Contender contender(const char* name, Relay* relay, std::uint16_t port) { return {name, relay, port}; }

const char* self_path = "/proc/self/exe";

std::vector<std::string> bridge_args(std::uint16_t port) {
    return {self_path, "--serve-bridge", std::to_string(port)};
}
std::vector<std::string> c_relay_args(std::uint16_t port) {
    return {self_path, "--serve-c-relay", std::to_string(port)};
}
std::vector<std::string> iproxy_args(std::uint16_t port) {
    return {"iproxy", std::to_string(port) + ":8555"};
}

// The round trips through each contender, interleaved in rounds so a change in the machine's load falls on
// all of them alike.
void measure_round_trips(std::vector<Contender>& all, int writes, int count) {
    mode = Mode::Echo;
    request_writes = writes;
    for (auto& c : all) c.samples.clear();
    const int rounds = 10;
    for (int r = 0; r < rounds; ++r)
        for (auto& c : all)
            if (!c.failed && !round_trip_samples(c.port, std::max(1, count / rounds), c.samples)) {
                std::fprintf(stderr, "%s: round trip failed\n", c.name);
                c.failed = true;
            }
}

void print_round_trips(const std::vector<Contender>& all, const char* what, int count) {
    std::printf("%s, %d exchanges each (us)\n", what, count);
    const Contender* reference = nullptr;
    for (const auto& c : all)
        if (std::strcmp(c.name, "plain C relay") == 0) reference = &c;
    for (const auto& c : all) {
        if (c.failed) continue;
        double median = percentile(c.samples, 0.5), p90 = percentile(c.samples, 0.9);
        std::printf("  %-15s median %7.1f  p90 %7.1f", c.name, median, p90);
        if (reference && !reference->failed && &c != reference)
            std::printf("   ratio to plain C relay: median %.2f  p90 %.2f",
                        median / percentile(reference->samples, 0.5),
                        p90 / percentile(reference->samples, 0.9));
        std::printf("\n");
    }
    const Contender *bridge = nullptr, *iproxy = nullptr;
    for (const auto& c : all) {
        if (std::strcmp(c.name, "bridge") == 0) bridge = &c;
        if (std::strcmp(c.name, "iproxy") == 0) iproxy = &c;
    }
    if (bridge && iproxy && !bridge->failed && !iproxy->failed)
        std::printf("  ratio bridge / iproxy: median %.2f  p90 %.2f\n",
                    percentile(bridge->samples, 0.5) / percentile(iproxy->samples, 0.5),
                    percentile(bridge->samples, 0.9) / percentile(iproxy->samples, 0.9));
}

// Throughput each way (best run) and the relays' CPU seconds per GiB (median run), against the plain C
// relay (all[1]). The runs go round the relays in turn, so a change in the machine's load falls on all.
void measure_transfers(std::vector<Contender>& all, const Relay& socat) {
    const int runs = 5;
    const double gib = static_cast<double>(total_bytes) / static_cast<double>(1u << 30);
    std::printf("transfer of %zu MiB each way, %d runs each\n", total_bytes >> 20, runs);
    if (!socat.active()) std::printf("socat is not installed or did not start: no socat figures\n");
    std::vector<std::vector<double>> cpu_per_gib(all.size());
    for (Mode d : {Mode::Down, Mode::Up}) {
        mode = d;
        std::vector<double> best(all.size(), 1e9);
        for (int r = 0; r < runs; ++r)
            for (std::size_t i = 0; i < all.size(); ++i) {
                Contender& c = all[i];
                if (c.failed) continue;
                double cpu_before = c.relay ? c.relay->cpu_seconds() : 0;
                auto t = transfer_seconds(c.port);
                if (!t) {
                    std::fprintf(stderr, "%s: transfer failed\n", c.name);
                    c.failed = true;
                    continue;
                }
                best[i] = std::min(best[i], *t);
                // socat forks a process per connection: its own clock does not see the relaying.
                if (c.relay && c.relay != &socat)
                    cpu_per_gib[i].push_back((c.relay->cpu_seconds() - cpu_before) / gib);
            }
        for (std::size_t i = 0; i < all.size(); ++i)
            (d == Mode::Down ? all[i].down : all[i].up) = static_cast<double>(total_bytes) / best[i] / 1e6;
    }
    if (all[1].failed || all.back().failed) std::exit(1);
    for (std::size_t i = 0; i < all.size(); ++i) all[i].cpu = percentile(cpu_per_gib[i], 0.5);
    std::printf("  %-15s %10s %10s %12s\n", "", "down MB/s", "up MB/s", "CPU s/GiB");
    for (const auto& c : all) {
        if (c.failed) continue;
        std::printf("  %-15s %10.0f %10.0f", c.name, c.down, c.up);
        if (c.relay && c.relay != &socat)
            std::printf(" %12.3f", c.cpu);
        else
            std::printf(" %12s", "-");
        std::printf("\n");
    }
    const Contender& ref = all[1];
    for (const auto& c : all) {
        if (&c == &ref || c.failed || !c.relay) continue;
        std::printf("  %s / plain C relay: throughput down %.2f up %.2f", c.name, c.down / ref.down,
                    c.up / ref.up);
        if (c.relay != &socat) std::printf(", CPU per GiB %.2f", c.cpu / ref.cpu);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve-bridge") == 0) serve_bridge(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--serve-c-relay") == 0) serve_c_relay(std::atoi(argv[2]));
    if (argc > 1) total_bytes = static_cast<std::size_t>(std::atol(argv[1])) << 20;  // 0: round trips only
    if (argc > 2) round_trips = std::max(10, std::atoi(argv[2]));
    ::signal(SIGPIPE, SIG_IGN);

    StandIn muxd;

    std::uint16_t direct_port = 0;
    int direct = listen_tcp(direct_port);
    std::thread([direct] {
        while (true) {
            int c = ::accept4(direct, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread(play_app, c).detach();
        }
    }).detach();

    Relay reference(c_relay_args, muxd.unix_address());
    Relay bridge(bridge_args, muxd.unix_address());
    Relay iproxy(iproxy_args, muxd.unix_address());
    auto socat_args = [direct_port](std::uint16_t port) -> std::vector<std::string> {
        return {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                "TCP:127.0.0.1:" + std::to_string(direct_port)};
    };
    Relay socat(socat_args, muxd.unix_address());
    if (!reference.active() || !bridge.active()) {
        std::fprintf(stderr, "the bridge or the plain C relay did not start\n");
        return 1;
    }

    std::vector<Contender> all;
    all.push_back(contender("direct loopback", nullptr, direct_port));
    all.push_back(contender("plain C relay", &reference, reference.port));
    if (iproxy.active()) all.push_back(contender("iproxy", &iproxy, iproxy.port));
    if (socat.active()) all.push_back(contender("socat", &socat, socat.port));
    all.push_back(contender("bridge", &bridge, bridge.port));

    if (!iproxy.active()) std::printf("iproxy is not installed or did not start: no iproxy figures\n");
    if (total_bytes > 0) measure_transfers(all, socat);
    std::erase_if(all, [&](const Contender& c) { return c.relay == &socat; });
    measure_round_trips(all, 1, round_trips);
    print_round_trips(all, "one-byte round trip, usbmuxd over a Unix socket", round_trips);

    // The same over TCP (USBMUXD_SOCKET_ADDRESS=host:port), where Nagle's algorithm can hold small writes.
    Relay tcp_reference(c_relay_args, muxd.tcp_address());
    Relay tcp_bridge(bridge_args, muxd.tcp_address());
    Relay tcp_iproxy(iproxy_args, muxd.tcp_address());
    std::vector<Contender> over_tcp;
    over_tcp.push_back(contender("direct loopback", nullptr, direct_port));
    if (tcp_reference.active())
        over_tcp.push_back(contender("plain C relay", &tcp_reference, tcp_reference.port));
    if (tcp_iproxy.active()) over_tcp.push_back(contender("iproxy", &tcp_iproxy, tcp_iproxy.port));
    if (tcp_bridge.active()) over_tcp.push_back(contender("bridge", &tcp_bridge, tcp_bridge.port));
    measure_round_trips(over_tcp, 1, round_trips);
    print_round_trips(over_tcp, "one-byte round trip, usbmuxd over TCP", round_trips);
    // A request the client writes in two pieces (a header, then its body) and the app answers once whole.
    // A relay that leaves Nagle's algorithm on toward usbmuxd holds the second piece back until the first
    // is acknowledged, and the app acknowledges late while it waits for the rest.
    const int split = std::min(round_trips, 500);
    measure_round_trips(over_tcp, 2, split);
    print_round_trips(over_tcp, "request in two one-byte writes, usbmuxd over TCP", split);
    return 0;
}
