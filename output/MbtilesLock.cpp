/*
 * Keeps jobs from using one MBTiles file in conflicting ways, both within this process and between
 * processes. Between processes an flock decides; within this one a registry, keyed by device and
 * inode so that two names of a file meet in one entry, counts the holders. Acquire gives up any
 * earlier hold, consults the registry, opens the file and then joins its entry or takes the flock.
 * Release counts a holder out, and the last one closes all descriptors, which ends the flock.
 */
#include "output/MbtilesLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace {

// A file locked by this process. Its descriptors stay open until the last holder lets go:
// closing any of them earlier would drop the flock (the first one) or SQLite's POSIX locks.
struct LockedFile {
    int m_nHolders = 0;  // -1: one exclusive holder
    std::vector<int> m_fds;
};

using FileId = std::pair<unsigned long long, unsigned long long>;

// Guards the registry and its entries. Acquire holds it from the first look to the last change, so
// two threads cannot both find a file free.
std::mutex g_registryMutex;
std::map<FileId, LockedFile>& Registry() {
    static std::map<FileId, LockedFile> registry;
    return registry;
}

std::string InUseText(const std::string& path) {
    return "The MBTiles file " + path + " is in use by another job";
}

// Asked only about a file that has an entry, and so a holder: an exclusive request then fails in
// any case, a shared one only against an exclusive holder.
bool Refuses(const LockedFile& file, bool exclusive) {
    return exclusive || file.m_nHolders < 0;
}

}  // namespace

CMbtilesLock::~CMbtilesLock() {
    Release();
}

bool CMbtilesLock::Acquire(const std::string& path, bool exclusive, bool create,
                           std::string& error) {
    // Must come before the guard below: Release locks the same mutex, which is not recursive.
    Release();
    m_bInUse = false;
    std::lock_guard<std::mutex> guard(g_registryMutex);
    auto& registry = Registry();
    struct stat st {};
    // Looked up by name before opening, so that a known conflict is refused without opening
    // another descriptor.
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed) {
        if (!S_ISREG(st.st_mode)) {
            error = path + " is not a regular file";
            return false;
        }
        const auto it = registry.find({st.st_dev, st.st_ino});
        if (it != registry.end() && Refuses(it->second, exclusive)) {
            error = InUseText(path);
            m_bInUse = true;
            return false;
        }
    } else if (!create) {
        error = "Cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // O_CLOEXEC keeps the descriptor, and the flock with it, from living on in a program that this
    // process starts.
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        error = "Cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Asked of the descriptor, since the name may have come to mean another file after the stat
    // above; the registry key is taken from this answer.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        ::close(fd);
        return false;
    }
    const FileId id{st.st_dev, st.st_ino};
    auto it = registry.find(id);
    if (it != registry.end()) {
        // Another name of a file this process holds, renamed or linked since the check above.
        if (Refuses(it->second, exclusive)) {
            // Kept although the request is refused: closing it now would drop the POSIX locks that
            // SQLite has on this file in this process.
            it->second.m_fds.push_back(fd);
            error = InUseText(path);
            m_bInUse = true;
            return false;
        }
        // No second flock is needed, as the entry's first descriptor already holds a shared one
        // for the whole process.
        ++it->second.m_nHolders;
        it->second.m_fds.push_back(fd);
    } else {
        // LOCK_NB makes a conflict fail at once; waiting here would block every other Acquire and
        // Release on the mutex.
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            // Saved first, because close may change errno.
            const int err = errno;
            ::close(fd);
            m_bInUse = err == EWOULDBLOCK;
            error = err == EWOULDBLOCK ? InUseText(path)
                                       : "Cannot lock " + path + ": " + std::strerror(err);
            return false;
        }
        LockedFile& file = registry[id];
        file.m_nHolders = exclusive ? -1 : 1;
        file.m_fds.push_back(fd);
    }
    m_bHeld = true;
    m_bCreated = !existed;
    m_nDevice = id.first;
    m_nInode = id.second;
    return true;
}

void CMbtilesLock::Release() {
    if (!m_bHeld) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_registryMutex);
    auto& registry = Registry();
    const auto it = registry.find({m_nDevice, m_nInode});
    if (it != registry.end()) {
        // Other shared holders remain, so this one's descriptor stays in the list too. A count of
        // 1 or -1 means the last holder.
        if (it->second.m_nHolders > 1) {
            --it->second.m_nHolders;
        } else {
            for (const int fd : it->second.m_fds) {
                ::close(fd);
            }
            registry.erase(it);
        }
    }
    m_bHeld = false;
    m_bCreated = false;
}

bool CreateFileBeside(const std::string& path, std::string& created, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate =
            folder + "." + name + "." + std::to_string(random() % 1000000000u) + ".part";
        // O_EXCL makes the call fail if the name exists, even as a symbolic link, so no existing
        // file is opened. For "d/a.mbtiles" the name is like "d/.a.mbtiles.123.part".
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            created = candidate;
            return true;
        }
        // Only a taken name is worth another number; a missing folder or a full disk would fail
        // the same way again.
        if (errno != EEXIST) {
            error = "Cannot create a file beside " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    error = "Cannot create a file beside " + path;
    return false;
}
