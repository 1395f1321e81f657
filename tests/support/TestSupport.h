#pragma once
// Fixtures shared by the tests: a private temporary directory and a bounded wait.

#include <chrono>
#include <functional>
#include <string>

namespace vesktest {

// Built with AddressSanitizer or ThreadSanitizer (g++ and clang say it differently).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory's path, ending with "/" so that file names can be appended directly.
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& name) const { return m_strPath + name; }

private:
    std::string m_strPath;
};

// Polls the predicate every few milliseconds until it holds or the time-out passes.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be had), and whether
// something accepts connections on one.
int FreeLoopbackPort();
bool LoopbackConnects(int port);

// A server for the tests, started in its own process group (so that the stop reaches every
// child it starts) with its output into `log`: its process id, or -1. AwaitListening waits up
// to 30 s for it to accept on `port` and says why when it does not ("" when it does); `pid`
// becomes -1 when the server ended. StopServerGroup ends the group and removes `dir`.
int SpawnServerGroup(const char* const argv[], const std::string& log);
std::string AwaitListening(int& pid, int port, const std::string& name, const std::string& log);
void StopServerGroup(int pid, const std::string& dir);

// Runs `command` with sh, standard error joined to standard output (appended to `output`
// when given). The exit status, or -1 when it did not exit by itself.
int RunShell(const std::string& command, std::string* output = nullptr);

// Protobuf by hand, for small vector tiles: a length-delimited field (shorter than 128 bytes)
// and a varint field (below 128).
inline std::string ProtoField(int number, const std::string& bytes) {
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(bytes.size()) +
           bytes;
}
inline std::string ProtoVarint(int number, int value) {
    return std::string(1, static_cast<char>(number << 3)) + static_cast<char>(value);
}

}  // namespace vesktest
