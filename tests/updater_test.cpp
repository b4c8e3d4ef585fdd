// The updater: versions, the manifest, checks on a scripted transport, signatures, install, HTTPS.
#include "updater.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "legacy.h"
#include "process.h"
#include "shared.h"
#include "support/https_server.h"
#include "support/testing.h"
#include "update_transport.h"

using namespace updater;
namespace ts = testing_support;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Tests the updater in layers: version and manifest rules first, then whole checks and installs on
// a scripted transport, then signatures, file replacement and real HTTPS. A check obtains an
// Updater, asks for the manifest, and on a newer version downloads and verifies the bundle, which
// waits in the shared Updates record until an install takes it. Rig collects the events, log lines
// and restarts along that path, and Live puts the real transport under the same Rig. Tests that
// need keys skip themselves when the minisign tool does not run.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The length macro counts the closing NUL, so three input bytes reserve five characters. The
// resize cuts the string back to the four that are text.
std::string base64(std::string_view s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// For versions the test knows to be valid. A bad text is recorded as a failure and the test goes
// on with a default SemVer, because reading the empty result would be undefined.
SemVer v(std::string_view text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SemVer{});
}

// A scripted transport: answers per address, records what was asked.
struct FakeTransport {
    using Route = std::function<std::expected<Answer, std::string>(const OnChunk&)>;
    // Guards `asked`, `limits` and the route lookup, since a check may run on another thread while
    // the test looks on. `answer` and `pieces` change `routes` without it, so set routes while no
    // check is running.
    std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<std::string> asked;     // "accept url"
    std::vector<std::uint64_t> limits;  // the size limit of each
    // Read at the moment of the call, so a test can change this and `install_failure` between
    // steps, even after the Transport was handed to an Updater.
    std::optional<std::string> verify_failure;
    std::optional<std::string> install_failure;
    std::vector<std::vector<std::uint8_t>> installed;

    // Replaces an earlier route for the same address. The body arrives without a call to the chunk
    // callback, so a download served this way shows no progress beyond the first event.
    void answer(const std::string& url, long status, std::string body = {}) {
        routes[url] = [status, body](const OnChunk&) -> std::expected<Answer, std::string> {
            return Answer{status, bytes_of(body)};
        };
    }
    // A 200 body delivered in pieces with the given total.
    void pieces(const std::string& url, std::vector<std::uint64_t> sizes,
                std::optional<std::uint64_t> total) {
        // `total` is passed on as given and is not checked against the sum of `sizes`. That lets a
        // test announce no length, a zero length or one that is too small.
        routes[url] = [sizes, total](const OnChunk& on_chunk) -> std::expected<Answer, std::string> {
            Answer a{200, {}};
            for (auto s : sizes) {
                a.body.insert(a.body.end(), s, 'x');
                // The callback may be an empty std::function, and calling that would throw.
                if (on_chunk) on_chunk(s, total);
            }
            return a;
        };
    }
    std::vector<std::string> asked_copy() {
        std::lock_guard g(mutex);
        return asked;
    }

    // The three functions capture `this`, so the FakeTransport must outlive each Transport made
    // here and each Updater built on one.
    Transport transport() {
        Transport t;
        t.get = [this](const std::string& url, const std::string& accept, std::uint64_t limit,
                       const OnChunk& on_chunk) {
            // The route is copied under the lock and called after it is released. A route may
            // block for as long as a test likes, and `asked_copy` and other requests must still
            // get through meanwhile.
            Route route;
            {
                std::lock_guard g(mutex);
                // Recorded before the lookup, so a request for an address without a route,
                // answered with 404, shows up as well.
                asked.push_back(accept + " " + url);
                limits.push_back(limit);
                auto it = routes.find(url);
                if (it == routes.end()) return std::expected<Answer, std::string>(Answer{404, {}});
                route = it->second;
            }
            return route(on_chunk);
        };
        t.verify = [this](std::span<const std::uint8_t>,
                          const std::string&) -> std::expected<void, std::string> {
            if (verify_failure) return std::unexpected(*verify_failure);
            return {};
        };
        t.install = [this](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
            if (install_failure) return std::unexpected(*install_failure);
            installed.emplace_back(b.begin(), b.end());
            return {};
        };
        return t;
    }
};

const std::string endpoint = "https://updates.test/desktop/latest.json";
const std::string bundle_url = "https://updates.test/velmora-0.2.0";
const std::string manifest_020 =
    R"({"version":"0.2.0","url":"https://updates.test/velmora-0.2.0","signature":"sig"})";

// The updater's surroundings: shared state in a temporary data folder, the record, the sent events.
struct Rig {
    // Declared before `shared`, which is built from its path. Members are destroyed in reverse, so
    // the shared state goes before its folder is removed.
    ts::TempDir dir;
    std::unique_ptr<Shared> shared = std::make_unique<Shared>(dir.path());
    Updates updates;
    FakeTransport fake;
    // Guards `events`, which a check on another thread may extend while the test reads them.
    std::mutex mutex;
    std::vector<std::string> events;
    int restarts = 0;
    // Stays empty unless a test sets it. `handle` passes on what it holds at that moment, so set
    // it first.
    std::function<void(std::chrono::seconds)> sleep;

    // `started`: the view as `start` leaves it, so events carry the version.
    explicit Rig(bool started = true) {
        if (started) {
            updates.view.with([](UpdateView& view) {
                view.state = "idle";
                view.current = "0.1.1";
            });
        }
    }

    // Handles made from one Rig refer to the same record, events and transport, so a check through
    // one and an install through another act on the same state. The Rig must outlive them.
    Handle handle() {
        return Handle{
            .updates = updates,
            .log = [this](const std::string& line) { shared->log.line(line); },
            .release_lock = [this] { shared->release(); },
            .package_version = "0.1.1",
            .emit =
                [this](const UpdateView& view) {
                    // Turning the view into text at once records how it looked at this event, and
                    // a later change to the shared view cannot alter it.
                    std::lock_guard g(mutex);
                    events.push_back(to_json(view).dump());
                },
            .obtain = [this]() -> std::expected<Updater, std::string> {
                // A new Updater is built for each call, with the running version fixed at 0.1.1. A
                // manifest therefore has to name something above 0.1.1 to count as an update.
                return Updater({endpoint}, *parse_semver("0.1.1"), running_targets(false), fake.transport());
            },
            .restart = [this] { ++restarts; },
            .sleep = sleep,
        };
    }
    std::vector<std::string> sent() {
        std::lock_guard g(mutex);
        return events;
    }
    std::vector<std::string> log() { return shared->log.recent(); }
    std::string last_log() {
        auto lines = log();
        return lines.empty() ? std::string() : lines.back();
    }
};

// Builds the expected event through the same `to_json` as the code under test, so it checks values
// and not the JSON layout. The layout is pinned by the literal strings in
// view_before_start_carries_the_version.
std::string json_view(std::string state, std::optional<std::string> version, std::optional<unsigned> percent,
                      std::optional<std::string> error) {
    UpdateView view{state, "0.1.1", version, {}, error};
    if (percent) view.percent = static_cast<std::uint8_t>(*percent);
    return to_json(view).dump();
}

// Used on log lines, so that whatever stands before the message does not matter. The size comes
// first because the subtraction would wrap for a string shorter than its tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// --- versions -------------------------------------------------------------------------------------

TEST(updater, reads_semantic_versions) {
    // Reading and printing must give back the canonical text: one leading "v" is dropped, and
    // pre-release and build parts stay. A leading zero is refused in the three numbers and in a
    // numeric pre-release part ("1.2.3-01"), but allowed in build data ("1.0.0+0017").
    // 18446744073709551615 is the largest 64-bit number, and the next one is refused.
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    } cases[] = {
        {"0.1.1", "0.1.1"},
        {"v1.2.3", "1.2.3"},
        {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
        {"1.0.0-0.3.7", "1.0.0-0.3.7"},
        {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
        {"1.0.0+0017", "1.0.0+0017"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"", nullptr},
        {"v", nullptr},
        {"1", nullptr},
        {"1.2", nullptr},
        {"1.2.3.4", nullptr},
        {"01.2.3", nullptr},
        {"1.02.3", nullptr},
        {"1.2.x", nullptr},
        {"1.2.3-", nullptr},
        {"1.2.3-01", nullptr},
        {"1.2.3-a..b", nullptr},
        {"1.2.3-a_b", nullptr},
        {"1.2.3+", nullptr},
        {"1.2.3+a..b", nullptr},
        {" 1.2.3", nullptr},
        {"1.2.3 ", nullptr},
        {"vv1.2.3", nullptr},
        {"-1.2.3", nullptr},
        {"18446744073709551616.0.0", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semver(c.text);
        if (c.canonical) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(to_string(*parsed), c.canonical);
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

TEST(updater, orders_versions_by_precedence) {
    // Each is lower than the next.
    const char* ascending[] = {
        "0.1.0",      "0.1.1",        "0.1.2-rc.1",    "0.1.2",         "0.1.9",
        "0.1.10",     "0.2.0",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
        "1.0.1",      "1.1.0",        "2.0.0",         "10.0.0"};
    // Compares neighbours, so a version added to the list must go in its exact place. Both
    // directions are checked, which would catch an ordering that calls two neighbours equal.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    }
    // Build data takes no part in the comparison, so a rebuild of the running version is not an
    // update.
    EXPECT_EQ(v("0.1.1"), v("0.1.1+build.7"));
    EXPECT_EQ(v("v0.1.1"), v("0.1.1"));
    // Numeric parts compare as numbers: as text, "10" would come before "9".
    EXPECT_LT(v("1.0.0-9"), v("1.0.0-10"));
    // Both numbers are too large for 64 bits, so the comparison has to work without converting
    // them. Twenty nines are less than a one with twenty zeros.
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
    EXPECT_LT(v("1.0.0-999"), v("1.0.0-a"));  // numbers before words
}

// --- manifest -------------------------------------------------------------------------------------

TEST(updater, reads_the_manifest) {
    // The order is the preference: the AppImage entry wins when the manifest has both, whatever
    // their order in the JSON.
    const std::vector<std::string> targets = {"linux-x86_64-appimage", "linux-x86_64"};
    // The expected fields choose one of three outcomes. With `failure` the call returns that
    // error; with neither `failure` nor `url` it succeeds and finds nothing newer; with `url` it
    // finds a release. An empty `target` stands for an address at the top of the manifest instead
    // of under "platforms".
    struct Case {
        const char* name;
        const char* text;
        const char* url = nullptr;      // expected release address, or none
        const char* target = nullptr;   // expected target
        const char* failure = nullptr;  // expected failure text, or none
    } cases[] = {
        {.name = "first target wins",
         .text = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s"},
             "linux-x86_64-appimage":{"url":"https://a/appimage","signature":"s"}}})",
         .url = "https://a/appimage",
         .target = "linux-x86_64-appimage"},
        {.name = "falls back to the plain target",
         .text = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s"},
             "windows-x86_64":{"url":"https://a/win","signature":"s"}}})",
         .url = "https://a/plain",
         .target = "linux-x86_64"},
        {.name = "address at the top",
         .text = R"({"version":"0.2.0","url":"https://a/top","signature":"s","notes":"n"})",
         .url = "https://a/top",
         .target = ""},
        {.name = "same version", .text = R"({"version":"0.1.1","url":"https://a/top","signature":"s"})"},
        {.name = "older", .text = R"({"version":"0.1.0","url":"https://a/top","signature":"s"})"},
        {.name = "same with build", .text = R"({"version":"0.1.1+7","url":"https://a/top","signature":"s"})"},
        {.name = "pre-release of ours", .text = R"({"version":"0.1.1-rc.1","url":"u","signature":"s"})"},
        {.name = "pre-release of the next",
         .text = R"({"version":"0.1.2-rc.1","url":"https://a/rc","signature":"s"})",
         .url = "https://a/rc",
         .target = ""},
        {.name = "not newer needs no target of ours",
         .text = R"({"version":"0.1.1","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"},
        {.name = "newer without our target",
         .text = R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         .failure = "The update has no download for this computer (linux-x86_64)."},
        {.name = "no version",
         .text = R"({"url":"u","signature":"s"})",
         .failure = "The update information names no version."},
        {.name = "version as a number",
         .text = R"({"version":2,"url":"u","signature":"s"})",
         .failure = "The update information names no version."},
        {.name = "bad version",
         .text = R"({"version":"latest","url":"u","signature":"s"})",
         .failure = "The update information names an invalid version: latest."},
        {.name = "not JSON", .text = "<html>", .failure = "The update information could not be read."},
        {.name = "an array",
         .text = R"([{"version":"0.2.0"}])",
         .failure = "The update information could not be read."},
        {.name = "platforms not an object",
         .text = R"({"version":"0.2.0","platforms":[]})",
         .failure = "The update information could not be read."},
        {.name = "no signature for our target",
         .text = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         .failure = "The update information for linux-x86_64 has no download address or signature."},
        {.name = "no address at the top",
         .text = R"({"version":"0.2.0","signature":"s"})",
         .failure = "The update information has no download address or signature."},
        {.name = "empty signature",
         .text = R"({"version":"0.2.0","url":"u","signature":""})",
         .failure = "The update information has no download address or signature."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The version decides before the addresses are looked at: at 0.1.1 a manifest that has a
        // Windows download alone is simply not newer, while at 0.2.0 the missing target is an
        // error. A pre-release follows the usual order, so 0.1.1-rc.1 is older than the running
        // version and 0.1.2-rc.1 is newer.
        auto r = read_manifest(c.text, v("0.1.1"), targets);
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.failure);
        } else if (!c.url) {
            ASSERT_TRUE(r) << r.error();
            // The outer result says that the manifest was readable, the inner one whether it
            // offers a newer release.
            EXPECT_FALSE(*r);
        } else {
            ASSERT_TRUE(r) << r.error();
            ASSERT_TRUE(*r);
            EXPECT_EQ((*r)->url, c.url);
            EXPECT_EQ((*r)->target, c.target);
            EXPECT_EQ((*r)->signature, "s");
        }
    }
}

// The version is kept in canonical form, without the "v", while the signature stays as the
// manifest gives it and is not decoded here.
TEST(updater, keeps_the_release_details) {
    auto r = read_manifest(R"({"version":"v0.3.0-beta.1","notes":"Faster","pub_date":"2026-12-01T10:00:00Z",
                               "url":"https://a/b","signature":"c2ln"})",
                           v("0.1.1"), running_targets(false));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->version, "0.3.0-beta.1");
    EXPECT_EQ((*r)->notes, "Faster");
    EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ((*r)->signature, "c2ln");
}

// The AppImage name must come first, because `read_manifest` takes the first target it finds. The
// plain name behind it is the fallback for a manifest without an AppImage entry.
TEST(updater, names_the_running_targets) {
    auto plain = running_targets(false);
    auto appimage = running_targets(true);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(appimage.size(), 2u);
    EXPECT_EQ(appimage[0], plain[0] + "-appimage");
    EXPECT_EQ(appimage[1], plain[0]);
#if defined(__x86_64__)
    EXPECT_EQ(plain[0], "linux-x86_64");
#endif
}

// --- the updater on a scripted transport ----------------------------------------------------------

TEST(updater, check_asks_the_endpoint_for_json) {
    FakeTransport fake;
    Updater up({endpoint}, v("0.1.1"), running_targets(false), fake.transport());
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> version;  // the release found
        std::optional<std::string> failure;
    } cases[] = {
        {.status = 204, .body = ""},
        {.status = 200, .body = manifest_020, .version = "0.2.0"},
        {.status = 203, .body = manifest_020, .version = "0.2.0"},
        {.status = 200, .body = R"({"version":"0.1.1","url":"u","signature":"s"})"},
        {.status = 500,
         .body = "",
         .failure = "Could not check for updates: the server answered with status 500."},
        {.status = 304,
         .body = "",
         .failure = "Could not check for updates: the server answered with status 304."},
        {.status = 200, .body = "{", .failure = "The update information could not be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fake.answer(endpoint, c.status, c.body);
        auto r = up.check();
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.failure);
        } else {
            ASSERT_TRUE(r) << r.error();
            // A release is expected exactly when the row names a version, so the row with 0.1.1
            // must come back as a success without a release.
            EXPECT_EQ(r->has_value(), c.version.has_value());
            if (*r) {
                EXPECT_EQ((*r)->version, *c.version);
            }
        }
    }
    // The scripted transport records the accept type in front of the address, so this one
    // comparison covers both.
    EXPECT_EQ(fake.asked.back(), "application/json " + endpoint);
    EXPECT_EQ(fake.limits.back(), updater::manifest_limit);
}

// With one broken endpoint its reason becomes the error, behind a fixed opening. With a working
// one after it, the first failure leaves no trace in the result.
TEST(updater, check_tries_the_next_endpoint_and_reports_the_last_failure) {
    FakeTransport fake;
    fake.routes["https://one/latest.json"] = [](const OnChunk&) -> std::expected<Answer, std::string> {
        return std::unexpected(std::string("Could not resolve host: one"));
    };
    Updater only_broken({"https://one/latest.json"}, v("0.1.1"), running_targets(false), fake.transport());
    auto r = only_broken.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not check for updates: Could not resolve host: one");

    fake.answer("https://two/latest.json", 200, manifest_020);
    Updater two({"https://one/latest.json", "https://two/latest.json"}, v("0.1.1"), running_targets(false),
                fake.transport());
    auto found = two.check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.2.0");

    Updater none({}, v("0.1.1"), running_targets(false), fake.transport());
    // With no endpoint the check is an error and not "nothing new": the outer result itself is
    // empty.
    EXPECT_FALSE(none.check());
}

TEST(updater, download_asks_for_bytes_and_verifies_them_before_handing_them_over) {
    FakeTransport fake;
    Updater up({endpoint}, v("0.1.1"), running_targets(false), fake.transport());
    Release release;
    release.version = "0.2.0";
    release.url = bundle_url;
    release.signature = "sig";
    // Counts the calls of the third argument, which must come exactly once for a download that
    // succeeds.
    int finished = 0;

    fake.answer(bundle_url, 200, "bundle");
    auto ok = up.download(release, {}, [&] { ++finished; });
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, bytes_of("bundle"));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(fake.asked.back(), "application/octet-stream " + bundle_url);
    EXPECT_EQ(fake.limits.back(), updater::bundle_limit);

    // Reaches the Updater that already exists, since the scripted verifier looks at this field
    // when it is called.
    fake.verify_failure = "The update's signature does not match the download.";
    auto refused = up.download(release, {}, [] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update's signature does not match the download.");

    fake.answer(bundle_url, 404);
    auto missing = up.download(release, {}, [] {});
    // `verify_failure` is still set at this point, yet the error names the status. The status is
    // judged before the signature, so the body of an error page is not reported as badly signed.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not download the update: the server answered with status 404.");

    // No verifier: nothing is handed over.
    fake.verify_failure.reset();
    fake.answer(bundle_url, 200, "bundle");
    // The bytes arrive as before and just the verifier is absent. An empty verifier must count as
    // a refusal and not as a check that passed.
    Transport blind = fake.transport();
    blind.verify = nullptr;
    Updater unchecked({endpoint}, v("0.1.1"), running_targets(false), blind);
    EXPECT_FALSE(unchecked.download(release, {}, [] {}));
}

// --- views and checks -----------------------------------------------------------------------------

TEST(updater, view_before_start_carries_the_version) {
    // Nothing has written the view yet, so its state is empty, while `current` matches the
    // handle's package_version.
    Rig rig(false);
    auto h = rig.handle();
    // Written out in full to fix the order of the keys and that empty fields appear as null.
    // `json_view` could not notice a change there, because it uses `to_json` itself.
    EXPECT_EQ(to_json(view(h)).dump(),
              R"({"state":"","current":"0.1.1","version":null,"percent":null,"error":null})");
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(to_json(UpdateView{"downloading", "0.1.1", "0.2.0", 42, std::nullopt}).dump(),
              R"({"state":"downloading","current":"0.1.1","version":"0.2.0","percent":42,"error":null})");
}

// `true` marks a check the user asked for. The event with 0 percent comes before the first piece,
// and each piece of 250 out of 1000 then adds 25. When the bundle is ready, the percent is empty
// again.
TEST(updater, a_check_with_download_shows_each_step_then_ready) {
    Rig rig;
    rig.fake.answer(endpoint, 200, manifest_020);
    rig.fake.pieces(bundle_url, {250, 250, 250, 250}, 1000);
    auto h = rig.handle();

    check(h, true);

    EXPECT_THAT(rig.sent(), ElementsAre(json_view("checking", std::nullopt, std::nullopt, std::nullopt),
                                        json_view("downloading", "0.2.0", 0, std::nullopt),
                                        json_view("downloading", "0.2.0", 25, std::nullopt),
                                        json_view("downloading", "0.2.0", 50, std::nullopt),
                                        json_view("downloading", "0.2.0", 75, std::nullopt),
                                        json_view("downloading", "0.2.0", 100, std::nullopt),
                                        json_view("ready", "0.2.0", std::nullopt, std::nullopt)));
    {
        // The verified bytes wait in the record for `install`: four pieces of 250 make 1000.
        const std::optional<Downloaded> waiting = rig.updates.downloaded.copy();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->release.version, "0.2.0");
        EXPECT_EQ(waiting->bytes.size(), 1000u);
    }
    EXPECT_TRUE(ends_with(rig.last_log(), "Version 0.2.0 of Velmora for OBS is downloaded and ready."));
    EXPECT_FALSE(rig.updates.busy.copy());

    // While the bundle waits nothing is asked, nothing is sent.
    auto asked = rig.fake.asked_copy().size();
    auto sent = rig.sent().size();
    check(h, true);
    check(h, false);
    EXPECT_EQ(rig.fake.asked_copy().size(), asked);
    EXPECT_EQ(rig.sent().size(), sent);
    EXPECT_EQ(view(h).state, "ready");
}

// A check that finds nothing sends its two events but writes no log line, so routine checks do not
// fill the log.
TEST(updater, a_check_finding_nothing_ends_latest) {
    Rig rig;
    rig.fake.answer(endpoint, 204);
    check(rig.handle(), false);
    EXPECT_THAT(rig.sent(), ElementsAre(json_view("checking", std::nullopt, std::nullopt, std::nullopt),
                                        json_view("latest", std::nullopt, std::nullopt, std::nullopt)));
    EXPECT_TRUE(rig.log().empty());
}

TEST(updater, progress_steps_of_five_points) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> pieces;
        std::optional<std::uint64_t> total;
        std::vector<unsigned> percents;
    };
    // Parentheses matter here: braces would make a list of the two numbers instead of `n` copies
    // of `size`.
    auto repeat = [](std::uint64_t size, int n) { return std::vector<std::uint64_t>(n, size); };
    auto steps = [](unsigned step, unsigned last) {
        std::vector<unsigned> out;
        for (unsigned p = 0; p <= last; p += step) out.push_back(p);
        return out;
    };
    // An event goes out when the percent has grown by at least five since the last one sent.
    // Pieces of 10,000 add 1 point, giving 0, 5, 10 up to 100. Pieces of 30,000 add 3, so the
    // events come at 6, 12 up to 96; 99 is three points on, and the last piece, capped at 100, is
    // four, so neither is sent.
    std::vector<Case> cases = {
        {.name = "10,000 of 1,000,000",
         .pieces = repeat(10000, 100),
         .total = 1000000,
         .percents = steps(5, 100)},
        {.name = "30,000 of 1,000,000",
         .pieces = repeat(30000, 34),
         .total = 1000000,
         .percents = steps(6, 96)},
        {.name = "no length", .pieces = repeat(10000, 100), .total = std::nullopt, .percents = {0}},
        {.name = "length 0", .pieces = repeat(10000, 10), .total = 0, .percents = {0}},
        {.name = "more than announced", .pieces = {600, 600, 600}, .total = 1000, .percents = {0, 60, 100}},
        {.name = "one piece", .pieces = {5000}, .total = 5000, .percents = {0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The route for the bundle changes with each row, while the manifest stays the same. A
        // missing or zero length leaves no percent to work out, so only the first 0 is shown. With
        // 600 of 1000 the second piece would make 120, which is capped at 100, and the third sends
        // nothing new.
        rig.fake.answer(endpoint, 200, manifest_020);
        rig.fake.pieces(bundle_url, c.pieces, c.total);
        check(rig.handle(), true);
        std::vector<unsigned> percents;
        for (const auto& e : rig.sent()) {
            auto j = nlohmann::json::parse(e);
            if (j["state"] == "downloading") percents.push_back(j["percent"].get<unsigned>());
        }
        EXPECT_THAT(percents, ElementsAreArray(c.percents));
        // The download ends as ready even where the last percent shown was 96 or 0, so a page must
        // go by the state and not wait for 100.
        EXPECT_EQ(rig.sent().back(), json_view("ready", "0.2.0", std::nullopt, std::nullopt));
    }
}

TEST(updater, a_failed_check_shows_error_on_request_and_idle_in_the_background) {
    // The flag changes the state that is shown and nothing else. Both kinds of check keep the
    // error text in the view and write one log line.
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual);
        Rig rig;
        rig.fake.routes[endpoint] = [](const OnChunk&) -> std::expected<Answer, std::string> {
            return std::unexpected(std::string("Could not connect to server"));
        };
        check(rig.handle(), manual);
        const std::string text = "Could not check for updates: Could not connect to server";
        EXPECT_EQ(rig.sent().back(), json_view(manual ? "error" : "idle", std::nullopt, std::nullopt, text));
        EXPECT_TRUE(ends_with(rig.last_log(), "Update check failed: " + text));
        EXPECT_EQ(rig.log().size(), 1u);
    }
}

TEST(updater, a_failed_download_keeps_the_version_and_clears_the_percent) {
    Rig rig;
    rig.fake.answer(endpoint, 200, manifest_020);
    // Reports half of the bytes and then fails, so there is a percent of 50 in the view that the
    // error event has to clear.
    rig.fake.routes[bundle_url] = [](const OnChunk& on_chunk) -> std::expected<Answer, std::string> {
        on_chunk(500, 1000);
        return std::unexpected(std::string("Operation too slow"));
    };
    auto h = rig.handle();
    check(h, true);
    const std::string text = "Could not download the update: Operation too slow";
    EXPECT_THAT(rig.sent(), ElementsAre(json_view("checking", std::nullopt, std::nullopt, std::nullopt),
                                        json_view("downloading", "0.2.0", 0, std::nullopt),
                                        json_view("downloading", "0.2.0", 50, std::nullopt),
                                        json_view("error", "0.2.0", std::nullopt, text)));
    EXPECT_FALSE(rig.updates.downloaded.with([](const auto& waiting) { return waiting.has_value(); }));

    // A later check: "checking" clears the error, "latest" keeps the version.
    rig.fake.answer(endpoint, 204);
    check(h, false);
    auto sent = rig.sent();
    // The version stays from the failed download, although this check itself found none.
    EXPECT_EQ(sent[sent.size() - 2], json_view("checking", "0.2.0", std::nullopt, std::nullopt));
    EXPECT_EQ(sent.back(), json_view("latest", "0.2.0", std::nullopt, std::nullopt));

    // A bad signature is a failed download too.
    rig.fake.answer(endpoint, 200, manifest_020);
    rig.fake.answer(bundle_url, 200, "tampered");
    rig.fake.verify_failure = "The update's signature does not match the download.";
    // `false` makes this a background check, which is why the same kind of failure ends as idle
    // here and as error above.
    check(h, false);
    EXPECT_EQ(rig.sent().back(), json_view("idle", "0.2.0", std::nullopt,
                                           "The update's signature does not match the download."));
    EXPECT_FALSE(rig.updates.downloaded.with([](const auto& waiting) { return waiting.has_value(); }));
}

TEST(updater, a_failure_to_obtain_the_updater_is_a_failed_check) {
    Rig rig;
    auto h = rig.handle();
    // The reason from `obtain` is shown as it is, without the "Could not check for updates"
    // opening that a failed request gets.
    h.obtain = [] { return std::expected<Updater, std::string>(std::unexpected(std::string("No key."))); };
    check(h, true);
    EXPECT_EQ(rig.sent().back(), json_view("error", std::nullopt, std::nullopt, "No key."));
    EXPECT_TRUE(ends_with(rig.last_log(), "Update check failed: No key."));
}

TEST(updater, a_fault_in_the_download_ends_the_check_and_frees_it) {
    Rig rig;
    rig.fake.answer(endpoint, 200, manifest_020);
    // Throws instead of returning an error. The check has to catch it, since an exception that
    // leaves a thread's function ends the whole program.
    rig.fake.routes[bundle_url] = [](const OnChunk&) -> std::expected<Answer, std::string> {
        throw std::runtime_error("out of memory");
    };
    auto h = rig.handle();
    check(h, true);
    // The version is known because the manifest was read before the throw.
    EXPECT_EQ(rig.sent().back(),
              json_view("error", "0.2.0", std::nullopt, "The update check failed: out of memory"));
    // If `busy` stayed set after an exception, later checks would return at once. The check that
    // follows shows that it runs through to the end.
    EXPECT_FALSE(rig.updates.busy.copy());
    rig.fake.answer(endpoint, 204);
    check(h, true);
    EXPECT_EQ(view(h).state, "latest");
}

TEST(updater, a_second_check_while_one_runs_returns_at_once) {
    Rig rig;
    std::promise<void> go;
    // Once opened, the gate stays open, so the later background check through the same route does
    // not block.
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> asked{0};
    rig.fake.routes[endpoint] = [&](const OnChunk&) -> std::expected<Answer, std::string> {
        ++asked;
        gate.wait();
        return Answer{204, {}};
    };
    auto h = rig.handle();
    std::thread first([&] { check(h, true); });
    // The first check is now inside the transport and holds `busy`. Starting the second one
    // earlier would leave it open which of the two runs.
    ASSERT_TRUE(ts::wait_until([&] { return asked == 1; }));
    auto before = rig.sent();
    check(h, true);
    check(h, false);
    // Neither call sent an event, and since both returned while the gate was shut, neither waited
    // for the first.
    EXPECT_EQ(rig.sent(), before);
    go.set_value();
    first.join();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(rig.sent().back(), json_view("latest", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(rig.updates.busy.copy());

    // With nothing running, a check from the page runs on a thread of its own.
    check_in_background(h);
    // `before` holds the one "checking" event. The first check then added "latest" and the
    // background check adds two more, which makes three.
    EXPECT_TRUE(ts::wait_until([&] { return asked == 2 && rig.sent().size() == before.size() + 3; }));
    // Polled on its own, because `busy` can clear a moment after the last event is sent.
    EXPECT_TRUE(ts::wait_until([&] { return !rig.updates.busy.copy(); }));
}

TEST(updater, the_background_loop_waits_20_s_then_6_hours_after_each_check) {
    // The loop's thread is never joined: its rig lives as long as the process.
    auto* rig = new Rig(false);
    std::mutex m;
    std::vector<std::string> trace;
    rig->fake.routes[endpoint] = [&](const OnChunk&) -> std::expected<Answer, std::string> {
        std::lock_guard g(m);
        trace.push_back("check");
        return Answer{204, {}};
    };
    // Nothing sets this promise, so the loop's thread stays parked on it for good. It is on the
    // heap because that wait outlasts the test.
    auto* parked = new std::promise<void>;
    rig->sleep = [&, parked](std::chrono::seconds s) {
        bool park;
        {
            std::lock_guard g(m);
            trace.push_back("sleep " + std::to_string(s.count()));
            // The fifth entry is the third sleep. From there the thread waits, which stops it from
            // touching `m` and `trace` after the test has returned and they are gone.
            park = trace.size() >= 5;
        }
        // Waits outside the block that holds `m`, since the test needs that lock to read the
        // trace.
        if (park) parked->get_future().wait();
    };
    start(rig->handle());
    ASSERT_TRUE(ts::wait_until([&] {
        std::lock_guard g(m);
        return trace.size() >= 5;
    }));
    {
        std::lock_guard g(m);
        // 21600 seconds are 6 hours. The sleep follows the check, so the interval runs from the
        // end of one check to the start of the next.
        EXPECT_THAT(trace, ElementsAre("sleep 20", "check", "sleep 21600", "check", "sleep 21600"));
    }
    auto sent = rig->sent();
    EXPECT_EQ(sent.front(), json_view("idle", std::nullopt, std::nullopt, std::nullopt));
    // One "idle" from `start`, then "checking" and "latest" for each of the two checks.
    EXPECT_EQ(sent.size(), 5u);

    // The thread carries its name.
    bool named = false;
    // Linux lists a process's threads here, and `comm` holds a thread's name with a line feed
    // after it.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (ts::read_file(task.path() / "comm") == "updates\n") named = true;
    EXPECT_TRUE(named);
}

// --- install --------------------------------------------------------------------------------------

TEST(updater, install_with_nothing_downloaded_is_refused_quietly) {
    Rig rig;
    const UpdateView before = view(rig.handle());
    auto h = rig.handle();
    auto r = install(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No update is downloaded.");
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_TRUE(rig.log().empty());
    EXPECT_EQ(view(h), before);
}

TEST(updater, install_verifies_installs_and_restarts) {
    Rig rig;
    rig.fake.answer(endpoint, 200, manifest_020);
    rig.fake.answer(bundle_url, 200, "new program");
    auto h = rig.handle();
    check(h, true);
    {
        // Gives the shared state a real lock file, so that the handle's `release_lock` has
        // something to drop.
        auto taken = legacy::take(rig.dir.path());
        ASSERT_TRUE(taken.has_value()) << taken.error();
        ASSERT_TRUE(*taken);
        rig.shared->lock.with([&](std::optional<legacy::LockGuard>& held) { held = std::move(*taken); });
    }
    // Without this, the check after the install that the file is gone could pass because it was
    // never there.
    ASSERT_TRUE(std::filesystem::exists(rig.dir / "velmora-usb.lock"));
    auto sent = rig.sent().size();

    auto r = install(h);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(rig.restarts, 1);
    ASSERT_EQ(rig.fake.installed.size(), 1u);
    EXPECT_EQ(rig.fake.installed[0], bytes_of("new program"));
    // The install gave the lock up on its way to the restart, so it does not stay behind from the
    // old program.
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "velmora-usb.lock"));
    EXPECT_TRUE(ends_with(rig.last_log(), "Installing version 0.2.0."));
    // A successful install sends "installing" and nothing after it, because the restart takes over
    // from there.
    ASSERT_EQ(rig.sent().size(), sent + 1);
    EXPECT_EQ(rig.sent().back(), json_view("installing", "0.2.0", std::nullopt, std::nullopt));
}

TEST(updater, install_refused_by_the_signature_drops_the_bundle) {
    Rig rig;
    rig.fake.answer(endpoint, 200, manifest_020);
    rig.fake.answer(bundle_url, 200, "new program");
    auto h = rig.handle();
    check(h, true);
    // Set after the check, so the bundle passed at the download and is refused now. The install
    // verifies the waiting bytes a second time before anything is written.
    rig.fake.verify_failure = "The update's signature does not match the download.";

    auto r = install(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update's signature does not match the download.");
    EXPECT_TRUE(rig.fake.installed.empty());
    EXPECT_EQ(rig.restarts, 0);
    EXPECT_TRUE(ends_with(rig.last_log(),
                          "The update did not install: The update's signature does not match the download."));
    auto sent = rig.sent();
    EXPECT_EQ(sent[sent.size() - 2], json_view("installing", "0.2.0", std::nullopt, std::nullopt));
    EXPECT_EQ(sent.back(), json_view("error", "0.2.0", std::nullopt,
                                     "The update's signature does not match the download."));

    // The refused bundle is gone from the record, so a second attempt finds nothing and sends no
    // events.
    auto again = install(h);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No update is downloaded.");
    EXPECT_EQ(rig.sent().size(), sent.size());

    // A failing install step is reported the same way; the next check downloads again.
    rig.fake.verify_failure.reset();
    rig.fake.install_failure = "Could not write the update into /opt: Read-only file system";
    check(h, true);
    EXPECT_EQ(view(h).state, "ready");
    // The signature holds this time and the write fails. The failure must still end in the error
    // state, without a restart.
    auto failed = install(h);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not write the update into /opt: Read-only file system");
    EXPECT_EQ(view(h).state, "error");
    EXPECT_EQ(rig.restarts, 0);
}

// --- minisign -------------------------------------------------------------------------------------

namespace {

// A key pair and signatures made by the minisign tool for this run.
struct Minisign {
    ts::TempDir dir;
    // Stays false when the tool is missing or fails, and the tests then skip instead of failing.
    bool ok = false;

    explicit Minisign(const std::string& name = "key") {
        // -G makes a key pair, -W leaves the secret key without a password so that nothing prompts
        // during the run, and -f overwrites existing files.
        auto r = process::run({"minisign", "-G", "-W", "-f", "-p", (dir / (name + ".pub")).string(), "-s",
                               (dir / (name + ".key")).string()});
        ok = r && r->status == 0;
        this->name = name;
    }
    std::string name;
    // The key as the configuration holds it: Base64 of the two-line public-key file.
    std::string configured() const { return base64(ts::read_file(dir / (name + ".pub"))); }
    // The second line of the public-key file, which is the key without its comment. It is used to
    // show that the key alone is not accepted as a configured value.
    std::string key_line() const {
        auto text = ts::read_file(dir / (name + ".pub"));
        auto nl = text.find('\n');
        return text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
    }
    // The signature file's text for `data`; `legacy` for the unhashed "Ed" form.
    std::string sign(const std::string& data, bool legacy = false,
                     const std::string& comment = "release 0.2.0") {
        // Each call overwrites the same two files. The signature comes back as text, so the ones
        // made earlier stay usable.
        auto file = dir / "data";
        ts::write_file(file, data);
        std::vector<std::string> argv{"minisign", "-S",          "-s", (dir / (name + ".key")).string(),
                                      "-m",       file.string(), "-x", (dir / "data.minisig").string(),
                                      "-t",       comment};
        // Asks for the older form, which signs the data itself. The default form signs a hash of
        // it.
        if (legacy) argv.push_back("-l");
        auto r = process::run(argv);
        EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().text);
        return ts::read_file(dir / "data.minisig");
    }
};

// A view and not a copy: the string must live as long as the span. A temporary works only within
// the full expression that makes it.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `program` (an ELF file) with the AppImage type-2 mark an AppImage's runtime carries.
std::string appimage_of(std::string program) {
    // The three bytes lie inside the ELF identification, before the fields that describe the
    // program, so a marked program still starts. Input shorter than 11 bytes comes back unchanged.
    if (program.size() >= 11) program.replace(8, 3, std::string("AI\x02", 3));
    return program;
}

// The same program with another ELF header field: `offset` set to `value`, two bytes in this
// computer's byte order.
std::string with_half(std::string program, std::size_t offset, std::uint16_t value) {
    // The tests use offset 16, the file type, and 18, the machine. The program must reach at least
    // two bytes past `offset`, which is not checked here.
    std::memcpy(program.data() + offset, &value, sizeof value);
    return program;
}

}  // namespace

TEST(updater, reads_the_configured_key) {
    Minisign keys;
    if (!keys.ok) GTEST_SKIP() << "minisign is not installed";
    EXPECT_TRUE(update_transport::parse_public_key(keys.configured()));
    // The configured value of the application's own file reads too.
    EXPECT_TRUE(
        update_transport::parse_public_key("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzg3RUQzNTNBQ"
                                           "UE5MUU2QQpSV1JxSHFtcVU5Tit5RmRQeHJuZXpKVFh6"
                                           "QVM2Ni9YTDQ1dSt5OXR2WUtFRm03UERqczluMVNDcAo="));
    // Values that come close to the right one: the key line without its comment, both plain and as
    // Base64; the whole file not wrapped in Base64; and a wrapped file whose key is too short.
    // They share one message, so the page does not need to tell them apart.
    for (const std::string& bad :
         {std::string(""), std::string("not base64!"), keys.key_line(), base64(keys.key_line()),
          ts::read_file(keys.dir / "key.pub"), base64("untrusted comment: x\nRWRqHqmq\n")}) {
        auto r = update_transport::parse_public_key(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "The update key is not a minisign public key.");
    }
}

TEST(updater, minisign_signatures_accepted_and_refused) {
    // The public key comes from this pair. `other` has a folder and a key of its own, so its
    // signatures are well formed but do not belong to `key`.
    Minisign keys;
    if (!keys.ok) GTEST_SKIP() << "minisign is not installed";
    Minisign other("other");
    auto key = update_transport::parse_public_key(keys.configured());
    ASSERT_TRUE(key);
    const std::string data = "the new program\n";
    const std::string prehashed = keys.sign(data);
    const std::string legacy = keys.sign(data, true);
    // "ED" and "Ed" at the start of the signature line read "RU…" and "RW…" in Base64.
    auto signature_line = [](const std::string& text) { return text.substr(text.find('\n') + 1, 2); };
    // Makes sure that the installed tool really produced two different forms. If both came out
    // alike, one of the two paths in the verifier would go untested.
    ASSERT_EQ(signature_line(prehashed), "RU");
    ASSERT_EQ(signature_line(legacy), "RW");

    // The replacement has the same 13 characters in length and touches the trusted comment alone.
    // The signature over the data still holds, so the second signature, which covers the comment,
    // has to catch it.
    std::string forged_comment = prehashed;
    forged_comment.replace(forged_comment.find("release 0.2.0"), 13, "release 9.9.9");

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* failure = nullptr;  // none: accepted
    } cases[] = {
        {.name = "prehashed", .data = data, .signature = prehashed},
        {.name = "prehashed as Base64", .data = data, .signature = base64(prehashed)},
        {.name = "legacy", .data = data, .signature = legacy},
        {.name = "legacy as Base64", .data = data, .signature = base64(legacy)},
        {.name = "changed data",
         .data = data + "!",
         .signature = prehashed,
         .failure = "The update's signature does not match the download."},
        {.name = "changed data, legacy",
         .data = "The new program\n",
         .signature = legacy,
         .failure = "The update's signature does not match the download."},
        {.name = "another key",
         .data = data,
         .signature = other.sign(data),
         .failure = "The update was signed with another key."},
        {.name = "forged trusted comment",
         .data = data,
         .signature = forged_comment,
         .failure = "The update's signature has a forged trusted comment."},
        {.name = "garbage",
         .data = data,
         .signature = "c2lnbmF0dXJl",
         .failure = "The update's signature could not be read."},
        {.name = "truncated",
         .data = data,
         .signature = prehashed.substr(0, prehashed.find("trusted comment:")),
         .failure = "The update's signature could not be read."},
        {.name = "empty",
         .data = data,
         .signature = "",
         .failure = "The update's signature could not be read."},
    };
    // Both forms are tried as the signature file's plain text and as Base64 of it, the way the
    // manifest carries it. Another key gets a message of its own, since a minisign signature names
    // the id of the key that made it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = update_transport::verify(*key, span_of(c.data), c.signature);
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.failure);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

// --- install on disk ------------------------------------------------------------------------------

TEST(updater, replace_file_swaps_the_file_whole_and_keeps_its_mode) {
    ts::TempDir dir;
    auto target = dir / "velmora-desktop";
    ts::write_file(target, "old");
    ::chmod(target.c_str(), 0750);
    auto r = update_transport::replace_file(target, span_of("new program"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ts::read_file(target), "new program");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits. The new file must take over
    // 0750, or an update would change who may run the program.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // One entry in the folder: the temporary file used for the swap is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto fresh = dir / "fresh";
    // With no old file to copy the mode from, the new one gets 0755 and can be run.
    ASSERT_TRUE(update_transport::replace_file(fresh, span_of("x")));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The missing folder is not created, and the message names the folder and not the file.
    auto nowhere = update_transport::replace_file(dir / "missing" / "velmora", span_of("x"));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "Could not write the update into " + (dir / "missing").string() +
                                   ": No such file or directory");
}

TEST(updater, an_install_removes_what_installs_killed_mid_way_left) {
    ts::TempDir dir;
    auto target = dir / "velmora-desktop";
    ts::write_file(target, "old");
    // Installs killed mid-way, each of whose temp files is as large as a bundle.
    const std::string bundle(1 << 20, 'b');
    // One is taken off for the target itself, so the rest are files that killed installs left.
    auto temp_files = [&] { return std::distance(std::filesystem::directory_iterator(dir.path()), {}) - 1; };
    // Ten rounds at least, and on until a kill has landed mid-install: without a file left behind
    // the cleanup below has nothing to show.
    int round = 0;
    // The pause before each kill cycles through 20, 25, 30 and 35 ms, so that the kills land at
    // different points of an install. After the tenth round the loop goes on only while no file
    // was left, and 200 rounds are the end.
    for (; round < 10 || (temp_files() == 0 && round < 200); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child repeats the install until it is killed. SIGKILL cannot be caught, so it
            // gets no chance to clean up after itself.
            for (;;) (void)update_transport::replace_file(target, span_of(bundle));
        }
        ::usleep(20000 + 5000 * (round % 4));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_GT(temp_files(), 0) << "no install was killed mid-way in " << round << " rounds";
    // A living process's temp file stays.
    const std::string living = ".velmora-desktop.1.k3Fz0q.tmp";
    ts::write_file(dir / living, "b");

    ASSERT_TRUE(update_transport::replace_file(target, span_of("new program")));
    EXPECT_EQ(ts::read_file(target), "new program");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // The order of a directory listing is not defined, so the names are sorted. The one with the
    // leading dot comes first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{living, "velmora-desktop"}));
}

TEST(updater, only_an_appimage_for_this_computer_is_installed) {
    // The test program's own header supplies the class, byte order and machine of this computer,
    // so the test does not depend on where it runs. Its first 64 bytes are enough, with the
    // AppImage mark put in.
    const std::string program = appimage_of(ts::read_file("/proc/self/exe").substr(0, 64));
    ASSERT_EQ(program.size(), 64u);
    std::string other_class = program;
    // Flips to the other of the two valid values, so the header stays well formed and differs in
    // this one field.
    other_class[EI_CLASS] = program[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    std::string other_order = program;
    other_order[EI_DATA] = program[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
    std::uint16_t machine = 0;
    // The machine field is at offset 18, two bytes wide. Copying the bytes avoids an unaligned
    // read.
    std::memcpy(&machine, program.data() + 18, sizeof machine);
    const std::uint16_t other_machine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    std::string type_one = program;
    type_one[10] = 1;

    const char* not_linux = "The update is not a Linux program.";
    const char* elsewhere = "The update is a program for another kind of computer.";
    const char* not_appimage = "The update is not an AppImage.";
    // The shortest accepted input is 20 bytes, because the machine field ends there (18 plus 2),
    // and 19 cut it in half. The position-independent and the fixed executable types both pass,
    // while object files and core dumps are ELF files that cannot be started. A program that is
    // right in the rest but lacks the mark gets the AppImage message.
    struct Case {
        const char* what;
        std::string bundle;
        const char* failure = nullptr;  // none: accepted
    } cases[] = {
        {.what = "this computer's AppImage", .bundle = program},
        {.what = "an executable, not position-independent", .bundle = with_half(program, 16, ET_EXEC)},
        {.what = "the header alone", .bundle = program.substr(0, 20)},
        {.what = "one byte short of the header", .bundle = program.substr(0, 19), .failure = not_linux},
        {.what = "nothing", .bundle = "", .failure = not_linux},
        {.what = "a script", .bundle = "#!/bin/sh\nexec /bin/true\n", .failure = not_linux},
        {.what = "a ZIP", .bundle = "PK\x03\x04" + std::string(60, '\0'), .failure = not_linux},
        {.what = "an object file", .bundle = with_half(program, 16, ET_REL), .failure = not_linux},
        {.what = "a core dump", .bundle = with_half(program, 16, ET_CORE), .failure = not_linux},
        {.what = "another machine", .bundle = with_half(program, 18, other_machine), .failure = elsewhere},
        {.what = "another class", .bundle = other_class, .failure = elsewhere},
        {.what = "another byte order", .bundle = other_order, .failure = elsewhere},
        {.what = "a plain program",
         .bundle = program.substr(0, 8) + std::string(8, '\0') + program.substr(16),
         .failure = not_appimage},
        {.what = "a type-1 AppImage", .bundle = type_one, .failure = not_appimage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = update_transport::check_runnable(span_of(c.bundle));
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.failure);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

TEST(updater, install_target_is_the_appimage_or_the_executable) {
    ts::TempDir dir;
    ts::write_file(dir / "real", "x");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    auto exe = dir / "link";
    // The link is followed to the real file. Replacing the path as given would put a file where
    // the link was and leave the program behind it old.
    EXPECT_EQ(update_transport::install_target(std::nullopt, exe), dir / "real");
    ts::write_file(dir / "Velmora.AppImage", "x");
    // A given AppImage path wins over the executable.
    EXPECT_EQ(update_transport::install_target(dir / "Velmora.AppImage", exe), dir / "Velmora.AppImage");
}

TEST(updater, obtain_refuses_an_unusable_configuration) {
    Minisign keys;
    if (!keys.ok) GTEST_SKIP() << "minisign is not installed";
    update_transport::Settings good;
    good.endpoints = {endpoint};
    good.pubkey = keys.configured();
    good.package_version = "0.1.1";
    // Shows that the starting settings are accepted, so each refusal below comes from the one
    // field its row changes.
    EXPECT_TRUE(update_transport::obtain(good));
    struct Case {
        std::function<void(update_transport::Settings&)> change;
        std::string failure;
    } cases[] = {
        {[](auto& s) { s.endpoints.clear(); }, "No update address is configured."},
        {[](auto& s) { s.endpoints = {"http://updates.test/desktop/latest.json"}; },
         "The update address is not secure (https): http://updates.test/desktop/latest.json"},
        {[](auto& s) { s.pubkey = "RWRqHqmq"; }, "The update key is not a minisign public key."},
        {[](auto& s) { s.package_version = "0.1"; }, "The program's version is not a semantic version: 0.1"},
    };
    for (const auto& c : cases) {
        auto s = good;
        c.change(s);
        auto r = update_transport::obtain(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.failure);
    }
}

// --- over HTTPS -----------------------------------------------------------------------------------

namespace {

// Builds an answer for the local HTTPS server. `FakeTransport::answer` has the same name but
// scripts a route in memory, without a connection.
https_server::Response answer(int status, std::string body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::optional<std::size_t> stall_after = std::nullopt) {
    https_server::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.stall_after = stall_after;
    return r;
}

}  // namespace

TEST(updater, https_get_answers_statuses_and_progress) {
    https_server::HttpsServer server;
    update_transport::HttpOptions http;
    // The server's certificate comes from a test authority, so the client has to be told to accept
    // that one.
    http.ca_file = server.ca_file();
    // Three MiB and 17 bytes: big enough to arrive in more than one piece, and not a round size,
    // so a lost last piece would show in the totals.
    std::string big(3 * 1024 * 1024 + 17, 'b');
    server.route("/desktop/latest.json", answer(200, manifest_020));
    server.route("/none", answer(204));
    server.route("/big", answer(200, big));
    server.route("/moved", answer(302, "<a href=\"/big\">moved</a>", {{"Location", server.url("/big")}}));

    auto manifest = update_transport::get(server.url("/desktop/latest.json"), "application/json",
                                          updater::manifest_limit, http, {});
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->body, bytes_of(manifest_020));

    auto none =
        update_transport::get(server.url("/none"), "application/json", updater::manifest_limit, http, {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->status, 204);

    int pieces = 0;
    std::uint64_t received = 0;
    // Shared by the next two requests, so the counts add up. The announced total must be the real
    // size in each call, which also fails the test if a piece of another answer is passed on.
    OnChunk count = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
        ++pieces;
        received += piece;
        EXPECT_EQ(total, big.size());
    };
    auto missing = update_transport::get(server.url("/nothing-here"), "application/octet-stream",
                                         updater::bundle_limit, http, count);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->body.empty());
    // An error answer keeps its status, but its body is not reported as progress and not handed
    // over.
    EXPECT_EQ(pieces, 0);

    auto moved = update_transport::get(server.url("/moved"), "application/octet-stream",
                                       updater::bundle_limit, http, count);
    // The redirect is followed, and the sum equals the big file alone: the small page that came
    // with the 302 is not counted.
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body.size(), big.size());
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(received, big.size());
}

TEST(updater, https_get_refuses_what_it_cannot_trust_and_gives_up_on_a_stall) {
    https_server::HttpsServer server;
    server.route("/latest.json", answer(200, manifest_020));
    // Promises 100000 bytes and then stops sending, so the connection stays open without progress.
    server.route("/stall", answer(200, std::string(100000, 's'), {}, 0));

    // The test CA is not in the system's store.
    auto untrusted = update_transport::get(server.url("/latest.json"), "application/json",
                                           updater::manifest_limit, {}, {});
    ASSERT_FALSE(untrusted);
    EXPECT_THAT(untrusted.error(), ::testing::HasSubstr("certificate"));

    update_transport::HttpOptions http;
    http.ca_file = server.ca_file();
    // Shortens the wait for a stalled transfer to keep the test quick.
    http.stall_timeout = std::chrono::seconds(1);
    // Trust in the certificate is set up by now, so the refusal here is due to the scheme alone.
    auto plain = update_transport::get("http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json",
                                       "application/json", updater::manifest_limit, http, {});
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.error(), ::testing::HasSubstr("not https"));

    auto stalled = update_transport::get(server.url("/stall"), "application/octet-stream",
                                         updater::bundle_limit, http, {});
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error(), ::testing::HasSubstr("too slow"));
}

TEST(updater, https_get_keeps_no_more_than_its_limit) {
    https_server::HttpsServer server;
    update_transport::HttpOptions http;
    http.ca_file = server.ca_file();
    const std::string piece(64 * 1024, 'e');
    https_server::Response endless;
    endless.body = piece;
    endless.endless = true;
    server.route("/endless", endless);
    // Announces far more than the limit, then sends for ever.
    endless.headers = {{"Content-Length", "1099511627776"}};
    server.route("/announced", endless);
    server.route("/exact", answer(200, std::string(100000, 'x')));

    // The limit cuts in at two moments. An endless answer without a length is stopped on the way,
    // and at most `limit` bytes may have been reported. An announced length above the limit is
    // refused before the first piece, so nothing may be reported; /exact misses its limit by a
    // single byte.
    struct Case {
        std::string path;
        std::uint64_t limit;
        std::string failure;
        std::uint64_t most_kept;  // what on_chunk may see
    } cases[] = {
        {.path = "/endless",
         .limit = updater::manifest_limit,
         .failure = "the answer is larger than 1 MiB",
         .most_kept = updater::manifest_limit},
        {.path = "/endless",
         .limit = 100000,
         .failure = "the answer is larger than 100000 bytes",
         .most_kept = 100000},
        {.path = "/announced",
         .limit = updater::bundle_limit,
         .failure = "the answer is larger than 256 MiB",
         .most_kept = 0},
        {.path = "/exact",
         .limit = 99999,
         .failure = "the answer is larger than 99999 bytes",
         .most_kept = 0},
    };
    for (const auto& c : cases) {
        // The peak memory of the process never falls, so the difference shows how far this request
        // pushed it up. Linux gives it in KiB, which makes the bound below 32 MiB.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        std::uint64_t seen = 0;
        OnChunk count = [&](std::uint64_t piece, std::optional<std::uint64_t>) { seen += piece; };
        const auto start = std::chrono::steady_clock::now();
        auto got =
            update_transport::get(server.url(c.path), "application/octet-stream", c.limit, http, count);
        ASSERT_FALSE(got) << c.path << ": " << got->body.size() << " bytes";
        EXPECT_EQ(got.error(), c.failure);
        EXPECT_LE(seen, c.most_kept) << c.path;
        // An endless answer would otherwise go on for ever, so the time is bounded too.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.path;
        ::getrusage(RUSAGE_SELF, &after);
        // The unbounded transport kept gigabytes of an endless answer.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << c.path;
    }
    // The limit itself is still allowed: 100000 bytes pass at 100000 and fail at 99999 above.
    auto exact = update_transport::get(server.url("/exact"), "application/json", 100000, http, {});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body.size(), 100000u);
}

namespace {

// The whole path on the real transport: a local HTTPS endpoint, keys from minisign, an executable
// copied into a temporary folder as the installed program.
struct Live {
    https_server::HttpsServer server;
    Minisign keys;
    Rig rig;
    // Uses `rig`, so it must be declared after it: members are set up in the order they are
    // declared.
    std::filesystem::path installed = rig.dir / "bin" / "velmora-desktop";
    // Differs from the installed /bin/true and prints its arguments, so a test can tell by the
    // content and by running it which of the two is in place.
    std::string bundle = appimage_of(ts::read_file("/bin/echo"));

    Live() {
        std::filesystem::create_directories(installed.parent_path());
        std::filesystem::copy_file("/bin/true", installed);
    }
    // Serves `bundle` as it is at this moment. A test that changes the bundle must do so before it
    // signs and publishes, or signature and download will not match.
    void publish(const std::string& signature) {
        nlohmann::json manifest = {
            {"version", "0.2.0"},
            {"notes", "Better"},
            {"platforms",
             {{running_targets(false)[0],
               {{"url", server.url("/velmora-0.2.0")}, {"signature", base64(signature)}}}}}};
        server.route("/desktop/latest.json", answer(200, manifest.dump()));
        // Calling `publish` again sets both routes anew, so a test that wants another answer here
        // has to set it afterwards.
        server.route("/velmora-0.2.0", answer(200, bundle));
    }
    // The install path and the targets are given directly, so the APPIMAGE and APPDIR of the
    // environment the tests run in play no part.
    update_transport::Settings settings() {
        update_transport::Settings settings;
        settings.endpoints = {server.url("/desktop/latest.json")};
        settings.pubkey = keys.configured();
        settings.package_version = "0.1.1";
        settings.install_path = installed;
        settings.targets = running_targets(false);
        settings.http.ca_file = server.ca_file();
        return settings;
    }
    Handle handle() { return handle(settings()); }
    Handle handle(const update_transport::Settings& settings) {
        Handle h = rig.handle();
        // Swaps the scripted Updater for the real one and keeps the rest of the Rig. The settings
        // are captured by copy, so later changes to them do not reach the handle.
        h.obtain = [settings] { return update_transport::obtain(settings); };
        return h;
    }
};

}  // namespace

TEST(updater, downloads_verifies_and_installs_a_signed_release) {
    Live live;
    if (!live.keys.ok) GTEST_SKIP() << "minisign is not installed";
    live.publish(live.keys.sign(live.bundle));
    auto h = live.handle();

    check(h, true);
    auto sent = live.rig.sent();
    ASSERT_EQ(sent.back(), json_view("ready", "0.2.0", std::nullopt, std::nullopt)) << sent.back();
    EXPECT_EQ(sent[1], json_view("downloading", "0.2.0", 0, std::nullopt));
    // A check on request downloads and verifies but leaves the program alone. The file changes at
    // the install.
    EXPECT_EQ(ts::read_file(live.installed), ts::read_file("/bin/true"));  // nothing installed yet

    auto r = install(h);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(live.rig.restarts, 1);
    EXPECT_EQ(ts::read_file(live.installed), live.bundle);
    // The program is alone in its folder, so the swap left no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(live.installed.parent_path()), {}), 1);
    // Running it shows that the new file is executable and whole. The old /bin/true would have
    // printed nothing.
    auto ran = process::run({live.installed.string(), "updated"});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "updated\n");
}

TEST(updater, a_signed_bundle_this_computer_cannot_run_is_refused_at_install) {
    std::uint16_t machine = 0;
    const std::string echo = ts::read_file("/bin/echo");
    // The machine field read next ends at byte 20.
    ASSERT_GE(echo.size(), 20u);
    std::memcpy(&machine, echo.data() + 18, sizeof machine);
    struct Case {
        const char* what;
        std::string bundle;
        std::string failure;
    } cases[] = {
        {.what = "not a program",
         .bundle = "release notes, signed by the maker\n",
         .failure = "The update is not a Linux program."},
        {.what = "another machine's AppImage",
         .bundle = with_half(appimage_of(echo), 18, machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64),
         .failure = "The update is a program for another kind of computer."},
    };
    // Each row gets a server, keys and an installed program of its own, so the first refusal
    // cannot influence the second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        if (!live.keys.ok) GTEST_SKIP() << "minisign is not installed";
        live.bundle = c.bundle;
        live.publish(live.keys.sign(live.bundle));
        auto h = live.handle();
        check(h, true);
        // The signature covers where the bundle comes from and not what it is. Its kind is judged
        // at the install, so a check alone still ends as ready.
        ASSERT_EQ(view(h).state, "ready") << "the signature holds";

        auto r = install(h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.failure);
        EXPECT_EQ(live.rig.restarts, 0);
        EXPECT_TRUE(ends_with(live.rig.last_log(), "The update did not install: " + c.failure));
        EXPECT_EQ(live.rig.sent().back(), json_view("error", "0.2.0", std::nullopt, c.failure));
        // The refusal came before any writing: the old program is unchanged and nothing lies next
        // to it.
        EXPECT_EQ(ts::read_file(live.installed), ts::read_file("/bin/true"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(live.installed.parent_path()), {}), 1);
        // As after a bad signature, the bundle is dropped, and a repeated install does not try the
        // same bytes again.
        EXPECT_EQ(install(h).error(), "No update is downloaded.");
    }
}

TEST(updater, an_install_replaces_the_appimage_only_when_the_program_runs_from_it) {
    // APPIMAGE is set in each row and alone does not prove that this program runs from that file,
    // as child processes inherit it. APPDIR must also be the folder that holds the executable.
    struct Case {
        const char* what;
        bool own_mount;  // APPDIR is the folder the executable runs from
        bool appdir_set;
    } cases[] = {
        {.what = "inherited, no APPDIR", .own_mount = false, .appdir_set = false},
        {.what = "inherited with its own APPDIR", .own_mount = false, .appdir_set = true},
        {.what = "ours", .own_mount = true, .appdir_set = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        if (!live.keys.ok) GTEST_SKIP() << "minisign is not installed";
        // Another AppImage that started this program left its APPIMAGE and APPDIR behind.
        const auto image = live.rig.dir / "Other.AppImage";
        const auto mount = live.rig.dir / ".mount_Other";
        ts::write_file(image, "another program");
        std::filesystem::create_directories(mount);
        // Both variables have to be in place before `settings_for`, which works out what an
        // install will replace.
        ts::EnvGuard appimage("APPIMAGE", image.string());
        std::optional<std::string> appdir;
        if (c.appdir_set) appdir = (c.own_mount ? live.installed.parent_path() : mount).string();
        // An empty optional removes the variable, so a value from the surroundings cannot slip
        // into the first row.
        ts::EnvGuard appdir_env("APPDIR", appdir);

        auto settings = update_transport::settings_for({live.server.url("/desktop/latest.json")},
                                                       live.keys.configured(), "0.1.1", live.installed);
        settings.http.ca_file = live.server.ca_file();
        live.publish(live.keys.sign(live.bundle));
        auto h = live.handle(settings);
        check(h, true);
        auto r = install(h);
        ASSERT_TRUE(r) << r.error();
        // Exactly one of the two files may change. In our own AppImage the image is replaced and
        // the executable inside the mount stays; otherwise the other program's image must come
        // through untouched.
        if (c.own_mount) {
            EXPECT_EQ(ts::read_file(image), live.bundle);
            EXPECT_EQ(ts::read_file(live.installed), ts::read_file("/bin/true"));
        } else {
            EXPECT_EQ(ts::read_file(image), "another program");
            EXPECT_EQ(ts::read_file(live.installed), live.bundle);
        }
    }
}

TEST(updater, a_bundle_signed_by_another_key_is_never_kept_or_installed) {
    Live live;
    if (!live.keys.ok) GTEST_SKIP() << "minisign is not installed";
    Minisign stranger("stranger");
    // The signature is well formed and matches the bytes, but the configured key is the one in
    // `live.keys`.
    live.publish(stranger.sign(live.bundle));
    auto h = live.handle();

    check(h, true);
    EXPECT_EQ(live.rig.sent().back(),
              json_view("error", "0.2.0", std::nullopt, "The update was signed with another key."));
    EXPECT_FALSE(live.rig.updates.downloaded.with([](const auto& waiting) { return waiting.has_value(); }));
    // Nothing was kept, so there is no way from here to an install.
    EXPECT_EQ(install(h).error(), "No update is downloaded.");
    EXPECT_EQ(ts::read_file(live.installed), ts::read_file("/bin/true"));
}

TEST(updater, an_endless_or_oversized_answer_is_a_failed_check_with_its_reason) {
    Live live;
    if (!live.keys.ok) GTEST_SKIP() << "minisign is not installed";
    auto h = live.handle();
    // The manifest route answers with an endless run of "{", so the size limit must end the
    // request before there is a whole text to parse.
    https_server::Response endless;
    endless.body = std::string(64 * 1024, '{');
    endless.endless = true;
    live.server.route("/desktop/latest.json", endless);

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    check(h, true);
    std::string text = "Could not check for updates: the answer is larger than 1 MiB";
    EXPECT_EQ(live.rig.sent().back(), json_view("error", std::nullopt, std::nullopt, text));
    EXPECT_TRUE(ends_with(live.rig.last_log(), "Update check failed: " + text)) << live.rig.last_log();

    // A bundle that announces more than the limit is refused before it is downloaded.
    live.publish(live.keys.sign(live.bundle));
    endless.body = std::string(64 * 1024, 'b');
    endless.headers = {{"Content-Length", std::to_string(updater::bundle_limit + 1)}};
    // Set after `publish`, which would put the real bundle back on this address. The manifest
    // stays valid, so the check gets as far as the download.
    live.server.route("/velmora-0.2.0", endless);
    // A background check this time, so the failure ends as idle. The announced length is one byte
    // above the limit.
    check(h, false);
    text = "Could not download the update: the answer is larger than 256 MiB";
    EXPECT_EQ(live.rig.sent().back(), json_view("idle", "0.2.0", std::nullopt, text));
    EXPECT_TRUE(ends_with(live.rig.last_log(), "Update check failed: " + text)) << live.rig.last_log();
    EXPECT_FALSE(live.rig.updates.downloaded.copy());
    ::getrusage(RUSAGE_SELF, &after);
    // Covers both requests together: neither the endless manifest nor the oversized bundle may
    // have been gathered in memory.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024);
}
