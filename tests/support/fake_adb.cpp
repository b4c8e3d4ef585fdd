// The fake adb's folder: writing its scenario and reading back its record of calls.
#include "support/fake_adb.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace fake_adb {
namespace {

// Keeps a scripted adb in a temporary folder: rules and a fallback live in memory and are written
// as JSON to adb.scenario.json, beside the link named adb. Both on() overloads go through set(),
// which, like fallback() and clear(), rewrites the complete scenario before it returns. The record
// travels the other way: calls() parses adb.calls, where a line holds one argument list as a JSON
// array of strings. Reply bytes are stored as hex, so output that is not valid UTF-8 still fits
// into JSON.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

nlohmann::json to_json(const Reply& r) {
    nlohmann::json j = {{"stdout_hex", hex(r.out)}, {"stderr_hex", hex(r.err)}, {"exit", r.exit}};
    // A delay or signal of zero is left out, so a plain "ok" reply becomes stdout_hex "6f6b", an
    // empty stderr_hex and exit 0.
    if (r.delay > 0) j["delay"] = r.delay;
    if (r.signal) j["signal"] = r.signal;
    return j;
}

}  // namespace

FakeAdb::FakeAdb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fake-adb-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable buffer and
    // holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_symlink(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/fixtures/fake-adb",
                                    path());
    write();
}

FakeAdb::~FakeAdb() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

FakeAdb& FakeAdb::set(std::vector<std::string> args, std::vector<Reply> replies, bool sequence) {
    // A replacement also takes a fresh id, and clear() does not reset next_id_, so ids are not
    // reused within one object.
    Rule rule{next_id_++, std::move(args), std::move(replies), sequence};
    bool replaced = false;
    for (auto& r : rules_) {
        if (r.args == rule.args) {
            r = rule;
            replaced = true;
            break;
        }
    }
    if (!replaced) rules_.push_back(std::move(rule));
    write();
    return *this;
}

FakeAdb& FakeAdb::on(std::vector<std::string> args, Reply reply) {
    return set(std::move(args), {std::move(reply)}, false);
}

FakeAdb& FakeAdb::on(std::vector<std::string> args, std::vector<Reply> replies) {
    return set(std::move(args), std::move(replies), true);
}

std::string devices_output(const std::vector<std::pair<std::string, std::string>>& phones) {
    std::string out = "List of devices attached\n";
    for (const auto& [serial, state] : phones) out += serial + "\t" + state + "\n";
    return out + "\n";
}

FakeAdb& FakeAdb::devices(const std::vector<std::pair<std::string, std::string>>& phones) {
    Reply reply;
    reply.out = devices_output(phones);
    return on({"devices"}, reply);
}

FakeAdb& FakeAdb::fallback(Reply reply) {
    fallback_ = {std::move(reply)};
    write();
    return *this;
}

FakeAdb& FakeAdb::clear() {
    rules_.clear();
    fallback_.clear();
    std::error_code ec;
    // The counts go with the rules; a missing file is no error here.
    std::filesystem::remove(dir_ / "adb.counts.json", ec);
    write();
    return *this;
}

void FakeAdb::write() const {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& r : rules_) {
        nlohmann::json j;
        if (r.sequence) {
            j["replies"] = nlohmann::json::array();
            for (const auto& reply : r.replies) j["replies"].push_back(to_json(reply));
        } else {
            // Needs at least one reply, which the single-reply on() supplies.
            j = to_json(r.replies.front());
        }
        j["id"] = r.id;
        j["args"] = r.args;
        rules.push_back(std::move(j));
    }
    nlohmann::json scenario = {{"rules", rules}};
    if (!fallback_.empty()) scenario["fallback"] = to_json(fallback_.front());
    auto temp = dir_ / "adb.scenario.json.tmp";
    {
        std::ofstream f(temp, std::ios::trunc);
        f << scenario.dump();
        // Flushing inside the block reports a failed write before the rename below can publish the
        // file.
        if (!f.flush()) throw std::runtime_error("cannot write the fake adb's scenario");
    }
    std::filesystem::rename(temp, dir_ / "adb.scenario.json");
}

std::vector<std::vector<std::string>> FakeAdb::calls() const {
    std::vector<std::vector<std::string>> out;
    // Before the first recorded call there is no file; getline then fails at once and the result
    // is empty.
    std::ifstream f(dir_ / "adb.calls");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
}

void FakeAdb::clear_calls() {
    std::error_code ec;
    std::filesystem::remove(dir_ / "adb.calls", ec);
}

}  // namespace fake_adb
