#pragma once
// The GeoPackage output: every tile of a job goes into one tile pyramid table of a GeoPackage
// (OGC 1.3.1) on the Web Mercator grid, rows numbered from the top, the bytes exactly as
// served. As with MBTiles, one writer thread per job takes the bodies from a bounded queue
// and stores them in batched transactions in WAL mode, so a job that is killed leaves a valid
// file with every batch committed before; at the end the WAL goes into the file and the file
// stands alone. Skip-existing means "already in the table". Two jobs never write one file at
// once (the MBTiles lock, a flock on the file itself).
//
// Where it differs from MBTiles: identical images are not shared (the core has no table
// through which rows could share one image). A tile is a PNG, JPEG or WebP image (WebP is
// declared as the GeoPackage WebP extension with the table's first WebP tile) or a Mapbox
// vector tile, as the bytes were served (gzip or plain): the table's first tile decides
// which, and a table of vector tiles is declared as the vector tiles extensions do, its
// layers and fields named in gpkgext_vt_layers and gpkgext_vt_fields.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/TileStore.h"
#include "geo/TileMath.h"
#include "output/GpkgDb.h"
#include "output/MbtilesLock.h"
#include "output/MbtilesQueue.h"
#include "output/PlaceCache.h"

class CGpkgStore : public CTileStore {
public:
    static constexpr std::size_t QUEUE_BYTES = 8u << 20;
    static constexpr int BATCH_TILES = 500;

    CGpkgStore();
    ~CGpkgStore() override;

    // The file is settings.Output ("~/" is the home directory), its table named from the
    // file, on the job's grid (Web Mercator in EPSG:3857 or the geographic grid in EPSG:4326).
    // Refused without a scheme, when another job writes the file, or when it is not a
    // GeoPackage; a refused start leaves no file that was not there.
    std::string Open(const JobSettings& settings) override;
    static std::string FileOf(const JobSettings& settings);
    bool Has(const TileKey& key) override;
    Stored HasImage(const TileKey& key) override;
    CTileWriter* NewWriter() override;
    bool DeferCommits(CCommitSink* sink) override {
        m_queue.SetSink(sink);
        return sink != nullptr;
    }
    void Settle() override { m_queue.Settle(); }
    // A shape job's bounds take an area's place.
    void SetJobFacts(const JobFacts& facts) override { m_facts = facts; }
    std::string FailureText() override { return m_queue.FailureText(); }
    std::string Close() override;

    bool IsOpen() const { return m_bOpen.load(); }
    std::size_t TileLimit() const { return m_nTileLimit; }
    CMbtilesQueue& Queue() { return m_queue; }

private:
    std::string OpenFile(const JobSettings& settings);
    void WriterLoop();
    void AddBounds(const MercatorBounds& bounds);
    // The writer thread's: a tile's kind against the table's, the first deciding; a vector
    // tile's layers are noted.
    bool TakeContent(std::int32_t zoom, std::string_view body, bool vector, std::string& error);
    // The layers changed since the last batch, into the batch.
    bool StoreLayers(std::string& error);

    enum : int { CONTENT_UNDECIDED, CONTENT_IMAGES, CONTENT_VECTOR };

    CMbtilesQueue m_queue;
    CMbtilesLock m_lock;
    CGpkgDb m_db;      // the writer thread's
    CGpkgDb m_readDb;  // Has's, under its mutex
    std::thread m_writer;
    std::atomic<bool> m_bOpen{false};
    std::string m_strPath;
    std::size_t m_nTileLimit = 0;
    const MapGrid* m_pGrid = &MAP_GRIDS[0];  // the job's, set at the start

    // The writer thread's: the table's bounds in the grid's units, and whether the file lacks
    // them.
    bool m_bHaveArea = false;
    bool m_bHaveBounds = false;
    MercatorBounds m_bounds;
    bool m_bBoundsChanged = false;

    int m_nContent = CONTENT_UNDECIDED;
    CVectorLayers m_vectorLayers;
    std::vector<VectorLayer> m_tileLayers;

    CPlaceCache m_places;
    CPlaceCache m_heads;  // the same with checked tiles: flagged where no image
    JobFacts m_facts;  // skip-existing's knowledge of the file
};
