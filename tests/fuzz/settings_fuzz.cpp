// velmora-desktop.json, the program's own settings file, as it is read at start.
#include <string_view>

#include "shared.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzz::temp_dir() / "velmora-desktop.json";
    fuzz::write_file(file, {reinterpret_cast<const char*>(data), size});
    (void)read_obs_auto(file);
    ObsShared obs(fuzz::temp_dir());
    return 0;
}
