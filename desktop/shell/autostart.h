// Start at login: an XDG autostart entry ("<config home>/autostart/<name>.desktop") that runs the
// program with fixed arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class Autostart {
  public:
    // An entry `file` named `display_name` launching `exec` with `args`.
    Autostart(std::filesystem::path file, std::string display_name, std::filesystem::path exec,
              std::vector<std::string> args);

    // The autostart folder: "autostart" in the configuration home (`xdg_config_home` when absolute,
    // else the home folder's .config); empty when neither is known.
    static std::filesystem::path folder(const char* xdg_config_home,
                                        const std::optional<std::filesystem::path>& home);
    // The same for this process's XDG_CONFIG_HOME and home folder.
    static std::filesystem::path folder();

    // Writes the entry (atomically: temporary file in the same folder, then rename); fails with
    // the system's reason.
    std::expected<void, std::string> enable() const;
    // Removes the entry; an absent entry is success.
    std::expected<void, std::string> disable() const;
    // Whether the entry exists; fails when that cannot be told.
    std::expected<bool, std::string> is_enabled() const;

    // The entry's text as written by `enable`.
    std::string entry_text() const;
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::string display_name_;
    std::filesystem::path exec_;
    std::vector<std::string> args_;
};

// One argument quoted for a desktop entry's Exec key (quoting and escaping of the entry format),
// so spaces, quotes, '$', '`', '\' and '%' in a path reach the program unchanged.
std::string exec_quote(std::string_view arg);

}  // namespace shell
