#include "output/BeneathPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

// Cleared once a call has shown that the kernel has no openat2 (before Linux 5.6, or a
// sandbox that filters it).
std::atomic<bool> g_bOpenat2{true};

int Openat2(int base, const char* relative) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, base, relative, &how, sizeof(how)));
}

// One component below `parent`, never through a link; ELOOP for a link.
int OpenComponent(int parent, const std::string& name, bool create) {
    for (int tries = 0; tries < 2; ++tries) {
        const int fd =
            ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        const int error = errno;
        if (error == ENOTDIR) {
            // O_PATH with O_NOFOLLOW reports a link as "not a directory"; say what it is.
            struct stat info {};
            if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                errno = ELOOP;
                return -1;
            }
        }
        if (error != ENOENT || !create || tries > 0) {
            errno = error;
            return -1;
        }
        // Made by us or by another worker meanwhile; either way it is opened again above.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

int WalkFolder(int base, const std::string& relative, bool create) {
    int current = -1;  // owned once the first component is open
    std::size_t start = 0;
    std::string name;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        name.assign(relative, start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (current >= 0) {
                ::close(current);
            }
            errno = EXDEV;
            return -1;
        }
        const int next = OpenComponent(current >= 0 ? current : base, name, create);
        const int error = errno;
        if (current >= 0) {
            ::close(current);
        }
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    return current >= 0 ? current : ::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int OpenFolderBeneath(int base, const std::string& relative, bool create, bool openat2) {
    if (openat2 && g_bOpenat2.load(std::memory_order_relaxed)) {
        const int fd = Openat2(base, relative.c_str());
        if (fd >= 0) {
            return fd;
        }
        if (errno == ENOSYS) {
            g_bOpenat2.store(false, std::memory_order_relaxed);
        } else if (errno != ENOENT || !create) {
            return -1;
        }
    }
    return WalkFolder(base, relative, create);
}

void SplitFolder(const std::string& relative, std::string& folder, std::string& file) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        file.assign(relative);
    } else {
        folder.assign(relative, 0, slash + 1);
        file.assign(relative, slash + 1, std::string::npos);
    }
}
