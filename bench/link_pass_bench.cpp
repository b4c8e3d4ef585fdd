// What an idle pass of the link loop costs: adb present, nothing on the cable. It should run one
// child process ("adb devices") and take about as long as running that one child by itself.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "linker.h"
#include "process.h"

namespace fs = std::filesystem;

int main() {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::path adb = dir / "adb";
    fs::path count = dir / "children";
    {
        std::ofstream script(adb);
        script << "#!/bin/sh\necho x >> '" << count.string() << "'\n"
               << "[ \"$1\" = devices ] && printf 'List of devices attached\\n\\n'\nexit 0\n";
    }
    fs::permissions(adb, fs::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);

    Shared shared(dir / "data");
    shared.adb.with([&](auto& path) { path = adb; });
    linker::PassState state;
    const fs::path map = dir / "data" / "phones.txt";
    linker::one_pass(shared, state, map);  // the first pass announces adb and starts its server
    fs::remove(count);

    using clock = std::chrono::steady_clock;
    const int rounds = 200;
    auto t0 = clock::now();
    for (int i = 0; i < rounds; ++i) linker::one_pass(shared, state, map);
    auto pass_time = clock::now() - t0;
    std::size_t children = 0;
    {
        std::ifstream in(count);
        for (std::string line; std::getline(in, line);) ++children;
    }
    t0 = clock::now();
    for (int i = 0; i < rounds; ++i) (void)process::run({adb.string(), "devices"});
    auto child_time = clock::now() - t0;

    auto us = [&](auto d) { return std::chrono::duration<double, std::micro>(d).count() / rounds; };
    std::printf("idle pass: %.0f us, %.2f child processes per pass\n", us(pass_time),
                static_cast<double>(children) / rounds);
    std::printf("one child (adb devices) alone: %.0f us\n", us(child_time));
    std::printf("ratio pass / one child: %.2f\n", us(pass_time) / us(child_time));
    fs::remove_all(dir);
    return children == static_cast<std::size_t>(rounds) ? 0 : 1;
}
