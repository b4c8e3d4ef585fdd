// OBS's WebSocket settings file (plugin_config/obs-websocket/config.json): read it, switch the
// server on in it, read it again. Once switching on succeeded, the file must read as switched on,
// with a password.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "obs.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto folder = fuzz::temp_dir() / "obs-studio";
    fuzz::write_file(folder / obs::ws_config_file, {reinterpret_cast<const char*>(data), size});
    (void)obs::read_ws_config(folder);
    auto enabled = obs::enable_in_config(folder);
    if (!enabled) return 0;
    auto config = obs::read_ws_config(folder);
    if (!config || !config->enabled || config->password.empty()) {
        std::fprintf(stderr,
                     "obs_config: the file switched on does not read as switched on with a password\n");
        std::abort();
    }
    return 0;
}
