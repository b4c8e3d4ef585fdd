// The platform-tools archive, downloaded and unpacked as the program does it: a local HTTPS server
// (its own certificate authority, made at start by the openssl tool) answers with the input, and
// download_adb unpacks it into a data folder that is emptied after every run. Nothing may be written
// outside the data folder, and the staging folder must be gone afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "adb.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

namespace {

// Held by the fuzz entry point while it swaps in a new input and by answer() while it copies the
// reply, never during network traffic.
std::mutex body_mutex;
std::string body;  // the archive the server answers with

// Aborts when the tool cannot be run, exceeds 30 seconds or exits non-zero, since no download
// could be tested without the certificates.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = process::run(argv, std::chrono::seconds(30));
    if (!r || r->status != 0) std::abort();
}

// Takes over fd and closes it on every path, also after a failed handshake; ctx is only borrowed
// and serves all connections.
void answer(SSL_CTX* ctx, int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        // The request is read up to its blank line but not parsed, so any path gets the same
        // archive.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string out;
        {
            std::lock_guard lock(body_mutex);
            // Length and bytes are taken under one lock, so they belong to the same input: 3 bytes
            // of input give "Content-Length: 3".
            out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        }
        // A client may hang up before the end, which ends the loop.
        for (std::size_t sent = 0; sent < out.size();) {
            int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
    }
    // OpenSSL's error queue belongs to the thread; leftovers from a failed handshake could confuse
    // later calls on it.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

// Starts the server; gives its address.
std::string start_server() {
    const auto dir = fuzz::temp_dir(true) / "tls";
    std::filesystem::create_directories(dir);
    auto p = [&](const char* name) { return (dir / name).string(); };
    fuzz::write_file(dir / "server.ext",
                     "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("ca.key"), "-out", p("ca.pem"), "-days", "30", "-subj", "/CN=Velmora fuzz CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "30", "-extfile", p("server.ext")});
    // Without this, writing to a connection the client has closed could kill the whole process
    // instead of making SSL_write fail.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, p("server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, p("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        std::abort();
    const std::uint16_t port = fuzz::serve_on_loopback([ctx](int fd) { answer(ctx, fd); });
    return "https://127.0.0.1:" + std::to_string(port) + "/platform-tools-latest-linux.zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input only. Members are initialised in the order written, so
    // start_server() has made the certificates before ca.pem is put to use.
    static const adb::DownloadOptions options{.url = start_server(),
                                              .ca_file = fuzz::temp_dir() / "tls" / "ca.pem",
                                              .stall_limit = std::chrono::seconds(10)};
    // The extra "data" level holds nothing but this folder, so any other entry in it counts as an
    // escape.
    static const auto data_dir = fuzz::temp_dir() / "data" / "velmora";
    {
        // The block frees the lock before the download; held any longer, answer() would wait for
        // it while the download waits for answer().
        std::lock_guard lock(body_mutex);
        body.assign(reinterpret_cast<const char*>(data), size);
    }
    (void)adb::download_adb(data_dir, options);
    // Whatever the archive names, nothing lands beside the data folder, and the staging folder is gone.
    std::error_code ec;
    // With an error code, a folder that does not exist yields an empty range, so a refused archive
    // that wrote nothing passes. A stray "data/x" aborts.
    for (const auto& e : std::filesystem::directory_iterator(data_dir.parent_path(), ec)) {
        if (e.path() != data_dir) {
            std::fprintf(stderr, "zip: the archive wrote %s, outside the data folder\n", e.path().c_str());
            std::abort();
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(data_dir, ec)) {
        if (e.path().filename().string().starts_with(".platform-tools-download-")) {
            std::fprintf(stderr, "zip: the staging folder %s was left behind\n", e.path().c_str());
            std::abort();
        }
    }
    // The next input starts without the folder, so files from this one cannot affect its checks.
    std::filesystem::remove_all(data_dir, ec);
    return 0;
}
