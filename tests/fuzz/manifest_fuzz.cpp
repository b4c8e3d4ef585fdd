// The update manifest, read for the running version against both target lists the program uses.
#include <string>
#include <string_view>
#include <vector>

#include "updater.h"

// Reads each input three times, the last with an empty target list, and drops the results, so only
// a crash or hang shows a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Dereferenced without a check, so this literal must parse; static keeps it across inputs.
    static const updater::SemVer current = *updater::parse_semver("0.1.1");
    static const updater::SemVer oldest = *updater::parse_semver("0.0.0");
    static const std::vector<std::string> plain = updater::running_targets(false);
    static const std::vector<std::string> appimage = updater::running_targets(true);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)updater::read_manifest(text, current, plain);
    (void)updater::read_manifest(text, oldest, appimage);
    (void)updater::read_manifest(text, oldest, std::vector<std::string>{});
    return 0;
}
