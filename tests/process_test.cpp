// Running a child process: an empty standard input, and output past the limit ending the child.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "adb.h"
#include "support/testing.h"

namespace {

// The process's peak resident size so far, in KiB.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Puts a pipe that holds a line and stays open in place of this process's standard input, as a
// terminal would be: a child that inherited it would read the line and then wait.
class BusyStdin {
  public:
    BusyStdin() {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(0);
        ::dup2(p[0], 0);
        ::close(p[0]);
        writer_ = p[1];
        if (::write(writer_, "typed\n", 6) != 6) throw std::runtime_error("write");
    }
    ~BusyStdin() {
        ::dup2(saved_, 0);
        ::close(saved_);
        ::close(writer_);
    }

  private:
    int saved_ = -1;
    int writer_ = -1;
};

}  // namespace

TEST(process, a_child_reads_an_empty_standard_input) {
    BusyStdin busy;
    auto cat = process::run({"/bin/sh", "-c", "cat; echo \"eof $?\""}, std::chrono::seconds(10));
    ASSERT_TRUE(cat) << cat.error().text;
    EXPECT_EQ(cat->out, "eof 0\n");
    EXPECT_EQ(cat->status, 0);

    // adb's commands likewise: cat as adb prints nothing and ends at once.
    adb::Adb adb{"/bin/cat", std::chrono::seconds(10)};
    EXPECT_EQ(adb.run({}), "");
}

TEST(process, output_past_the_limit_ends_the_child_and_fails) {
    struct Case {
        std::vector<std::string> argv;
        std::size_t limit;
    } cases[] = {
        // More than the default limit on standard output, then a clean exit.
        {{"/bin/sh", "-c", "head -c 67108864 /dev/zero"}, process::default_output_limit},
        // The same on standard error.
        {{"/bin/sh", "-c", "head -c 67108864 /dev/zero >&2"}, process::default_output_limit},
        // A flood that never ends by itself.
        {{"/usr/bin/yes", "flood"}, process::default_output_limit},
        {{"/usr/bin/yes", "flood"}, 1000},
    };
    for (const auto& c : cases) {
        const long before = peak_kib();
        const auto start = std::chrono::steady_clock::now();
        auto got = process::run(c.argv, std::chrono::seconds(60), c.limit);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(got) << c.argv.back() << ": " << got->out.size() << " + " << got->err.size() << " bytes";
        EXPECT_EQ(got.error().kind, process::Failure::TooMuchOutput) << got.error().text;
        // Ended, not waited for until the time limit.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.argv.back();
        // Kept no more than the limit (the unbounded run kept all 64 MiB, or gigabytes).
        EXPECT_LT(peak_kib() - before, 24 * 1024) << c.argv.back();
    }
    auto got = process::run({"/usr/bin/yes"}, std::chrono::seconds(60));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "printed more than 4 MiB");
    got = process::run({"/usr/bin/yes"}, std::chrono::seconds(60), 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "printed more than 1000 bytes");
}

TEST(process, output_up_to_the_limit_is_kept_whole) {
    auto got = process::run({"/bin/sh", "-c", "head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2"},
                            std::chrono::seconds(30), 1000);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->out, std::string(1000, '\0'));
    EXPECT_EQ(got->err, std::string(1000, '\0'));
    static_assert(process::default_output_limit < 16u << 20);
    static_assert(process::default_output_limit >= 1u << 20);
}

TEST(process, a_flooding_adb_is_a_failed_command) {
    // An adb, or a phone's getprop or dumpsys behind it, that prints for ever.
    testing_support::TempDir dir;
    testing_support::write_file(dir / "adb", "#!/bin/sh\nexec /usr/bin/yes flood\n");
    std::filesystem::permissions(dir / "adb", std::filesystem::perms(0755));
    adb::Adb flood{dir / "adb", std::chrono::seconds(60)};
    const long before = peak_kib();
    EXPECT_EQ(flood.run({"devices"}), std::unexpected(std::string("printed more than 4 MiB")));
    EXPECT_TRUE(flood.devices().empty());
    EXPECT_EQ(flood.model("A"), std::nullopt);
    EXPECT_EQ(flood.battery("A"), std::nullopt);
    auto linked = flood.link("A", 0);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Port 8555 on this computer is busy or blocked: printed more than 4 MiB");
    EXPECT_LT(peak_kib() - before, 24 * 1024);
}
