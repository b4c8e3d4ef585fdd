// The activity log: one English sentence per event, in the log file and in a short recent list.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "guarded.h"

class Log {
  public:
    // Opens the log for `path`; a file over 512 KiB is deleted first. Never fails.
    static Log create(std::filesystem::path path);
    explicit Log(std::filesystem::path path) : path_(std::move(path)) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Appends "[date time] text" to the file and "time  text" to the recent list, with controls, invisible
    // or reordering characters and bytes that are not UTF-8 written escaped (\n, \x1b, \u202e, \xff) and
    // the text cut after `max_text` code points, marked with "…". A line that would take the file past
    // `max_file_size` starts it afresh. Never fails: a file that cannot be written still leaves the line in
    // the recent list, and a line reaches the file whole or not at all.
    void line(const std::string& text);
    // The recent display lines, oldest first (at most 40).
    std::vector<std::string> recent() const;
    const std::filesystem::path& path() const { return path_; }

    static constexpr std::size_t max_recent = 40;
    static constexpr std::uintmax_t max_file_size = 524288;
    static constexpr std::size_t max_text = 500;  // code points of a line's text, after escaping

  private:
    std::filesystem::path path_;
    std::mutex file_mutex_;                   // held only while one line is appended to the file
    Guarded<std::deque<std::string>> lines_;  // the recent list
};
