#pragma once
// The advisory lock that keeps two jobs from writing one MBTiles file at once. It is a
// flock on the database file itself (no side file is left behind), held from before SQLite
// opens the file until after it has closed it. SQLite's own POSIX locks are dropped by the
// kernel whenever the process closes any descriptor of the file, so a second attempt in the
// same process is refused from a registry of locked files before it opens a descriptor.

#include <string>

class CMbtilesLock {
public:
    CMbtilesLock() = default;
    ~CMbtilesLock();
    CMbtilesLock(const CMbtilesLock&) = delete;
    CMbtilesLock& operator=(const CMbtilesLock&) = delete;

    // Locks `path`, creating an empty file when `create` is set and there is none. Shared
    // locks (readers that must not see a file being written) go together; an exclusive one
    // stands alone. False with the reason in `error`.
    bool Acquire(const std::string& path, bool exclusive, bool create, std::string& error);
    void Release();

    bool Held() const { return m_bHeld; }
    // Whether the last Acquire was refused because another job holds the file.
    bool InUse() const { return m_bInUse; }
    // Whether Acquire made the file (so that a failed start can take it away again).
    bool Created() const { return m_bCreated; }

private:
    bool m_bHeld = false;
    bool m_bCreated = false;
    bool m_bInUse = false;
    unsigned long long m_nDevice = 0;
    unsigned long long m_nInode = 0;
};

// A new empty file beside `path` (in its folder, hidden, with a random suffix), made with the
// permissions the umask gives, for a result that takes its name only when complete.
bool CreateFileBeside(const std::string& path, std::string& created, std::string& error);
