/*
 * Finds a helper executable and runs it as a child process, giving back its exit status or an
 * error text. RunHelper spawns the child, lets Drain read both pipes to their end, and then has
 * WaitForHelper reap it. Reading comes before waiting, because a child blocked on a full pipe
 * would not exit. When the caller wants no output, no pipes are made and the child writes to the
 * streams it inherits.
 */
#include "output/HelperProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

std::string HelperProgram(const char* variable, const char* name, const char* folder) {
    // An explicit choice wins (tests, or a copy installed elsewhere).
    if (const char* chosen = std::getenv(variable); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    // With an error code passed in, a failed read_symlink gives an empty path instead of throwing,
    // and the search falls through to PATH.
    std::error_code ignored;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (!self.empty()) {
        // For a program at /opt/bin/main this tries /opt/bin/`name` and then /opt/`folder`/`name`.
        for (const auto& candidate :
             {self.parent_path() / name, self.parent_path().parent_path() / folder / name}) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
    }
    // A bare name is enough, as RunHelper starts it with posix_spawnp, which searches PATH.
    return name;
}

namespace {

// Reads both pipes until both are closed; false when `out` would pass `maxOut`.
bool Drain(int outFd, int errFd, std::string& out, std::size_t maxOut, std::string& err) {
    constexpr std::size_t ERR_KEPT = 4096;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    char buffer[65536];
    bool fits = true;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips a negative descriptor and sets its revents to 0, so the other pipe
                // can go on alone; two of them end the loop.
                fds[i].fd = -1;
                continue;
            }
            std::string& into = i == 0 ? out : err;
            if (i == 0 && out.size() + static_cast<std::size_t>(n) > maxOut) {
                // Read on and drop, so that the child is not stuck on a full pipe.
                fits = false;
                continue;
            }
            into.append(buffer, static_cast<std::size_t>(n));
            if (i == 1 && err.size() > ERR_KEPT) {
                err.erase(0, err.size() - ERR_KEPT);
            }
        }
    }
    return fits;
}

}  // namespace

namespace {

// Waits for `pid`; with `stop`, polls it and passes its signal on once.
bool WaitForHelper(pid_t pid, int& status, const HelperStop& stop) {
    bool sent = false;
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child still runs, which leaves room to ask
        // `stop`; without `stop` the call blocks.
        const pid_t done = ::waitpid(pid, &status, stop ? WNOHANG : 0);
        if (done == pid) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (done == 0) {
            // A result of 0 or less sends nothing and `stop` is asked again after 20 ms. Once a
            // signal is sent, the loop just waits for the exit.
            if (const int number = sent ? 0 : stop(); number > 0) {
                ::kill(pid, number);
                sent = true;
            }
            ::usleep(20000);
        }
    }
}

}  // namespace

int RunHelper(const std::string& program, const std::vector<std::string>& args, std::string* out,
              std::size_t maxOut, std::string* err, std::string& error, const HelperStop& stop) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out != nullptr) {
        // O_CLOEXEC closes the pipe ends in the child at exec; the copies made by dup2 lack the
        // flag and stay open as its output streams.
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            error = std::string("cannot run ") + program + ": " + std::strerror(errno);
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    bool fits = true;
    // The parent must drop its own write ends before reading, or Drain would never see the end of
    // either pipe.
    if (out != nullptr) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (rc == 0) {
            std::string ignored;
            fits = Drain(outPipe[0], errPipe[0], *out, maxOut, err != nullptr ? *err : ignored);
        } else {
            ::close(outPipe[0]);
            ::close(errPipe[0]);
        }
    }
    // posix_spawnp returns the error number itself, so the text comes from `rc` and not from
    // errno.
    if (rc != 0) {
        error = "cannot run " + program + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    if (!WaitForHelper(pid, status, stop)) {
        error = "lost " + program + ": " + std::strerror(errno);
        return -1;
    }
    if (!WIFEXITED(status)) {
        error = program + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    // Checked after the wait, so the child is reaped even when its output is refused.
    if (!fits) {
        error = program + " wrote more than " + std::to_string(maxOut) + " bytes";
        return -1;
    }
    return WEXITSTATUS(status);
}
