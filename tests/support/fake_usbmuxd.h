// A stand-in usbmuxd for tests, on a Unix socket or a TCP port of 127.0.0.1, and a local TCP server that
// plays the phone app. The fake answers each connection from a script first, then from a small model of
// usbmuxd: ListDevices gives the attached devices, Connect to a device whose app server listens is accepted
// and relayed to it (Number 0), to a known device without one refused (3), to an unknown device 2.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "unique_fd.h"
#include "usbmux.h"

namespace fake {

// A usbmuxd frame around `body`: length (16 + body size unless given), version, type, tag.
std::string frame(std::string_view body, std::optional<std::uint32_t> length = std::nullopt,
                  std::uint32_t version = 1, std::uint32_t type = 8, std::uint32_t tag = 1);
// A framed XML / binary property-list reply.
std::string xml_reply(const usbmux::Dict& dict);
std::string binary_reply(const usbmux::Dict& dict);
// {MessageType: "Result", Number: n}.
usbmux::Dict result(usbmux::Integer number);
// One DeviceList entry as usbmuxd writes it.
usbmux::Value device_entry(std::uint64_t id, const std::string& serial,
                           const std::string& connection = "USB");
// {DeviceList: entries}.
usbmux::Dict device_list(usbmux::Array entries);

// What the fake does with one connection, after reading its request.
struct Action {
    enum Kind { Reply, Silence, Close } kind = Reply;
    std::string bytes;                   // sent as they are (Reply)
    std::optional<std::uint16_t> relay;  // then relay the connection to 127.0.0.1 at this port

    static Action reply(std::string bytes) { return Action{Reply, std::move(bytes), std::nullopt}; }
    static Action silence() { return Action{Silence, {}, std::nullopt}; }
    static Action close() { return Action{Close, {}, std::nullopt}; }
};

// One request the fake read.
struct Received {
    std::string raw;                   // header and body as sent
    std::optional<usbmux::Dict> dict;  // the body, when it parsed
};

class FakeUsbmuxd {
  public:
    enum class Transport { Unix, Tcp };

    explicit FakeUsbmuxd(Transport transport = Transport::Unix);
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    // The value for USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "127.0.0.1:port").
    std::string address() const;
    // Sets USBMUXD_SOCKET_ADDRESS to address() for this process (call before starting threads).
    void use() const;

    // The model's attached devices (ListDevices) and, per device number, the port of its app server.
    void set_devices(std::vector<usbmux::Device> devices);
    void set_app(std::uint64_t device, std::uint16_t port);
    void clear_app(std::uint64_t device);
    // Queues an action for the next connection; queued actions go before the model, in order.
    void script(Action action);
    // Stops listening: new connections are refused from now on (like usbmuxd going away).
    void stop_listening();
    // Listens again at the same address after stop_listening (like usbmuxd coming back).
    void resume_listening();

    std::vector<Received> received() const;
    // Connect requests accepted and being relayed right now.
    int active_relays() const { return active_relays_.load(); }

  private:
    void accept_loop();
    void handle(int fd);
    void relay(int client, int app);
    void send_result(int fd, int number);
    void forget(int fd);

    Transport transport_;
    std::string path_;
    std::string dir_;
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    std::atomic<bool> stop_accepting_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_relays_{0};
    mutable std::mutex mutex_;
    std::vector<usbmux::Device> devices_;
    std::map<std::uint64_t, std::uint16_t> apps_;
    std::deque<Action> script_;
    std::vector<Received> received_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A TCP server on 127.0.0.1 (a free port) playing the phone app: each client is handed to `handler` on its
// own thread (the default echoes every byte back until the client ends, then closes).
class AppServer {
  public:
    using Handler = std::function<void(int fd)>;
    explicit AppServer(Handler handler = {});
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    std::uint16_t port() const { return port_; }
    int clients() const { return clients_.load(); }
    // Stops listening: connections to the port are refused afterwards.
    void stop_listening();

  private:
    Handler handler_;
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    std::atomic<bool> stop_accepting_{false};
    std::atomic<int> clients_{0};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Reads until the peer ends or `limit` bytes; bounded by a 10-second receive time-out.
std::string read_all(int fd, std::size_t limit = SIZE_MAX);
// Connects a TCP socket to 127.0.0.1:port; -1 on failure.
int connect_local(std::uint16_t port);
// Waits until nothing accepts connections on 127.0.0.1:port (a dropped bridge frees its port within about
// 50 ms, not at once); false when something still does after `limit`.
bool wait_until_refused(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(2));
// The number of open descriptors of this process.
int open_fd_count();

}  // namespace fake
