// The small shared test helpers: temporary folders, environment overrides, files, waits.
#include "support/testing.h"

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"

namespace testing_support {

// Gives tests scratch folders, scoped environment changes, polling, whole-file access and a view
// of open sockets. The two classes act in their constructors and undo it in their destructors, so
// overlapping guards on one variable must end in reverse order, as block scope makes them. Both
// socket functions yield strings of the form "socket:[inode]", so their sets can be compared
// directly.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights from this folder, and the removal needs them back.
    // Both calls report through `ec`, because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // An empty value is stored as an empty string, which keeps it distinct from a variable that
    // was not set.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look counts a condition that came true during the final sleep, and gives a limit of
    // zero one test.
    return condition();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::set<std::string> open_sockets() {
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A descriptor closed since the listing sets `ec` and is skipped.
        if (!ec && target.starts_with("socket:")) sockets.insert(target);
    }
    return sockets;
}

std::expected<std::set<std::string>, std::string> sockets_of_a_child() {
    std::set<std::string> sockets;
    auto listed = process::run({"ls", "-l", "/proc/self/fd"});
    if (!listed) return std::unexpected(listed.error().text);
    if (listed->status != 0) return std::unexpected(listed->err);
    static const std::regex socket(R"(socket:\[[0-9]+\])");
    for (std::sregex_iterator it(listed->out.begin(), listed->out.end(), socket), end; it != end; ++it)
        sockets.insert(it->str());
    return sockets;
}

}  // namespace testing_support
