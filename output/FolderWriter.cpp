#include "output/FolderWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "engine/NameCheck.h"
#include "engine/OpenFiles.h"
#include "output/BeneathPath.h"
#include "output/FolderStore.h"

namespace {

constexpr std::size_t PLATFORM_TEXT_MAX = 254;

std::string ErrnoText(int error) {
    if (IsOutOfDescriptors(error)) {
        return OutOfDescriptorsText();
    }
    std::string text = std::strerror(error);
    if (text.size() > PLATFORM_TEXT_MAX) {
        text.resize(PLATFORM_TEXT_MAX);
    }
    return text;
}

}  // namespace

CFolderWriter::CFolderWriter(CFolderStore& store)
    : m_store(store), m_bEmptyPathWorks(store.LinkByDescriptor()) {}

CFolderWriter::~CFolderWriter() {
    CloseFile();
    if (m_nOpenFolder >= 0) {
        ::close(m_nOpenFolder);
    }
}

std::string CFolderWriter::TemporaryText() const {
    return m_store.Directory() + m_strFolder + m_strTemporary;
}

std::string CFolderWriter::FinalText() const {
    return m_store.Directory() + m_strFolder + m_strFile;
}

void CFolderWriter::SetOpenError(int error) {
    m_strError = "Error downloading file:\n" + ErrnoText(error);
}

void CFolderWriter::SetWriteError(int error) {
    m_strError = "Error writing file " + TemporaryText() + " :\n" + ErrnoText(error);
}

void CFolderWriter::CloseFile() {
    if (m_nFile >= 0) {
        ::close(m_nFile);
        m_nFile = -1;
    }
    m_bUnnamed = false;
}

bool CFolderWriter::OpenFolder(int target) {
    if (m_strFolder.empty()) {
        m_nFolder = target;
        return true;
    }
    int error = 0;
    if (const int kept = m_store.KeptFolder(target, m_strFolder, true, error); kept >= 0) {
        m_nFolder = kept;
        return true;
    }
    if (m_nOpenFolder >= 0 && m_strFolder == m_strOpenFolder) {
        m_nFolder = m_nOpenFolder;
        return true;
    }
    if (m_nOpenFolder >= 0) {
        ::close(m_nOpenFolder);
        m_nOpenFolder = -1;
    }
    int fd = -1;
    if (error == 0) {
        // The store keeps no more folders: this one is the writer's own.
        fd = OpenFolderBeneath(target, m_strFolder, true, m_store.UseOpenat2());
        error = errno;
    }
    if (fd < 0) {
        if (error == ELOOP || error == EXDEV) {
            m_strError = "Error downloading file:\n" + m_store.Directory() + m_strFolder +
                         " : a symbolic link below the target directory is not followed";
        } else {
            SetOpenError(error);
        }
        return false;
    }
    m_strOpenFolder = m_strFolder;
    m_nOpenFolder = fd;
    m_nFolder = fd;
    return true;
}

bool CFolderWriter::Begin(const TileKey& key) {
    CloseFile();
    m_bBegun = false;
    m_bValidators = false;
    m_held.clear();
    m_strError.clear();
    m_strRelative.assign(m_store.Prefix()).append(key.m_strName);
    SplitFolder(m_strRelative, m_strFolder, m_strFile);
    // "$" goes before the file's own name: "$" + a name with folders would name a folder that
    // does not exist. Without folders it stays "$" + the file mask's name, after the prefix.
    if (m_strFolder.empty()) {
        m_strTemporary.assign(m_strFile).insert(m_store.Prefix().size(), 1, '$');
    } else {
        m_strTemporary.assign(1, '$').append(m_strFile);
    }
    if (!IsNameBeneath(m_strRelative)) {
        // The start check refuses such names; this keeps a writer used on its own as safe.
        m_strError = "Error downloading file:\nThe file name \"" + key.m_strName +
                     "\" is not inside the target directory";
        return false;
    }
    int error = 0;
    const int target = m_store.TargetDescriptor(true, error);
    if (target < 0) {
        SetOpenError(error);
        return false;
    }
    if (!OpenFolder(target)) {
        return false;
    }
    m_bBegun = true;
    return true;
}

bool CFolderWriter::OpenFile() {
    if (OpenFileInFolder()) {
        return true;
    }
    return m_nOpenError == ENOENT && RemakeFolder() && OpenFileInFolder();
}

bool CFolderWriter::RemakeFolder() {
    // A folder that was removed while the job ran (the store keeps folders open) is made
    // again, once per tile, as a first tile in it would have made it.
    if (m_strFolder.empty()) {
        return false;
    }
    if (m_nFolder == m_nOpenFolder) {
        ::close(m_nOpenFolder);
        m_nOpenFolder = -1;
        m_strOpenFolder.clear();
    } else {
        m_store.ForgetFolder(m_strFolder, m_nFolder);
    }
    int error = 0;
    const int target = m_store.TargetDescriptor(true, error);
    return target >= 0 && OpenFolder(target);
}

bool CFolderWriter::OpenFileInFolder() {
    m_nOpenError = 0;
    if (m_store.UnnamedFiles() && m_bTmpfileWorks) {
        m_nFile = ::openat(m_nFolder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (m_nFile >= 0) {
            m_bUnnamed = true;
            return true;
        }
        if (errno == EOPNOTSUPP || errno == EISDIR) {
            m_bTmpfileWorks = false;  // this file system has none; not asked again
        }
    }
    // Created afresh, never opened through a link that someone planted under the name: a
    // stale "$" file (or link) is removed first.
    for (int tries = 0; tries < 2; ++tries) {
        m_nFile = ::openat(m_nFolder, m_strTemporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_nFile >= 0) {
            return true;
        }
        if (errno != EEXIST || tries > 0 || ::unlinkat(m_nFolder, m_strTemporary.c_str(), 0) != 0) {
            break;
        }
    }
    m_nOpenError = errno;
    SetOpenError(m_nOpenError);
    return false;
}

bool CFolderWriter::OpenHeld() {
    CFolderGate& gate = m_store.Gate(m_strFolder);
    gate.Enter();
    const bool opened = OpenFile();
    const bool ok = opened && WriteFile(m_held.data(), m_held.size());
    gate.Leave();
    m_held.clear();
    if (!opened) {
        m_bBegun = false;  // nothing was made, so nothing is left to keep
    }
    return ok;
}

bool CFolderWriter::Write(const char* data, std::size_t length) {
    if (!m_bBegun) {
        m_strError = "Error writing file " + TemporaryText() + " :\nno tile was begun";
        return false;
    }
    if (m_nFile < 0) {
        if (m_held.size() + length <= HOLD_BYTES) {
            m_held.append(data, length);
            return true;
        }
        if (!OpenHeld()) {
            return false;
        }
    }
    return WriteFile(data, length);
}

bool CFolderWriter::WriteFile(const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(m_nFile, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetWriteError(errno);
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CFolderWriter::LinkUnnamed(const std::string& name) {
    // Straight from the descriptor where the kernel allows it (the file's own opener from
    // Linux 6.10, anyone with CAP_DAC_READ_SEARCH): no walk through /proc for each tile.
    if (m_bEmptyPathWorks) {
        if (::linkat(m_nFile, "", m_nFolder, name.c_str(), AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
            return false;
        }
        m_bEmptyPathWorks = false;  // refused: through /proc from now on
    }
    char self[40];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", m_nFile);
    return ::linkat(AT_FDCWD, self, m_nFolder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool CFolderWriter::NameTemporary() {
    if (!m_bUnnamed) {
        return true;
    }
    if (!LinkUnnamed(m_strTemporary)) {
        if (errno != EEXIST || ::unlinkat(m_nFolder, m_strTemporary.c_str(), 0) != 0 ||
            !LinkUnnamed(m_strTemporary)) {
            return false;
        }
    }
    m_bUnnamed = false;
    return true;
}

bool CFolderWriter::Commit() {
    if (!m_bBegun) {
        m_strError = "Error writing file " + TemporaryText() + " :\nno tile was begun";
        return false;
    }
    m_bBegun = false;
    // A body held whole goes to the file threads; one that is already streaming into its file
    // (a large one) is finished here.
    if (CFileThreads* threads = m_store.FileThreads(); threads != nullptr && m_nFile < 0) {
        threads->Run(*this);
        return m_bCommitted;
    }
    CFolderGate& gate = m_store.Gate(m_strFolder);
    gate.Enter();
    const bool ok = CommitNow();
    gate.Leave();
    return ok;
}

void CFolderWriter::RunHanded() {
    m_bCommitted = false;
    // Making an unnamed file takes no lock of its folder: it is made here, in parallel.
    // Creating a "$" file takes the lock, as naming does: all of it goes to the lane.
    m_bNameInLane = !(m_store.UnnamedFiles() && m_bTmpfileWorks) || Prepare();
}

bool CFolderWriter::InLane(std::size_t& lane) {
    if (!m_bNameInLane) {
        return false;
    }
    lane = std::hash<std::string>{}(m_strFolder);
    return true;
}

void CFolderWriter::RunInLane() {
    m_bCommitted = CommitNow();
}

void CFolderWriter::SetValidators(const TileValidators& validators) {
    m_validators = validators;
    m_bValidators = true;
}

bool CFolderWriter::Renew(const TileKey& key, const TileValidators& validators) {
    if (!Begin(key)) {
        return false;
    }
    m_bBegun = false;
    const int fd =
        ::openat(m_nFolder, m_strFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || ::futimens(fd, nullptr) != 0) {
        m_strError = "Error renewing " + FinalText() + " :\n" + ErrnoText(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // A 304 need not repeat the validators; only those it sends replace the kept ones.
    if (!validators.Empty()) {
        TileValidators kept = validators;
        if (kept.m_strEtag.empty() || kept.m_strLastModified.empty()) {
            // The other one stays as it was.
            char value[512];
            if (kept.m_strEtag.empty()) {
                const ssize_t n = ::fgetxattr(fd, CFolderStore::ETAG_ATTRIBUTE, value, sizeof value);
                kept.m_strEtag.assign(value, n > 0 ? static_cast<std::size_t>(n) : 0);
            } else {
                const ssize_t n =
                    ::fgetxattr(fd, CFolderStore::MODIFIED_ATTRIBUTE, value, sizeof value);
                kept.m_strLastModified.assign(value, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
        }
        m_store.WriteValidators(fd, kept);
    }
    ::close(fd);
    return true;
}

bool CFolderWriter::CommitNow() {
    return Prepare() && Name();
}

bool CFolderWriter::Prepare() {
    bool ok = true;
    if (m_nFile < 0) {
        ok = OpenFile() && WriteFile(m_held.data(), m_held.size());
        m_held.clear();
    }
    if (ok && m_bValidators) {
        m_store.WriteValidators(m_nFile, m_validators);
    }
    m_bValidators = false;
    if (!ok && m_nFile >= 0) {
        // A write that failed leaves what it got as the "$" file, as a failed write streamed
        // into the file does.
        NameTemporary();
        CloseFile();
    }
    return ok;
}

bool CFolderWriter::Name() {
    if (m_bUnnamed) {
        // Linked under the final name in one step when no file has it yet; a file that is
        // there is replaced by a rename, as below. Where the folder went away after the file
        // was made in it (some file systems allow that), the link goes into it made again.
        if (LinkUnnamed(m_strFile) ||
            (errno == ENOENT && RemakeFolder() && LinkUnnamed(m_strFile))) {
            const int closed = ::close(m_nFile);
            const int closeError = errno;
            m_nFile = -1;
            m_bUnnamed = false;
            if (closed != 0) {
                ::unlinkat(m_nFolder, m_strFile.c_str(), 0);  // linked a moment ago, not whole
                SetWriteError(closeError);
                return false;
            }
            return true;
        }
        if (!NameTemporary()) {
            SetWriteError(errno);
            CloseFile();
            return false;
        }
    }
    const int closed = ::close(m_nFile);
    const int closeError = errno;
    m_nFile = -1;
    if (closed != 0) {
        SetWriteError(closeError);
        return false;
    }
    // One atomic step: the final name never names a partial file, nor goes missing.
    if (::renameat(m_nFolder, m_strTemporary.c_str(), m_nFolder, m_strFile.c_str()) != 0) {
        m_strError =
            "Error renaming " + TemporaryText() + " to " + FinalText() + " :\n" + ErrnoText(errno);
        return false;
    }
    return true;
}

void CFolderWriter::Abandon(bool keepPartial) {
    if (!m_bBegun) {
        return;
    }
    m_bBegun = false;
    if (m_nFile < 0) {
        if (!keepPartial) {
            m_held.clear();
            return;
        }
        // Held bytes worth keeping get their "$" file now, as if it had been there all along.
        OpenHeld();
        if (m_nFile < 0) {
            return;
        }
    }
    if (keepPartial) {
        NameTemporary();
    } else if (!m_bUnnamed) {
        ::unlinkat(m_nFolder, m_strTemporary.c_str(), 0);
    }
    CloseFile();
}
