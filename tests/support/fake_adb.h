// A fake adb for tests: a folder with a link "adb" to tests/fixtures/fake-adb, the scenario it
// answers from and the record of every argument list it was run with.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fake_adb {

// What one call prints and how it ends.
struct Reply {
    std::string out;  // standard output, raw bytes
    std::string err;  // standard error, raw bytes
    int exit = 0;
    double delay = 0;  // seconds to wait before answering
    int signal = 0;    // ends itself with this signal after printing, when not 0
};

// A fake adb in a fresh temporary folder, removed with it. Every change of the scenario is written
// at once (atomically), so it may change between two calls of the code under test.
class FakeAdb {
  public:
    FakeAdb();
    ~FakeAdb();
    FakeAdb(const FakeAdb&) = delete;
    FakeAdb& operator=(const FakeAdb&) = delete;

    // The executable to hand to the code under test ("<folder>/adb").
    std::filesystem::path path() const { return dir_ / "adb"; }
    const std::filesystem::path& dir() const { return dir_; }

    // Answers calls with `args` ("*" matches any one argument) with `reply`. A rule for the same
    // `args` is replaced in its place; otherwise the new rule goes last (earlier rules win).
    FakeAdb& on(std::vector<std::string> args, Reply reply);
    // Answers the n-th matching call with the n-th reply; the last one repeats.
    FakeAdb& on(std::vector<std::string> args, std::vector<Reply> replies);
    // Makes "devices" list these (serial, state text) pairs under adb's heading line.
    FakeAdb& devices(const std::vector<std::pair<std::string, std::string>>& phones);
    // The reply to calls that match no rule (by default exit 1 with a "no rule" text).
    FakeAdb& fallback(Reply reply);
    // Forgets every rule and the fallback, and starts the reply sequences over.
    FakeAdb& clear();

    // Every argument list the fake was run with, oldest first.
    std::vector<std::vector<std::string>> calls() const;
    // Forgets the record.
    void clear_calls();

  private:
    struct Rule {
        int id;
        std::vector<std::string> args;
        std::vector<Reply> replies;
        bool sequence;
    };
    FakeAdb& set(std::vector<std::string> args, std::vector<Reply> replies, bool sequence);
    void write() const;

    std::filesystem::path dir_;
    std::vector<Rule> rules_;
    std::vector<Reply> fallback_;
    int next_id_ = 0;
};

// The "devices" output adb prints for these (serial, state text) pairs.
std::string devices_output(const std::vector<std::pair<std::string, std::string>>& phones);

}  // namespace fake_adb
