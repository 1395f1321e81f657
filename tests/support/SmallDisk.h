#pragma once
// A small tmpfs of its own inside a temporary folder, unmounted at the end: a disk that fills.
// Mounting needs the right to (root in the test container); tests skip without it.

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace vesktest {

class CSmallDisk {
public:
    // `size` as tmpfs takes it: "6m", "2m".
    explicit CSmallDisk(const std::string& folder, const std::string& size = "6m")
        : m_strFolder(folder) {
        std::filesystem::create_directory(folder);
        const std::string options = "size=" + size;
        m_bMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        m_nErrno = errno;
    }
    ~CSmallDisk() {
        if (m_bMounted) {
            ::umount2(m_strFolder.c_str(), MNT_DETACH);
        }
    }
    CSmallDisk(const CSmallDisk&) = delete;
    CSmallDisk& operator=(const CSmallDisk&) = delete;

    bool Mounted() const { return m_bMounted; }
    int Errno() const { return m_nErrno; }
    // Room again: the disk grows to 64 MiB, its files kept.
    bool Grow() {
        return ::mount("tmpfs", m_strFolder.c_str(), "tmpfs", MS_REMOUNT, "size=64m") == 0;
    }

private:
    std::string m_strFolder;
    bool m_bMounted = false;
    int m_nErrno = 0;
};

}  // namespace vesktest
