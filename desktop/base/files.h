// Files read and written whole: a whole read, a write that goes on until all is written, and a
// replacement that never leaves a half-written file behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// The permission bits a file made for the first time gets; a file replaced keeps its own.
struct Mode {
    mode_t bits = 0666;
    bool exact = false;  // false: `bits` less the umask, as a new file gets them; true: `bits` as they are

    constexpr Mode(mode_t b = 0666) : bits(b) {}
    static constexpr Mode exactly(mode_t b) {
        Mode m(b);
        m.exact = true;
        return m;
    }
};

// Replaces `path` with `bytes`: written to a new file beside it, flushed, then renamed over the old
// one, whose permission bits it takes (`mode` when there was none). A symbolic link stays: the file it
// leads to is replaced, beside that file. Fails with the system's text; the old file is then untouched
// and no temporary file stays. The folder must exist. Temporary files that saves of the file killed
// mid-way left behind are removed first.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  Mode mode = {});

// A write that stopped short: the system's error number (EIO for a write that took nothing) and how
// many bytes went before it.
struct WriteError {
    int code = 0;
    std::size_t written = 0;
};

// What `write_all` writes to: a file, or a socket, where a peer that has gone must fail the write
// instead of raising SIGPIPE.
enum class Sink { file, socket };

// Writes all of `bytes` to `fd`, going on after short and interrupted writes.
std::expected<void, WriteError> write_all(int fd, std::string_view bytes, Sink sink = Sink::file);

// Whether the process `pid` runs (or cannot be told apart from one that runs: another user's).
bool process_alive(pid_t pid);

// A process id and a tag of ASCII letters and digits, spelled "pid" + `separator` + "tag" in the names
// of the temporary files and folders the program makes (the id of at most 9 digits, a tag of one or
// more characters); none for anything else.
struct OwnedName {
    pid_t pid;
    std::string_view tag;
};
std::optional<OwnedName> owned_name(std::string_view s, char separator);

// Whether `s` is a tag as `owned_name` reads it.
bool is_name_tag(std::string_view s);

// The process id in the name of a temporary file that a save of `target_name` makes,
// "." + target_name + "." + pid + "." + tag + ".tmp" with a tag of ASCII letters and digits; none for
// any other name.
std::optional<pid_t> temp_owner(std::string_view name, std::string_view target_name);

// Removes the temporary files of saves of `path` that were killed mid-save: regular files named as
// `temp_owner` reads them, beside `path`, whose process is gone and which no one holds locked (a save
// holds its file locked until the rename, so a writer whose process id means nothing here, in another
// PID namespace, keeps its file). A living process's are left alone, this process's too. Failures are
// ignored: the next save tries again.
void remove_orphaned_temps(const std::filesystem::path& path);

// The whole file, or none when it cannot be opened or read (missing, a folder, no permission).
std::optional<std::string> read_whole(const std::filesystem::path& path);

}  // namespace files
