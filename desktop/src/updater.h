// The self-update: semantic versions, the release manifest, the updater that finds, downloads,
// verifies and installs releases through a transport given as values, the shared record `Updates`,
// the page's `UpdateView`, and the checks, the background loop and the install step.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "json.h"

namespace updater {

// A semantic version (2.0.0): major.minor.patch, optional pre-release and build parts.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build identifiers; no part in the order
    // Precedence order: the build part is ignored, a pre-release sorts before its release.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// Parses "1.2.3", "1.2.3-rc.1+build.5" (one leading "v" allowed); nothing when the text is not a
// semantic version (leading zeros, empty identifiers, numbers beyond 64 bits, stray characters).
std::optional<SemVer> parse_semver(std::string_view text);
// The canonical text of a version: "1.2.3-rc.1+build.5".
std::string to_string(const SemVer& version);

// The release handle: one release found by a check, with the bundle's address and signature.
struct Release {
    std::string version;  // canonical semantic-version text
    std::string url;
    std::string signature;  // the bundle's minisign signature, as the manifest gives it
    std::string target;     // the `platforms` key it came from; empty for a manifest without one
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// The manifest's targets for this computer, most specific first: "linux-x86_64-appimage" (only when
// running as an AppImage), then "linux-x86_64" (the architecture this program was built for).
std::vector<std::string> running_targets(bool appimage);

// Reads a release manifest: an object with `version`, optional `notes` and `pub_date`, and the
// bundle's `url` and `signature` either under `platforms` (the first of `targets` found) or at the
// top. A release not newer than `current` gives nothing (its download is not looked for). Fails,
// with a text for the user, on anything malformed or when no target of ours is listed.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text, const SemVer& current,
                                                                 std::span<const std::string> targets);

// Progress of a download: the length of the piece just received and the total when it is known.
using OnChunk = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

// An HTTP answer: its status and, for a status from 200 to 299, its body.
struct Answer {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// The most a release manifest may be; a real one takes a few hundred bytes.
inline constexpr std::uint64_t manifest_limit = std::uint64_t{1} << 20;
// The most a bundle may be, held whole in memory until install. The program with the libraries an
// AppImage carries (GTK, WebKitGTK) comes to about 100 MiB; this leaves room to grow while an
// endless or oversized answer costs at most this much memory.
inline constexpr std::uint64_t bundle_limit = std::uint64_t{256} << 20;

// What the updater needs of the outside world, each failing with a text for the user.
struct Transport {
    // GET of `url` asking for the answer type `accept`, failing when the body is larger than
    // `limit` bytes; `on_chunk` sees every piece of a 2xx body.
    std::function<std::expected<Answer, std::string>(const std::string& url, const std::string& accept,
                                                     std::uint64_t limit, const OnChunk& on_chunk)>
        get;
    // Checks a minisign signature of the bytes against the configured key.
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t> bytes,
                                                   const std::string& signature)>
        verify;
    // Puts the bytes in place of the installed program.
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t> bytes)> install;
};

// The updater: asks the endpoints for a newer release, downloads, verifies and installs it.
class Updater {
  public:
    // `endpoints` are tried in order until one answers; `targets` as `running_targets` gives them.
    Updater(std::vector<std::string> endpoints, SemVer current, std::vector<std::string> targets,
            Transport transport);

    // A release newer than the running version, nothing when there is none (204 or not newer),
    // or a failure text (unreachable, a status outside 200-299, a manifest past `manifest_limit`,
    // a malformed manifest).
    std::expected<std::optional<Release>, std::string> check() const;
    // The bundle's bytes, at most `bundle_limit`, verified against the release's signature before
    // they are returned;
    // `on_chunk` is called on this thread for every piece, `on_finish` once the body is whole.
    std::expected<std::vector<std::uint8_t>, std::string> download(
        const Release& release, const OnChunk& on_chunk, const std::function<void()>& on_finish) const;
    // Checks the bundle against the release's signature.
    std::expected<void, std::string> verify(const Release& release,
                                            std::span<const std::uint8_t> bytes) const;
    // Replaces the installed program with the bundle (which the caller has verified).
    std::expected<void, std::string> install(std::span<const std::uint8_t> bytes) const;

  private:
    std::vector<std::string> endpoints_;
    SemVer current_;
    std::vector<std::string> targets_;
    Transport transport_;
};

// What the page sees of the updater.
struct UpdateView {
    std::string state;  // "", "idle", "checking", "latest", "downloading", "ready", "installing", "error"
    std::string current;
    std::optional<std::string> version;
    std::optional<std::uint8_t> percent;
    std::optional<std::string> error;
    bool operator==(const UpdateView&) const = default;
};

// {"state":…,"current":…,"version":…,"percent":…,"error":…}, absent values as null.
ojson to_json(const UpdateView& view);

// A verified bundle waiting for install, with its release.
struct Downloaded {
    Release release;
    std::vector<std::uint8_t> bytes;
};

// The updater's shared record, one per process; each part under its own lock (their order is with
// the other lock orders, above `Shared` in shared.h).
struct Updates {
    Guarded<std::optional<Downloaded>> downloaded;
    Guarded<UpdateView> view;
    Guarded<bool> busy;  // a check runs
};

// Everything the updater's operations reach: copied into each thread that runs them. The referenced
// records live as long as the process.
struct Handle {
    Updates& updates;
    // Writes a line to the activity log.
    std::function<void(const std::string&)> log;
    // Gives up the old helper's lock directory before an install.
    std::function<void()> release_lock;
    // The package version ("0.1.1"); `current` is its semantic-version text.
    std::string package_version;
    // Sends "update" to the page; its failures are the caller's to ignore.
    std::function<void(const UpdateView&)> emit;
    // Builds the updater from the configuration; a failure text when it cannot.
    std::function<std::expected<Updater, std::string>()> obtain;
    // Ends the process and starts the program again; only called after an install succeeded.
    std::function<void()> restart;
    // How the background loop waits; empty means sleeping for real.
    std::function<void(std::chrono::seconds)> sleep;
};

// The running version as the page shows it: the package version in semantic-version form.
std::string version_text(const Handle& handle);

// Sets "idle" and the version, sends "update", and starts the thread "updates" that checks 20 s
// after start and then 21,600 s after each check ends. A thread that cannot start is not retried.
void start(const Handle& handle);

// One check, with the download when a newer release is found; `manual` when the page asked for it.
// Returns at once while another check runs or a bundle waits.
void check(const Handle& handle, bool manual);

// Runs `check` with `manual` set on a new thread of its own and returns at once. The program ends
// when the system cannot start a thread.
void check_in_background(const Handle& handle);

// A copy of the view with `current` filled in afresh.
UpdateView view(const Handle& handle);

// Applies a change to the view under its lock, then sends "update" with a copy.
void set(const Handle& handle, const std::function<void(UpdateView&)>& change);

// The download step of a check: nothing when there is no newer release, the release with its
// verified bundle, or a failure text. Shows "downloading" and the progress through `set`.
std::expected<std::optional<Downloaded>, std::string> fetch(const Handle& handle);

// Installs the waiting bundle: shows "installing", gives up the old helper's lock, verifies and
// installs, then calls `restart`; it returns success only when that restart comes back (a shell
// that restarts once its event loop has ended). Fails with "No update is downloaded." when nothing
// waits, or with the updater's text (then the view shows "error" and the bundle is dropped).
std::expected<void, std::string> install(const Handle& handle);

}  // namespace updater
