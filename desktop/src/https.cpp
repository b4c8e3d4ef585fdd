#include "https.h"

namespace https {

void secure(CURL* handle, const std::optional<std::filesystem::path>& ca_file) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // transfers run on threads of their own
}

}  // namespace https
