// ZIP archives built in memory for tests, with libzip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip_fixture {

// One entry of a test archive.
struct Entry {
    std::string name;
    std::string content;
    std::optional<std::uint32_t> mode;  // Unix mode recorded in the archive (type bits included)
    bool folder = false;
    bool encrypted = false;
    bool stored = false;  // no compression, so the test can find and spoil the content
};

// Builds the archive; throws on a libzip failure (a test set-up fault).
std::string make_zip(const std::vector<Entry>& entries);

}  // namespace zip_fixture
