/*
 * Starts a program with posix_spawn, its standard output going to a pipe and its standard error to
 * /dev/null. A test checks Started first, may then send signals, wait for the exit status and read
 * the output. The destructor kills and reaps a program whose end Wait has not seen.
 */
#pragma once
// A program run as a process of its own by a test, stopped by its PID.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesktest {

// A program as a process of its own, with its standard output in a pipe.
class CProgramProcess {
public:
    CProgramProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 loses the close-on-exec flag, so the program keeps only this write
        // end.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // On failure the PID is unspecified, so it is set back to -1 for Started and the
        // destructor.
        if (posix_spawn(&m_nPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            m_nPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // With the parent's write end closed, reading can reach the end of the output.
        m_nOut = out[0];
    }
    ~CProgramProcess() {
        // Once Wait has reaped the process, its PID may belong to another one and must not be
        // signalled.
        if (m_nPid > 0 && !m_bExited) {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        if (m_nOut >= 0) {
            ::close(m_nOut);
        }
    }

    CProgramProcess(const CProgramProcess&) = delete;
    CProgramProcess& operator=(const CProgramProcess&) = delete;

    bool Started() const { return m_nPid > 0; }
    void Signal(int number) const { ::kill(m_nPid, number); }
    // The exit status once the process has ended by itself within 30 s; -1 otherwise.
    int Wait() {
        // 3000 rounds of 10 ms make the 30 s. After an exit was seen, a further call returns the
        // stored status at once.
        for (int i = 0; i < 3000 && !m_bExited; ++i) {
            int status = 0;
            if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
                m_bExited = true;
                // An end by a signal gives -1, the same as a time-out.
                m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_bExited ? m_nStatus : -1;
    }
    // Blocks until every write end is closed, and empties the pipe: a second call finds nothing
    // more.
    std::string Output() const {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_nOut, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    pid_t m_nPid = -1;
    int m_nOut = -1;
    bool m_bExited = false;
    int m_nStatus = -1;
};

}  // namespace vesktest
