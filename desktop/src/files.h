// Whole-file replacement that never leaves a half-written file behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace files {

// Replaces `path` with `text`: written to a new file beside it (created with `mode` less the
// umask), flushed, then renamed over the old one. Fails with the system's text; the old file is
// then untouched and no temporary file stays. The folder must exist.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, const std::string& text,
                                                  mode_t mode = 0666);

// The whole file, or none when it cannot be opened or read (missing, a folder, no permission).
std::optional<std::string> read_whole(const std::filesystem::path& path);

}  // namespace files
