#pragma once
// What the benchmarks that measure a child process share: a scratch folder and the child's
// peak memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vbench {

// A new folder under the temporary directory, with its trailing "/"; exits when none can be
// made.
inline std::string TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern + "/";
}

// Runs this program again with `args` (argv[0] first) and returns the child's peak resident
// memory in MiB, and in `seconds` how long it ran; -1 when it did not succeed.
inline double ChildPeakMiB(const std::vector<std::string>& args, double& seconds) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

}  // namespace vbench
