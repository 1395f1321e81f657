#pragma once
// The folder of files: every tile is a file whose name is the target path followed by the
// expanded file mask, written as an unnamed file linked under its name (or as "$" + name and
// renamed), so that a final name never holds a partial tile. A file mask with "/" makes a tree of
// folders below the target directory; they are created as needed and never reached through a
// symbolic link.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/TileStore.h"
#include "output/FileThreads.h"
#include "output/TestThreads.h"

// Switches for the paths that some systems take, so that tests can reach them anywhere.
struct FolderStoreOptions {
    // Unnamed files (O_TMPFILE, linked through /proc/self/fd). Off, or where /proc is missing,
    // every tile is written as "$" + name and renamed.
    bool m_bUnnamedFiles = true;
    // Folders below the target resolved by one openat2 call; off, or where the kernel lacks
    // it, component by component.
    bool m_bOpenat2 = true;
    // Threads that make and link the files of tiles held in memory; 0 leaves it to the
    // writers' own threads.
    int m_nFileThreads = CFileThreads::DefaultCount();
    // Unnamed files linked straight from their descriptor where the kernel allows it; off,
    // always through /proc/self/fd.
    bool m_bLinkByDescriptor = true;
    // The most folders kept open at once (FOLDERS_KEPT), before the limit of open files.
    std::size_t m_nFoldersKept = 0;
};

// Lets at most a few writers at once make and link their files in one folder, where the
// writers do it on their own threads (a body too large to hold, or no file threads). Every
// thread that creates a file takes the folder's lock in the kernel, which spins while it
// waits. With a thread per worker (32 of them into one folder), 6 at a time took the CPU per
// tile from 246 to 224 us at the same rate. The rest wait here asleep.
class CFolderGate {
public:
    explicit CFolderGate(int slots = 6) : m_nFree(slots) {}
    void Enter() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_free.wait(lock, [this] { return m_nFree > 0; });
        --m_nFree;
    }
    void Leave() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nFree;
        }
        m_free.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    int m_nFree;
};

class CFolderStore : public CTileStore {
public:
    explicit CFolderStore(FolderStoreOptions options = {});
    ~CFolderStore() override;
    CFolderStore(const CFolderStore&) = delete;
    CFolderStore& operator=(const CFolderStore&) = delete;

    // Targets the job's Path ("~" at its start is the home directory); a missing target
    // directory is made when the first tile is written.
    std::string Open(const JobSettings& settings) override;
    // The job's target directory: its Path with "~" expanded.
    static std::string TargetOf(const JobSettings& settings);
    // Every name inside the target directory and none shared by two tiles.
    std::string CheckPlan(const JobSettings& settings, const CTilePlan& plan) override;
    std::string CheckJob(const JobSettings& settings, const CJobBlocks& blocks) override;
    // Whether a regular file of the tile's name is there (not a link, nor reached through one
    // below the target), as the folder holds it at the test; a folder missing at its first
    // test in the job counts as empty for the rest of it (what the job writes there it does
    // not test again: no two tiles of a job share a name).
    bool Has(const TileKey& key) override;
    // Reads the first bytes of the file (through no link below the target).
    Stored HasImage(const TileKey& key) override;
    // Has or HasImage of each key, from any number of workers at once: each run has its own
    // scratch, and the folders' descriptors are shared.
    void HasRun(const TileKey* keys, std::size_t count, bool checkImage, Stored* stored) override;
    bool ConcurrentHas() const override { return true; }
    // The file's time of change is when the tile was stored or last found unchanged; the
    // server's ETag and Last-Modified are kept in extended attributes of the file.
    Stored Freshness(const TileKey& key, bool checkImage, TileFreshness& fresh) override;
    std::string Note() const override;
    CTileWriter* NewWriter() override;
    std::string Close() override;

    // Targets `path` as it is, without Open's "~" and without making a missing target (the
    // plain download of one request). Releases what the store held.
    void SetTarget(const std::string& path, bool createTarget);

    // For the writers. The target directory's descriptor, opened at the first need (and made
    // first when allowed and `create`); -1 with `error` set when it cannot be opened.
    int TargetDescriptor(bool create, int& error);
    // The descriptor of `folder` (below the target; made as needed with `create`), opened at
    // its first need and kept until the job ends, for every writer and for the tests of
    // skip-existing: a job walks its block row by row, so in a tree a worker's next tile is in
    // the next folder, and every folder of a row comes again in the next row. -1 with `error`
    // set when it cannot be opened (ENOENT: missing, without `create`); -1 with `error` 0
    // once FoldersKept() are kept, and the caller opens the folder itself.
    int KeptFolder(int target, const std::string& folder, bool create, int& error);
    // As many folders as the job meets, up to this many, fewer where the limit of open files
    // is low (a quarter of it, KeptDescriptors): a zoom-10 tree's 1,024 columns, or zoom 14's
    // 16,384, each opened once.
    static constexpr std::size_t FOLDERS_KEPT = 65536;
    std::size_t FoldersKept() const { return m_nFoldersKept.load(std::memory_order_relaxed); }
    // `fd` no longer names `folder` (it was removed): the next KeptFolder opens it again. The
    // descriptor stays open until the job ends, as another writer may still be using it.
    void ForgetFolder(const std::string& folder, int fd);
    // The path up to its last "/" (empty for none), as error texts show it.
    const std::string& Directory() const { return m_strDirectory; }
    // The rest of the path: the start of every file name.
    const std::string& Prefix() const { return m_strPrefix; }
    bool UnnamedFiles() const { return m_bUnnamedFiles; }
    bool UseOpenat2() const { return m_options.m_bOpenat2; }
    bool LinkByDescriptor() const { return m_options.m_bLinkByDescriptor; }
    // The gate of the folder `folder` (relative to the target, "" the target itself). Folders
    // share a few gates, so that a tree's writers rarely wait on one another.
    CFolderGate& Gate(const std::string& folder) {
        return m_gates[std::hash<std::string>{}(folder) % m_gates.size()];
    }

    // The extended attributes of a tile file that hold the server's validators.
    static constexpr const char* ETAG_ATTRIBUTE = "user.vesk.etag";
    static constexpr const char* MODIFIED_ATTRIBUTE = "user.vesk.last-modified";
    // Writes the validators into the attributes of the open file `fd` (an empty one is
    // removed). Where the file system has no such attributes, the store notes it and stops
    // trying: ages then rest on the files' times alone.
    void WriteValidators(int fd, const TileValidators& validators);

    // The file threads, where the job's workers hand their files over; null where they make
    // them themselves.
    CFileThreads* FileThreads() { return m_fileThreads.Enabled() ? &m_fileThreads : nullptr; }

private:
    // The scratch of one caller's tests: the tile's name split, the descriptor of its folder,
    // and the last folder looked up beyond those kept.
    struct Probe {
        Probe() = default;
        Probe(const Probe&) = delete;
        Probe& operator=(const Probe&) = delete;
        ~Probe();
        std::string m_strRelative;
        std::string m_strFolder;
        std::string m_strFile;
        int m_nFolder = -1;
        std::string m_strLookFolder;
        int m_nLookFolder = -1;
    };
    void Release();
    // Whether the tile is a regular file; leaves its folder's descriptor in `probe`.
    bool Find(const TileKey& key, Probe& probe);
    // What HasImage and Freshness read of a stored file: its first bytes with `checkImage`,
    // its time and attributes with `fresh`.
    Stored Inspect(const TileKey& key, bool checkImage, TileFreshness* fresh, Probe& probe);
    // The descriptor of the probe's folder for a test, without making it; -1 where it is
    // missing.
    int LookupFolder(Probe& probe);

    FolderStoreOptions m_options;
    bool m_bUnnamedFiles = false;
    std::string m_strDirectory;
    std::string m_strPrefix;
    bool m_bCreateTarget = false;
    std::mutex m_targetLock;
    std::atomic<int> m_nTarget{-1};
    // Shared by every test and writer that looks a folder up; taken alone only to add one.
    std::shared_mutex m_foldersLock;
    std::unordered_map<std::string, int> m_folders;  // kept folder descriptors
    std::atomic<std::size_t> m_nFoldersKept{FOLDERS_KEPT};
    std::vector<int> m_forgotten;                    // closed when the job ends
    // The scratch of the one-at-a-time tests (Has, HasImage, Freshness).
    Probe m_probe;
    // Folders ("" the target) that were missing at their first test in this job; the flag
    // spares a re-run of a whole tree the lock.
    std::mutex m_absentLock;
    std::unordered_set<std::string> m_absent;
    std::atomic<bool> m_bAnyAbsent{false};
    std::array<CFolderGate, 16> m_gates;
    CFileThreads m_fileThreads;
    CTestThreads m_testThreads;  // for the tests of long runs
    std::atomic<bool> m_bNoAttributes{false};  // the file system refused extended attributes
};
