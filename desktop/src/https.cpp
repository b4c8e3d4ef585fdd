#include "https.h"

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

namespace https {

namespace {

// libcurl opens its sockets inheritable: a child started meanwhile (an adb server) would keep them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool reads_body(Statuses statuses, long status) {
    // Under fail_from_400 curl has ended the transfer before the body of such a status.
    return statuses == Statuses::fail_from_400 || (status >= 200 && status <= 299);
}

struct Transfer {
    CURL* curl = nullptr;
    const Options* options = nullptr;
    std::uint64_t limit = 0;
    bool length_checked = false;
    bool too_large = false;
    std::vector<std::uint8_t> body;
    long refused_status = 0;  // a status whose body was not read
    std::optional<std::string> callback_error;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!reads_body(t->options->statuses, status)) {
        t->refused_status = status;
        return 0;  // stops the transfer: only the status matters
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!t->length_checked) {
        // The announced length is refused before any of the body is kept, and reserved when it fits.
        t->length_checked = true;
        if (length >= 0 && static_cast<std::uint64_t>(length) > t->limit) {
            t->too_large = true;
            return 0;
        }
        // Without a length the whole limit is reserved: address space only, its pages become memory
        // as the bytes arrive, and the body is never copied into a larger buffer (which would hold
        // the old buffer and the new one at once, up to twice the limit).
        try {
            t->body.reserve(
                static_cast<std::size_t>(length >= 0 ? static_cast<std::uint64_t>(length) : t->limit));
        } catch (const std::bad_alloc&) {
            // Grown as it arrives instead.
        }
    }
    if (len > t->limit - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    try {
        // Grown in steps that never pass the limit, whatever the answer announced.
        if (t->body.size() + len > t->body.capacity())
            t->body.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>(t->limit, std::max(t->body.size() + len, 2 * t->body.capacity()))));
        t->body.insert(t->body.end(), data, data + len);
    } catch (const std::bad_alloc&) {
        t->callback_error = "there is not enough memory for the answer";
        return 0;
    }
    if (t->options->on_piece) {
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        try {
            t->options->on_piece(len, total);
        } catch (const std::exception& e) {
            t->callback_error = e.what();
            return 0;
        }
    }
    return len;
}

}  // namespace

void secure(CURL* handle, const std::optional<std::filesystem::path>& ca_file) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // transfers run on threads of their own
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
}

std::expected<Answer, Failure> get(const std::string& url, std::uint64_t limit, const Options& options) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(Failure{Failure::Kind::no_client, {}});
    curl_slist* list = nullptr;
    for (const auto& line : options.headers)
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    Transfer t;
    t.curl = curl.get();
    t.options = &options;
    t.limit = limit;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
    https::secure(h, options.ca_file);
    if (options.statuses == Statuses::fail_from_400) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // A stalled server must not hold the transfer for ever; a slow one is fine.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(h);
    if (t.refused_status != 0) return Answer{t.refused_status, {}};
    if (t.too_large) return std::unexpected(Failure{Failure::Kind::too_large, {}});
    if (t.callback_error) return std::unexpected(Failure{Failure::Kind::transfer, *t.callback_error});
    if (rc != CURLE_OK)
        return std::unexpected(
            Failure{Failure::Kind::transfer, std::string(error[0] ? error : curl_easy_strerror(rc))});
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Answer answer{status, {}};
    if (reads_body(options.statuses, status)) answer.body = std::move(t.body);
    return answer;
}

}  // namespace https
