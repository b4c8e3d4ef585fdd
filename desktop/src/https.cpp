#include "https.h"

#include <sys/socket.h>

namespace https {

namespace {

// libcurl opens its sockets inheritable: a child started meanwhile (an adb server) would keep them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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

}  // namespace https
