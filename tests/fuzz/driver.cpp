// A small mutation fuzzer for GCC, which has no libFuzzer: it feeds LLVMFuzzerTestOneInput with
// mutated copies of a seed corpus, keeps inputs that reach new code (-fsanitize-coverage=trace-pc on
// the code under test), and leaves the sanitizers to report a fault. The input of a crash, a
// time-out or a memory overrun is written to the artifact folder first.
//
//   target [options] CORPUS_DIR...   fuzz, starting from every file in the folders
//   target [options] FILE...         run each file once (to reproduce a crash)
//
// Options (libFuzzer's names): -max_total_time=S (or FUZZ_SECONDS), -runs=N, -max_len=N,
// -dict=FILE, -artifact_prefix=DIR/, -seed=N, -timeout=S, -rss_limit_mb=N, -minimize_crash=1,
// -keep_going=1 (restart after a crash and go on until the time is up).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Fuzzing is one loop: the coverage hook marks edges while run_one feeds an input to the target,
// new_coverage folds the marks into the lasting set, and an input that added one joins the corpus
// from which Mutator makes the next. main picks the mode: shrink failing files, replay files, run
// one loop, or let supervise fork a fresh loop after each failure. The input being run sits in a
// global, so the death callback and the watchdog thread can write it out while the target is stuck
// or dying.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- coverage: a bitmap of (previous block, this block) pairs, as AFL keeps it ----

constexpr std::size_t map_size = 1 << 16;
// Aligned to 8 because new_coverage reads it as 64-bit words. An entry is 0 or 1, so how often an
// edge was taken is not kept.
alignas(8) static std::uint8_t edges[map_size];
// Entries are set and never cleared, so coverage() can only grow.
static std::uint8_t seen[map_size];
// Per thread, so that blocks run by one thread are not paired with blocks of another.
static thread_local std::uintptr_t previous;

// Called at each block of the instrumented code; the return address tells which block. It must not
// be instrumented itself, or it would call itself without end.
extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Folds the higher address bits into the low 16, which keeps the index inside the map:
    // 0x401234 gives 0x1234 ^ 0x40 = 0x1274.
    std::uintptr_t here = (pc ^ (pc >> 16)) & (map_size - 1);
    edges[here ^ previous] = 1;
    // The shift keeps the direction of a jump: without it A to B and B to A would share an entry,
    // and a block looping to itself would always hit entry 0. With 0x1274, `previous` becomes
    // 0x093a and the self-loop lands on 0x1b4e.
    previous = here >> 1;
}

// Whether the last run set a bit never set before; folds it into `seen`.
static bool new_coverage() {
    bool fresh = false;
    // Eight entries are tested at a time, so a run that touched little costs 8192 checks rather
    // than 65536.
    auto* words = reinterpret_cast<std::uint64_t*>(edges);
    for (std::size_t w = 0; w < map_size / 8; ++w) {
        if (!words[w]) continue;
        for (std::size_t i = w * 8; i < w * 8 + 8; ++i)
            if (edges[i] && !seen[i]) seen[i] = 1, fresh = true;
        // These entries are in `seen` by now. Left set, they would not count as new again, but
        // every later scan would have to walk them.
        words[w] = 0;
    }
    return fresh;
}

static std::size_t coverage() { return std::count(seen, seen + map_size, 1); }

// ---- options ----

struct Options {
    // Zero or less means no time limit to fuzz() and supervise(); main puts 60 here when no run
    // limit is given either.
    double seconds = 0;
    // 0 means no limit.
    std::uint64_t runs = 0;
    std::size_t max_len = 4096;
    std::string dict, prefix = "./";
    // 0 asks for a random seed; another value makes the choice of mutations repeatable.
    std::uint64_t seed = 0;
    int timeout = 20, rss_limit_mb = 2048;
    bool minimize = false, keep_going = false;
    fs::path queue;  // where -keep_going keeps the inputs that found new code
    std::vector<std::string> paths;
};

static Options parse(int argc, char** argv) {
    Options o;
    // Read before the arguments, so -max_total_time wins over the environment.
    if (const char* s = std::getenv("FUZZ_SECONDS")) o.seconds = std::atof(s);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            // The "=" is part of the key, so an option must match by its whole name: "-runs=500"
            // has the key "-runs=" and yields "500". The pointer leads into argv, which outlives
            // the parsing.
            std::string key = std::string("-") + name + "=";
            return a.starts_with(key) ? argv[i] + key.size() : nullptr;
        };
        if (auto v = value("max_total_time"))
            o.seconds = std::atof(v);
        else if (auto v = value("runs"))
            o.runs = std::strtoull(v, nullptr, 10);
        else if (auto v = value("max_len"))
            o.max_len = std::strtoull(v, nullptr, 10);
        else if (auto v = value("dict"))
            o.dict = v;
        else if (auto v = value("artifact_prefix"))
            o.prefix = v;
        else if (auto v = value("seed"))
            o.seed = std::strtoull(v, nullptr, 10);
        else if (auto v = value("timeout"))
            o.timeout = std::atoi(v);
        else if (auto v = value("rss_limit_mb"))
            o.rss_limit_mb = std::atoi(v);
        else if (auto v = value("minimize_crash"))
            o.minimize = std::atoi(v) != 0;
        else if (auto v = value("keep_going"))
            o.keep_going = std::atoi(v) != 0;
        else if (a.starts_with("-"))
            std::fprintf(stderr, "unknown option %s\n", a.c_str()), std::exit(2);
        else
            o.paths.push_back(a);
    }
    return o;
}

static Bytes read_file(const fs::path& p) {
    // A file that cannot be opened reads as empty, with no error.
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

static std::uint64_t fnv(const Bytes& b) {
    std::uint64_t h = 1469598103934665603ull;
    // Unsigned overflow wraps, as the hash needs. Equal inputs hash alike, so the same crash input
    // found twice goes to one artifact name.
    for (auto c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Dictionary lines as AFL writes them: name="token" with \\, \" and \xNN escapes; other lines skipped.
static std::vector<Bytes> read_dict(const std::string& path) {
    std::vector<Bytes> out;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        // The token lies between the first and the last quote, so quotes inside it do not end it.
        auto a = line.find('"'), b = line.rfind('"');
        // With a single quote on the line both searches find the same place, and b <= a skips it.
        if (line.starts_with("#") || a == std::string::npos || b <= a) continue;
        Bytes t;
        for (std::size_t i = a + 1; i < b; ++i) {
            // Both hex digits must come before the closing quote. For "\x41B" the quotes are at 0
            // and 6: i = 1 yields 0x41 and moves to 4, and the loop's step then reaches the B at
            // 5.
            if (line[i] == '\\' && i + 1 < b && line[i + 1] == 'x' && i + 3 < b) {
                t.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
                i += 3;
            } else {
                // Any other escape drops the backslash and keeps the next character as it is, so
                // \n gives the letter n.
                if (line[i] == '\\' && i + 1 < b) ++i;
                t.push_back(static_cast<std::uint8_t>(line[i]));
            }
        }
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// ---- the input being run, kept for the reports ----

static Bytes current;
static std::string artifact_prefix = "./";
static std::atomic<std::uint64_t> run_started{0};  // steady-clock ms at the start of the run; 0 between runs
static std::atomic<std::uint64_t> total_runs{0};
struct SharedStats {  // seen by a -keep_going supervisor across restarts
    std::atomic<std::uint64_t> runs;
    // A plain array, because a std::string would keep its text on the child's own heap, out of the
    // supervisor's reach.
    char last_artifact[600];
};
// Null except under supervise, which maps it before forking so that the children inherit it; users
// test it first.
static SharedStats* shared_stats;

static std::uint64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static bool reproducing = false;  // running given files: they are kept already

static void save_artifact(const char* kind) {
    // Replay only names the failure, since a copy of a file the user already has would add
    // nothing.
    if (reproducing) {
        std::fprintf(stderr, "==fuzz== %s on the input given (%zu bytes)\n", kind, current.size());
        return;
    }
    char name[600];
    // The prefix is joined as it stands, so a folder needs its trailing slash: "./" and "crash"
    // give ./crash- and 16 hex digits.
    std::snprintf(name, sizeof name, "%s%s-%016llx", artifact_prefix.c_str(), kind,
                  static_cast<unsigned long long>(fnv(current)));
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (::write(fd, current.data(), current.size()) < 0) {
        }
        ::close(fd);
    }
    std::fprintf(stderr, "==fuzz== %s after %llu runs; input (%zu bytes) saved to %s\n", kind,
                 static_cast<unsigned long long>(total_runs.load()), current.size(), name);
    // The child is about to end; this copy lets the supervisor print the name afterwards.
    if (shared_stats)
        std::snprintf(shared_stats->last_artifact, sizeof shared_stats->last_artifact, "%s", name);
}

static void on_death() { save_artifact("crash"); }

// Time-outs and memory overruns, checked once a second from a thread of their own.
static void watchdog(int timeout, int rss_limit_mb) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Loaded once: a second load could return 0 if the run ended in between, and the time
        // since 0 would look like a huge overrun.
        std::uint64_t started = run_started.load();
        // Checked once a second, so a limit of 20 s is noticed at about 20 to 21 s. Zero or less
        // turns the check off.
        if (started && timeout > 0 && now_ms() - started > std::uint64_t(timeout) * 1000) {
            std::fprintf(stderr, "==fuzz== one input ran longer than %d s\n", timeout);
            save_artifact("timeout");
            // Leaves at once, without destructors or exit handlers, since the main thread is still
            // inside the target. The non-zero status is what supervise counts as a failure.
            std::_Exit(70);
        }
        long pages = 0, resident = 0;
        // The second field is the resident size in pages. If it cannot be read it stays 0, and the
        // memory check passes.
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        // Whole megabytes are compared: with 4096-byte pages and a limit of 2048, 524544 pages
        // make 2049 and trip it, while 2048.9 rounds down and does not. Between runs nothing is
        // checked, as no input could be blamed.
        if (started && resident * sysconf(_SC_PAGESIZE) / (1 << 20) > rss_limit_mb) {
            std::fprintf(stderr, "==fuzz== resident memory above %d MB\n", rss_limit_mb);
            save_artifact("oom");
            std::_Exit(71);
        }
    }
}

static void run_one(const Bytes& input) {
    // Must come before run_started is set: a non-zero start tells the watchdog that `current`
    // holds the input to blame.
    current = input;
    run_started = now_ms();
    LLVMFuzzerTestOneInput(current.data(), current.size());
    run_started = 0;
    // Reached only when the target returns, so an input that crashes is not in the count.
    ++total_runs;
    if (shared_stats) ++shared_stats->runs;
}

// ---- mutation ----

struct Mutator {
    std::mt19937_64 rng;
    std::vector<Bytes> dict;
    std::size_t max_len;

    // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero. A caller about to index must
    // still rule out an empty range itself.
    std::size_t below(std::size_t n) { return n ? rng() % n : 0; }

    // Changes `b` in place. The corpus must not be empty, as the splice and chunk steps index it
    // unchecked, and `b` must not be one of its elements; fuzz() passes a copy.
    void mutate(Bytes& b, const std::vector<Bytes>& corpus) {
        // Small numbers and the edges of 8, 16, 32 and 64-bit integers, where bounds and sign
        // handling tend to go wrong. Cases 6 and 7 draw from it.
        static const std::int64_t interesting[] = {0,
                                                   1,
                                                   -1,
                                                   2,
                                                   7,
                                                   8,
                                                   16,
                                                   32,
                                                   64,
                                                   100,
                                                   127,
                                                   128,
                                                   255,
                                                   256,
                                                   512,
                                                   1000,
                                                   1024,
                                                   4096,
                                                   32767,
                                                   32768,
                                                   65535,
                                                   65536,
                                                   0x7fffffff,
                                                   0x80000000LL,
                                                   0xffffffffLL,
                                                   INT64_MAX,
                                                   INT64_MIN};
        // One to six changes are stacked, so an input can move past a check that no single change
        // would satisfy.
        int count = 1 + static_cast<int>(below(6));
        for (int k = 0; k < count; ++k) {
            // Drawn anew each time because the size changes. The + 1 lets an insertion land at the
            // very end.
            std::size_t pos = below(b.size() + 1);
            switch (below(12)) {
                case 0:  // flip one bit
                    if (!b.empty()) b[below(b.size())] ^= 1u << below(8);
                    break;
                case 1:  // set a random byte
                    if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(rng());
                    break;
                case 2: {  // set an interesting byte
                    static const std::uint8_t v[] = {0,   1,   0x7f, 0x80, 0xff, '0',
                                                     '9', ' ', '\n', '\t', '"',  '<'};
                    if (!b.empty()) b[below(b.size())] = v[below(sizeof v)];
                    break;
                }
                case 3: {  // insert random bytes, or one byte repeated
                    std::size_t n = 1 + below(8);
                    std::uint8_t fill = static_cast<std::uint8_t>(rng());
                    bool same = rng() & 1;
                    Bytes ins(n);
                    for (auto& c : ins) c = same ? fill : static_cast<std::uint8_t>(rng());
                    b.insert(b.begin() + pos, ins.begin(), ins.end());
                    break;
                }
                case 4: {  // delete a chunk
                    if (b.empty()) break;
                    // At most 64 bytes and never past the end: with 10 bytes and at = 7, n is 1 to
                    // 3.
                    std::size_t at = below(b.size()), n = 1 + below(std::min<std::size_t>(b.size() - at, 64));
                    b.erase(b.begin() + at, b.begin() + at + n);
                    break;
                }
                case 5: {  // duplicate a chunk somewhere
                    if (b.empty()) break;
                    std::size_t at = below(b.size()), n = 1 + below(std::min<std::size_t>(b.size() - at, 64));
                    // A copy is needed, since inserting a vector's own range into itself is not
                    // allowed.
                    Bytes chunk(b.begin() + at, b.begin() + at + n);
                    // One time in four the chunk is repeated 1 to 16 times, which builds long runs
                    // and deep nesting.
                    int times = rng() % 4 == 0 ? 1 + static_cast<int>(below(16)) : 1;
                    for (int t = 0; t < times; ++t) b.insert(b.begin() + pos, chunk.begin(), chunk.end());
                    break;
                }
                case 6: {  // an interesting integer, 1/2/4/8 bytes, either byte order
                    std::size_t width = std::size_t(1) << below(4);
                    // Also covers the empty input, as the width is at least 1.
                    if (b.size() < width) break;
                    std::uint64_t v = static_cast<std::uint64_t>(interesting[below(std::size(interesting))]);
                    std::size_t at = below(b.size() - width + 1);
                    bool big = rng() & 1;
                    // Only the low `width` bytes are written: 1000 (0x03e8) in two bytes is 03 e8
                    // big-endian and e8 03 little-endian, while 256 in one byte becomes 0.
                    for (std::size_t i = 0; i < width; ++i)
                        b[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? width - 1 - i : i)));
                    break;
                }
                case 7: {  // a run of decimal digits replaced by an interesting number
                    // The search may begin inside a number and then replaces only its tail: "1234"
                    // entered at 2 with 65536 becomes "1265536".
                    std::size_t at = below(b.size());
                    while (at < b.size() && !std::isdigit(b[at])) ++at;
                    if (at >= b.size()) break;
                    std::size_t end = at;
                    while (end < b.size() && std::isdigit(b[end])) ++end;
                    std::string n = std::to_string(interesting[below(std::size(interesting))]);
                    // One time in four a random unsigned 64-bit value is used instead, which may
                    // be too large for a signed one.
                    if (rng() % 4 == 0) n = std::to_string(rng());
                    b.erase(b.begin() + at, b.begin() + end);
                    b.insert(b.begin() + at, n.begin(), n.end());
                    break;
                }
                case 8:
                // Two of the twelve labels lead here, so tokens are tried twice as often as
                // another change.
                case 9: {  // a dictionary token, inserted or written over
                    if (dict.empty()) break;
                    const Bytes& t = dict[below(dict.size())];
                    // A token longer than the input can only be inserted; this test also keeps the
                    // subtraction below from wrapping.
                    if (rng() & 1 || b.size() < t.size()) {
                        b.insert(b.begin() + pos, t.begin(), t.end());
                    } else {
                        std::copy(t.begin(), t.end(), b.begin() + below(b.size() - t.size() + 1));
                    }
                    break;
                }
                case 10: {  // splice: this input's head with another's tail
                    const Bytes& o = corpus[below(corpus.size())];
                    if (o.empty()) break;
                    // Less than the size, so at least one byte of the other input's tail is taken.
                    std::size_t cut = below(o.size());
                    b.resize(pos);
                    b.insert(b.end(), o.begin() + cut, o.end());
                    break;
                }
                case 11: {  // insert a chunk of another input
                    const Bytes& o = corpus[below(corpus.size())];
                    if (o.empty()) break;
                    std::size_t at = below(o.size()),
                                n = 1 + below(std::min<std::size_t>(o.size() - at, 128));
                    b.insert(b.begin() + pos, o.begin() + at, o.begin() + at + n);
                    break;
                }
            }
        }
        // Cut once at the end, so the input may outgrow the limit between steps.
        if (b.size() > max_len) b.resize(max_len);
    }
};

// ---- modes ----

// Whether `input` still fails in a child process (any exit but 0).
static bool fails(const Bytes& input, int timeout) {
    // Each try has a process of its own, so a crash ends the try and not the minimizing.
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::alarm(static_cast<unsigned>(timeout));
        // /dev/null is not a folder, so opening a file below it fails and save_artifact writes
        // none.
        artifact_prefix = "/dev/null/";  // keep no artifacts of the tries
        run_one(input);
        // Status 0 is reached only if the target returned. A sanitizer's exit, a signal or the
        // alarm, which stands in for the watchdog here, counts as a failure.
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Removes chunks, largest first, as long as the input still fails.
static int minimize(const std::string& path, const Options& o) {
    Bytes b = read_file(path);
    if (!fails(b, o.timeout)) return std::fprintf(stderr, "==fuzz== %s does not fail\n", path.c_str()), 1;
    // The chunk starts at half the input and halves after each pass: 100 bytes are tried with 50,
    // 25, 12, 6, 3 and 1.
    for (std::size_t chunk = std::max<std::size_t>(b.size() / 2, 1); chunk >= 1; chunk /= 2) {
        // After a successful removal `at` stays, because the following bytes have moved into its
        // place; only a chunk that is needed is stepped over. Any failure keeps the cut, even one
        // unlike the first.
        for (std::size_t at = 0; at + chunk <= b.size();) {
            Bytes t = b;
            t.erase(t.begin() + at, t.begin() + at + chunk);
            if (fails(t, o.timeout))
                b = std::move(t);
            else
                at += chunk;
        }
        if (chunk == 1) break;
    }
    std::string out = o.prefix + "minimized-" + fs::path(path).filename().string();
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    std::fprintf(stderr, "==fuzz== minimized %s to %zu bytes: %s\n", path.c_str(), b.size(), out.c_str());
    return 0;
}

static int fuzz(const Options& o, const std::vector<fs::path>& dirs) {
    std::vector<Bytes> corpus;
    std::size_t longest = 0;
    for (const auto& d : dirs) {
        std::error_code ec;
        // With the error code, a folder that cannot be opened counts as empty instead of throwing.
        for (const auto& e : fs::directory_iterator(d, ec))
            if (e.is_regular_file())
                corpus.push_back(read_file(e.path())), longest = std::max(longest, corpus.back().size());
    }
    // Keeps the corpus non-empty, which the random picks here and in mutate rely on.
    if (corpus.empty()) corpus.push_back({});
    // The limit is raised to the longest seed, so that mutating never cuts a large seed down to
    // max_len.
    Mutator m{std::mt19937_64(o.seed ? o.seed : std::random_device{}()), {}, std::max(o.max_len, longest)};
    if (!o.dict.empty()) m.dict = read_dict(o.dict);

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Started here and not in supervise, because a thread does not survive into a forked child.
    // Detached, it runs until the process ends.
    std::thread(watchdog, o.timeout, o.rss_limit_mb).detach();
    const std::vector<Bytes> seeds = corpus;
    // What the seeds reach is recorded first, so that later only edges beyond them count as new.
    // Seeds that add nothing stay in the corpus all the same.
    for (const auto& seed : seeds) run_one(seed), new_coverage();
    std::fprintf(stderr, "==fuzz== %zu seed inputs, coverage %zu, max_len %zu, %zu tokens\n", corpus.size(),
                 coverage(), m.max_len, m.dict.size());
    std::uint64_t runs = 0;
    double next_report = 10;
    Bytes input;
    while ((o.runs == 0 || runs < o.runs) && (o.seconds <= 0 || elapsed() < o.seconds)) {
        input = corpus[m.below(corpus.size())];
        m.mutate(input, corpus);
        run_one(input);
        ++runs;
        if (new_coverage()) {
            corpus.push_back(input);
            // Named by its hash, so the same input found again overwrites its own file.
            if (!o.queue.empty())  // kept for the next round of -keep_going
                std::ofstream(o.queue / ("input-" + std::to_string(fnv(input))), std::ios::binary)
                    .write(reinterpret_cast<const char*>(input.data()), input.size());
        }
        // The report looks at the clock only every 256 runs. Reports come at 10, 20 and so on to
        // 60 s, then once a minute.
        if ((runs & 255) == 0 && elapsed() >= next_report) {
            std::fprintf(stderr, "==fuzz== %.0f s: %llu runs, %.0f/s, corpus %zu, coverage %zu\n", elapsed(),
                         static_cast<unsigned long long>(runs), runs / elapsed(), corpus.size(), coverage());
            next_report = elapsed() < 60 ? next_report + 10 : next_report + 60;
        }
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in kilobytes, hence the division by 1024. The tiny minimum keeps the
    // rate from dividing by zero.
    std::fprintf(stderr,
                 "==fuzz== done: %llu runs in %.0f s (%.0f/s), corpus %zu, coverage %zu, peak RSS %ld MB\n",
                 static_cast<unsigned long long>(runs), elapsed(), runs / std::max(elapsed(), 1e-9),
                 corpus.size(), coverage(), ru.ru_maxrss / 1024);
    return 0;
}

// Runs the fuzzer in child processes until the time is up, starting a new one after each crash.
static int supervise(Options o, const std::vector<fs::path>& dirs) {
    // Shared, so counts written by a child outlive it; anonymous memory starts zeroed, so the run
    // count begins at 0.
    shared_stats = static_cast<SharedStats*>(
        ::mmap(nullptr, sizeof(SharedStats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    int crashes = 0;
    o.queue = o.prefix + "queue";
    std::error_code ec;
    fs::create_directories(o.queue, ec);
    std::vector<fs::path> all = dirs;
    // Each new child reads the queue as a corpus folder, so inputs found before a crash are not
    // lost with the process.
    all.push_back(o.queue);
    for (int round = 0; o.seconds <= 0 || elapsed() < o.seconds; ++round) {
        // Cleared so that a child that dies without saving an input is not reported under the
        // previous one's artifact.
        shared_stats->last_artifact[0] = 0;
        Options child = o;
        if (o.seconds > 0) child.seconds = o.seconds - elapsed();
        // Must come before the subtraction below, whose result would otherwise reach 0 and mean no
        // limit. With -runs=1000 and 400 done, the child gets 600.
        if (o.runs > 0 && shared_stats->runs >= o.runs) break;
        if (o.runs > 0) child.runs = o.runs - shared_stats->runs;
        // A fixed seed is moved on each round, 7, 8, 9 and so on; the same one could lead straight
        // back to the same crash.
        child.seed = o.seed ? o.seed + round : 0;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the supervisor, however it ends
            // Leaves here, so the child never goes on with the supervisor's loop.
            std::_Exit(fuzz(child, all));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that crashed had no chance to remove its own folder, so it is found by the
        // child's pid. A folder that is not there is no error.
        for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path(ec)})  // see temp_dir.h
            fs::remove_all(base / ("velmora-fuzz-" + std::to_string(pid)), ec);
        // A clean exit means the child used up its time or its runs, so no other is started.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
        ++crashes;
        std::fprintf(stderr, "==fuzz== failure %d at %.0f s: %s\n", crashes, elapsed(),
                     shared_stats->last_artifact);
    }
    std::fprintf(stderr, "==fuzz== total: %llu runs in %.0f s, %d failures\n",
                 static_cast<unsigned long long>(shared_stats->runs.load()), elapsed(), crashes);
    return crashes ? 1 : 0;
}

// Read by AddressSanitizer as it starts. handle_abort routes abort() through its report, and so
// through the death callback; with allocator_may_return_null=0 an allocation it cannot serve is a
// failure too.
extern "C" const char* __asan_default_options() {
    return "handle_abort=1:detect_leaks=0:allocator_may_return_null=0";
}
// Without halt_on_error the undefined-behaviour sanitizer would print its message and carry on,
// and the run would pass as good.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    // Set before any input runs, as save_artifact reads the global and not the options.
    artifact_prefix = o.prefix;
    __sanitizer_set_death_callback(on_death);
    std::vector<fs::path> dirs, files;
    // Whatever is not a folder goes to `files`, a path that does not exist included.
    for (const auto& p : o.paths) (fs::is_directory(p) ? dirs : files).push_back(p);
    if (o.minimize) {
        for (const auto& f : files) minimize(f, o);
        return 0;
    }
    // One file among the arguments is enough to choose replay; folders given with it are then not
    // fuzzed.
    if (!files.empty()) {
        reproducing = true;
        std::thread(watchdog, o.timeout, o.rss_limit_mb).detach();
        for (const auto& f : files) {
            std::fprintf(stderr, "==fuzz== running %s\n", f.c_str());
            run_one(read_file(f));
        }
        // A failure would have ended the process, so getting here means that each file ran
        // through.
        std::fprintf(stderr, "==fuzz== %zu inputs ran without a fault\n", files.size());
        return 0;
    }
    // Without any limit the loop would never end. With -runs alone the time stays unlimited.
    if (o.seconds <= 0 && o.runs == 0) o.seconds = 60;
    return o.keep_going ? supervise(o, dirs) : fuzz(o, dirs);
}
