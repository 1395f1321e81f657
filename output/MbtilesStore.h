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
#include "output/TileSpool.h"
#include "output/VectorTile.h"

class CMbtilesStore : public CTileStore {
public:
    // The most body bytes waiting for the gatherer, and the batch limits.
    // 1 MiB: the gatherer only moves bodies into its spool, faster than workers fill it.
    static constexpr std::size_t QUEUE_BYTES = 1u << 20;
    static constexpr std::size_t BATCH_TILES = 500;
    // The batch limits where workers do not wait for their commits, and how long the gatherer
    // waits for more tiles before it hands over what it has. A batch's sorted pass writes each
    // index page it touches once, so its cost in pages follows the index's size, not the
    // batch's: 16,384 tiles make that a fraction of a page a tile at a million tiles, for 40
    // bytes of memory each (and each batch's bodies in its spool, on the disk).
    static constexpr std::size_t DEFERRED_BATCH_TILES = 16384;
    static constexpr std::size_t DEFERRED_BATCH_BYTES = 16u << 20;
    static constexpr std::chrono::milliseconds DEFERRED_BATCH_TIME{1000};
    static constexpr std::chrono::milliseconds DEFERRED_IDLE{20};
    // WAL pages after a commit from which the checkpoint thread copies the WAL into the
    // database, and from which the writer waits for that copy and copies the rest itself, so
    // that the WAL starts again: 16 MiB and 64 MiB of pages of 16 KiB.
    static constexpr int CHECKPOINT_FRAMES = 1024;
    static constexpr int WAL_LIMIT_FRAMES = 4096;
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
    // A tile of a batch, its body in the batch's spool: 40 bytes, since a batch holds tens of
    // thousands. Zoom, column and row fit (the grid ends at zoom 30), and so does a place in
    // the spool (a batch closes at DEFERRED_BATCH_BYTES, and no tile is longer than
    // SQLite's longest blob).
    struct BatchTile {
        static constexpr std::uint32_t NO_STATE = UINT32_MAX;
        std::array<unsigned char, 16> m_id{};  // the TileImageId's bytes
        std::uint32_t m_nOffset = 0;
        std::uint32_t m_nLength = 0;
        std::uint32_t m_nColumn = 0;
        std::uint32_t m_nTmsRow = 0;
        std::uint32_t m_nValidators = NO_STATE;  // in the batch's m_validators
        std::int8_t m_nZoom = 0;
        bool m_bRenew = false;
        std::uint8_t m_nSuffix = 0;  // of its image's id in the file: "-1" ... "-7"
    };
    // The tiles that go into the file in one transaction.
    struct Batch {
        CTileSpool m_spool;
        std::vector<BatchTile> m_tiles;
        std::vector<TileValidators> m_validators;
        std::uint64_t m_nLast = 0;  // the ticket of its last tile
        std::size_t m_nBytes = 0;
        std::chrono::steady_clock::time_point m_start;
        std::string m_strError;  // why the gatherer could not fill it: the job's end
        void Clear();
    };

    // The gatherer takes the workers' tiles from the queue into the open batch, and hands
    // each full one to the writer, which stores it while the next one fills.
    void GatherLoop();
    bool AddToBatch(MbtilesQueueItem& item, std::string& error);
    // Hands the open batch to the writer once the writer is done with the last one.
    void SealBatch();
    void WriterLoop();
    // The batch in one transaction, each table's rows in the order of its index.
    bool WriteBatch(Batch& batch, std::string& error);
    // What a tile changes in the metadata (format, layers, extents).
    void NoteTile(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                  const std::string& body);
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

    // The two batches, under m_batchMutex: one the gatherer fills, one the writer stores
    // (m_bSealed while it holds tiles to store).
    Batch m_batches[2];
    Batch* m_pOpen = &m_batches[0];
    Batch* m_pSealed = &m_batches[1];
    std::vector<std::uint32_t> m_batchOrder;  // the writer's
    std::mutex m_batchMutex;
    std::condition_variable m_batchChanged;
    bool m_bSealed = false;
    bool m_bGathered = false;  // the gatherer has handed over its last batch
    std::atomic<bool> m_bWriterFailed{false};
    std::thread m_gatherer;

    // The hand-off between the writer and the checkpoint thread, under m_checkpointMutex.
    int m_nWalFrames = 0;  // the writer's
    // The WAL's cycle (its count of restarts) at the writer's last commit, and the number of
    // the last checkpoint begun before the writer saw that cycle (whose copy says nothing of
    // it).
    std::int64_t m_nWalCycle = -1;
    std::uint64_t m_nCycleCheckpoints = 0;
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWanted;
    std::condition_variable m_checkpointFinished;
    bool m_bCheckpointWanted = false;
    bool m_bCheckpointStop = false;
    std::uint64_t m_nCheckpointsStarted = 0;
    std::uint64_t m_nCheckpointsFinished = 0;
    int m_nBackfilled = 0;  // the frames of this cycle's WAL copied into the database
    std::string m_strCheckpointError;

    CPlaceCache m_places;  // skip-existing's knowledge of the file
    CPlaceCache m_heads;   // the same with checked tiles: flagged where no image

    // The job's record: written incomplete at the start, complete at the end when it was.
    JobFacts m_facts;
    JobOutcome m_outcome;
    bool m_bOutcome = false;
    ShardRecord m_record;
};
