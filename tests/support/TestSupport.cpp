/*
 * Helpers for tests that touch the real system: temporary directories, whole-file access, shell
 * commands, polling, and servers run as child processes. For a server the order is
 * FreeLoopbackPort, SpawnServerGroup, AwaitListening and finally StopServerGroup. The last relies
 * on the process group that SpawnServerGroup sets up, and on the id that AwaitListening clears
 * when the server has already ended.
 */
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesktest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    // Fills in the X characters in place, hence the writable string.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    // Ends with a slash, so a file name can be appended directly.
    m_strPath = pattern + "/";
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; give write access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(m_strPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Removing an entry needs write access to its directory. A directory is reached here
        // before the iterator steps into it, so the added rights also let it be read.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_strPath, ec);
}

// The predicate is tested before the deadline, so it runs at least once even with a timeout of 0,
// and once more after the last sleep.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that cannot be opened reads as an empty string; tests that care use Exists as well.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The folder must exist, as ofstream creates none.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The parentheses make 2>&1 cover the whole command: in "a; b" it would otherwise apply to b
// alone. Output is appended to what the string holds. Returns the exit code, or -1 if the pipe
// failed or the shell was ended by a signal.
int RunShell(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Read to the end even when nobody wants the output, or the command could block on a full
    // pipe.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer, n);
        }
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesktest

namespace vesktest {

// sin_port stays 0, so the kernel picks a free port and getsockname tells which. The port is not
// held after the return; 0 means failure.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// True once something listens: the kernel completes the connection, which does not yet show that
// the server answers requests.
bool LoopbackConnects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

int SpawnServerGroup(const char* const argv[], const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own id, which lets StopServerGroup
    // address it as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Returns an empty string on success. If the server has ended, it is reaped here and `pid` becomes
// -1, so a later StopServerGroup signals nothing. After the 600 rounds of 50 ms `pid` is kept, as
// the process still has to be stopped.
std::string AwaitListening(int& pid, int port, const std::string& name, const std::string& log) {
    for (int i = 0; i < 600; ++i) {
        if (LoopbackConnects(port)) {
            return "";
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return name + " ended at start; see " + log;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return name + " did not listen within 30 s; see " + log;
}

void StopServerGroup(int pid, const std::string& dir) {
    // The guard matters because the id is negated: 0 would signal the caller's own group, and -1
    // would turn into process 1. The signal reaches the server's helpers too, but only the direct
    // child can be waited for.
    if (pid > 0) {
        ::kill(-pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace vesktest
