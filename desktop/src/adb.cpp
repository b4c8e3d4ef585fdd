#include "adb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "files.h"
#include "https.h"
#include "paths.h"
#include "process.h"
#include "shared.h"
#include "text.h"
#include "unique_fd.h"

namespace adb {
namespace {

constexpr std::string_view phone_app_package = "com.velmora.app";

// --- text -------------------------------------------------------------------------------------

// adb's output, decoded lossily first: its white space is Unicode's, and a carriage return goes only
// with a line feed.
std::string_view trim(std::string_view s) { return text::trim(s, text::Space::unicode); }
std::vector<std::string_view> lines(std::string_view s) { return text::lines(s, text::Cr::before_lf); }
using text::decode_lossy;

// --- folders ------------------------------------------------------------------------------------

// The names in `folder`, in the listing's order. An entry that cannot be read is skipped and the
// listing goes on; one that keeps failing is given up, as nothing more can be had from it.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    for (int failures = 0; failures < 16;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno == 0) break;  // the end
            ++failures;
            continue;
        }
        failures = 0;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// --- download -----------------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> fetch(const DownloadOptions& options) {
    https::Options http;
    http.ca_file = options.ca_file;
    // A stalled server must not hold the download for ever; a slow one is fine.
    http.connect_timeout = options.stall_limit;
    http.stall_timeout = options.stall_limit;
    http.statuses = https::Statuses::fail_from_400;
    auto got = https::get(options.url, download_limit, http);
    if (got) return std::move(got->body);
    switch (got.error().kind) {
        case https::Failure::Kind::no_client:
            return std::unexpected(std::string("could not start the HTTPS client"));
        case https::Failure::Kind::too_large:
            return std::unexpected("the archive is larger than " + std::to_string(download_limit) + " bytes");
        case https::Failure::Kind::transfer:
            break;
    }
    return std::unexpected(std::move(got.error().text));
}

std::string zip_text(zip_error_t* e) { return zip_error_strerror(e); }

// The entry's name when it is a safe relative path: no NUL, no root, and no ".." climbing above
// where it starts.
std::optional<std::filesystem::path> safe_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path p{std::string(name)};
    if (p.has_root_path()) return std::nullopt;
    int depth = 0;
    for (const auto& part : p) {
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return p;
}

std::string os_text(int err) { return std::generic_category().message(err); }

// A folder for the unpacked files to be written in before they go into place, removed at the end.
struct Staging {
    std::filesystem::path dir;
    ~Staging() {
        if (dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// How much an archive may still unpack to, as a whole and per entry.
struct Budget {
    std::uint64_t limit;     // the whole archive
    std::uint64_t used = 0;  // by the entries so far
};

// Staging folders are named this, then the process id, "-" and six letters or digits.
constexpr std::string_view staging_prefix = ".platform-tools-download-";

// Removes the staging folders that a download killed mid-way left: those whose process is gone, and
// those named before staging folders carried their process (six letters or digits alone).
void remove_dead_staging(const std::filesystem::path& data_dir) {
    for (const auto& name : folder_names(data_dir)) {
        std::string_view rest = name;
        if (!rest.starts_with(staging_prefix)) continue;
        rest.remove_prefix(staging_prefix.size());
        if (rest.size() != 6 || !files::is_name_tag(rest)) {
            const auto owned = files::owned_name(rest, '-');
            if (!owned || owned->tag.size() != 6) continue;
            if (owned->pid == ::getpid() || files::process_alive(owned->pid)) continue;
        }
        const std::filesystem::path dir = data_dir / name;
        std::error_code ec;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) continue;
        std::filesystem::remove_all(dir, ec);
    }
}

// Copies the open entry into a new file `temp`, with `mode` when the archive records one. Stops
// when the entry passes `entry_limit` or the archive passes its budget; the bytes are counted as
// they unpack, whatever the archive claims.
std::expected<void, std::string> write_entry(zip_file_t* entry, const std::filesystem::path& temp,
                                             std::optional<mode_t> mode, std::uint64_t entry_limit,
                                             Budget& budget) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.fd < 0) return std::unexpected(os_text(errno));
    char buf[65536];
    std::uint64_t written = 0;
    for (;;) {
        zip_int64_t got = zip_fread(entry, buf, sizeof buf);
        if (got < 0) return std::unexpected(std::string(zip_file_strerror(entry)));
        if (got == 0) break;
        written += static_cast<std::uint64_t>(got);
        budget.used += static_cast<std::uint64_t>(got);
        if (budget.used > budget.limit)
            return std::unexpected("Bad download: the archive unpacks to more than " +
                                   text::size_text(budget.limit));
        if (written > entry_limit)
            return std::unexpected("Bad download: an entry unpacks to more than " +
                                   std::to_string(ratio_limit) + " times its size in the archive");
        if (auto w = files::write_all(fd.fd, std::string_view(buf, static_cast<std::size_t>(got))); !w)
            return std::unexpected(os_text(w.error().code));
    }
    if (mode) (void)::fchmod(fd.fd, *mode);  // exactly the recorded bits, whatever the umask
    if (::close(fd.release()) != 0) return std::unexpected(os_text(errno));
    return {};
}

// The Unix mode when the archive records one for the entry: its type and its permission bits.
std::optional<mode_t> recorded_mode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0)
        return static_cast<mode_t>(attributes >> 16);
    return std::nullopt;
}

// How many bytes the entry may unpack to: `ratio_limit` times its packed size, at least `ratio_floor`.
std::uint64_t entry_limit(zip_t* archive, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    std::uint64_t packed = 0;
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_COMP_SIZE))
        packed = stat.comp_size;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return std::max(ratio_floor, packed > most / ratio_limit ? most : packed * ratio_limit);
}

// A file held back to be renamed into place last: its temporary and its target.
struct Pending {
    std::filesystem::path temp;
    std::filesystem::path target;
};

std::expected<void, std::string> place(const std::optional<Pending>& pending) {
    if (!pending) return {};
    std::error_code ec;
    std::filesystem::rename(pending->temp, pending->target, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Unpacks one entry when its name is safe and its type a file or a folder: a file is written whole
// in `staging` and renamed to its target, or, when it is adb, left in `adb_pending`.
std::expected<void, std::string> unpack_entry(zip_t* archive, zip_uint64_t index,
                                              const std::filesystem::path& data_dir,
                                              const std::filesystem::path& staging, Budget& budget,
                                              std::optional<Pending>& adb_pending) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) return std::unexpected(std::string(zip_strerror(archive)));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(entry, zip_fclose);
    const char* raw = zip_get_name(archive, index, 0);
    std::string stored = raw ? raw : "";
    auto name = raw ? safe_name(stored) : std::nullopt;
    if (!name) return {};
    std::filesystem::path target = data_dir / *name;
    std::error_code ec;

    const std::optional<mode_t> recorded = recorded_mode(archive, index);
    // Links, devices, pipes and sockets are not made, not even as files.
    const mode_t type = recorded ? (*recorded & S_IFMT) : 0;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return {};

    if (stored.ends_with('/') || stored.ends_with('\\')) {
        std::filesystem::create_directories(target, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }

    // The permission bits alone: never set-user-ID, set-group-ID or sticky.
    std::optional<mode_t> mode;
    if (recorded) mode = *recorded & 0777;
    const std::uint64_t limit = entry_limit(archive, index);

    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::path temp = staging / ("entry-" + std::to_string(index));
    if (auto written = write_entry(entry, temp, mode, limit, budget); !written) {
        std::filesystem::remove(temp, ec);
        return written;
    }
    const std::filesystem::path adb_name = std::filesystem::path("platform-tools") / "adb";
    if (name->lexically_normal() == adb_name) {
        if (adb_pending) std::filesystem::remove(adb_pending->temp, ec);
        adb_pending.emplace(temp, target);
        return {};
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::string text = ec.message();
        std::filesystem::remove(temp, ec);
        return std::unexpected(text);
    }
    return {};
}

// Unpacks every entry with a safe name into `data_dir`. Each file is written whole in `staging`
// and renamed into place, so no half-written file is ever seen under its own name; adb goes last,
// even when another entry fails.
std::expected<void, std::string> unpack(zip_t* archive, const std::filesystem::path& data_dir,
                                        const std::filesystem::path& staging, std::uint64_t limit) {
    Budget budget{limit};
    std::optional<Pending> adb_pending;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto done =
            unpack_entry(archive, static_cast<zip_uint64_t>(i), data_dir, staging, budget, adb_pending);
        if (!done) {
            (void)place(adb_pending);
            return done;
        }
    }
    return place(adb_pending);
}

}  // namespace

// --- parsers ------------------------------------------------------------------------------------

std::vector<Device> parse_devices(std::string_view output) {
    std::vector<Device> out;
    for (std::string_view line : lines(output)) {
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string serial(trim(line.substr(0, tab)));
        std::string_view state = trim(line.substr(tab + 1));
        DevState s;
        if (state == "device")
            s.kind = DevState::Device;
        else if (state == "unauthorized")
            s.kind = DevState::Unauthorized;
        else if (state == "offline")
            s.kind = DevState::Offline;
        else if (state.starts_with("no permissions"))
            s.kind = DevState::NoPermissions;
        else
            s = DevState{DevState::Other, std::string(state)};
        out.emplace_back(std::move(serial), std::move(s));
    }
    return out;
}

bool forwards_in_place(std::string_view output, std::string_view serial, std::uint8_t slot) {
    const std::string first = std::string(serial) + " tcp:" + std::to_string(slot_port(slot)) +
                              " tcp:" + std::to_string(phone_app_port);
    const std::string second = std::string(serial) + " tcp:" + std::to_string(second_port(slot)) +
                               " tcp:" + std::to_string(phone_app_second_port);
    bool has_first = false, has_second = false;
    for (std::string_view line : lines(output)) {
        std::string_view t = trim(line);
        has_first = has_first || t == first;
        has_second = has_second || t == second;
    }
    return has_first && has_second;
}

std::optional<std::uint8_t> parse_battery(std::string_view output) {
    for (std::string_view line : lines(output)) {
        std::string_view t = trim(line);
        if (!t.starts_with("level:")) continue;
        const auto value = text::parse_decimal(trim(t.substr(6)), 255);
        if (!value) return std::nullopt;
        return static_cast<std::uint8_t>(*value);
    }
    return std::nullopt;
}

// --- commands -----------------------------------------------------------------------------------

std::expected<std::string, std::string> Adb::run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    // A bare name would be looked up on PATH; the path names one file, relative to here if need be.
    argv.push_back(path.has_parent_path() ? path.string() : "./" + path.string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = process::run(argv, limit);
    if (!result) return std::unexpected(result.error().text);
    if (result->status == 0) return decode_lossy(result->out);
    std::string err(trim(decode_lossy(result->err)));
    if (!err.empty()) return std::unexpected(err);
    return std::unexpected(std::string(trim(decode_lossy(result->out))));
}

std::vector<Device> Adb::devices() const {
    auto out = run({"devices"});
    if (!out) return {};
    return parse_devices(*out);
}

bool Adb::is_linked(const std::string& serial, std::uint8_t slot) const {
    auto out = run({"-s", serial, "forward", "--list"});
    return out && forwards_in_place(*out, serial, slot);
}

std::expected<void, std::string> Adb::link(const std::string& serial, std::uint8_t slot) const {
    for (auto [local, remote] :
         {std::pair{slot_port(slot), phone_app_port}, std::pair{second_port(slot), phone_app_second_port}}) {
        auto out =
            run({"-s", serial, "forward", "tcp:" + std::to_string(local), "tcp:" + std::to_string(remote)});
        if (!out) return std::unexpected(port_busy_text(local, out.error()));
    }
    return {};
}

std::optional<std::string> Adb::model(const std::string& serial) const {
    auto out = run({"-s", serial, "shell", "getprop", "ro.product.model"});
    if (!out) return std::nullopt;
    std::string_view t = trim(*out);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::uint8_t> Adb::battery(const std::string& serial) const {
    auto out = run({"-s", serial, "shell", "dumpsys", "battery"});
    if (!out) return std::nullopt;
    return parse_battery(*out);
}

void Adb::send_link(const std::string& serial, std::uint8_t slot) const {
    const std::string component = std::string(phone_app_package) + "/com.velmora.studio.ObsLinkReceiver";
    (void)run({"-s",
               serial,
               "shell",
               "am",
               "broadcast",
               "-f",
               "32",
               "-a",
               "com.velmora.studio.OBS_LINK",
               "-n",
               component,
               "--es",
               "link",
               slot_link(slot),
               "--ei",
               "phone",
               std::to_string(phone_number(slot)),
               "--es",
               "os",
               "linux"});
}

// --- finding adb --------------------------------------------------------------------------------

Places Places::from_environment() {
    Places p;
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    p.path = env("PATH");
    p.android_home = env("ANDROID_HOME");
    p.android_sdk_root = env("ANDROID_SDK_ROOT");
    p.home = paths::home();
    p.local_data = paths::data_home();
    return p;
}

std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir, const Places& places) {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders;
    if (places.path) {
        std::string_view rest = *places.path;
        for (;;) {
            std::size_t colon = rest.find(':');
            folders.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (places.android_home) folders.push_back(fs::path(*places.android_home) / "platform-tools");
    if (places.android_sdk_root) folders.push_back(fs::path(*places.android_sdk_root) / "platform-tools");
    if (places.home) {
        folders.push_back(*places.home / "Library/Android/sdk/platform-tools");
        folders.push_back(*places.home / "Android/Sdk/platform-tools");
    }
    if (places.local_data) {
        folders.push_back(*places.local_data / "Android/Sdk/platform-tools");
        folders.push_back(*places.local_data / "Microsoft" / "WinGet" / "Links");
        const fs::path packages = *places.local_data / "Microsoft" / "WinGet" / "Packages";
        for (const auto& name : folder_names(packages))
            if (name.starts_with("Google.PlatformTools"))
                folders.push_back(packages / name / "platform-tools");
    }
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    folders.push_back(data_dir / "platform-tools");

    for (const auto& folder : folders) {
        fs::path candidate = folder / "adb";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_adb(const std::filesystem::path& data_dir) {
    return find_adb(data_dir, Places::from_environment());
}

// --- downloading adb ----------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> download_adb(const std::filesystem::path& data_dir,
                                                               const DownloadOptions& options) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    remove_dead_staging(data_dir);

    auto bytes = fetch(options);
    if (!bytes) return std::unexpected("Download failed: " + bytes.error());

    zip_error_t error;
    zip_error_init(&error);
    // libzip opens zero bytes as an empty archive; an empty body is no archive at all.
    if (bytes->empty()) {
        zip_error_set(&error, ZIP_ER_NOZIP, 0);
        std::string text = zip_text(&error);
        zip_error_fini(&error);
        return std::unexpected("Bad download: " + text);
    }
    zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    if (!source) {
        std::string text = zip_text(&error);
        zip_error_fini(&error);
        return std::unexpected("Bad download: " + text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        std::string text = zip_text(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return std::unexpected("Bad download: " + text);
    }
    zip_error_fini(&error);
    std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, zip_discard);

    Staging staging;
    std::string pattern =
        (data_dir / (std::string(staging_prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(os_text(errno));
    staging.dir = pattern;

    if (auto done = unpack(archive, data_dir, staging.dir, options.unpack_limit); !done)
        return std::unexpected(done.error());

    fs::path adb = data_dir / "platform-tools" / "adb";
    if (fs::is_regular_file(adb, ec)) return adb;
    return std::unexpected("The download did not contain adb.");
}

}  // namespace adb
