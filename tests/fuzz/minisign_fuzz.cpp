// minisign: the configured public key and a bundle's signature. The input is split at NUL bytes:
// the key as configured (Base64 of the key file), the signature (its text or Base64 of it), the
// bundle. A signature that verifies must stop verifying once one byte of the bundle changes.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "update_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t nul = i < 2 ? input.find('\0', start) : std::string_view::npos;
        parts[i] = input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    auto key = update_transport::parse_public_key(parts[0]);
    if (!key) return 0;
    std::vector<std::uint8_t> bundle(parts[2].begin(), parts[2].end());
    if (!update_transport::verify(*key, bundle, parts[1])) return 0;
    for (std::size_t at : {std::size_t(0), bundle.size() / 2, bundle.size() - 1}) {
        if (bundle.empty()) break;
        bundle[at] ^= 1;
        if (update_transport::verify(*key, bundle, parts[1])) {
            std::fprintf(stderr, "minisign: a changed bundle still verifies (byte %zu)\n", at);
            std::abort();
        }
        bundle[at] ^= 1;
    }
    bundle.push_back(0);
    if (update_transport::verify(*key, bundle, parts[1])) {
        std::fprintf(stderr, "minisign: a longer bundle still verifies\n");
        std::abort();
    }
    return 0;
}
