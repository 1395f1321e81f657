#pragma once
// The MBTiles output: every tile of a job goes into one SQLite file (MBTiles 1.3) with rows
// in TMS order, the bytes exactly as served, identical images stored once. One writer thread
// per job takes the bodies from a bounded queue and stores them in batched transactions in
// WAL mode, so a job that is killed leaves a valid file with every batch committed before.
// Skip-existing means "already in the file". Two jobs never write one file at once.
//
// A tile counts as done only when it is in the file: a worker's Commit returns once the tile's
// batch is committed, or, with a sink (DeferCommits), at once, and the sink hears of the tile
// when its batch is. A batch that fails (a full disk) fails exactly its tiles, the writer
// stops, every later tile fails with the same error, and a re-run fetches them again.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/TileStore.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesFormat.h"
#include "output/MbtilesLock.h"
#include "output/MbtilesQueue.h"
#include "output/PlaceCache.h"
#include "output/ShardRecord.h"
#include "output/VectorTile.h"

class CMbtilesStore : public CTileStore {
public:
    // The most body bytes waiting for the writer, and the batch limits.
    // 2 MiB: the writer takes them faster than workers fill it, and a 1M-tile job stays small.
    static constexpr std::size_t QUEUE_BYTES = 2u << 20;
    static constexpr int BATCH_TILES = 500;
    // The batch limits where workers do not wait for their commits, and how long the writer
    // waits for more tiles before it commits what it has.
    static constexpr int DEFERRED_BATCH_TILES = 8192;
    static constexpr std::size_t DEFERRED_BATCH_BYTES = 4u << 20;
    static constexpr std::chrono::milliseconds DEFERRED_BATCH_TIME{250};
    static constexpr std::chrono::milliseconds DEFERRED_IDLE{20};
    // WAL pages after which the checkpoint thread copies the WAL into the database (then the
    // writer copies the rest, and the WAL starts again), and after which the writer waits for
    // the checkpoint thread (the disk is slower than the writer).
    static constexpr int CHECKPOINT_FRAMES = 1024;
    static constexpr int WAL_LIMIT_FRAMES = 16384;
    // At most this many frames past the checkpoint thread's copy are left for the writer.
    static constexpr int CATCHUP_FRAMES = 256;

    CMbtilesStore();
    ~CMbtilesStore() override;

    // The file is settings.Output ("~/" is the home directory). Refused without a scheme,
    // when another job writes the file, or when it is not an MBTiles file.
    std::string Open(const JobSettings& settings) override;
    // The job's file: its Output with "~/" expanded.
    static std::string FileOf(const JobSettings& settings);
    bool Has(const TileKey& key) override;
    // The age and validators of a tile in the file's own state table (none: old).
    Stored Freshness(const TileKey& key, bool checkImage, TileFreshness& fresh) override;
    Stored HasImage(const TileKey& key) override;
    CTileWriter* NewWriter() override;
    bool DeferCommits(CCommitSink* sink) override {
        m_queue.SetSink(sink);
        return sink != nullptr;
    }
    void Settle() override { m_queue.Settle(); }
    void SetJobFacts(const JobFacts& facts) override { m_facts = facts; }
    void SetOutcome(const JobOutcome& outcome) override {
        m_outcome = outcome;
        m_bOutcome = true;
    }
    std::string FailureText() override { return m_queue.FailureText(); }
    std::string Close() override;

    // For the writers.
    bool IsOpen() const { return m_bOpen.load(); }
    std::size_t TileLimit() const { return m_nTileLimit; }
    CMbtilesQueue& Queue() { return m_queue; }

private:
    // Per zoom, the extent of the tiles in the file and those written since.
    struct Extents {
        std::array<MapTileRange, 31> m_ranges{};
        bool Any() const;
        // Whether the extent grew.
        bool Add(std::int32_t zoom, std::int64_t column, std::int64_t row);
        void Add(const MapTileRange& range);
    };

    std::string OpenFile(const JobSettings& settings);
    void WriterLoop();
    void CheckpointLoop();
    void AfterCommit();
    bool StoreMetadata(std::string& error);
    bool StoreRecord(std::string& error);

    CMbtilesQueue m_queue;
    CMbtilesLock m_lock;
    CMbtilesDb m_db;      // the writer thread's
    CMbtilesDb m_readDb;  // Has's, under its mutex
    CMbtilesDb m_checkpointDb;
    std::thread m_writer;
    std::thread m_checkpointer;
    std::atomic<bool> m_bOpen{false};
    std::string m_strPath;
    std::size_t m_nTileLimit = 0;

    // The writer thread's view of what the metadata says.
    std::string m_strFormat;
    bool m_bHaveArea = false;
    LonLatBounds m_area;  // west east of east: across the antimeridian
    bool m_bHaveBaseBounds = false;
    LonLatBounds m_baseBounds;
    std::int32_t m_nBaseMinZoom = -1;
    std::int32_t m_nBaseMaxZoom = -1;
    Extents m_written;
    bool m_bMetadataChanged = false;
    bool m_bFormatChanged = false;
    // Of vector tiles: their layers, and the `json` the file holds.
    CVectorLayers m_vectorLayers;
    std::vector<VectorLayer> m_tileLayers;
    bool m_bLayersChanged = false;
    std::string m_strJson;
    std::string m_strWriterError;

    // The hand-off between the writer and the checkpoint thread, under m_checkpointMutex.
    int m_nWalFrames = 0;  // the writer's
    // The writer's view of the WAL's cycle: its frames after the last commit, whether the
    // checkpoint thread was asked to copy its bulk (and which checkpoint that is), and whether
    // the writer has copied the rest.
    int m_nWalFramesBefore = 0;
    bool m_bBulkCheckpointAsked = false;
    bool m_bBulkCheckpointDone = false;
    std::uint64_t m_nBulkTicket = 0;
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWanted;
    std::condition_variable m_checkpointFinished;
    bool m_bCheckpointWanted = false;
    bool m_bCheckpointStop = false;
    std::uint64_t m_nCheckpointsStarted = 0;
    std::uint64_t m_nCheckpointsFinished = 0;
    int m_nBackfilled = 0;  // the WAL's frames in the database after the last checkpoint
    std::string m_strCheckpointError;

    CPlaceCache m_places;  // skip-existing's knowledge of the file

    // The job's record: written incomplete at the start, complete at the end when it was.
    JobFacts m_facts;
    JobOutcome m_outcome;
    bool m_bOutcome = false;
    ShardRecord m_record;
};
