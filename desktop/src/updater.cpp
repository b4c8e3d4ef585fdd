/*
 * Parses and orders semantic versions, reads release manifests against the running version, and
 * drives an update from check through download to install. A check claims the busy flag, then
 * `fetch` builds an updater, asks its endpoints and downloads a newer release, whose verified
 * bundle is parked in the shared record. The install step later takes that bundle out, verifies it
 * again and hands it to the transport. Background thread and page requests go through the same
 * check, so the busy flag and the waiting bundle decide whether one may start. Each step changes
 * the shared view under its lock and sends the page a copy afterwards.
 */
#include "updater.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "identity.h"

namespace updater {
namespace {

// Empty text is not a number, which lets the version parser reject an empty part such as the
// middle of "1..3".
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

// Cuts at each dot and keeps empty parts: "a..b" gives "a", "" and "b", and empty text gives one
// empty part. The callers rely on this to refuse stray dots. The parts are views into the caller's
// text, so they must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes but "01" does not, as semantic versions forbid leading zeros.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Digits beyond 64 bits make from_chars report an error, so an oversized number is refused
    // instead of wrapping round.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Pre-release identifiers: numbers by value (no leading zeros, so length first), numbers before
// words, words in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Comparing lengths before digits gives numeric order without converting, so identifiers
        // too long for 64 bits still sort: "9" comes before "10" because it is shorter.
        if (auto c = a.size() <=> b.size(); c != 0) return c;
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

bool success(long status) { return status >= 200 && status <= 299; }

void send(const Handle& h, const UpdateView& copy) {
    if (!h.emit) return;
    try {
        h.emit(copy);
    } catch (...) {
        // The next change sends the whole view again.
    }
}

// Changes the view under its lock and returns a copy taken there.
UpdateView change_view(Updates& u, const std::function<void(UpdateView&)>& change) {
    return u.view.with([&](UpdateView& view) {
        change(view);
        return view;
    });
}

void log_line(const Handle& h, const std::string& line) {
    if (h.log) h.log(line);
}

void nap(const Handle& h, std::chrono::seconds s) {
    if (h.sleep)
        h.sleep(s);
    else
        std::this_thread::sleep_for(s);
}

// Turns one endpoint's answer into a release, an empty optional or a failure text. The empty
// optional is a success meaning there is nothing newer, and `Updater::check` depends on telling it
// apart from a failure.
std::expected<std::optional<Release>, std::string> ask_endpoint(const Transport& t,
                                                                const std::string& endpoint,
                                                                const SemVer& current,
                                                                std::span<const std::string> targets) {
    if (!t.get)
        return std::unexpected(std::string("Could not check for updates: no way to reach the server."));
    auto answer = t.get(endpoint, "application/json", manifest_limit, {});
    if (!answer) return std::unexpected("Could not check for updates: " + answer.error());
    if (answer->status == 204) return std::nullopt;
    if (!success(answer->status))
        return std::unexpected("Could not check for updates: the server answered with status " +
                               std::to_string(answer->status) + ".");
    std::string_view text(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
    return read_manifest(text, current, targets);
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    // With equal numbers, the side without pre-release identifiers is the later one: 1.2.0-rc.1
    // sorts before 1.2.0.
    if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
    if (pre.empty()) return std::strong_ordering::greater;
    if (o.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i)
        if (auto c = compare_identifier(pre[i], o.pre[i]); c != 0) return c;
    // When the shared identifiers are equal, the longer list wins: 1.0.0-alpha sorts before
    // 1.0.0-alpha.1.
    return pre.size() <=> o.pre.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    SemVer v;
    // The build part is cut off before the dash is looked for, because build identifiers may
    // contain dashes: in "1.2.3+a-b" the dash must not start a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (auto id : split_dots(text.substr(plus + 1))) {
            if (!identifier_chars(id)) return std::nullopt;
            v.build.emplace_back(id);
        }
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifiers, so "1.2.3-rc-1" has the
    // single identifier "rc-1".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            // A numeric pre-release identifier may not have a leading zero, which is what lets
            // `compare_identifier` order numbers by length. Build identifiers have no such rule,
            // since they take no part in the order.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string to_string(const SemVer& v) {
    std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
    for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
    return s;
}

std::vector<std::string> running_targets(bool appimage) {
#if defined(__x86_64__)
    const std::string arch = "x86_64";
#elif defined(__aarch64__)
    const std::string arch = "aarch64";
#elif defined(__arm__)
    const std::string arch = "armv7";
#elif defined(__i386__)
    const std::string arch = "i686";
#elif defined(__riscv) && __riscv_xlen == 64
    const std::string arch = "riscv64";
#else
    const std::string arch = "unknown";
#endif
    std::vector<std::string> targets;
    // The order matters: `read_manifest` takes the first target the manifest lists, so the
    // AppImage entry has to precede the plain one.
    if (appimage) targets.push_back("linux-" + arch + "-appimage");
    targets.push_back("linux-" + arch);
    return targets;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text, const SemVer& current,
                                                                 std::span<const std::string> targets) {
    const std::string unreadable = "The update information could not be read.";
    // Parsing with exceptions turned off gives a discarded value for malformed text, which the
    // next line turns into a failure text.
    auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(unreadable);
    auto version_it = doc.find("version");
    if (version_it == doc.end() || !version_it->is_string())
        return std::unexpected(std::string("The update information names no version."));
    auto version = parse_semver(version_it->get<std::string>());
    if (!version)
        return std::unexpected(
            "The update information names an invalid version: " + version_it->get<std::string>() + ".");
    // Build parts do not count here: with 1.2.0 running, both 1.2.0+5 and 1.2.0-rc.1 give nothing,
    // while 1.2.1-rc.1 counts as newer.
    if (!(*version > current)) return std::nullopt;

    Release release;
    release.version = to_string(*version);
    if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) release.notes = n->get<std::string>();
    if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string())
        release.pub_date = d->get<std::string>();

    // Fills the release's address and signature from one manifest object, either a platform entry
    // or the whole document; `where` only words the failure. Both values must be non-empty
    // strings. The object test comes first so that an entry of another type fails with a text.
    auto take = [&](const json& entry, const std::string& where) -> std::expected<void, std::string> {
        auto url = entry.find("url");
        auto sig = entry.find("signature");
        if (!entry.is_object() || url == entry.end() || sig == entry.end() || !url->is_string() ||
            !sig->is_string() || url->get_ref<const std::string&>().empty() ||
            sig->get_ref<const std::string&>().empty())
            return std::unexpected("The update information" + where +
                                   " has no download address or signature.");
        release.url = url->get<std::string>();
        release.signature = sig->get<std::string>();
        return {};
    };

    // Once `platforms` is present, an address at the top level is not consulted. The first listed
    // target decides: if its entry is malformed the read fails, without trying a less specific
    // target.
    if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
        if (!platforms->is_object()) return std::unexpected(unreadable);
        for (const auto& target : targets) {
            auto entry = platforms->find(target);
            if (entry == platforms->end()) continue;
            if (auto ok = take(*entry, " for " + target); !ok) return std::unexpected(ok.error());
            release.target = target;
            return release;
        }
        // Names the last, least specific target, such as "linux-x86_64".
        return std::unexpected("The update has no download for this computer (" +
                               (targets.empty() ? std::string("no target") : targets.back()) + ").");
    }
    if (auto ok = take(doc, ""); !ok) return std::unexpected(ok.error());
    return release;
}

Updater::Updater(std::vector<std::string> endpoints, SemVer current, std::vector<std::string> targets,
                 Transport transport)
    : endpoints_(std::move(endpoints)),
      current_(std::move(current)),
      targets_(std::move(targets)),
      transport_(std::move(transport)) {}

std::expected<std::optional<Release>, std::string> Updater::check() const {
    std::string failure = "Could not check for updates: no update address is configured.";
    for (const auto& endpoint : endpoints_) {
        auto found = ask_endpoint(transport_, endpoint, current_, targets_);
        // An empty optional also ends the search, so an endpoint reporting nothing newer keeps
        // later ones from being asked. Only failures move on, and if all endpoints fail the last
        // one's text is returned.
        if (found) return found;
        failure = found.error();
    }
    return std::unexpected(failure);
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(
    const Release& release, const OnChunk& on_chunk, const std::function<void()>& on_finish) const {
    if (!transport_.get)
        return std::unexpected(std::string("Could not download the update: no way to reach the server."));
    auto answer = transport_.get(release.url, "application/octet-stream", bundle_limit, on_chunk);
    if (!answer) return std::unexpected("Could not download the update: " + answer.error());
    if (!success(answer->status))
        return std::unexpected("Could not download the update: the server answered with status " +
                               std::to_string(answer->status) + ".");
    // Marks the end of the transfer, not a good signature: the bytes are checked only afterwards,
    // and are dropped if that fails.
    if (on_finish) on_finish();
    if (auto ok = verify(release, answer->body); !ok) return std::unexpected(ok.error());
    return std::move(answer->body);
}

std::expected<void, std::string> Updater::verify(const Release& release,
                                                 std::span<const std::uint8_t> bytes) const {
    // No verifier means nothing can be trusted.
    if (!transport_.verify) return std::unexpected(std::string("The update's signature cannot be checked."));
    return transport_.verify(bytes, release.signature);
}

std::expected<void, std::string> Updater::install(std::span<const std::uint8_t> bytes) const {
    if (!transport_.install)
        return std::unexpected(std::string("This copy of the program cannot be updated."));
    return transport_.install(bytes);
}

ojson to_json(const UpdateView& v) {
    ojson j = ojson::object();
    j["state"] = v.state;
    j["current"] = v.current;
    j["version"] = v.version ? ojson(*v.version) : ojson(nullptr);
    j["percent"] = v.percent ? ojson(static_cast<unsigned>(*v.percent)) : ojson(nullptr);
    j["error"] = v.error ? ojson(*v.error) : ojson(nullptr);
    return j;
}

// Falls back to the raw package version when it does not parse, so the page still has something to
// show.
std::string version_text(const Handle& h) {
    auto v = parse_semver(h.package_version);
    return v ? to_string(*v) : h.package_version;
}

void start(const Handle& h) {
    std::string current = version_text(h);
    send(h, change_view(h.updates, [&](UpdateView& v) {
             v.state = "idle";
             v.current = current;
         }));
    try {
        // The handle is captured by value because the detached thread outlives this call. Its
        // `updates` member is a reference, so the copy still works on the shared record.
        std::thread([h] {
            pthread_setname_np(pthread_self(), "updates");
            try {
                nap(h, std::chrono::seconds(20));
                for (;;) {
                    check(h, false);
                    nap(h, std::chrono::seconds(21600));
                }
            } catch (...) {
                // The loop ends; checks still run when the page asks.
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread, checks happen only when the page asks.
    }
}

void check(const Handle& h, bool manual) {
    Updates& u = h.updates;
    // Testing and setting the flag under one lock lets only one of several simultaneous callers
    // start a check.
    const bool started = u.busy.with([&](bool& busy) {
        if (busy) return false;
        // Looks at the waiting bundle while the busy lock is held. Code that needs both locks
        // together must take them in this same order, or two threads could deadlock.
        if (u.downloaded.with([](const std::optional<Downloaded>& waiting) { return waiting.has_value(); }))
            return false;
        busy = true;
        return true;
    });
    if (!started) return;
    send(h, change_view(u, [](UpdateView& v) {
             v.state = "checking";
             v.error.reset();
         }));

    // `fetch` sends the "downloading" views itself; the outcome becomes one last view, sent below.
    auto outcome = fetch(h);
    UpdateView copy;
    if (!outcome) {
        const std::string& text = outcome.error();
        log_line(h, "Update check failed: " + text);
        copy = change_view(u, [&](UpdateView& v) {
            // A failed background check goes back to "idle" instead of showing "error", though the
            // text is stored in the view either way.
            v.state = manual ? "error" : "idle";
            v.error = text;
            v.percent.reset();
        });
    } else if (!*outcome) {
        copy = change_view(u, [](UpdateView& v) { v.state = "latest"; });
    } else {
        // Copied before the bundle is moved away below, since the view still needs the version.
        std::string version = (*outcome)->release.version;
        log_line(h, "Version " + version + " of " + std::string(identity::product_name) +
                        " is downloaded and ready.");
        // The bundle is stored before the view says "ready", so an install requested on seeing
        // that state finds it.
        u.downloaded.with([&](std::optional<Downloaded>& waiting) { waiting = std::move(**outcome); });
        copy = change_view(u, [&](UpdateView& v) {
            v.state = "ready";
            v.version = version;
            v.percent.reset();
        });
    }
    send(h, copy);

    // Cleared only after the last view is sent, so the "checking" of a following check cannot be
    // overtaken by this one's result.
    u.busy.with([](bool& busy) { busy = false; });
}

void check_in_background(const Handle& h) {
    try {
        std::thread([h] {
            try {
                check(h, true);
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        std::terminate();
    }
}

UpdateView view(const Handle& h) {
    // Only the copy gets the version; the stored view stays as it is. This gives the page a
    // version even before `start` has filled one in.
    UpdateView copy = h.updates.view.copy();
    copy.current = version_text(h);
    return copy;
}

void set(const Handle& h, const std::function<void(UpdateView&)>& change) {
    send(h, change_view(h.updates, change));
}

std::expected<std::optional<Downloaded>, std::string> fetch(const Handle& h) {
    try {
        if (!h.obtain) return std::unexpected(std::string("The updater is not set up."));
        auto up = h.obtain();
        if (!up) return std::unexpected(up.error());
        auto found = up->check();
        if (!found) return std::unexpected(found.error());
        // Success without a release: `check` shows this as "latest".
        if (!*found) return std::nullopt;
        Release release = std::move(**found);

        set(h, [&](UpdateView& v) {
            v.state = "downloading";
            v.version = release.version;
            v.percent = 0;
        });
        std::uint64_t received = 0;
        std::uint8_t reported = 0;
        auto on_chunk = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
            received += piece;
            // Without a usable total there is no percentage, so the view stays at the 0 set above.
            // This also avoids dividing by zero.
            if (!total || *total == 0) return;
            // Multiplies in 128 bits so that a huge count times 100 cannot overflow, and treats
            // more bytes than announced as 100.
            std::uint64_t p =
                received >= *total
                    ? 100
                    : static_cast<std::uint64_t>(static_cast<unsigned __int128>(received) * 100 / *total);
            p = std::min<std::uint64_t>(p, 100);
            // Sends progress only after a gain of at least 5 points, so small pieces do not flood
            // the page. With a total of 1000 bytes, 30 received is 3 and stays silent, 70 is 7 and
            // is shown, and the next report needs 12, that is 120 bytes.
            unsigned threshold = std::min(reported + 5u, 255u);
            if (p < threshold) return;
            reported = static_cast<std::uint8_t>(p);
            set(h, [&](UpdateView& v) { v.percent = reported; });
        };
        auto bytes = up->download(release, on_chunk, [] {});
        if (!bytes) return std::unexpected(bytes.error());
        return Downloaded{std::move(release), std::move(*bytes)};
    } catch (const std::exception& e) {
        // Keeps a fault in the download (such as running out of memory) from leaving the check busy.
        return std::unexpected(std::string("The update check failed: ") + e.what());
    }
}

std::expected<void, std::string> install(const Handle& h) {
    // Takes the bundle out in one locked step, so a second install running at the same time finds
    // nothing. The slot stays empty if the install fails, which lets a later check download again.
    std::optional<Downloaded> waiting = h.updates.downloaded.with(
        [](std::optional<Downloaded>& slot) { return std::exchange(slot, std::nullopt); });
    if (!waiting) return std::unexpected(std::string("No update is downloaded."));
    log_line(h, "Installing version " + waiting->release.version + ".");
    set(h, [](UpdateView& v) { v.state = "installing"; });
    if (h.release_lock) h.release_lock();

    // This failure stands when no `obtain` is set; otherwise it is overwritten below.
    std::expected<void, std::string> done = std::unexpected(std::string("The updater is not set up."));
    if (h.obtain) {
        auto up = h.obtain();
        if (!up)
            done = std::unexpected(up.error());
        else if (done = up->verify(waiting->release, waiting->bytes); done)
            done = up->install(waiting->bytes);
    }
    if (done) {
        if (h.restart) h.restart();
        return {};
    }
    const std::string text = done.error();
    log_line(h, "The update did not install: " + text);
    set(h, [&](UpdateView& v) {
        v.state = "error";
        v.error = text;
    });
    return std::unexpected(text);
}

}  // namespace updater
