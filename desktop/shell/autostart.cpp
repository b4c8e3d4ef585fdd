/*
 * Turns start at login on and off by the mere presence of one desktop entry file. The entry's text
 * is built from the stored name, executable and arguments each time it is turned on, so turning it
 * on again overwrites whatever the file held. No state is kept in memory: whether it is enabled is
 * read from the disk at each question. An empty file path stands for an unknown configuration
 * folder, and each operation handles it before touching the disk.
 */
#include "autostart.h"

#include <cstdlib>
#include <system_error>

#include "files.h"
#include "paths.h"

namespace shell {

namespace fs = std::filesystem;

Autostart::Autostart(fs::path file, std::string display_name, fs::path exec, std::vector<std::string> args)
    : file_(std::move(file)),
      display_name_(std::move(display_name)),
      exec_(std::move(exec)),
      args_(std::move(args)) {}

fs::path Autostart::folder(const char* xdg_config_home, const std::optional<fs::path>& home) {
    const auto config = paths::config_home(xdg_config_home, home);
    // The check matters: "autostart" joined to an empty path would be a relative path, resolved
    // against the working directory.
    return config ? *config / "autostart" : fs::path();
}

fs::path Autostart::folder() { return folder(std::getenv("XDG_CONFIG_HOME"), paths::home()); }

std::string exec_quote(std::string_view arg) {
    // Exec quoting: inside double quotes, '"', '`', '$' and '\' take a backslash; '%' is doubled
    // (field codes). Then the whole value gets the string escaping of the entry format, which
    // doubles every backslash once more.
    std::string quoted = "\"";
    // The argument a$b becomes "a\$b" here and "a\\$b" after the second pass; a single backslash
    // ends up as four. The order counts, because the second pass must also double the backslashes
    // added by this one.
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

namespace {

// A value of a key in the entry format: no line breaks, a leading space kept.
std::string entry_value(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == ' ' && i == 0)
            out += "\\s";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string Autostart::entry_text() const {
    std::string exec = exec_quote(exec_.string());
    // Each argument gets quotes of its own and the separating space stays outside them, so an
    // argument with spaces remains one argument.
    for (const auto& a : args_) exec += " " + exec_quote(a);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           entry_value(display_name_) +
           "\n"
           "Exec=" +
           exec +
           "\n"
           "StartupNotify=false\n"
           "Terminal=false\n";
}

std::expected<void, std::string> Autostart::enable() const {
    if (file_.empty())
        return std::unexpected("Could not turn on start at login: no configuration folder is known");
    std::error_code ec;
    // An existing folder is no error but makes the call return false, so success is judged by `ec`
    // alone.
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return std::unexpected("Could not create " + file_.parent_path().string() + ": " + ec.message());
    // Replaced whole, so a crash leaves the old entry or the new one, never half.
    if (auto written = files::write_atomically(file_, entry_text()); !written)
        return std::unexpected("Could not write " + file_.string() + ": " + written.error());
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    if (file_.empty()) return {};
    std::error_code ec;
    // Removing a file that is not there returns false and leaves `ec` clear, which is what makes a
    // repeated `disable` succeed.
    fs::remove(file_, ec);
    if (ec) return std::unexpected("Could not remove " + file_.string() + ": " + ec.message());
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    if (file_.empty()) return false;
    std::error_code ec;
    // `exists` follows symbolic links, so a link to nothing counts as not enabled. A missing file
    // leaves `ec` clear; an error such as a folder that may not be searched sets it.
    const bool exists = fs::exists(file_, ec);
    if (ec) return std::unexpected("Could not look at " + file_.string() + ": " + ec.message());
    return exists;
}

}  // namespace shell
