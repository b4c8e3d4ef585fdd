// A local HTTPS server for tests, with its own certificate authority made for this run by the
// openssl tool. It listens on 127.0.0.1 at a port the system picks and answers from a table of paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace https_server {

// One canned answer.
struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
    // Sends the headers and this many bytes of the body, then goes silent until the server stops.
    std::optional<std::size_t> stall_after;
    // Sends the body over and over until the client goes away or the server stops: an answer that
    // never ends. No Content-Length is sent but one given in `headers`.
    bool endless = false;
    // Sends the body this many times over, then closes: a long answer whose end alone tells its
    // length. No Content-Length is sent but one given in `headers`.
    std::optional<std::size_t> repeat;
};

class HttpsServer {
  public:
    // Makes the CA and a certificate for 127.0.0.1 and localhost, and starts listening.
    // Throws when openssl or the socket fails (a test set-up fault).
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Answers GET `path` with `response`; unknown paths get 404.
    void route(const std::string& path, Response response);
    // "https://127.0.0.1:{port}{path}".
    std::string url(const std::string& path) const;
    // The CA certificate (PEM) that signed the server's certificate.
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    std::uint16_t port() const { return port_; }
    // The request lines ("GET /x HTTP/1.1") of the requests received whole, oldest first.
    std::vector<std::string> requests() const;

  private:
    void serve();
    void answer(int fd);

    std::filesystem::path dir_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace https_server
