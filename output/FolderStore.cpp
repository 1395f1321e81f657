#include "output/FolderStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/JobSettings.h"
#include "engine/NameCheck.h"
#include "engine/OpenFiles.h"
#include "engine/TileSignature.h"
#include "output/BeneathPath.h"
#include "output/FolderWriter.h"

namespace {

std::string HomeDirectory() {
    const char* env = std::getenv("HOME");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return std::string();
}

// "~" alone or before a "/" stands for the home directory; "~" alone is that directory, so
// file names go into it rather than next to it.
std::string ExpandHome(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) {
        return path;
    }
    std::string home = HomeDirectory();
    if (home.empty()) {
        return path;
    }
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return home + (path.size() == 1 ? std::string("/") : path.substr(1));
}

// Unnamed files are linked through /proc/self/fd; without /proc they cannot be named.
bool ProcFdWorks() {
    static const bool works = ::access("/proc/self/fd", X_OK) == 0;
    return works;
}

}  // namespace

CFolderStore::CFolderStore(FolderStoreOptions options)
    : m_options(options), m_fileThreads(options.m_nFileThreads) {}

CFolderStore::~CFolderStore() {
    Release();
}

void CFolderStore::Release() {
    const int fd = m_nTarget.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    {
        std::lock_guard<std::shared_mutex> lock(m_foldersLock);
        for (const auto& [folder, kept] : m_folders) {
            ::close(kept);
        }
        m_folders.clear();
        for (const int forgotten : m_forgotten) {
            ::close(forgotten);
        }
        m_forgotten.clear();
    }
    if (m_probe.m_nLookFolder >= 0) {
        ::close(m_probe.m_nLookFolder);
        m_probe.m_nLookFolder = -1;
    }
    m_probe.m_strLookFolder.clear();
    m_probe.m_nFolder = -1;
    std::lock_guard<std::mutex> absent(m_absentLock);
    m_absent.clear();
    m_bAnyAbsent.store(false, std::memory_order_relaxed);
}

CFolderStore::Probe::~Probe() {
    if (m_nLookFolder >= 0) {
        ::close(m_nLookFolder);
    }
}

void CFolderStore::SetTarget(const std::string& path, bool createTarget) {
    Release();
    const std::size_t slash = path.rfind('/');
    m_strDirectory.assign(path, 0, slash == std::string::npos ? 0 : slash + 1);
    m_strPrefix.assign(NamePrefix(path));
    m_bCreateTarget = createTarget;
    // Sized at each start: the limit may have been raised since the store was made.
    m_nFoldersKept = KeptDescriptors(m_options.m_nFoldersKept > 0 ? m_options.m_nFoldersKept
                                                                   : FOLDERS_KEPT);
    // One request at a time (the plain download) until Open says what the job has.
    m_fileThreads.Stop();
    m_fileThreads.PlanFor(1);
    m_bUnnamedFiles = m_options.m_bUnnamedFiles && ProcFdWorks();
}

std::string CFolderStore::TargetOf(const JobSettings& settings) {
    return ExpandHome(settings.Path);
}

std::string CFolderStore::CheckPlan(const JobSettings& settings, const CTilePlan& plan) {
    return CheckFileNames(settings, plan);
}

std::string CFolderStore::CheckJob(const JobSettings& settings, const CJobBlocks& blocks) {
    return CheckJobNames(settings, blocks);
}

std::string CFolderStore::Open(const JobSettings& settings) {
    SetTarget(TargetOf(settings), true);
    m_fileThreads.PlanFor(settings.Maxsockets);
    return "";
}

std::string CFolderStore::Close() {
    m_fileThreads.Stop();
    m_testThreads.Stop();
    Release();
    return "";
}

CTileWriter* CFolderStore::NewWriter() {
    return new CFolderWriter(*this);
}

int CFolderStore::TargetDescriptor(bool create, int& error) {
    int fd = m_nTarget.load(std::memory_order_acquire);
    if (fd >= 0) {
        return fd;
    }
    std::lock_guard<std::mutex> lock(m_targetLock);
    fd = m_nTarget.load(std::memory_order_acquire);
    if (fd >= 0) {
        return fd;
    }
    // The target itself is the user's choice: it, and the path above it, may be links.
    const std::string directory = m_strDirectory.empty() ? std::string(".") : m_strDirectory;
    fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = errno;
    if (fd < 0 && error == ENOENT && create && m_bCreateTarget) {
        std::error_code code;
        std::filesystem::create_directories(directory, code);
        fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        error = code ? code.value() : errno;
    }
    if (fd >= 0) {
        m_nTarget.store(fd, std::memory_order_release);
    }
    return fd;
}

int CFolderStore::KeptFolder(int target, const std::string& folder, bool create, int& error) {
    {
        // Every tile's test and write looks its folder up; only a new folder waits for others.
        std::shared_lock<std::shared_mutex> shared(m_foldersLock);
        if (const auto it = m_folders.find(folder); it != m_folders.end()) {
            return it->second;
        }
    }
    std::lock_guard<std::shared_mutex> lock(m_foldersLock);
    if (const auto it = m_folders.find(folder); it != m_folders.end()) {
        return it->second;
    }
    error = 0;
    if (m_folders.size() >= m_nFoldersKept.load(std::memory_order_relaxed)) {
        return -1;
    }
    const int fd = OpenFolderBeneath(target, folder, create, m_options.m_bOpenat2);
    if (fd < 0) {
        error = errno;
        if (IsOutOfDescriptors(error) && !m_folders.empty()) {
            // The rest of the process holds more than its share: no more are kept, and the
            // caller opens this one itself once descriptors are free again.
            m_nFoldersKept.store(m_folders.size(), std::memory_order_relaxed);
            error = 0;
        }
        return -1;
    }
    m_folders.emplace(folder, fd);
    return fd;
}

void CFolderStore::ForgetFolder(const std::string& folder, int fd) {
    std::lock_guard<std::shared_mutex> lock(m_foldersLock);
    const auto it = m_folders.find(folder);
    if (it != m_folders.end() && it->second == fd) {
        m_forgotten.push_back(fd);
        m_folders.erase(it);
    }
}

int CFolderStore::LookupFolder(Probe& probe) {
    const std::string& folder = probe.m_strFolder;
    const auto markAbsent = [this](const std::string& name) {
        std::lock_guard<std::mutex> lock(m_absentLock);
        m_absent.insert(name);
        m_bAnyAbsent.store(true, std::memory_order_relaxed);
    };
    // A folder missing at its first test holds only what the job writes there, and the job
    // tests no name twice: its later tiles need no look.
    if (m_bAnyAbsent.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(m_absentLock);
        if (m_absent.count(folder) != 0) {
            return -1;
        }
    }
    int error = 0;
    const int target = TargetDescriptor(false, error);
    if (target < 0) {
        markAbsent(std::string());  // a target that does not exist yet holds no tile
        return -1;
    }
    if (folder.empty()) {
        return target;
    }
    // A folder that is missing, or that is reached only through a link, holds no tile: the
    // tile is fetched, and writing it reports the link. Beyond the folders kept, the last one
    // looked up is kept for the next test of the same probe.
    if (const int kept = KeptFolder(target, folder, false, error); kept >= 0 || error != 0) {
        if (error == ENOENT) {
            markAbsent(folder);
        }
        return kept;
    }
    if (probe.m_nLookFolder >= 0 && probe.m_strLookFolder == folder) {
        return probe.m_nLookFolder;
    }
    if (probe.m_nLookFolder >= 0) {
        ::close(probe.m_nLookFolder);
    }
    probe.m_nLookFolder = OpenFolderBeneath(target, folder, false, m_options.m_bOpenat2);
    if (probe.m_nLookFolder < 0 && errno == ENOENT) {
        markAbsent(folder);
    }
    probe.m_strLookFolder = probe.m_nLookFolder >= 0 ? folder : std::string();
    return probe.m_nLookFolder;
}

CTileStore::Stored CFolderStore::HasImage(const TileKey& key) {
    return Inspect(key, true, nullptr, m_probe);
}

CTileStore::Stored CFolderStore::Freshness(const TileKey& key, bool checkImage,
                                           TileFreshness& fresh) {
    fresh = TileFreshness{};
    return Inspect(key, checkImage, &fresh, m_probe);
}

void CFolderStore::HasRun(const TileKey* keys, std::size_t count, bool checkImage,
                          Stored* stored) {
    // Parts of a long run are tested on the test threads too.
    constexpr std::size_t PART = 16;
    const std::function<void(std::size_t)> part = [&](std::size_t index) {
        Probe probe;
        const std::size_t end = std::min(count, (index + 1) * PART);
        for (std::size_t i = index * PART; i < end; ++i) {
            stored[i] = checkImage ? Inspect(keys[i], true, nullptr, probe)
                        : Find(keys[i], probe) ? Stored::IMAGE
                                               : Stored::NONE;
        }
    };
    m_testThreads.Split((count + PART - 1) / PART, part);
}

namespace {

// One extended attribute of `fd` as text; empty where it is missing or unreadable.
std::string ReadAttribute(int fd, const char* name) {
    char value[512];
    const ssize_t n = ::fgetxattr(fd, name, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

CTileStore::Stored CFolderStore::Inspect(const TileKey& key, bool checkImage,
                                         TileFreshness* fresh, Probe& probe) {
    if (!Find(key, probe)) {
        return Stored::NONE;
    }
    // Find has split the name and found the folder.
    const int fd = ::openat(probe.m_nFolder, probe.m_strFile.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return Stored::NONE;
    }
    if (fresh != nullptr) {
        struct stat status {};
        if (::fstat(fd, &status) == 0) {
            fresh->m_nChecked = static_cast<std::int64_t>(status.st_mtim.tv_sec);
        }
        if (!m_bNoAttributes.load(std::memory_order_relaxed)) {
            fresh->m_validators.m_strEtag = ReadAttribute(fd, ETAG_ATTRIBUTE);
            fresh->m_validators.m_strLastModified = ReadAttribute(fd, MODIFIED_ATTRIBUTE);
        }
    }
    if (!checkImage) {
        ::close(fd);
        return Stored::IMAGE;
    }
    char head[SIGNATURE_BYTES];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return IsImageSignature(head, got) ? Stored::IMAGE : Stored::NOT_IMAGE;
}

void CFolderStore::WriteValidators(int fd, const TileValidators& validators) {
    if (m_bNoAttributes.load(std::memory_order_relaxed)) {
        return;
    }
    const std::pair<const char*, const std::string*> values[] = {
        {ETAG_ATTRIBUTE, &validators.m_strEtag},
        {MODIFIED_ATTRIBUTE, &validators.m_strLastModified},
    };
    for (const auto& [name, value] : values) {
        const int rc = value->empty() ? ::fremovexattr(fd, name)
                                      : ::fsetxattr(fd, name, value->data(), value->size(), 0);
        if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
            m_bNoAttributes.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

std::string CFolderStore::Note() const {
    if (!m_bNoAttributes.load(std::memory_order_relaxed)) {
        return {};
    }
    return "The file system of " + m_strDirectory +
           " keeps no extended attributes: stored tiles are asked about again by their files' "
           "times alone (If-Modified-Since), without the servers' ETags";
}

bool CFolderStore::Has(const TileKey& key) {
    return Find(key, m_probe);
}

bool CFolderStore::Find(const TileKey& key, Probe& probe) {
    probe.m_strRelative.assign(m_strPrefix).append(key.m_strName);
    if (!IsNameBeneath(probe.m_strRelative)) {
        return false;
    }
    SplitFolder(probe.m_strRelative, probe.m_strFolder, probe.m_strFile);
    // Looked up as the walk goes, in the folder's kept descriptor: no listing is held, so a
    // re-run's memory stays the same however many tiles the tree has.
    probe.m_nFolder = LookupFolder(probe);
    if (probe.m_nFolder < 0) {
        return false;
    }
    struct stat info {};
    return ::fstatat(probe.m_nFolder, probe.m_strFile.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}
