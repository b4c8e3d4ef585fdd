// The local HTTPS server: its certificate authority made with openssl, and its answers from the table.
#include "support/https_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "process.h"
#include "support/sockets.h"

namespace https_server {
namespace {

// Runs a throwaway TLS server on loopback that answers from a path table. The constructor runs the
// openssl tool to make a CA and a server certificate, loads the latter into ctx_, listens and
// starts serve(), which gives each accepted connection a thread running answer(). Test and worker
// threads share routes_ and requests_ under mutex_. Setting stop_ ends the accept loop and the
// repeated or stalled answers, and the destructor joins the threads before it frees what they use.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = process::run(argv, std::chrono::seconds(30));
    if (!r || r->status != 0) throw std::runtime_error("openssl failed: " + (r ? r->err : r.error().text));
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

HttpsServer::HttpsServer() {
    // mkdtemp replaces the XXXXXX in place, so the pattern is a writable string and dir_ is taken
    // from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-https-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    {
        // The block closes the stream, so the text is on disk before openssl reads it.
        std::ofstream ext(p("server.ext"));
        // url() names the server by address, so clients match the IP entry here rather than the
        // certificate's CN.
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    }
    // The order matters: the last command signs the request from the second with the CA key from
    // the first. With -nodes the keys are unencrypted, so nothing asks for a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Velmora test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"});
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")});

    // A client that gives up mid-body must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, p("server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, p("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test server's certificate");
    ctx_ = ctx;

    auto listener = testing_support::listen_loopback();
    if (!listener) throw std::runtime_error("cannot listen for the test server: " + listener.error());
    listener_ = std::move(listener->fd);
    port_ = listener->port;
    // Started last, because serve() uses listener_ and answer() uses ctx_ without waiting for
    // either.
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    // Once the accept thread is joined, workers_ can no longer grow and is read without a lock.
    // The workers still use ctx_, so they end before it is freed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w.join();
    listener_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void HttpsServer::route(const std::string& path, Response response) {
    // A second call for the same path replaces the answer; one already being sent is a copy and
    // does not change.
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsServer::serve() {
    while (!stop_) {
        pollfd pfd{listener_.fd, POLLIN, 0};
        // The 50 ms limit is how soon the loop notices stop_ when no client connects.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] { answer(fd); });
    }
}

void HttpsServer::answer(int fd) {
    // Bounds each socket read and write to 5 seconds, so an idle client cannot hold up the join in
    // the destructor for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    auto done = [&] {
        // Sends the TLS closing alert first, which lets a client tell the end of an answer without
        // Content-Length from a broken connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    };
    // A failed handshake, as when the client does not trust the CA, leaves no entry in requests_.
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    std::string request;
    char buf[4096];
    // Only the headers are awaited, not a request body. The size is checked before each read, so a
    // request can reach 65535 + 4096 bytes.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return done();
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = request.substr(0, request.find("\r\n"));
    std::string path;
    // For "GET /x HTTP/1.1" a is 3 and b is 6, so two characters from index 4 give "/x". A query
    // string stays part of the path and must be in the route too.
    if (auto a = line.find(' '); a != std::string::npos) {
        auto b = line.find(' ', a + 1);
        path = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    }
    Response response;
    response.status = 404;
    response.body = "not found";
    {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is sent, so a client that has its answer finds its request in
        // requests(). The response is copied, so the lock is not held while sending.
        requests_.push_back(line);
        if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    if (!response.endless && !response.repeat)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\n";
    for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    // Content-Length still gives the full size: a 10-byte body with stall_after 4 promises 10
    // bytes and sends 4, which leaves the client waiting.
    std::size_t body_len =
        response.stall_after ? std::min(*response.stall_after, response.body.size()) : response.body.size();
    std::string out = head;
    out.append(response.body, 0, body_len);
    for (std::size_t sent = 0; sent < out.size();) {
        int n = SSL_write(ssl, out.data() + sent,
                          static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 20)));
        if (n <= 0) {
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Starts at 1 because the first copy went out with the headers: a repeat of 3 runs rounds 1
    // and 2. An empty body ends the loop, as an endless one would otherwise spin without sending.
    for (std::size_t round = 1;
         (response.endless || round < response.repeat.value_or(1)) && !stop_ && !response.body.empty();
         ++round) {
        if (SSL_write(ssl, response.body.data(), static_cast<int>(response.body.size())) <= 0) {
            // The client went away.
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    if (response.stall_after) {
        // Silent but open, as a server that hangs, until the test ends.
        while (!stop_) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0) {
                char c;
                // Peeking tells a closed or failed connection (0 or less) from waiting data
                // without consuming any.
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) break;  // the client went away
            }
        }
    }
    done();
}

}  // namespace https_server
