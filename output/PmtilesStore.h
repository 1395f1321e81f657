#pragma once
// The PMTiles output: every tile of a job goes into one PMTiles (version 3) archive, the
// bytes as served (a vector tile in one compression for all). A writer thread takes the
// bodies from a bounded queue into a CPmtilesArchive, whose spool beside the target holds
// them until Close writes the directories and gives the archive its name; until then the
// target is untouched, and a killed job leaves only the hidden spool.
//
// An archive cannot be changed in place, so a job on an existing archive builds a new one:
// the old archive's tiles are copied in at the start, the job's tiles replace those at their
// places, and the new archive takes the old one's name at the end. Skip-existing means "in
// the archive as it was when the job began". A killed job's spool is not resumed: its tiles
// were never in an archive, and the next job fetches them again.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "engine/TileStore.h"
#include "output/MbtilesQueue.h"
#include "output/PmtilesArchive.h"
#include "output/PmtilesReader.h"

class CPmtilesStore : public CTileStore {
public:
    // The writer only appends to a file, so a short queue keeps the workers going, and few
    // bodies in flight keep the allocator's arenas small.
    static constexpr std::size_t QUEUE_BYTES = 256u << 10;

    CPmtilesStore();
    ~CPmtilesStore() override;

    std::string Open(const JobSettings& settings) override;
    static std::string FileOf(const JobSettings& settings);
    bool Has(const TileKey& key) override;
    CTileWriter* NewWriter() override;
    std::string Close() override;

private:
    void WriterLoop();

    CMbtilesQueue m_queue;
    CPmtilesArchive m_archive;  // the writer thread's while the job runs
    CPmtilesReader m_old;       // the archive as it was, for Has
    bool m_bHaveOld = false;
    std::thread m_writer;
    std::atomic<bool> m_bOpen{false};
    std::string m_strPath;
    std::size_t m_nTileLimit = 0;
    CPmtilesArchive::Bounds m_area;
    std::string m_strWriterError;
    std::uint64_t m_nLost = 0;  // tiles the writer could not store
};
