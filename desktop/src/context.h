// The compiled-in application configuration: identity, window, policy, updater settings, icon and
// the page files, all fixed when the program is built (from desktop/app.json and ui/).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"

namespace context {

// The complete configuration record the application is built from. Never fails.
shell::Config build();

// The served bytes of the compiled-in page file with this key ("/index.html"); nothing when no
// file has the key or its data do not decompress.
std::optional<std::string> page_file(std::string_view key);

// The bundle icons of a release, relative to the folder of the configuration, in order.
std::vector<std::string> bundle_icons();

}  // namespace context
