// The application shell: the page's policy and serving, the bridge's checks and argument helpers,
// start at login, and — in a real web view under a private Xvfb — the bridge, events, the policy's
// effect, single instance, tray and the desktop services.
#include "shell/shell.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "host/close_window.h"
#include "shell/page.h"
#include "support/sockets.h"
#include "support/testing.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::read_file;
using testing_support::Xvfb;

namespace {

// --- helpers ----------------------------------------------------------------------------------------

// Waits for `done` to hold for at most `limit`: a web view under a loaded Xvfb gets twice the
// support's default.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The condition may be called many times, so one that has effects must be fit to repeat:
    // connect_once, for one, closes its socket after a failed try.
    return testing_support::wait_until(done, limit);
}

// A child process with arguments and extra environment; stdout and stderr go to files.
struct Child {
    // Back at -1 once the child has been collected, so that the destructor does not signal a
    // number the system may have given to another process.
    pid_t pid = -1;
    fs::path out, err;

    // args[0] must be a path, as execv does not search PATH. The parent goes on without waiting
    // for the exec, so a program that cannot be run shows up later as exit status 127.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir,
          const std::string& tag) {
        out = dir / (tag + ".out");
        err = dir / (tag + ".err");
        pid = ::fork();
        if (pid == 0) {
            // Opened in the child, so that the parent's own output stays where it is. O_TRUNC
            // drops what an earlier child with the same tag wrote.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            // With /dev/null as standard input a read ends at once, instead of waiting on the
            // terminal of whoever runs the tests.
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            // putenv keeps the pointer and does not copy the text. That holds here, because env
            // lives until execv copies the environment into the new program.
            for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the list by this null pointer.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // The exit status once the child has ended within `limit`, else nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        std::optional<int> code;
        eventually(
            [&] {
                int status = 0;
                // With WNOHANG the call returns at once: 0 while the child runs, its process id
                // once it has ended and been collected.
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    // A child ended by a signal is reported as a shell does it: SIGTERM is 15 and
                    // gives 143.
                    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    pid = -1;
                    return true;
                }
                return false;
            },
            limit);
        return code;
    }
    ~Child() {
        // SIGTERM first, with five seconds for the program to end in its own way. SIGKILL cannot
        // be ignored, so the blocking waitpid after it does return. pid is not above 0 when
        // wait_exit has already collected the child or when fork failed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!wait_exit(std::chrono::seconds(5))) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
};

// A private session bus for this test.
struct Bus : testing_support::AnnouncedServer {
    // @FD@ marks where the number of the descriptor goes on which the daemon prints its address;
    // that line is what address() returns. --nofork keeps the daemon a direct child, so that
    // ending the child ends the bus.
    Bus() : AnnouncedServer({"dbus-daemon", "--session", "--nofork", "--print-address=@FD@"}, "@FD@") {}
    const std::string& address() const { return line(); }
};

// The test host (tests/host) with its control socket.
struct Host {
    // The host's own folder when the test gives none; removed once the host has ended.
    std::unique_ptr<testing_support::TempDir> own;
    fs::path dir;
    fs::path socket_path, calls;
    // Declared after own. Members are destroyed in reverse order, so the process has ended before
    // its folder is removed.
    std::unique_ptr<Child> child;
    // -1 until connect_once succeeds. From then on the Host owns it.
    int fd = -1;
    // Bytes that came in behind the last reply, kept for the next send.
    std::string buffer;

    // A second host can share the first one's folder through `in`. The tag then keeps their
    // sockets, call records and output files apart.
    Host(const std::string& display, const std::string& bus, std::vector<std::string> extra = {},
         const std::string& tag = "host", const fs::path& in = {}) {
        if (in.empty()) own = std::make_unique<testing_support::TempDir>();
        dir = in.empty() ? own->path() : in;
        socket_path = dir / (tag + ".sock");
        calls = dir / (tag + ".calls");
        std::vector<std::string> args = {VELMORA_BINARY_DIR "/velmora_test_host", "--control",
                                         socket_path.string(), "--calls", calls.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // HOME and the XDG folders lie in the test's folder, so the host neither reads nor changes
        // the settings of the user who runs the tests.
        child = std::make_unique<Child>(
            args,
            std::vector<std::string>{
                "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_RUNTIME_DIR=" + dir.string(),
                "HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_DATA_HOME=" + (dir / "data").string()},
            dir, tag);
    }
    // Connects to the control socket and waits until the page has made its start-up calls.
    bool ready() {
        // The socket appears some time after the process has started, so connecting is tried again
        // until it works.
        if (!eventually([&] { return connect_once(); })) return false;
        return eventually([&] {
            // Read anew at each try. The names are looked for with their JSON quotes, so that one
            // of them is not found inside a longer name.
            const std::string made = read_file(calls);
            for (const char* name : {"\"update_status\"", "\"snapshot\"", "\"autostart_enabled\""})
                if (made.find(name) == std::string::npos) return false;
            return true;
        });
    }
    bool connect_once() {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit into sun_path, which on Linux takes 107 characters and a closing zero.
        // The zero comes from the initialisation of addr, as the copy leaves the last byte alone.
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd = s;
            return true;
        }
        ::close(s);
        return false;
    }
    // Sends one line and waits for one line. The reply comes without its line feed; an empty
    // string means that the write failed, the host closed the connection or 30 seconds went by.
    std::string send(const ojson& m) {
        const std::string line = m.dump() + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            // The buffer comes before the socket: a reply can arrive in several pieces, or be
            // there already from an earlier read.
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string reply = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return reply;
            }
            // Waits in steps of 200 ms, so that the deadline is looked at even when nothing
            // arrives.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                // 0 is the end of the stream: the host has closed its side and no reply can come
                // any more.
                if (n <= 0) return "";
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return "";
    }
    // Runs an async function body in the page; its value, or {"error": …}.
    ojson eval(const std::string& body) {
        // Parsed without exceptions: an empty or broken reply becomes a discarded value, which is
        // then returned as it is.
        ojson reply = ojson::parse(send({{"eval", body}}), nullptr, false);
        if (reply.is_object() && reply.contains("ok")) return reply["ok"];
        return reply;
    }
    // The invoke's outcome in the page: ["ok", value] or ["err", text].
    ojson invoke(const std::string& name, const std::string& args_js = "{}") {
        // The name goes in as a JSON string, so quotes in it cannot end the literal. args_js is
        // pasted as script, which lets a test pass what JSON cannot express, such as an object
        // that contains itself. Both outcomes become a list, so a rejected call is not mistaken
        // for a failure of eval.
        return eval("return await __SHELL__.invoke(" + ojson(name).dump() + ", " + args_js +
                    ").then(v => ['ok', v], e => ['err', e]);");
    }
    // One object for each recorded line, with the members command and args, in the order of the
    // file. The file is read anew at each call, and a line that is not whole yet becomes a
    // discarded value instead of an exception.
    std::vector<ojson> call_lines() {
        std::vector<ojson> out;
        std::istringstream in(read_file(calls));
        for (std::string line; std::getline(in, line);) out.push_back(ojson::parse(line, nullptr, false));
        return out;
    }
    // This body runs before the members are destroyed, so the connection is closed first and the
    // child is ended after it.
    ~Host() {
        if (fd >= 0) ::close(fd);
    }
};

// An address where no bus listens. It keeps the host without a session bus, and above all away
// from the one of the user who runs the tests.
constexpr const char* no_bus = "unix:path=/nonexistent/bus";

bool recorded_command(Host& host, const std::string& name) {
    for (const auto& l : host.call_lines())
        if (l["command"] == name) return true;
    return false;
}

// The policy as this process works it out, to be compared with the header that the web view
// reports.
std::string policy_of_index() { return shell::serve(context::build(), "/index.html").csp.value_or(""); }

// A web server of another origin on a free local port: answers every request with a small page
// and counts the requests, so a navigation that reached it is seen.
struct ForeignServer {
    testing_support::Listener listener;
    int port = 0;
    // Counted by the server's thread and read by the test's, hence atomic; stop goes the other
    // way.
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    ForeignServer() {
        auto made = testing_support::listen_loopback();
        if (!made) {
            // ASSERT macros cannot be used in a constructor, so the failure is recorded here and
            // port stays 0. The tests check port before they go on.
            ADD_FAILURE() << "the foreign server cannot listen: " << made.error();
            return;
        }
        // In place before the thread starts, because the thread reads the listener through this.
        listener = std::move(*made);
        port = listener.port;
        thread = std::thread([this] {
            while (!stop) {
                // The limit of 100 ms brings the loop back to stop, so an idle server ends soon
                // after the destructor asks for it.
                pollfd p{listener.fd.fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int client = ::accept4(listener.fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                // The engine may open a connection ahead of a navigation it has not decided yet:
                // only a request sent counts.
                char buffer[4096];
                // A connection on which nothing is sent is dropped after two seconds. Clients are
                // served one at a time, so it must not hold up the next one for good.
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 2000) <= 0 || ::read(client, buffer, sizeof buffer) <= 0) {
                    ::close(client);
                    continue;
                }
                // Counted before the answer goes out, so a document that the web view has received
                // is already in the number.
                ++requests;
                const std::string body = "<!doctype html><p>foreign</p>";
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                          body;
                (void)!::write(client, reply.data(), reply.size());
                ::close(client);
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    ~ForeignServer() {
        stop = true;
        // Without a listener no thread was started, and joining an absent thread would throw.
        if (thread.joinable()) thread.join();
    }
};

// The names (comm) of every process descended from `root`.
std::vector<std::string> descendant_names(pid_t root) {
    // Process id to parent and name, gathered in one pass. Processes come and go meanwhile, so an
    // entry whose stat has no brackets is skipped and a parent may be missing from the table.
    std::map<pid_t, std::pair<pid_t, std::string>> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        // The name stands in brackets and may hold spaces and brackets itself, so the first
        // opening and the last closing one bound it. In "42 (a) b) S 7" the name is "a) b", and
        // the rest begins with the state S and the parent 7.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        all[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<std::string> out;
    for (const auto& [pid, info] : all) {
        // Climbs from parent to parent until it meets root, process 1 or a gap in the table. It
        // starts at the parent, so root is not listed as its own descendant.
        for (pid_t p = info.first; p > 1;) {
            if (p == root) {
                out.push_back(info.second);
                break;
            }
            auto it = all.find(p);
            if (it == all.end()) break;
            p = it->second.first;
        }
    }
    return out;
}

// Linux cuts a process name to 15 characters, which turns WebKitWebProcess into WebKitWebProces.
bool has_web_process(pid_t root) {
    for (const auto& n : descendant_names(root))
        if (n.starts_with("WebKitWebProces")) return true;
    return false;
}

}  // namespace

// --- the served policy -------------------------------------------------------------------------------

TEST(shell, served_policy_adds_hashes_as_the_directives_say) {
    const std::string h = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
    const std::string s = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";
    using K = shell::HashSource::Kind;
    struct Case {
        std::string policy;
        std::vector<shell::HashSource> hashes;
        std::string served;
    };
    // A hash goes into the directive of its kind. Where that directive is missing, it is added at
    // the end with 'self' in front, even beside default-src 'none'; where it exists, 'self' is
    // added if it is not there yet. Scripts come before styles whatever the order of the hashes.
    // Without hashes the policy is just tidied of extra spaces and empty directives.
    const Case cases[] = {
        {"default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
         {{K::Script, h}},
         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
             h},
        {"default-src 'self'", {}, "default-src 'self'"},
        {"script-src 'self' https://a.example", {{K::Script, h}}, "script-src 'self' https://a.example " + h},
        {"script-src https://a.example", {{K::Script, h}}, "script-src https://a.example 'self' " + h},
        {"default-src 'none'",
         {{K::Style, s}, {K::Script, h}},
         "default-src 'none'; script-src 'self' " + h + "; style-src 'self' " + s},
        {"  default-src  'self' ;; img-src data:  ;", {}, "default-src 'self'; img-src data:"},
        {"", {{K::Script, h}}, "script-src 'self' " + h},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::served_policy(c.policy, c.hashes), c.served) << c.policy;
}

TEST(shell, page_document_policy_holds_the_hash_of_the_served_script) {
    const shell::Config config = context::build();
    const auto index = shell::serve(config, "/index.html");
    ASSERT_EQ(index.status, 200);
    ASSERT_TRUE(index.csp);
    // Four directives, in any order.
    std::vector<std::string> directives;
    std::string rest = *index.csp;
    // Cuts off one directive per turn, which leaves the last one in rest for the push below.
    for (std::size_t pos; (pos = rest.find("; ")) != std::string::npos; rest.erase(0, pos + 2))
        directives.push_back(rest.substr(0, pos));
    directives.push_back(rest);
    // Sorting by name gives fixed places to check: default, img, script, style.
    std::sort(directives.begin(), directives.end());
    ASSERT_EQ(directives.size(), 4u);
    EXPECT_EQ(directives[0], "default-src 'self'");
    EXPECT_EQ(directives[1], "img-src 'self' data:");
    EXPECT_EQ(directives[2].substr(0, 18), "script-src 'self' ");
    EXPECT_EQ(directives[3], "style-src 'self' 'unsafe-inline'");
    // 18 is the length of "script-src 'self' ", so what remains is the hash with its quotes.
    const std::string hash = directives[2].substr(18);
    // 8 characters for the opening quote and sha256-, 44 for the base64 of 32 bytes and 1 for the
    // closing quote make 53. A second hash in the directive would make it longer.
    ASSERT_EQ(hash.size(), 53u);

    // The hash is the SHA-256 of the script exactly as served.
    const auto script = shell::serve(config, "/app.js");
    ASSERT_EQ(script.status, 200);
    // GLib gives the digest as 64 hex digits, while the policy holds the base64 of the 32 raw
    // bytes. The digits are therefore turned back into bytes, two at a time, before they are
    // encoded.
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(script.body.data()), script.body.size());
    std::string digest;
    for (int i = 0; hex[i]; i += 2)
        digest += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    g_free(hex);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(digest.data()), digest.size());
    EXPECT_EQ(hash, "'sha256-" + std::string(b64) + "'");
    g_free(b64);
}

TEST(shell, serves_each_page_file_with_its_type_and_only_the_document_with_a_policy) {
    const shell::Config config = context::build();
    struct Case {
        std::string path, type, file;
        bool policy;
    };
    const Case cases[] = {
        {"/index.html", "text/html", "index.html", true},  {"/", "text/html", "index.html", true},
        {"/app.js", "text/javascript", "app.js", false},   {"/style.css", "text/css", "style.css", false},
        {"/mark.svg", "image/svg+xml", "mark.svg", false},
    };
    for (const auto& c : cases) {
        const auto r = shell::serve(config, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_EQ(r.csp.has_value(), c.policy) << c.path;
        // The program holds its page files packed. Comparing the body with the file in the source
        // tree shows that the packed copy unpacks to the same bytes and is not out of date.
        EXPECT_EQ(r.body, read_file(fs::path(VELMORA_SOURCE_DIR) / "ui" / c.file)) << c.path;
    }
    // Paths must match exactly: the case counts, the leading slash is needed, and the folder name
    // ui is no part of the path.
    for (const char* missing : {"/nothing.html", "/index.htm", "index.html", "/APP.JS", "/ui/app.js"})
        EXPECT_EQ(shell::serve(config, missing).status, 404) << missing;
}

TEST(shell, damaged_page_data_is_not_served) {
    // Starts from a packed file that the program really holds, so that two of the cases below
    // differ from a good one by a single change.
    const auto good = context::build().page.files.at(0);
    std::vector<std::uint8_t> bytes(good.brotli.begin(), good.brotli.end());
    shell::PageFiles files;
    // The first half of the stream: the decoder runs out of input before it reaches the end.
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    // Here the stream is whole but a byte follows it. Everything decodes, so the file is refused
    // only if the unpacking also checks that the input was used up.
    std::vector<std::uint8_t> trailing = bytes;
    trailing.push_back(0x42);
    std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    files.files = {{"/truncated.html", truncated},
                   {"/trailing.html", trailing},
                   {"/garbage.html", garbage},
                   {"/good.html", bytes}};
    EXPECT_FALSE(shell::page_file(files, "/truncated.html"));
    EXPECT_FALSE(shell::page_file(files, "/trailing.html"));
    EXPECT_FALSE(shell::page_file(files, "/garbage.html"));
    // The unchanged copy passes, so the refusals above come from the damage and not from the way
    // the files are set up.
    EXPECT_TRUE(shell::page_file(files, "/good.html"));
    shell::Config config;
    config.page = files;
    // To a caller of serve, a file that cannot be unpacked looks the same as a path that is not
    // there.
    EXPECT_EQ(shell::serve(config, "/garbage.html").status, 404);
}

// --- the bridge's checks and argument helpers ---------------------------------------------------------

TEST(shell, bridge_lets_through_only_bound_names_from_the_own_page_in_granted_windows) {
    // std::less<> allows a search with a string view, without building a string for it.
    const std::set<std::string, std::less<>> commands = {"snapshot", "copy_text"};
    const shell::AccessGrant grant;  // window "main"
    const std::string own = "app://localhost";
    struct Case {
        std::string name, window, origin;
        std::string refusal;  // empty: allowed
    };
    const Case cases[] = {
        {"snapshot", "main", own, ""},
        {"copy_text", "main", own, ""},
        {"Snapshot", "main", own, "command Snapshot not found"},
        {"plugin:clipboard|read_text", "main", own, "command plugin:clipboard|read_text not found"},
        {"", "main", own, "command  not found"},
        {"snapshot", "second", own, "command snapshot not allowed in window second"},
        {"snapshot", "main", "https://example.com",
         "command snapshot not allowed: the page at https://example.com is not the application's own page"},
        {"snapshot", "main", "app://localhost.example.com",
         "command snapshot not allowed: the page at app://localhost.example.com is not the application's own "
         "page"},
        {"snapshot", "main", "",
         "command snapshot not allowed: the page at an unknown address is not the "
         "application's own page"},
    };
    for (const auto& c : cases) {
        const auto r = shell::check_call(commands, grant, own, c.name, c.window, c.origin);
        if (c.refusal.empty())
            EXPECT_TRUE(r) << c.name << " " << c.window << " " << c.origin;
        else
            EXPECT_EQ(r ? std::string() : r.error(), c.refusal);
    }
    // An origin is the scheme, the host and the port if one is given; path, query and fragment are
    // cut off. about:blank has no host and gives an empty text, which check_call refuses.
    EXPECT_EQ(shell::origin_of("app://localhost/index.html"), "app://localhost");
    EXPECT_EQ(shell::origin_of("https://a.example:8443/x?y#z"), "https://a.example:8443");
    EXPECT_EQ(shell::origin_of("about:blank"), "");
    EXPECT_EQ(shell::origin_of("app://localhost"), "app://localhost");
    // The window's own documents: exactly the app's origin.
    EXPECT_TRUE(shell::is_own_document(own, "app://localhost/index.html"));
    EXPECT_TRUE(shell::is_own_document(own, "app://localhost/index.html?again#x"));
    for (const char* other :
         {"app://localhost.example.com/", "app://localhost:8080/index.html", "app://user@localhost/",
          "https://localhost/index.html", "about:blank", "data:text/html,x", ""})
        EXPECT_FALSE(shell::is_own_document(own, other)) << other;
    // Two empty texts are equal, so a plain comparison would take a document without an origin for
    // the application's own.
    EXPECT_FALSE(shell::is_own_document("", ""));
}

TEST(shell, argument_helpers_take_only_the_required_type) {
    struct Case {
        std::string args;
        std::optional<int> phone;
    };
    // The value must be a JSON integer from 0 to 255. Narrowed without a check, 256 would become
    // 0, 300 would become 44 and -1 would become 255, each of them a plausible number. 3.0 is
    // refused because it is parsed as a floating-point value. Further members do not matter.
    const Case phones[] = {
        {R"({"phone": 3})", 3},         {R"({"phone": 0})", 0},     {R"({"phone": 255})", 255},
        {R"({"phone": 300})", {}},      {R"({"phone": 256})", {}},  {R"({"phone": -1})", {}},
        {R"({"phone": 2.5})", {}},      {R"({"phone": 3.0})", {}},  {R"({"phone": "3"})", {}},
        {R"({"phone": null})", {}},     {R"({"phone": true})", {}}, {R"({})", {}},
        {R"({"phone": 3, "x": 1})", 3},
    };
    for (const auto& c : phones) {
        // The fallback 99 is no expected value, so a good argument that was refused fails the
        // check. For the refusals, rfind with position 0 tests the beginning of the message and
        // leaves the reason behind it open.
        const auto r = shell::arg_u8(ojson::parse(c.args), "obs_add", "phone");
        if (c.phone)
            EXPECT_EQ(r.value_or(99), *c.phone) << c.args;
        else
            EXPECT_EQ(
                (r ? std::string() : r.error()).rfind("invalid args `phone` for command `obs_add`: ", 0), 0u)
                << c.args;
    }
    // In these two checks the fallback is the opposite of the expected value, so an error cannot
    // pass for an answer.
    EXPECT_EQ(shell::arg_bool(ojson::parse(R"({"on": true})"), "set_autostart", "on").value_or(false), true);
    EXPECT_EQ(shell::arg_bool(ojson::parse(R"({"on": false})"), "set_autostart", "on").value_or(true), false);
    for (const char* bad : {R"({})", R"({"on": "true"})", R"({"on": 1})", R"({"on": null})"})
        EXPECT_FALSE(shell::arg_bool(ojson::parse(bad), "set_autostart", "on")) << bad;
    // An empty text is a value like any other and is not taken for a missing argument.
    EXPECT_EQ(shell::arg_string(ojson::parse(R"({"text": ""})"), "copy_text", "text").value_or("x"), "");
    EXPECT_FALSE(shell::arg_string(ojson::parse(R"({"text": 5})"), "copy_text", "text"));
    EXPECT_FALSE(shell::arg_string(ojson::parse(R"([1])"), "copy_text", "text"));
}

// --- start at login -----------------------------------------------------------------------------------

TEST(shell, autostart_entry_runs_the_program_with_its_arguments_unchanged) {
    const testing_support::TempDir temp;
    const fs::path& dir = temp.path();
    // Spaces, quotes, the dollar sign, backquotes, the per cent sign and the backslash all have a
    // meaning in an Exec line or its quoting. A path that holds them shows whether they are
    // escaped.
    const std::vector<std::string> odd_paths = {
        "/usr/bin/velmora-desktop",
        "/opt/My Apps/velmora \"desktop\"",
        "/tmp/$HOME/`id`/100%/back\\slash",
    };
    for (const auto& exec : odd_paths) {
        // All paths go to the same entry file, so enable also has to replace what an earlier turn
        // wrote.
        shell::Autostart entry(dir / "autostart" / "velmora-desktop.desktop", "Velmora for OBS", exec,
                               {"--hidden"});
        ASSERT_TRUE(entry.enable()) << exec;
        EXPECT_TRUE(entry.is_enabled().value_or(false));
        // Read back the way a desktop does: the key file's string, field codes, then the quoting.
        GKeyFile* kf = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(kf, entry.file().c_str(), G_KEY_FILE_NONE, nullptr));
        EXPECT_STREQ(g_key_file_get_string(kf, "Desktop Entry", "Type", nullptr), "Application");
        EXPECT_STREQ(g_key_file_get_string(kf, "Desktop Entry", "Name", nullptr), "Velmora for OBS");
        gchar* value = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        std::string line = value;
        g_free(value);
        g_key_file_free(kf);
        // In an Exec line a per cent sign begins a field code and %% stands for a plain one, so
        // 100%/ in the path is 100%%/ in the file. This loop turns pairs back until none is left,
        // which works as long as no test path has two per cent signs in a row.
        for (std::size_t p; (p = line.find("%%")) != std::string::npos;) line.replace(p, 2, "%");
        gint argc = 0;
        gchar** argv = nullptr;
        // Undoes the quotes and backslashes as a shell would. Exactly two words show that the
        // spaces in the path did not split it.
        ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
        ASSERT_EQ(argc, 2);
        EXPECT_EQ(std::string(argv[0]), exec);
        EXPECT_EQ(std::string(argv[1]), "--hidden");
        g_strfreev(argv);
    }
    // A new object for the file that the loop left behind: whether the entry is on is read from
    // the file, not kept in the object.
    shell::Autostart entry(dir / "autostart" / "velmora-desktop.desktop", "Velmora for OBS", "/x",
                           {"--hidden"});
    ASSERT_TRUE(entry.disable());
    EXPECT_FALSE(fs::exists(entry.file()));
    EXPECT_FALSE(entry.is_enabled().value_or(true));
    EXPECT_TRUE(entry.disable()) << "removing an absent entry is success";
    // Nothing but the entry is left in the folder (no temporary files).
    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()), 1);

    // An entry that cannot be written reports why.
    fs::create_directories(dir / "blocked");
    // A plain file in the place of the folder makes writing fail for root too, which a folder
    // without write permission would not.
    std::ofstream(dir / "blocked" / "autostart") << "a file where the folder should be";
    shell::Autostart blocked(dir / "blocked" / "autostart" / "x.desktop", "X", "/x", {});
    EXPECT_FALSE(blocked.enable());
    fs::remove_all(dir);
}

// The first argument counts if it is absolute, otherwise .config under the home does. With no
// usable home the result is an empty path, unlike data_folder, which falls back to a relative one.
TEST(shell, autostart_folder_follows_the_xdg_rules) {
    EXPECT_EQ(shell::Autostart::folder("/cfg", "/home/u"), fs::path("/cfg/autostart"));
    EXPECT_EQ(shell::Autostart::folder("relative", "/home/u"), fs::path("/home/u/.config/autostart"));
    EXPECT_EQ(shell::Autostart::folder("", "/home/u"), fs::path("/home/u/.config/autostart"));
    EXPECT_EQ(shell::Autostart::folder(nullptr, "/home/u"), fs::path("/home/u/.config/autostart"));
    EXPECT_EQ(shell::Autostart::folder(nullptr, std::nullopt), fs::path());
    // A home that is no absolute path is no home.
    EXPECT_EQ(shell::Autostart::folder(nullptr, fs::path("home/u")), fs::path());
    EXPECT_EQ(shell::Autostart::folder(nullptr, fs::path()), fs::path());
}

// --- in a real web view (the test host under a private Xvfb) ------------------------------------------

TEST(shell, page_runs_under_its_policy_in_the_web_view) {
    Xvfb x;
    // An empty display means that Xvfb did not start. Checked first, since the host would
    // otherwise fail with a less direct message.
    ASSERT_FALSE(x.display().empty());
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);

    // The requests are made inside the page, so the answers come by way of the web view and not
    // straight from shell::serve.
    const ojson served = host.eval(
        "const i = await fetch('index.html'); const s = await fetch('app.js');"
        "const c = await fetch('style.css'); const m = await fetch('mark.svg');"
        "return [i.headers.get('content-security-policy'), s.headers.get('content-security-policy'),"
        " c.headers.get('content-security-policy'), m.headers.get('content-security-policy'),"
        " s.headers.get('content-type'), document.contentType, (await fetch('nothing.txt')).status];");
    ASSERT_TRUE(served.is_array()) << served;
    EXPECT_EQ(served[0], policy_of_index());
    // headers.get gives null for a header that is absent, which tells a missing policy from an
    // empty one.
    EXPECT_TRUE(served[1].is_null());
    EXPECT_TRUE(served[2].is_null());
    EXPECT_TRUE(served[3].is_null());
    EXPECT_EQ(served[4], "text/javascript");
    EXPECT_EQ(served[5], "text/html");
    EXPECT_EQ(served[6], 404);

    // Inline script, event-handler attribute and eval are blocked; inline style and data: images work.
    EXPECT_EQ(host.eval("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                        "document.body.appendChild(s); await new Promise(r => setTimeout(r, 50));"
                        "return window.__inline === undefined;"),
              true);
    // A handler set as an attribute counts as inline script. The policy allows scripts by 'self'
    // and one hash, so the click finds nothing to run and __h stays undefined.
    EXPECT_EQ(
        host.eval("const d = document.createElement('div'); d.setAttribute('onclick', 'window.__h = 1');"
                  "document.body.appendChild(d); d.click(); return window.__h === undefined;"),
        true);
    // The policy does not hold 'unsafe-eval', so the engine throws instead of running the text.
    // The catch turns that into a name that can be compared.
    EXPECT_EQ(host.eval("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "EvalError");
    // The computed colour shows that the style was applied; the attribute's text would be there
    // even if the policy had blocked it.
    EXPECT_EQ(
        host.eval("const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');"
                  "document.body.appendChild(d); return getComputedStyle(d).color;"),
        "rgb(1, 2, 3)");
    // The promise settles on either outcome, so a blocked image gives "error" instead of a wait
    // without end. A width of 1 shows that the image was decoded.
    EXPECT_EQ(
        host.eval(
            "return await new Promise(r => { const i = new Image(); i.onload = () => r(i.width);"
            "i.onerror = () => r('error'); i.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB"
            "CAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='; });"),
        1);
    // The window opens at its configured inner size.
    EXPECT_EQ(host.eval("return [innerWidth, innerHeight];"), ojson::parse("[460, 640]"));
}

TEST(shell, bridge_resolves_rejects_and_refuses_in_the_web_view) {
    Xvfb x;
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    // Sets what the host answers to this command from now on. The "ok" confirms that the answer is
    // in place before the page asks for it.
    ASSERT_EQ(host.send({{"command", "snapshot"}, {"result", {{"adb_state", "ready"}}}}), "ok");
    ASSERT_EQ(host.send({{"command", "copy_text"}, {"error", "The clipboard is not available"}}), "ok");

    EXPECT_EQ(host.invoke("snapshot"), ojson::parse(R"(["ok", {"adb_state": "ready"}])"));
    EXPECT_EQ(host.invoke("copy_text", "{text: 'a'}"),
              ojson::parse(R"(["err", "The clipboard is not available"])"));
    // No answer was set for obs_add, and such a command resolves with null.
    EXPECT_EQ(host.invoke("obs_add", "{phone: 3}"), ojson::parse(R"(["ok", null])"));
    EXPECT_EQ(host.invoke("Snapshot"), ojson::parse(R"(["err", "command Snapshot not found"])"));
    EXPECT_EQ(host.invoke("plugin:clipboard-manager|read_text"),
              ojson::parse(R"(["err", "command plugin:clipboard-manager|read_text not found"])"));
    EXPECT_EQ(host.invoke("snapshot", "[1]"),
              ojson::parse(R"(["err", "invalid args for command snapshot: expected an object"])"));
    // An object that contains itself cannot be written as JSON. The call has to be rejected and
    // not left open; the text of the error is not fixed here.
    EXPECT_EQ(host.invoke("snapshot", "(() => { const a = {}; a.a = a; return a; })()")[0], "err");
    // Arguments arrive as sent; no arguments arrive as an empty object.
    EXPECT_EQ(host.eval("return await __SHELL__.invoke('update_check').then(v => ['ok', v]);"),
              ojson::parse(R"(["ok", null])"));
    const auto lines = host.call_lines();
    ASSERT_GE(lines.size(), 3u);
    // The update_check call above was awaited, so its line is in the file and is the last one.
    EXPECT_EQ(lines.back(), ojson::parse(R"({"command": "update_check", "args": {}})"));
    bool saw_obs_add = false;
    for (const auto& l : lines)
        if (l["command"] == "obs_add") saw_obs_add = l["args"] == ojson::parse(R"({"phone": 3})");
    EXPECT_TRUE(saw_obs_add);
    // Refused names never reached a command.
    for (const auto& l : lines) EXPECT_NE(l["command"], "Snapshot");

    // The bridge cannot be replaced by the page.
    EXPECT_EQ(
        host.eval("try { window.__SHELL__ = {}; } catch (e) {} return Object.isFrozen(window.__SHELL__) &&"
                  " typeof window.__SHELL__.invoke === 'function';"),
        true);
}

TEST(shell, events_reach_every_listener_of_their_name) {
    Xvfb x;
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    // listen gives a promise for a function that removes this one listener. Awaiting it makes sure
    // that each is registered before an event goes out. The letters a, b and u tell later which
    // listener was called.
    ASSERT_TRUE(
        host.eval("window.__got = []; const a = await __SHELL__.listen('state', p => __got.push(['a', p]));"
                  "await __SHELL__.listen('state', p => __got.push(['b', p]));"
                  "await __SHELL__.listen('update', p => __got.push(['u', p]));"
                  "window.__unlisten = a; return true;")
            .is_boolean());
    // Sent from the host's socket thread: the shell hands it to the main thread.
    ASSERT_EQ(host.send({{"event", "state"}, {"payload", {{"n", 1}, {"text", "Velmora · ok \u2028"}}}}),
              "ok");
    // Two entries are the two listeners of state; the one for update must stay silent. The payload
    // holds U+2028, which older JavaScript does not allow in a string literal, so it also shows
    // that the text gets into the page intact.
    ASSERT_TRUE(eventually([&] { return host.eval("return __got.length;") == 2; }));
    // Serialised in the page: the view-to-host copy of a returned object does not keep key order.
    EXPECT_EQ(ojson::parse(host.eval("return JSON.stringify(__got);").get<std::string>()),
              ojson::parse(R"([["a", {"n": 1, "text": "Velmora · ok )"
                           "\u2028"
                           R"("}], ["b", {"n": 1, "text": "Velmora · ok )"
                           "\u2028"
                           R"("}]])"));
    // Takes listener a away and leaves b. The two events that follow then add exactly two entries,
    // u with null and b with 2, which brings the length from 2 to 4.
    ASSERT_TRUE(host.eval("__unlisten(); return true;").is_boolean());
    ASSERT_EQ(host.send({{"event", "update"}, {"payload", nullptr}}), "ok");
    ASSERT_EQ(host.send({{"event", "state"}, {"payload", 2}}), "ok");
    ASSERT_TRUE(eventually([&] { return host.eval("return __got.length;") == 4; }));
    EXPECT_EQ(host.eval("return __got.slice(2);"), ojson::parse(R"([["u", null], ["b", 2]])"));
}

TEST(shell, bridge_refuses_other_windows_and_other_origins) {
    Xvfb x;
    {
        Host other_window(x.display(), no_bus, {"--label", "second"});
        // connect_once and not ready(), because ready() waits for the page's start-up calls in the
        // record, and in this window they are refused before they get there.
        ASSERT_TRUE(eventually([&] { return other_window.connect_once(); }));
        // The page of the second window has the bridge object as well, so the refusal below is
        // made by the program for each call and does not come from a missing bridge.
        ASSERT_TRUE(eventually([&] {
            return other_window.eval("return typeof __SHELL__ + document.readyState;") == "objectcomplete";
        }));
        // The page's own start-up calls were refused as well: none reached a command.
        EXPECT_EQ(other_window.invoke("snapshot"),
                  ojson::parse(R"(["err", "command snapshot not allowed in window second"])"));
        EXPECT_TRUE(other_window.call_lines().empty());
    }
    // A document of another origin, put there past the navigation policy: it has no bridge, and
    // a call posted straight to the message handler is refused without reaching a command.
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready());
    // The own page's start-up calls are in the record already, so the end of the test compares
    // with this number and not with zero.
    const auto before = host.call_lines().size();
    // The navigation policy would stop this load. Past it, the test can reach the check behind it,
    // the one made on the call itself.
    ASSERT_EQ(host.send({{"load_html", "<!doctype html><p>elsewhere</p>"},
                         {"base", "https://example.com/"},
                         {"past_policy", true}}),
              "ok");
    // Until the new document is in place, a script would still run in the own page and the checks
    // below would say nothing about the other one.
    ASSERT_TRUE(eventually([&] { return host.eval("return location.href;") == "https://example.com/"; }));
    EXPECT_EQ(host.eval("return typeof window.__SHELL__ + ' ' + typeof window.__SHELL_EVENT__;"),
              "undefined undefined");
    // The message handler is there although __SHELL__ is not, so the origin has to be checked on
    // the program's side. The rejection may arrive as an Error or as a plain text, and both are
    // turned into a text.
    EXPECT_EQ(
        host.eval("return await window.webkit.messageHandlers.shell.postMessage({name: 'snapshot', args: {}})"
                  ".then(v => ['ok', v], e => ['err', (e && e.message) || String(e)]);"),
        ojson::parse(R"(["err", "command snapshot not allowed: the page at https://example.com is not the )"
                     R"(application's own page"])"));
    EXPECT_EQ(host.call_lines().size(), before);
}

TEST(shell, navigations_to_another_origin_are_refused_and_the_page_stays) {
    Xvfb x;
    ForeignServer foreign;
    ASSERT_NE(foreign.port, 0);
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    const std::string page = host.eval("return location.href;").get<std::string>();
    ASSERT_EQ(page, "app://localhost/index.html");
    // dump puts the address in quotes with its escapes, so it can be pasted into a script as a
    // string literal.
    const std::string to = ojson(foreign.url()).dump();
    struct Case {
        std::string what;
        ojson message;  // sent to the host: a script run in the page, or a load from outside it
    };
    // The scripts end with return 1, so that eval has an answer of its own whatever becomes of the
    // navigation it has started.
    const Case cases[] = {
        {"a script", {{"eval", "location.href = " + to + "; return 1;"}}},
        {"a link",
         {{"eval", "const a = document.createElement('a'); a.href = " + to +
                       "; document.body.append(a); a.click(); return 1;"}}},
        {"a link to a new window",
         {{"eval", "const a = document.createElement('a'); a.href = " + to +
                       "; a.target = '_blank'; document.body.append(a); a.click(); "
                       "return 1;"}}},
        {"window.open", {{"eval", "window.open(" + to + "); return 1;"}}},
        {"a form",
         {{"eval", "const f = document.createElement('form'); f.action = " + to +
                       "; document.body.append(f); f.submit(); return 1;"}}},
        {"about:blank", {{"eval", "location.href = 'about:blank'; return 1;"}}},
        {"a dropped link", {{"load_uri", foreign.url()}}},
        {"another origin's document", {{"load_html", "<p>elsewhere</p>"}, {"base", foreign.url()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A mark on the window object goes away with its document. It tells the page that stayed
        // from a fresh one loaded at the same address.
        ASSERT_EQ(host.eval("window.__stays = true; return true;"), true);
        host.send(c.message);
        // Refused, nothing happens: watch for a while that nothing does.
        const bool moved = eventually(
            [&] {
                // Either sign is enough: a request that reached the server, or a page whose
                // address or mark has changed. about:blank sends no request, so for that row the
                // second sign is the one that counts. With everything refused, each row takes the
                // full 1.5 seconds.
                return foreign.requests > 0 ||
                       host.eval("return location.href + ' ' + (window.__stays === true);") != page + " true";
            },
            std::chrono::milliseconds(1500));
        EXPECT_FALSE(moved) << host.eval("return location.href;") << ", " << foreign.requests
                            << " request(s)";
    }
    EXPECT_EQ(foreign.requests, 0);
    // The page still works: its own documents load, and its calls are answered.
    ASSERT_EQ(host.eval("location.href = 'index.html?again'; return 1;"), 1);
    // A new query loads the document anew, which shows that navigations are refused by their
    // origin and not altogether.
    ASSERT_TRUE(eventually([&] { return host.eval("return location.search;") == "?again"; }));
    EXPECT_EQ(host.invoke("obs_add", "{phone: 2}"), ojson::parse(R"(["ok", null])"));
}

// Drags an address from the host's drag source (at 600, 0) onto the page (at 0, 0) with the
// pointer, as a user drops a link from another program.
void drop_from_source(const std::string& display) {
    // GTK begins a drag when the pointer has moved some way with the button down, and the page has
    // to see the pointer coming before it takes a drop. Hence the small steps and pauses, from the
    // source at 660, 60 to 210, 210, which lies inside the 460 by 640 page.
    const std::string cmd =
        "env DISPLAY=" + display +
        " xdotool mousemove 660 60 sleep 0.2 mousedown 1 sleep 0.1 mousemove 670 70 sleep "
        "0.15 mousemove 640 80 sleep 0.15 mousemove 400 120 sleep 0.15 mousemove 200 200 "
        "sleep 0.15 mousemove 210 210 sleep 0.3 mouseup 1";
    // A status of 0 says that xdotool ran to its end and nothing about the drop, so the callers
    // look at the page for that.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(shell, a_link_dropped_onto_the_window_loads_only_an_own_document) {
    Xvfb x;
    ForeignServer foreign;
    ASSERT_NE(foreign.port, 0);
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    // An own address dropped is followed: the drop itself works here.
    ASSERT_EQ(host.send({{"drag_source", "app://localhost/index.html?dropped"}}), "ok");
    drop_from_source(x.display());
    ASSERT_TRUE(eventually([&] { return host.eval("return location.search;") == "?dropped"; }))
        << host.eval("return location.href;");
    // Another origin's address dropped is refused, and the page stays.
    ASSERT_EQ(host.eval("window.__stays = true; return true;"), true);
    ASSERT_EQ(host.send({{"drag_source", foreign.url()}}), "ok");
    drop_from_source(x.display());
    // Nothing announces a refused drop, so the test watches for two seconds. A document that took
    // the page's place would lack the mark and give something other than true.
    const bool moved = eventually(
        [&] { return foreign.requests > 0 || host.eval("return window.__stays === true;") != true; },
        std::chrono::milliseconds(2000));
    EXPECT_FALSE(moved) << host.eval("return location.href;") << ", " << foreign.requests << " request(s)";
    // The address is still the one that the first drop loaded.
    EXPECT_EQ(host.eval("return location.href;"), "app://localhost/index.html?dropped");
}

TEST(shell, a_document_of_another_origin_never_receives_an_event) {
    Xvfb x;
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    ASSERT_EQ(host.send({{"load_html", "<!doctype html><p>elsewhere</p>"},
                         {"base", "https://example.com/"},
                         {"past_policy", true}}),
              "ok");
    // The events must go out while the other document is the one shown; sent earlier, they would
    // still reach the own page.
    ASSERT_TRUE(eventually([&] { return host.eval("return location.href;") == "https://example.com/"; }));
    // It listens whichever way it can: through a bridge, if it had one, or a receiver of its own.
    ASSERT_EQ(host.eval("window.__got = [];"
                        "if (window.__SHELL__) await __SHELL__.listen('state', p => __got.push(p));"
                        "else window.__SHELL_EVENT__ = (n, p) => __got.push([n, p]);"
                        "return true;"),
              true);
    // This "ok" says that the host took the event, not that a page received it.
    ASSERT_EQ(host.send({{"event", "state"}, {"payload", {{"phones", {"SERIAL1"}}}}}), "ok");
    ASSERT_EQ(host.send({{"event", "update"}, {"payload", {{"state", "idle"}}}}), "ok");
    // Scripts reach the view in the order sent: this one runs after any event would have.
    EXPECT_EQ(host.eval("return __got;"), ojson::array());
    // The own page, back again, gets the next event.
    ASSERT_EQ(host.eval("location.href = 'app://localhost/index.html'; return 1;"), 1);
    // Waits for the bridge as well as for the address, because the next step calls listen on it.
    ASSERT_TRUE(eventually([&] {
        return host.eval("return location.href + ' ' + typeof window.__SHELL__;") ==
               "app://localhost/index.html object";
    }));
    ASSERT_EQ(
        host.eval("window.__got = []; await __SHELL__.listen('state', p => __got.push(p)); return true;"),
        true);
    ASSERT_EQ(host.send({{"event", "state"}, {"payload", 7}}), "ok");
    // Exactly one payload: the events sent while the other document was shown were dropped and not
    // kept for the page's return.
    EXPECT_TRUE(eventually([&] { return host.eval("return __got;") == ojson::parse("[7]"); }));
}

TEST(shell, the_web_view_and_its_page_come_with_the_first_showing) {
    Xvfb x;
    Host host(x.display(), no_bus, {"--hidden"});
    // Just the connection, since ready() also waits for calls of the page, and a hidden start has
    // no page to make them.
    ASSERT_TRUE(eventually([&] { return host.connect_once(); })) << read_file(host.child->err);
    // Asks the host again at each use. In the reply, visible says whether the window is shown and
    // page whether the web view has been made.
    const auto window = [&] { return ojson::parse(host.send({{"query", "window"}}), nullptr, false); };
    // The default of true makes a reply without the member count as not settled yet, so the wait
    // goes on.
    ASSERT_TRUE(eventually([&] { return window().value("page", true) == false; })) << window();
    EXPECT_EQ(window()["visible"], false);
    // An event before there is a page is dropped; nothing is asked of the program yet.
    ASSERT_EQ(host.send({{"event", "state"}, {"payload", 1}}), "ok");
    EXPECT_EQ(host.eval("return 1;"), ojson::parse(R"({"error": "no page yet"})"));
    EXPECT_FALSE(recorded_command(host, "snapshot"));
    // WebKit runs page content in a process of its own. That none exists shows from outside the
    // host that no web view has been made, whatever the host says about itself.
    EXPECT_FALSE(has_web_process(host.child->pid))
        << testing::PrintToString(descendant_names(host.child->pid));

    ASSERT_EQ(host.send({{"show", true}}), "ok");
    // The page starts and asks for the current state itself.
    ASSERT_TRUE(eventually([&] { return recorded_command(host, "snapshot"); }));
    EXPECT_TRUE(recorded_command(host, "update_status"));
    EXPECT_EQ(window()["visible"], true);
    EXPECT_EQ(window()["page"], true);
    EXPECT_TRUE(has_web_process(host.child->pid));
    ASSERT_TRUE(eventually([&] { return host.eval("return document.readyState;") == "complete"; }));
    EXPECT_EQ(host.eval("return [innerWidth, innerHeight];"), ojson::parse("[460, 640]"));

    // Hidden and shown again, it is the same page: nothing is made or loaded again.
    ASSERT_EQ(host.eval("window.__kept = true; return true;"), true);
    ASSERT_EQ(host.send({{"hide", true}}), "ok");
    ASSERT_TRUE(eventually([&] { return window()["visible"] == false; }));
    ASSERT_EQ(host.send({{"show", true}}), "ok");
    ASSERT_TRUE(eventually([&] { return window()["visible"] == true; }));
    EXPECT_EQ(host.eval("return window.__kept === true;"), true);
    // One call since the start of the program. A page loaded again on the second showing would
    // have asked for the state a second time.
    int snapshots = 0;
    for (const auto& l : host.call_lines()) snapshots += l["command"] == "snapshot";
    EXPECT_EQ(snapshots, 1);
}

TEST(shell, second_start_hands_over_and_ends_with_status_zero) {
    Xvfb x;
    Bus bus;
    ASSERT_FALSE(bus.address().empty());
    // Both hosts get the same private bus, through which the second start finds the first.
    Host first(x.display(), bus.address(), {"--single-instance", "--gapplication-service"});
    ASSERT_TRUE(first.ready()) << read_file(first.child->err);
    // An argument that GApplication would take as its own reaches the program unchanged.
    Host second(x.display(), bus.address(), {"--single-instance", "--gapplication-service", "--hidden"},
                "second", first.dir);
    // The second host ends without ever becoming ready, so its exit is what the test waits for.
    // wait_exit gives nothing if the time runs out, and that differs from 0 too.
    EXPECT_EQ(second.child->wait_exit(std::chrono::seconds(20)), 0) << read_file(second.child->err);
    ASSERT_TRUE(eventually([&] { return recorded_command(first, "second_start"); }));
    for (const auto& l : first.call_lines())
        if (l["command"] == "second_start") {
            // The first program gets the second one's whole command line, program name included:
            // the socket and the call record named here are the second one's.
            const ojson expected = {VELMORA_BINARY_DIR "/velmora_test_host",
                                    "--control",
                                    second.socket_path.string(),
                                    "--calls",
                                    second.calls.string(),
                                    "--single-instance",
                                    "--gapplication-service",
                                    "--hidden"};
            EXPECT_EQ(l["args"]["args"], expected);
            // The working directory is handed over as well. Child does not change it, so both
            // hosts have the one of this test.
            EXPECT_EQ(l["args"]["cwd"], fs::current_path().string());
        }
    // The first one still answers.
    EXPECT_EQ(first.invoke("obs_add", "{phone: 1}"), ojson::parse(R"(["ok", null])"));
}

TEST(shell, without_a_session_bus_each_start_runs_on_its_own) {
    Xvfb x;
    Host first(x.display(), no_bus, {"--single-instance"});
    ASSERT_TRUE(first.ready()) << read_file(first.child->err);
    // Runs in the first one's folder with a tag of its own: HOME and the XDG folders are shared,
    // the socket and the call record are not. Without a bus there is nobody to hand over to, so
    // --single-instance must not stop this start.
    Host second(x.display(), no_bus, {"--single-instance"}, "second", first.dir);
    EXPECT_TRUE(second.ready()) << read_file(second.child->err);
}

TEST(shell, tray_tooltip_is_the_indicator_title_on_the_bus) {
    Xvfb x;
    Bus bus;
    Host host(x.display(), bus.address(), {"--single-instance", "--tray"});
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    // Reads the Title property over the bus, as a desktop panel would. It gives an empty text when
    // the call fails, so it can be asked again until the indicator has appeared.
    const auto title = [&] {
        std::string out;
        gchar* text = nullptr;
        const std::string cmd = "env DBUS_SESSION_BUS_ADDRESS=" + bus.address() +
                                " gdbus call --session --timeout 5 --dest com.velmora.desktop --object-path "
                                "/org/ayatana/NotificationItem/com_velmora_desktop_main --method "
                                "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title";
        if (g_spawn_command_line_sync(cmd.c_str(), &text, nullptr, nullptr, nullptr) && text) out = text;
        // g_free accepts null, so this also holds when the command could not be started.
        g_free(text);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return title().find("'Velmora for OBS'") != std::string::npos; }))
        << title();
    // The tray exists by now, so this checks that a later change reaches the bus too.
    ASSERT_EQ(host.send({{"tooltip", "Velmora for OBS · 2 phones linked"}}), "ok");
    EXPECT_TRUE(eventually([&] { return title().find("2 phones linked") != std::string::npos; })) << title();
}

TEST(shell, without_a_tray_library_the_program_runs_and_says_so) {
    Xvfb x;
    // The second option makes the host look for a library name that does not exist. That the host
    // gets ready is half of the test, and the message naming the library is the other half.
    Host host(x.display(), no_bus, {"--tray", "--no-tray-library"});
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    EXPECT_NE(read_file(host.child->err)
                  .find("no tray library could be loaded (libvelmora-no-such-indicator.so.1)"),
              std::string::npos)
        << read_file(host.child->err);
}

// --- desktop services in this process (private Xvfb and bus, fake file manager and portal) --------------

namespace {

// A D-Bus service on its own thread and main context, answering one interface by a function.
struct FakeService {
    using Reply = std::function<GVariant*(const std::string& method, GVariant* params)>;
    std::thread thread;
    // The service has a main context of its own. The application under test runs on the default
    // one in the same process, and a call that blocks there could not be answered from there.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Guards calls, which the service's thread fills and seen() copies.
    std::mutex mutex;
    std::vector<std::string> calls;  // method and printed parameters
    std::atomic<bool> ready{false};
    // Runs on the service's thread. A null result is sent to the caller as a D-Bus error.
    Reply reply;

    FakeService(const std::string& address, const std::string& name, const std::string& path,
                const std::string& xml, Reply r)
        : reply(std::move(r)) {
        // The parameters are captured by value: the thread runs on after the constructor has
        // returned, when references to its arguments would no longer hold.
        thread = std::thread([=, this] {
            g_main_context_push_thread_default(context);
            // A connection of its own and not the process's shared one, so that on the bus the
            // service is a different client from the application it serves.
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
            // One table serves all FakeService objects, so the function in it captures nothing and
            // finds its object through data.
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<FakeService*>(data);
                    gchar* printed = g_variant_print(params, FALSE);
                    {
                        std::lock_guard lock(self->mutex);
                        self->calls.push_back(std::string(method) + printed);
                    }
                    g_free(printed);
                    // The answer comes from g_variant_new with a floating reference, which the
                    // return call takes over. There is nothing to release here.
                    if (GVariant* answer = self->reply(method, params))
                        g_dbus_method_invocation_return_value(invocation, answer);
                    else
                        g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Failed",
                                                                   "refused");
                },
                nullptr,
                nullptr,
                {}};
            // The object is registered before the name is requested, so a caller that finds the
            // name also finds the object behind it.
            g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            if (owned) g_variant_unref(owned);
            // Set just before the loop runs. A call that arrives in between waits in the context
            // until the loop takes it.
            ready = true;
            g_main_loop_run(loop);
            g_dbus_node_info_unref(node);
            g_object_unref(bus);
            g_main_context_pop_thread_default(context);
        });
        // The constructor comes back when the service can be called, so the application may be
        // built straight after it.
        eventually([&] { return ready.load(); });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    ~FakeService() {
        // The quit is queued as a task for the loop's own thread. Called directly from here, it
        // could come before the loop has started and would then be lost.
        g_main_context_invoke(
            context,
            +[](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        // The thread uses the loop and the context up to its last lines, so both are released
        // after the join.
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

// Runs the main context until `done` holds (at most 20 s).
template <class F>
bool spin_until(F done) {
    // Used in place of eventually where the awaited work is done by this very thread: GTK and
    // dispatched tasks need the default main context to be run, which a plain wait would not do.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < end)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Looks once more, so that work finished in the last round still counts.
    return done();
}

}  // namespace

// One display, bus, fake file manager and portal, and one application built against them, shared
// by the desktop-service tests: GTK opens its display once per process.
class shell_desktop : public ::testing::Test {
  protected:
    // The order of the members matters. They are destroyed from the last to the first: the
    // application goes before the fake services, and those go before the folder, the bus and the
    // display.
    struct World {
        Xvfb x;
        Bus bus;
        testing_support::TempDir dir;
        std::unique_ptr<FakeService> files, portal;
        std::unique_ptr<shell::App> app;
        // Why app is empty. SetUp prints it for each test.
        std::string failure;
    };
    static inline World* world = nullptr;

    static void SetUpTestSuite() {
        world = new World;
        World& w = *world;
        if (w.bus.address().empty()) {
            w.failure = "no session bus";
            return;
        }
        ::setenv("DISPLAY", w.x.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", w.bus.address().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (w.dir / "config").c_str(), 1);
        ::unsetenv("APPIMAGE");
        // GDBus checks a call against this XML and refuses one whose argument types differ, so the
        // signature, a list of texts and a text, is part of the test.
        w.files = std::make_unique<FakeService>(
            w.bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            R"(<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">)"
            R"(<arg type="as" direction="in"/><arg type="s" direction="in"/></method></interface></node>)",
            [](const std::string&, GVariant*) { return g_variant_new("()"); });
        w.portal = std::make_unique<FakeService>(
            w.bus.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            R"(<node><interface name="org.freedesktop.portal.Settings"><method name="Read">)"
            R"(<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>)"
            R"(</method></interface></node>)",
            [](const std::string&, GVariant*) {
                // The value sits in a variant inside the variant that Read returns, hence the two
                // layers. For the answer 1 the first test below expects the dark theme.
                return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1)));
            });
        // Comes last: the display, the bus address and the configuration folder are taken from the
        // environment set above, and the portal must be there to be asked for the colour scheme.
        auto built = shell::App::build(context::build());
        if (built)
            w.app = std::move(*built);
        else
            w.failure = built.error();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    // A failed ASSERT in SetUp keeps the test's body from running, so app() may dereference the
    // pointer without a check.
    void SetUp() override { ASSERT_TRUE(world->app) << world->failure; }
    shell::App& app() { return *world->app; }
};

TEST_F(shell_desktop, gtk_follows_the_desktops_dark_preference) {
    // The setting may change some time after the application was built, and only while the main
    // context runs.
    EXPECT_TRUE(spin_until([] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark == TRUE;
    }));
    // seen() holds the calls since the suite began, so this also says that the portal was asked
    // once.
    EXPECT_EQ(world->portal->seen(),
              std::vector<std::string>{"Read('org.freedesktop.appearance', 'color-scheme')"});
}

TEST_F(shell_desktop, clipboard_holds_the_text_unchanged_the_empty_text_included) {
    for (const std::string text : {"http://127.0.0.1:8555/", "Velmora · \"quoted\"", ""}) {
        ASSERT_TRUE(app().copy_text(text));
        // Runs the main context while it waits, so the application can hand over its own clipboard
        // content from this same thread.
        gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        EXPECT_EQ(got ? std::string(got) : std::string("<none>"), text);
        g_free(got);
    }
}

TEST_F(shell_desktop, reveal_asks_the_file_manager_to_show_the_file_as_a_uri) {
    // The test does not create this file. What counts is the address made from the path, in which
    // the space becomes %20.
    ASSERT_TRUE(app().reveal("/tmp/some folder/velmora-desktop.log"));
    EXPECT_EQ(world->files->seen(),
              std::vector<std::string>{"ShowItems(['file:///tmp/some%20folder/velmora-desktop.log'], '')"});
}

TEST_F(shell_desktop, start_at_login_runs_this_executable_with_the_launch_arguments) {
    shell::App& app = this->app();
    // Before autostart() has been given the launch arguments the question ends in an error. After
    // that it has an answer, and the answer is no.
    EXPECT_FALSE(app.autostart_enabled()) << "not set up yet";
    app.autostart({"--hidden"});
    EXPECT_EQ(app.autostart_enabled().value_or(true), false);
    ASSERT_TRUE(app.autostart_enable());
    const fs::path entry = world->dir / "config" / "autostart" / "velmora-desktop.desktop";
    EXPECT_NE(
        read_file(entry).find("Exec=" + shell::exec_quote(app.executable().string()) + " \"--hidden\"\n"),
        std::string::npos)
        << read_file(entry);
    EXPECT_EQ(app.executable(), fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(app.autostart_enabled().value_or(false), true);

    // An APPIMAGE inherited from another AppImage that started this program names that program:
    // the entry names it only when this executable runs from the image's mount (APPDIR).
    const fs::path named = world->dir / "Other.AppImage";
    // The file really exists, so that if the entry leaves it out, the reason is the rule on APPDIR
    // and not a missing file.
    std::ofstream(named) << "another program";
    struct Case {
        std::optional<std::string> appdir;
        fs::path exec;
    };
    // With APPDIR unset or pointing elsewhere the entry names the executable itself. When the
    // executable lies under APPDIR, the entry must name the image file, because the mount it runs
    // from is gone after the program ends and would not be there at the next login.
    const Case cases[] = {
        {.appdir = std::nullopt, .exec = app.executable()},
        {.appdir = (world->dir / "config").string(), .exec = app.executable()},
        {.appdir = app.executable().parent_path().string(), .exec = named},
    };
    for (const auto& c : cases) {
        // The guards end with the turn of the loop, so the environment of one case does not reach
        // the next.
        testing_support::EnvGuard image("APPIMAGE", named.string());
        testing_support::EnvGuard appdir("APPDIR", c.appdir);
        ASSERT_TRUE(app.autostart_enable());
        EXPECT_NE(read_file(entry).find("Exec=" + shell::exec_quote(c.exec.string()) + " \"--hidden\"\n"),
                  std::string::npos)
            << read_file(entry);
    }
    ASSERT_TRUE(app.autostart_disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(app.autostart_enabled().value_or(true), false);
}

TEST_F(shell_desktop, state_is_found_by_type_the_window_by_label_the_tray_by_id) {
    shell::App& app = this->app();
    int counter = 7;
    // The application keeps the address of counter and no copy, so an object given to manage must
    // live as long as it may be asked for.
    app.manage(counter);
    EXPECT_EQ(app.state<int>(), &counter);
    // Here the application makes the object and owns it. The reference returned and the pointer
    // from state lead to the same text.
    EXPECT_EQ(app.emplace<std::string>("owned"), "owned");
    EXPECT_EQ(*app.state<std::string>(), "owned");
    // A type that was not registered gives null. Looking up a window or a tray icon that is not
    // there does the same, and the case of a label counts.
    EXPECT_EQ(app.state<double>(), nullptr);
    ASSERT_NE(app.window("main"), nullptr);
    EXPECT_EQ(app.window("Main"), nullptr);
    EXPECT_FALSE(app.window("main")->is_visible()) << "created hidden";
    EXPECT_EQ(app.tray("main"), nullptr);
}

TEST_F(shell_desktop, dispatch_from_another_thread_runs_the_task_on_the_main_thread) {
    std::atomic<bool> ran{false};
    std::thread::id where;
    std::thread([&] {
        // The sending thread has ended before the task runs: it is joined first, and the main
        // context is run after that. The task therefore must not use anything that belonged to the
        // thread.
        app().dispatch([&] {
            where = std::this_thread::get_id();
            // Set last, because the test reads where as soon as it sees ran.
            ran = true;
        });
    }).join();
    EXPECT_TRUE(spin_until([&] { return ran.load(); }));
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(shell, building_fails_plainly_without_a_display_or_with_a_bad_configuration) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Once GDK has opened a display it keeps it for the life of the process, and unsetting DISPLAY
    // changes nothing. So this is skipped when the desktop tests have run before it in the same
    // process.
    if (gdk_display_get_default()) GTEST_SKIP() << "a display is open in this process already";
    auto built = shell::App::build(context::build());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "cannot open the display: DISPLAY is not set");

    // DISPLAY is still unset, yet the expected error is about the page: the configuration is
    // checked before the display is opened. The same goes for the identifier below.
    shell::Config no_page = context::build();
    no_page.window.url = "missing.html";
    auto missing = shell::App::build(no_page);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the page document missing.html is not among the page files");

    shell::Config bad_id = context::build();
    bad_id.identifier = "not an id";
    auto refused = shell::App::build(bad_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the identifier not an id is not a valid application id");
}

// --- window close, exit and restart (the test host) ----------------------------------------------------

namespace {

// Compares the whole line with its arguments, where recorded_command looks at the name alone.
bool recorded(Host& host, const ojson& line) {
    for (const auto& l : host.call_lines())
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(shell, close_request_goes_to_the_window_handler_which_may_keep_the_program) {
    Xvfb x;
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready());
    const ojson before = ojson::parse(host.send({{"query", "window"}}));
    ASSERT_EQ(before["visible"], true) << before;
    EXPECT_EQ(before["width"], 460);
    EXPECT_EQ(before["height"], 640);
    // It cannot be made smaller than its minimum size, and may grow without limit.
    EXPECT_EQ(host::minimum_size(x.display(), before["xid"].get<unsigned long>()), std::pair(380, 480));
    // Asks from outside the host by the window's X id, as a window manager does when its close
    // button is pressed, so the request takes the normal way to the handler.
    ASSERT_TRUE(host::request_close(x.display(), before["xid"].get<unsigned long>()));
    EXPECT_TRUE(eventually([&] {
        return recorded(host, {{"command", "window_event"}, {"args", {{"kind", "close_requested"}}}});
    }));
    // The handler keeps the program and hides the window, which the host reports over a connection
    // that is still open.
    EXPECT_TRUE(eventually([&] {
        return ojson::parse(host.send({{"query", "window"}}))["visible"] == false;
    }));
    // wait_exit gives nothing while the child runs. The 200 ms allow for an exit that would come a
    // little after the window is hidden.
    EXPECT_FALSE(host.child->wait_exit(std::chrono::milliseconds(200))) << "the process stays";
}

TEST(shell, exit_sends_the_exit_run_event_then_ends_with_the_code) {
    Xvfb x;
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(host.send({{"exit", 3}}), "ok");
    EXPECT_EQ(host.child->wait_exit(std::chrono::seconds(20)), 3);
    // Looked up after the process has ended, when the record is complete. The record is a file, so
    // it outlives the host.
    EXPECT_TRUE(recorded(host, {{"command", "run_event"}, {"args", {{"kind", "exit"}, {"code", 3}}}}));
}

TEST(shell, restart_runs_the_same_program_again_with_the_same_arguments) {
    Xvfb x;
    Host host(x.display(), no_bus);
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(host.send({{"restart", true}}), "ok");
    // Same process id after exec: the page loads again and makes its start-up calls a second time.
    EXPECT_TRUE(eventually([&] {
        // The call record is added to after the restart, so the first start and the second make
        // two lines.
        int snapshots = 0;
        for (const auto& l : host.call_lines()) snapshots += l["command"] == "snapshot";
        return snapshots == 2;
    }));
    // A restart announces itself with the same exit event as an ordinary end, here with code 0.
    EXPECT_TRUE(recorded(host, {{"command", "run_event"}, {"args", {{"kind", "exit"}, {"code", 0}}}}));
    EXPECT_FALSE(host.child->wait_exit(std::chrono::milliseconds(200)));
    ::close(host.fd);
    // The old connection went with the program as it was before the exec. -1 keeps the destructor
    // from closing the same number again if reconnecting fails.
    host.fd = -1;
    ASSERT_TRUE(eventually([&] { return host.connect_once(); }));
    EXPECT_EQ(host.invoke("obs_add", "{phone: 2}"), ojson::parse(R"(["ok", null])"));
}

TEST(shell, tray_menu_items_reach_the_menu_handler) {
    Xvfb x;
    Bus bus;
    Host host(x.display(), bus.address(), {"--single-instance", "--tray"});
    ASSERT_TRUE(host.ready()) << read_file(host.child->err);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const char* menu_path = "/org/ayatana/NotificationItem/com_velmora_desktop_main/Menu";
    // The menu as the desktop reads it: item ids by label, in order.
    std::vector<std::pair<int, std::string>> items;
    ASSERT_TRUE(eventually([&] {
        // Asks for the whole tree: 0 is the root, -1 means no limit of depth, and the empty list
        // stands for all properties. The answer holds a revision and then the root, which is made
        // of its id, its properties and its children.
        GVariant* layout = g_dbus_connection_call_sync(
            c, "com.velmora.desktop", menu_path, "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        // There is no answer until the tray has put its menu on the bus. Nothing has to be
        // released in that case.
        if (!layout) return false;
        // Emptied at each try, so that a second look does not add to the items of the first.
        items.clear();
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // Each child is wrapped in a variant of its own and has to be unwrapped before its id,
            // at 0, and its properties, at 1, can be read.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* props = g_variant_get_child_value(child, 1);
            // "&s" lends a pointer into props without copying, so the label goes into items before
            // props is released. An item without a label keeps its place with an empty text.
            const gchar* label = nullptr;
            g_variant_lookup(props, "label", "&s", &label);
            items.emplace_back(id, label ? label : "");
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        // The menu can be on the bus before its items are, so the wait goes on until both are
        // there.
        return items.size() == 2;
    }));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].second, "Open");
    EXPECT_EQ(items[1].second, "Quit");
    // Sends the click as a panel does, with an id taken from the layout, since the ids are given
    // out by the program and not known here. The result says whether the host answered.
    const auto click = [&](int id) {
        GVariant* r = g_dbus_connection_call_sync(
            c, "com.velmora.desktop", menu_path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
    };
    ASSERT_TRUE(click(items[0].first));
    EXPECT_TRUE(eventually([&] {
        return recorded(host, {{"command", "menu"}, {"args", {{"id", "open"}}}});
    }));
    (void)click(items[1].first);  // no answer needed: the host may be gone before it replies
    EXPECT_EQ(host.child->wait_exit(std::chrono::seconds(20)), 0);
    // Read from the record after the process has ended, which shows that Quit went through the
    // menu handler and did not end the program by some other way.
    EXPECT_TRUE(recorded(host, {{"command", "menu"}, {"args", {{"id", "quit"}}}}));
    g_object_unref(c);
}
