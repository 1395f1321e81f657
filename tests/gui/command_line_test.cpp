// The desktop program's own options, run as a user runs them: the built binary, without a
// display.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ProgramResult {
    int m_nStatus = -1;  // the exit code, or 128 + the signal
    std::string m_strOut;
    std::string m_strErr;
};

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the program with `args` and a stripped environment: no display at all, and a Qt
// platform that does not exist, so that any attempt to open a window ends the process.
ProgramResult RunVesk(const std::vector<std::string>& args, const std::string& platform) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=" + platform,
                                        "HOME=/nonexistent"};
        std::vector<char*> argv;
        std::string program = VESK_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& arg : copy) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result;
    // Small outputs; the pipes' buffers hold them, so reading one after the other is safe.
    result.m_strOut = ReadAll(out[0]);
    result.m_strErr = ReadAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(CommandLineTest, InfoOptionsPrintAndExitWithoutOpeningAWindow) {
    const struct {
        std::vector<std::string> m_args;
        std::string m_strOutStart;
    } cases[] = {
        {{"--version"}, "vesk (Map Vesker) " VESK_PROJECT_VERSION "\n"},
        {{"--help"}, "Usage: vesk [OPTION] [FILE.vsk]\n"},
        {{"-h"}, "Usage: vesk [OPTION] [FILE.vsk]\n"},
        // Wherever it stands, before the end of the options.
        {{"job.vsk", "--version"}, "vesk (Map Vesker) "},
    };
    for (const auto& c : cases) {
        const ProgramResult result = RunVesk(c.m_args, "no-such-platform");
        EXPECT_EQ(result.m_nStatus, 0) << c.m_args.front() << "\n" << result.m_strErr;
        EXPECT_EQ(result.m_strOut.substr(0, c.m_strOutStart.size()), c.m_strOutStart)
            << result.m_strOut;
        EXPECT_EQ(result.m_strErr, "");
    }
    // The help names every option it has.
    const std::string help = RunVesk({"--help"}, "no-such-platform").m_strOut;
    for (const char* option : {"--help", "--version", "FILE.vsk"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

TEST(CommandLineTest, AnUnknownOptionIsAnErrorAndNoJobFile) {
    const ProgramResult result = RunVesk({"--frobnicate"}, "offscreen");
    EXPECT_EQ(result.m_nStatus, 2);
    EXPECT_NE(result.m_strErr.find("vesk: unknown option --frobnicate"), std::string::npos)
        << result.m_strErr;
    EXPECT_EQ(result.m_strOut, "");
}

}  // namespace
