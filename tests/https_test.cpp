// HTTPS GETs over libcurl, against a local HTTPS server: how the body is held.
#include "https.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "support/https_server.h"

TEST(https, holds_an_answer_without_a_length_once) {
    // An answer that only its end measures, at its limit. Growing the body by doubling copies it, at
    // one of these sizes an eighth of an octave apart, out of a buffer nearly as large as the answer
    // while both are held: close to twice the answer at the peak.
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    for (std::uint64_t size = 16 * mib; size < 32 * mib; size += 2 * mib) {
        SCOPED_TRACE(size / mib);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // A child of its own, server included, so the peak is this transfer's alone.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            std::string report;
            try {
                https_server::HttpsServer server;
                https_server::Response piece;
                piece.body = std::string(mib, 'b');
                piece.repeat = size / mib;
                server.route("/bundle", piece);
                https::Options http;
                http.ca_file = server.ca_file();
                rusage before{}, after{};
                ::getrusage(RUSAGE_SELF, &before);
                auto got = https::get(server.url("/bundle"), size, http);
                ::getrusage(RUSAGE_SELF, &after);
                report = got ? std::to_string(got->body.size()) + " " +
                                   std::to_string((after.ru_maxrss - before.ru_maxrss) * 1024)
                             : "failed: " + got.error().text;
            } catch (const std::exception& e) {
                report = std::string("failed: ") + e.what();
            }
            (void)!::write(out[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string report;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            report.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        std::uint64_t received = 0, peak = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "%" SCNu64 " %" SCNu64, &received, &peak), 2) << report;
        EXPECT_EQ(received, size);
        // The answer once, and a margin for the TLS client and the server's own piece.
        EXPECT_LT(peak, size + size / 2) << peak / mib << " MiB at the peak";
    }
}
