#pragma once
// The plan of a job in blocks: with a scheme and an area, every zoom level's tiles that the
// area touches, cut into blocks of at most 512 x 512 tiles that run one after another as one
// job. The plan holds a few numbers per zoom level and nothing per tile or per block: counts
// cost O(zoom levels), and block i is computed when it is asked for.
//
// How a front end drives a job with it:
//   CAreaPlan plan;
//   std::string error = plan.Init(settings);       // the job's settings, copied into PlanSettings
//   if (error.empty() && sharded) plan.SetShard(shard);
//   progress total = plan.JobTileCount();
//   for (std::uint64_t i = plan.FirstJobBlock(); i < plan.EndJobBlock(); ++i) {
//       PlanBlock b = plan.Block(i);
//       // run the block as a classic job: X1 = b.m_nX1, X2 = b.m_nX2, Stepx = b.m_nStepX,
//       // Y1.., zoom b.m_nZoom; only its cells [m_nCellBegin, m_nCellEnd) in row order
//       // (row * m_nColumns + column) belong to the job, the others are not handed out.
//   }
// The {x} and {y} of a tile are in the scheme's numbering; XyzRow() (geo/TileScheme.h) gives
// the row of its TileKey, its quadkey and its bounds. An area's blocks count upwards in that
// numbering with steps of 1, so a TMS block's row 0 is its southernmost row.
//
// The global order of the tiles, which shards cut into parts: zoom levels upwards; within a
// zoom its ranges by column (two only across the antimeridian); within a range its blocks
// row by row (rows of blocks upwards in the scheme's numbering, each row of blocks by
// column); within a block its cells in row order. It depends on the settings alone, so every
// machine and any number of workers see the same order.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geo/GeoArea.h"
#include "geo/MapGrid.h"
#include "geo/ShapeCover.h"
#include "geo/Shard.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

// The most tiles a block has on either axis: the classic plan's grid.
inline constexpr std::int64_t PLAN_BLOCK_SIZE = 512;

// A rectangle of tiles at one zoom, in the scheme's numbering: the values X1, X1 + StepX, ...
// up to X2 (inclusive), likewise for Y. An area's ranges have steps of 1 and X1 <= X2,
// Y1 <= Y2; only a typed block may step otherwise.
struct TileRange {
    std::int64_t m_nX1 = 0;
    std::int64_t m_nX2 = 0;
    std::int64_t m_nY1 = 0;
    std::int64_t m_nY2 = 0;
    std::int32_t m_nStepX = 1;
    std::int32_t m_nStepY = 1;

    std::int64_t Columns() const { return (m_nX2 - m_nX1) / m_nStepX + 1; }
    std::int64_t Rows() const { return (m_nY2 - m_nY1) / m_nStepY + 1; }
    std::uint64_t TileCount() const {
        return static_cast<std::uint64_t>(Columns()) * static_cast<std::uint64_t>(Rows());
    }
    // Blocks of at most 512 x 512: whole blocks from the range's first column and row, the
    // last column and row of blocks taking the rest.
    std::uint64_t BlockCount() const;
};

// The tiles of one zoom level: one range, or two when the area crosses the antimeridian and
// the two parts do not meet (the lower columns first).
struct ZoomRanges {
    std::int32_t m_nZoom = 0;
    std::int32_t m_nRanges = 0;
    std::array<TileRange, 2> m_ranges{};
    std::uint64_t m_nFirstTile = 0;   // in the plan's global order
    std::uint64_t m_nFirstBlock = 0;  // likewise
    // With a shape: its tiles, where they start in the order of the shape's tiles, and the
    // blocks of the ranges that hold any of them.
    std::uint64_t m_nShapeTiles = 0;
    std::uint64_t m_nFirstShapeTile = 0;
    std::uint64_t m_nShapeBlocks = 0;

    // The tiles of the ranges (with a shape: of its bounding box).
    std::uint64_t TileCount() const;
    std::uint64_t BlockCount() const;
};

// Exactly the tiles at `zoom` that the area touches, in the scheme's numbering (XYZ or TMS).
// A tile is touched when the area overlaps its inside: an area whose east edge lies on a
// grid line ends with the tile west of it, one whose south edge lies on a grid line ends with
// the tile north of it. An area of no width or height (a line, a point) touches the tile it
// lies in, the one east and south of a grid line it lies on. An edge within a billionth of a
// tile (a little more at zoom levels above 20) of a grid line counts as on it, so that edges
// typed from published tile corners select their tile and not a sliver of the next.
// Latitudes beyond 85.0511287798 degrees are clamped onto the grid's edge rows. `zoom` lies
// in 0..MAX_ZOOM. The first tile and block fields are left 0.
ZoomRanges AreaRanges(std::int32_t scheme, const GeoArea& area, std::int32_t zoom);
// The same on any grid (the one above is the Web Mercator grid's); on the geographic grid the
// latitudes reach 90 degrees.
ZoomRanges AreaRanges(const MapGrid& grid, std::int32_t scheme, const GeoArea& area,
                      std::int32_t zoom);

// What the plan reads of a job's settings (the job settings' fields of the same names).
struct PlanSettings {
    std::int32_t m_nScheme = SCHEME_NONE;
    std::int32_t m_nGrid = GRID_MERCATOR;  // with a grid scheme: the grid its tiles lie on
    std::string m_strArea;                 // "west,south,east,north"; empty or spaces: no area
    std::int32_t m_nZoom1 = 0;
    std::int32_t m_nZoom2 = 0;
    std::int32_t m_nX1 = 0;
    std::int32_t m_nX2 = 14;
    std::int32_t m_nStepX = 1;
    std::int32_t m_nY1 = 0;
    std::int32_t m_nY2 = 9;
    std::int32_t m_nStepY = 1;
};

// One block of the job, to run as a classic block of at most 512 x 512 tiles.
struct PlanBlock {
    std::int32_t m_nZoom = 0;
    std::int64_t m_nX1 = 0;  // first and last value, the scheme's numbering
    std::int64_t m_nX2 = 0;
    std::int64_t m_nY1 = 0;
    std::int64_t m_nY2 = 0;
    std::int32_t m_nStepX = 1;
    std::int32_t m_nStepY = 1;
    std::int32_t m_nColumns = 0;     // 1..512
    std::int32_t m_nRows = 0;        // 1..512
    std::uint64_t m_nFirstTile = 0;  // the global index of its cell 0
    // The cells (row * m_nColumns + column) that belong to the job: all of them without a
    // shard, a part of them in the first and last block of a shard.
    std::int32_t m_nCellBegin = 0;
    std::int32_t m_nCellEnd = 0;
};

class CAreaPlan {
public:
    // Builds the plan. Returns "" or the message to show; on failure the plan is empty.
    // - No scheme: the typed ranges as they are, one block, as a classic job (an area is
    //   refused: it needs a scheme). Zoom levels play no part.
    // - A scheme and an area: zoom levels Zoom1 to Zoom2 (0 to 30), each with the tiles the
    //   area touches, in blocks; the typed ranges play no part.
    // - A scheme and no area: the typed ranges are tile numbers at zoom Zoom1, one block;
    //   Zoom2 plays no part. Each tile number must lie on the grid of that zoom.
    // Typed ranges are checked as a classic job checks them ("Step can't be zero",
    // "Range error", "Number of tiles too high").
    std::string Init(const PlanSettings& settings);
    // The same with a shape in place of the area: the ranges are those of the shape's bounding
    // box, and the job's tiles those of the cover (geo/ShapeCover.h). The blocks are the
    // bounding box's; ShapeCells() says which of a block's cells are in the shape, and blocks
    // without any hold none of the job's tiles. The order of the shape's tiles, which shards
    // cut into parts, is the global order without the tiles outside the shape.
    std::string Init(const PlanSettings& settings, std::shared_ptr<const CShapeCover> shape);

    // Restricts the job to one shard of it (the whole plan again with 0/1).
    void SetShard(const Shard& shard);

    std::int32_t Scheme() const { return m_nScheme; }
    const MapGrid& Grid() const { return *m_pGrid; }
    bool HasArea() const { return m_bArea; }
    bool HasShape() const { return m_pShape != nullptr; }
    // The shape's tiles at every zoom level, whatever the shard.
    std::uint64_t ShapeTileCount() const { return m_nShapeTiles; }
    const GeoArea& Area() const { return m_area; }
    const Shard& JobShard() const { return m_shard; }

    std::int32_t ZoomCount() const { return static_cast<std::int32_t>(m_zooms.size()); }
    const ZoomRanges& Zoom(std::int32_t index) const { return m_zooms[index]; }

    // The whole plan, whatever the shard.
    std::uint64_t TileCount() const { return m_nTiles; }
    std::uint64_t BlockCount() const { return m_nBlocks; }

    // The job: the shard's part of the plan, or all of it. Blocks outside
    // [FirstJobBlock, EndJobBlock) hold none of the job's tiles; blocks inside hold at least one.
    // With a shape, tiles count in the order of the shape's tiles, blocks in the global order
    // (FirstJobBlock and EndJobBlock then span every block and JobBlockCount is the whole
    // shape's; which blocks a shard of it takes is known only by making them).
    std::uint64_t JobTileCount() const { return m_nJobEnd - m_nJobBegin; }
    std::uint64_t FirstJobTile() const { return m_nJobBegin; }
    std::uint64_t FirstJobBlock() const { return m_nFirstJobBlock; }
    std::uint64_t EndJobBlock() const { return m_nEndJobBlock; }
    std::uint64_t JobBlockCount() const {
        return m_pShape != nullptr ? m_nShapeBlocks : m_nEndJobBlock - m_nFirstJobBlock;
    }

    // The job's tiles and blocks at the zoom level of index `zoomIndex`.
    std::uint64_t JobTilesAtZoom(std::int32_t zoomIndex) const;
    std::uint64_t JobBlocksAtZoom(std::int32_t zoomIndex) const;

    // Block `index`, its cells of the job set; an empty block (no columns, no cells) from
    // BlockCount() on.
    PlanBlock Block(std::uint64_t index) const;

    // With a shape: one byte per cell of `block` in row order, 1 where the tile is in the
    // shape's cover, and the number of those. Costs O(edges + the block's rows and spans).
    std::uint32_t ShapeCells(const PlanBlock& block, std::vector<std::uint8_t>& inside) const;

    // The block that holds the tile of global index `tile`; BlockCount() from TileCount() on.
    std::uint64_t BlockOfTile(std::uint64_t tile) const;

private:
    // One range of one zoom, where its tiles and blocks start in the global order.
    struct Segment {
        std::int32_t m_nZoom = 0;
        TileRange m_range;
        std::uint64_t m_nFirstTile = 0;
        std::uint64_t m_nFirstBlock = 0;
    };

    void Clear();
    void AddZoom(ZoomRanges zoom);
    std::string InitTyped(const PlanSettings& settings);
    void CountShape(ZoomRanges& zoom) const;

    std::int32_t m_nScheme = SCHEME_NONE;
    const MapGrid* m_pGrid = &MAP_GRIDS[0];
    bool m_bArea = false;
    GeoArea m_area;
    std::shared_ptr<const CShapeCover> m_pShape;
    std::uint64_t m_nShapeTiles = 0;
    std::uint64_t m_nShapeBlocks = 0;
    Shard m_shard;
    std::vector<ZoomRanges> m_zooms;  // at most 31
    std::vector<Segment> m_segments;  // at most 62
    std::uint64_t m_nTiles = 0;
    std::uint64_t m_nBlocks = 0;
    std::uint64_t m_nJobBegin = 0;
    std::uint64_t m_nJobEnd = 0;
    std::uint64_t m_nFirstJobBlock = 0;
    std::uint64_t m_nEndJobBlock = 0;
};
