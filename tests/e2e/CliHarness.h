/*
 * Lets a test call the command line program as a function and look at what it wrote. RunCli points
 * a CliEnvironment at string streams, passes it to RunVeskCli and returns the status with both
 * texts. JobArgs and operator+ build the argument list, and CountOf counts matches in the output.
 */
#pragma once
// Runs vesk-cli in-process with captured streams against the loopback map server.

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "cli/VeskCli.h"

namespace vesktest {

struct CliResult {
    int m_nStatus = -1;
    std::string m_strOut;
    std::string m_strErr;
};

// The pointers are borrowed and handed on as they are, so their targets must outlive the run.
struct CliRunOptions {
    CWorkerFactory* m_pFactory = nullptr;
    std::atomic<bool>* m_pInterrupt = nullptr;
    bool m_bTerminal = false;
    bool m_bColor = false;
    int m_nWidth = 80;
};

inline CliResult RunCli(const std::vector<std::string>& args, CliRunOptions options = {}) {
    std::ostringstream out;
    std::ostringstream err;
    CliEnvironment env;
    env.m_pOut = &out;
    env.m_pErr = &err;
    env.m_bOutTerminal = options.m_bTerminal;
    // One option colours both streams, while m_bTerminal concerns standard output alone.
    env.m_bOutColor = options.m_bColor;
    env.m_bErrColor = options.m_bColor;
    const int width = options.m_nWidth;
    env.m_widthFn = [width] { return width; };
    env.m_pInterrupt = options.m_pInterrupt;
    env.m_pFactory = options.m_pFactory;
    CliResult result;
    result.m_nStatus = RunVeskCli(args, env);
    result.m_strOut = out.str();
    result.m_strErr = err.str();
    return result;
}

// The settings of a plain job: Url, Method None, Path, Filemask "{x}_{y}.png", the ranges
// 0..x2 and 0..y2, the number of workers, and short time-outs so that no fault can hang.
inline std::vector<std::string> JobArgs(const std::string& url, const std::string& path, int x2,
                                        int y2, int sockets) {
    return {"--set", "Url=" + url,
            "--set", "Method=0",
            "--set", "Path=" + path,
            "--set", "Filemask={x}_{y}.png",
            "--set", "X2=" + std::to_string(x2),
            "--set", "Y2=" + std::to_string(y2),
            "--set", "Maxsockets=" + std::to_string(sockets),
            "--set", "Retries=1",
            "--set", "Timeout_c=5000",
            "--set", "Timeout_r=5000",
            "--set", "Timeout_s=5000"};
}

// Works on a copy of `a`, so both operands stay unchanged. Repeated settings are not merged: those
// of `b` simply follow.
inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Matches do not overlap: "aa" is found twice in "aaaa", at 0 and 2. `what` must not be empty, or
// the position would never advance.
inline int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

}  // namespace vesktest
