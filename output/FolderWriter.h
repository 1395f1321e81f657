#pragma once
// One worker's writer into the folder of files. An attempt's body goes into an unnamed file in
// the tile's folder, linked under the final name once whole: one change of the folder per tile,
// where creating "$" + name and renaming it makes two, and with many workers writing into one
// folder those changes are what the job waits on. Where no unnamed file can be made, the body
// goes to "$" + name, created afresh (never through a link), and is renamed. A file that already
// has the final name is replaced by a rename, never removed first.

#include <cstddef>
#include <string>

#include "engine/TileStore.h"
#include "output/FileThreads.h"

class CFolderStore;

class CFolderWriter : public CTileWriter, private CHandedTask {
public:
    explicit CFolderWriter(CFolderStore& store);
    ~CFolderWriter() override;
    CFolderWriter(const CFolderWriter&) = delete;
    CFolderWriter& operator=(const CFolderWriter&) = delete;

    static constexpr std::size_t HOLD_BYTES = 64 * 1024;

    bool Begin(const TileKey& key) override;
    bool Write(const char* data, std::size_t length) override;
    bool Commit() override;
    // With `keepPartial` the body stays as "$" + name (an older "$" file of that name gives
    // way); otherwise nothing of it remains.
    void Abandon(bool keepPartial) override;
    const std::string& ErrorText() const override { return m_strError; }
    void SetValidators(const TileValidators& validators) override;
    // The file's time of change becomes now; new validators replace the kept ones.
    bool Renew(const TileKey& key, const TileValidators& validators) override;

private:
    // Commit's file-system work on the store's file threads: the unnamed file made and
    // written on any of them, and named in its folder's lane (no two threads naming files in
    // one folder at once); a named temporary file is made in the lane as well.
    void RunHanded() override;
    bool InLane(std::size_t& lane) override;
    void RunInLane() override;
    bool CommitNow();
    // The file made and written (the held bytes), its validators set; on a failure what was
    // written is left as the "$" file.
    bool Prepare();
    bool OpenFolder(int target);
    bool OpenFile();
    bool OpenFileInFolder();
    bool RemakeFolder();
    bool WriteFile(const char* data, std::size_t length);
    // Makes the file and writes the held bytes into it, inside the gate.
    bool OpenHeld();
    bool LinkUnnamed(const std::string& name);
    // Gives the written file its final name (Commit's second half).
    bool Name();
    bool NameTemporary();
    void CloseFile();
    void SetOpenError(int error);
    void SetWriteError(int error);
    std::string TemporaryText() const;
    std::string FinalText() const;

    CFolderStore& m_store;
    // The current tile: its name relative to the target, its folder and the names in there.
    std::string m_strRelative;
    std::string m_strFolder;
    std::string m_strFile;
    std::string m_strTemporary;
    // The last folder below the target that was opened, kept for the next tile in it.
    std::string m_strOpenFolder;
    int m_nOpenFolder = -1;
    int m_nFolder = -1;  // the current tile's folder: the target's descriptor or m_nOpenFolder
    int m_nFile = -1;
    bool m_bBegun = false;        // a tile is begun; without a file yet its bytes are in m_held
    std::string m_held;           // reused from tile to tile
    bool m_bUnnamed = false;      // m_nFile is unnamed, not yet linked anywhere
    bool m_bTmpfileWorks = true;  // cleared where the file system has no unnamed files
    bool m_bEmptyPathWorks = true;  // cleared where the kernel refuses links by descriptor
    bool m_bCommitted = false;    // what the handed-over commit came to
    bool m_bNameInLane = false;   // the handed-over commit goes on in the folder's lane
    int m_nOpenError = 0;         // why the last file could not be made
    bool m_bValidators = false;   // the next commit keeps these with its file
    TileValidators m_validators;
    std::string m_strError;
};
