/*
 * Turns a job's settings into ranges of tiles per zoom level and numbers their tiles and blocks in
 * one global order. Init checks the settings, has AreaRanges or InitTyped work out the ranges, and
 * AddZoom appends them as segments carrying running totals. SetShard then narrows the job to a
 * span of tiles, so it needs those totals to be complete. Block and BlockOfTile find a segment by
 * binary search and compute the rest by division. With a shape, the blocks come from its bounding
 * box, while the tiles are counted by scanning the cover.
 */
#include "geo/AreaPlan.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace {

// Division rounded up: 513 by 512 gives 1024 / 512 = 2, and 0 gives 0. The divisor must not be 0,
// and the sum must fit 64 bits.
std::uint64_t CeilDiv(std::uint64_t value, std::uint64_t divisor) {
    return (value + divisor - 1) / divisor;
}

// An edge this close to a grid line lies on it: a billionth of a tile, widened at deep zoom
// levels where the position itself carries more rounding than that.
double SnapToGridLine(double position, double tiles) {
    const double line = std::nearbyint(position);
    // The second term matches the first at about a million tiles (zoom 20) and outweighs it
    // beyond: at zoom 30 the tolerance is roughly a millionth of a tile.
    const double tolerance = 1e-9 + tiles * 1e-15;
    return std::fabs(position - line) <= tolerance ? line : position;
}

// The first and last tile touched by the span from `low` to `high` (positions on a grid of
// `tiles` tiles): a tile counts when the span overlaps its inside; a span of no length gets
// the tile it starts in.
void TouchedTiles(double low, double high, double tiles, std::int64_t& first, std::int64_t& last) {
    const auto count = static_cast<std::int64_t>(tiles);
    first = static_cast<std::int64_t>(std::floor(SnapToGridLine(low, tiles)));
    // The end is exclusive when it lies on a line: a span from 2.0 to 5.0 gives tiles 2 to 4. A
    // span of no length at 3.0 gives first 3 and last 2, which the clamp below lifts back to 3.
    last = static_cast<std::int64_t>(std::ceil(SnapToGridLine(high, tiles))) - 1;
    // A position on the grid's far edge would give the tile number `count`, one too many, so it is
    // pulled back to the last tile. `first` must be clamped before it serves as the lower bound of
    // `last`.
    first = std::clamp<std::int64_t>(first, 0, count - 1);
    last = std::clamp<std::int64_t>(last, first, count - 1);
}

}  // namespace

std::uint64_t TileRange::BlockCount() const {
    return CeilDiv(static_cast<std::uint64_t>(Columns()), PLAN_BLOCK_SIZE) *
           CeilDiv(static_cast<std::uint64_t>(Rows()), PLAN_BLOCK_SIZE);
}

std::uint64_t ZoomRanges::TileCount() const {
    std::uint64_t count = 0;
    // Stops at m_nRanges because an unused entry of the array is not empty: a default TileRange
    // runs from 0 to 0 and would count as one tile.
    for (std::int32_t i = 0; i < m_nRanges; ++i) {
        count += m_ranges[i].TileCount();
    }
    return count;
}

std::uint64_t ZoomRanges::BlockCount() const {
    std::uint64_t count = 0;
    for (std::int32_t i = 0; i < m_nRanges; ++i) {
        count += m_ranges[i].BlockCount();
    }
    return count;
}

ZoomRanges AreaRanges(std::int32_t scheme, const GeoArea& area, std::int32_t zoom) {
    return AreaRanges(MAP_GRIDS[0], scheme, area, zoom);
}

// The rows are worked out once and shared by every range; the columns then depend on whether the
// area crosses the antimeridian, which shows as west > east.
ZoomRanges AreaRanges(const MapGrid& grid, std::int32_t scheme, const GeoArea& area,
                      std::int32_t zoom) {
    const double rowCount = std::ldexp(1.0, zoom);
    // Rows double with each zoom level on every grid here, while the number of columns depends on
    // the grid, so the two axes are clamped with different counts.
    const auto count = GridColumns(grid, zoom);
    const auto tiles = static_cast<double>(count);
    const auto ColumnPosition = [&](double longitude) {
        return GridColumnPosition(grid, longitude, zoom);
    };
    ZoomRanges result;
    result.m_nZoom = zoom;

    TileRange rows;
    TouchedTiles(GridRowPosition(grid, area.m_dNorth, zoom),
                 GridRowPosition(grid, area.m_dSouth, zoom), rowCount, rows.m_nY1, rows.m_nY2);
    // Into the scheme's numbering, where the northern row may be the larger number.
    const std::int64_t north = SchemeRow(scheme, zoom, rows.m_nY1);
    const std::int64_t south = SchemeRow(scheme, zoom, rows.m_nY2);
    // TMS counts rows from the south: at zoom 3 the XYZ rows 2 to 3 become 5 and 4. Sorting them
    // keeps Y1 <= Y2, which the block arithmetic with steps of 1 relies on.
    rows.m_nY1 = std::min(north, south);
    rows.m_nY2 = std::max(north, south);

    double west = area.m_dWest;
    double east = area.m_dEast;
    // 180 and -180 are one meridian: an area that starts or ends on it does not cross it.
    if (west > east && west == 180.0) {
        // An area from 180 to -170 becomes -180 to -170, one range. From 180 to -180 both edges
        // become -180, so it counts as a line and touches the first column.
        west = -180.0;
    } else if (west > east && east == -180.0) {
        east = 180.0;
    }
    if (west <= east) {
        TileRange range = rows;
        TouchedTiles(ColumnPosition(west), ColumnPosition(east), tiles, range.m_nX1, range.m_nX2);
        result.m_ranges[0] = range;
        result.m_nRanges = 1;
        return result;
    }
    // Across the antimeridian: from 180 W to the east edge, and from the west edge to 180 E.
    TileRange eastern = rows;
    // The names refer to the side of the antimeridian: `eastern` holds the low columns from 0 up,
    // `western` the high ones up to the last.
    TileRange western = rows;
    // Takes the end that lies on the antimeridian itself, which is set directly to the first or
    // last column instead.
    std::int64_t unused = 0;
    TouchedTiles(ColumnPosition(-180.0), ColumnPosition(east), tiles, unused, eastern.m_nX2);
    eastern.m_nX1 = 0;
    TouchedTiles(ColumnPosition(west), ColumnPosition(180.0), tiles, western.m_nX1, unused);
    western.m_nX2 = count - 1;
    // At zoom 0 both parts are column 0, and two ranges would list that tile twice. Parts that
    // merely adjoin are joined as well, so two ranges have at least one column between them.
    if (eastern.m_nX2 + 1 >= western.m_nX1) {
        // The two parts meet or share a tile: every column, once.
        eastern.m_nX2 = count - 1;
        result.m_ranges[0] = eastern;
        result.m_nRanges = 1;
    } else {
        result.m_ranges[0] = eastern;
        result.m_ranges[1] = western;
        result.m_nRanges = 2;
    }
    return result;
}

// Puts every field back to its initial value. Init calls it before it starts and again on failure,
// so no half-built plan is left behind.
void CAreaPlan::Clear() {
    m_nScheme = SCHEME_NONE;
    m_pGrid = &MAP_GRIDS[0];
    m_bArea = false;
    m_area = GeoArea{};
    m_pShape.reset();
    m_nShapeTiles = 0;
    m_nShapeBlocks = 0;
    m_shard = Shard{};
    m_zooms.clear();
    m_segments.clear();
    m_nTiles = 0;
    m_nBlocks = 0;
    m_nJobBegin = 0;
    m_nJobEnd = 0;
    m_nFirstJobBlock = 0;
    m_nEndJobBlock = 0;
}

// Taken by value because the copy is stamped with its place in the global order. Zoom levels must
// be added in that order: the segments then stay sorted by first tile and first block, as the
// binary searches need. After 10 tiles, ranges of 4 and 6 start at 10 and 14 and bring the total
// to 20.
void CAreaPlan::AddZoom(ZoomRanges zoom) {
    zoom.m_nFirstTile = m_nTiles;
    zoom.m_nFirstBlock = m_nBlocks;
    for (std::int32_t i = 0; i < zoom.m_nRanges; ++i) {
        Segment segment;
        segment.m_nZoom = zoom.m_nZoom;
        segment.m_range = zoom.m_ranges[i];
        segment.m_nFirstTile = m_nTiles;
        segment.m_nFirstBlock = m_nBlocks;
        m_segments.push_back(segment);
        m_nTiles += segment.m_range.TileCount();
        m_nBlocks += segment.m_range.BlockCount();
    }
    m_zooms.push_back(zoom);
}

// Builds the one-block plan of a typed job. It reads m_pGrid, so Init must have chosen the grid
// first.
std::string CAreaPlan::InitTyped(const PlanSettings& s) {
    if (s.m_nStepX == 0 || s.m_nStepY == 0) {
        return "Step can't be zero";
    }
    TileRange range;
    range.m_nX1 = s.m_nX1;
    range.m_nX2 = s.m_nX2;
    range.m_nStepX = s.m_nStepX;
    range.m_nY1 = s.m_nY1;
    range.m_nY2 = s.m_nY2;
    range.m_nStepY = s.m_nStepY;
    // 64 bits: the difference of two 32-bit ends, and the quotient by -1, may not fit 32.
    const std::int64_t columns = range.Columns();
    const std::int64_t rows = range.Rows();
    // A step that leads away from the end gives a count below 1: from 0 to 5 by -1 is -5 + 1 = -4.
    // Counting down is fine: from 10 to 0 by -5 is 3 values.
    if (columns < 1 || rows < 1) {
        return "Range error";
    }
    // With both axes within the block size, the range always makes exactly one block.
    if (columns > PLAN_BLOCK_SIZE || rows > PLAN_BLOCK_SIZE) {
        return "Number of tiles too high";
    }
    // The last value visited, which need not be the typed end.
    range.m_nX2 = range.m_nX1 + range.m_nStepX * (columns - 1);
    // Rows 0 to 9 in steps of 4 are 9 / 4 + 1 = 3 rows, so the end becomes 0 + 4 * 2 = 8. The grid
    // check below therefore tests a value that is really visited.
    range.m_nY2 = range.m_nY1 + range.m_nStepY * (rows - 1);
    ZoomRanges zoom;
    zoom.m_nZoom = 0;
    // Without a grid scheme the numbers are not tile positions: the zoom stays 0 and no upper or
    // lower bound applies.
    if (IsGridScheme(s.m_nScheme)) {
        zoom.m_nZoom = s.m_nZoom1;
        const std::int64_t lastColumn = GridColumns(*m_pGrid, s.m_nZoom1) - 1;
        const std::int64_t lastRow = GridRows(s.m_nZoom1) - 1;
        // A negative step puts the larger number first, so both ends are compared through min and
        // max.
        const bool inside = std::min(range.m_nX1, range.m_nX2) >= 0 &&
                            std::max(range.m_nX1, range.m_nX2) <= lastColumn &&
                            std::min(range.m_nY1, range.m_nY2) >= 0 &&
                            std::max(range.m_nY1, range.m_nY2) <= lastRow;
        if (!inside) {
            return lastColumn == lastRow ? "Tile numbers at zoom " + std::to_string(s.m_nZoom1) +
                                               " run from 0 to " + std::to_string(lastRow)
                                         : "Columns at zoom " + std::to_string(s.m_nZoom1) +
                                               " run from 0 to " + std::to_string(lastColumn) +
                                               ", rows from 0 to " + std::to_string(lastRow);
        }
    }
    zoom.m_ranges[0] = range;
    zoom.m_nRanges = 1;
    AddZoom(zoom);
    return "";
}

std::string CAreaPlan::Init(const PlanSettings& settings) {
    return Init(settings, nullptr);
}

// The checks form one chain in which each branch relies on those before it, so their order
// matters: the later ones dereference `scheme` and `grid` and take the zoom levels as valid.
std::string CAreaPlan::Init(const PlanSettings& settings,
                            std::shared_ptr<const CShapeCover> shape) {
    Clear();
    std::string error;
    const bool hasArea = !AreaIsEmpty(settings.m_strArea);
    const bool hasShape = shape != nullptr;
    const TileScheme* scheme = FindScheme(settings.m_nScheme);
    const MapGrid* grid = FindGrid(settings.m_nGrid);
    // Falls back to the first grid so that the pointer is never null, since Grid() dereferences
    // it.
    m_pGrid = grid != nullptr ? grid : &MAP_GRIDS[0];
    if (scheme == nullptr) {
        error = "Scheme must be " + SchemeIdsText();
    } else if (grid == nullptr) {
        error = "Grid must be " + GridIdsText();
    } else if (!scheme->m_bGrid && grid->m_nId != GRID_MERCATOR) {
        error = "A grid needs a tile scheme: " + GridSchemeLabelsText();
    } else if (!scheme->m_bGrid) {
        error = hasShape  ? "A shape needs a tile scheme: " + GridSchemeLabelsText()
                : hasArea ? "An area needs a tile scheme: " + GridSchemeLabelsText()
                          : InitTyped(settings);
    } else if (settings.m_nZoom1 < 0 || settings.m_nZoom1 > MAX_ZOOM ||
               ((hasArea || hasShape) && (settings.m_nZoom2 < 0 || settings.m_nZoom2 > MAX_ZOOM))) {
        error = "Zoom levels run from 0 to " + std::to_string(MAX_ZOOM);
    } else if (hasArea && hasShape) {
        error = "A job takes an area or a shape, not both";
    } else if (!hasArea && !hasShape) {
        error = InitTyped(settings);
    } else if (settings.m_nZoom1 > settings.m_nZoom2) {
        // Tested after the typed branch, because a typed job ignores Zoom2 and must not fail over
        // it.
        error = "The first zoom level lies above the last";
    } else if (hasShape) {
        m_area = shape->Bounds();
        if (!grid->m_bGeographic && (m_area.m_dSouth >= MERCATOR_MAX_LATITUDE ||
                                     m_area.m_dNorth <= -MERCATOR_MAX_LATITUDE)) {
            error =
                "The shape lies wholly beyond 85.0511287798 degrees north or south, where no "
                "tile is";
        } else {
            m_bArea = true;
            // The scheme and the shape must be in place before the loop, as CountShape reads both
            // members.
            m_nScheme = settings.m_nScheme;
            m_pShape = std::move(shape);
            for (std::int32_t z = settings.m_nZoom1; z <= settings.m_nZoom2; ++z) {
                ZoomRanges zoom = AreaRanges(*grid, settings.m_nScheme, m_area, z);
                CountShape(zoom);
                // Stored before the total grows, so it is the number of shape tiles at the lower
                // zoom levels.
                zoom.m_nFirstShapeTile = m_nShapeTiles;
                m_nShapeTiles += zoom.m_nShapeTiles;
                m_nShapeBlocks += zoom.m_nShapeBlocks;
                AddZoom(zoom);
            }
        }
    } else {
        error = grid->m_bGeographic ? ParseGeographicArea(settings.m_strArea, m_area)
                                    : ParseArea(settings.m_strArea, m_area);
        if (error.empty()) {
            m_bArea = true;
            for (std::int32_t z = settings.m_nZoom1; z <= settings.m_nZoom2; ++z) {
                AddZoom(AreaRanges(*grid, settings.m_nScheme, m_area, z));
            }
        }
    }
    if (!error.empty()) {
        Clear();
        return error;
    }
    m_nScheme = settings.m_nScheme;
    // Comes last because it cuts the job from the finished totals. The default shard makes the job
    // the whole plan.
    SetShard(Shard{});
    return "";
}

namespace {

// The XYZ rows of a range of rows in the scheme's numbering, north first.
std::pair<std::int64_t, std::int64_t> XyzRows(std::int32_t scheme, std::int32_t zoom,
                                              std::int64_t y1, std::int64_t y2) {
    // In TMS the lower number is the southern row, so both ends are converted and then sorted.
    const std::int64_t a = XyzRow(scheme, zoom, y1);
    const std::int64_t b = XyzRow(scheme, zoom, y2);
    return {std::min(a, b), std::max(a, b)};
}

}  // namespace

// Counts the shape's tiles at one zoom level and the blocks they fall in, without storing anything
// per tile. It looks at the first range alone, so the bounding box must yield a single range.
void CAreaPlan::CountShape(ZoomRanges& zoom) const {
    const TileRange& range = zoom.m_ranges[0];
    const std::int32_t z = zoom.m_nZoom;
    const auto [north, south] = XyzRows(m_nScheme, z, range.m_nY1, range.m_nY2);
    // The blocks of one row of blocks that the cover reaches; the scan visits each row of
    // blocks in one run of rows.
    std::vector<std::uint8_t> reached(
        CeilDiv(static_cast<std::uint64_t>(range.Columns()), PLAN_BLOCK_SIZE), 0);
    // Lists the entries set in `reached`: its size is the number of blocks reached, and flush
    // resets just these entries instead of the whole row.
    std::vector<std::size_t> marked;
    // No row of blocks has this number, so the first row scanned triggers a flush, which finds
    // nothing to count.
    std::int64_t blockRow = -1;
    std::uint64_t tiles = 0;
    std::uint64_t blocks = 0;
    auto flush = [&] {
        blocks += marked.size();
        for (std::size_t i : marked) {
            reached[i] = 0;
        }
        marked.clear();
    };
    m_pShape->Scan(*m_pGrid, z, north, south, range.m_nX1, range.m_nX2,
                   [&](std::int64_t row, const std::vector<ColumnSpan>& spans) {
                       // The scan reports XYZ rows, but blocks are cut in the scheme's numbering
                       // from Y1: with Y1 at 100, scheme row 700 lies in block row 600 / 512 = 1.
                       // In TMS these numbers fall as the scan moves on, so the test is for a
                       // change, not an increase.
                       const std::int64_t thisBlockRow =
                           (SchemeRow(m_nScheme, z, row) - range.m_nY1) / PLAN_BLOCK_SIZE;
                       if (thisBlockRow != blockRow) {
                           flush();
                           blockRow = thisBlockRow;
                       }
                       for (const auto& [first, last] : spans) {
                           tiles += static_cast<std::uint64_t>(last - first + 1);
                           // A span can reach several blocks and a block can hold several spans.
                           // Columns 500 to 520 of the range mark blocks 0 and 1; a later span
                           // from 600 to 610 finds block 1 marked and does not count it again.
                           for (std::int64_t b = (first - range.m_nX1) / PLAN_BLOCK_SIZE;
                                b <= (last - range.m_nX1) / PLAN_BLOCK_SIZE; ++b) {
                               if (reached[static_cast<std::size_t>(b)] == 0) {
                                   reached[static_cast<std::size_t>(b)] = 1;
                                   marked.push_back(static_cast<std::size_t>(b));
                               }
                           }
                       }
                   });
    // No later row follows to trigger the flush for the last row of blocks, so it is counted here.
    flush();
    zoom.m_nShapeTiles = tiles;
    zoom.m_nShapeBlocks = blocks;
}

std::uint32_t CAreaPlan::ShapeCells(const PlanBlock& block,
                                    std::vector<std::uint8_t>& inside) const {
    // Sized and zeroed before the early return, so the caller gets a mask of the block's size even
    // without a shape. The shard plays no part in it.
    inside.assign(static_cast<std::size_t>(block.m_nColumns) * block.m_nRows, 0);
    if (m_pShape == nullptr || block.m_nColumns == 0) {
        return 0;
    }
    const auto [north, south] = XyzRows(m_nScheme, block.m_nZoom, block.m_nY1, block.m_nY2);
    std::uint32_t count = 0;
    m_pShape->Scan(*m_pGrid, block.m_nZoom, north, south, block.m_nX1, block.m_nX2,
                   [&](std::int64_t row, const std::vector<ColumnSpan>& spans) {
                       // The mask follows the block's own rows, so the XYZ row goes back into the
                       // scheme's numbering first. In a block that starts at row 512, scheme row
                       // 514 is cell row 2 and begins at byte 2 * m_nColumns.
                       const std::int64_t cellRow =
                           SchemeRow(m_nScheme, block.m_nZoom, row) - block.m_nY1;
                       std::uint8_t* cells = inside.data() + cellRow * block.m_nColumns;
                       for (const auto& [first, last] : spans) {
                           // `last` is inclusive while std::fill stops before its end, hence the +
                           // 1.
                           std::fill(cells + (first - block.m_nX1),
                                     cells + (last - block.m_nX1) + 1, std::uint8_t{1});
                           count += static_cast<std::uint32_t>(last - first + 1);
                       }
                   });
    return count;
}

// Works from the plan's totals and not from the current job, so it can be called again with
// another shard. A count of 0 is taken as no sharding.
void CAreaPlan::SetShard(const Shard& shard) {
    m_shard = shard.m_nCount == 0 ? Shard{} : shard;
    const auto [begin, end] = ShardTiles(m_pShape != nullptr ? m_nShapeTiles : m_nTiles, m_shard);
    m_nJobBegin = begin;
    m_nJobEnd = end;
    if (m_pShape != nullptr) {
        m_nFirstJobBlock = 0;
        m_nEndJobBlock = m_nBlocks;
    } else if (begin == end) {
        m_nFirstJobBlock = 0;
        m_nEndJobBlock = 0;
    } else {
        m_nFirstJobBlock = BlockOfTile(begin);
        // The end is exclusive, one past the block of the last tile. When a shard boundary falls
        // inside a block, both shards include that block, and Block() splits its cells between
        // them.
        m_nEndJobBlock = BlockOfTile(end - 1) + 1;
    }
}

// The overlap of two half-open spans: a zoom holding tiles 100 to 500 and a job from 300 to 900
// share 200. `zoomIndex` is a position in m_zooms, not a zoom level, and is not checked.
std::uint64_t CAreaPlan::JobTilesAtZoom(std::int32_t zoomIndex) const {
    const ZoomRanges& zoom = m_zooms[zoomIndex];
    if (m_pShape != nullptr) {
        const std::uint64_t begin = std::max(zoom.m_nFirstShapeTile, m_nJobBegin);
        const std::uint64_t end = std::min(zoom.m_nFirstShapeTile + zoom.m_nShapeTiles, m_nJobEnd);
        return end > begin ? end - begin : 0;
    }
    const std::uint64_t begin = std::max(zoom.m_nFirstTile, m_nJobBegin);
    const std::uint64_t end = std::min(zoom.m_nFirstTile + zoom.TileCount(), m_nJobEnd);
    // Compared before subtracting, because the unsigned difference would wrap when the spans do
    // not meet.
    return end > begin ? end - begin : 0;
}

std::uint64_t CAreaPlan::JobBlocksAtZoom(std::int32_t zoomIndex) const {
    const ZoomRanges& zoom = m_zooms[zoomIndex];
    if (m_pShape != nullptr) {
        // The count for the whole shape, even when a shard is set.
        return zoom.m_nShapeBlocks;
    }
    const std::uint64_t begin = std::max(zoom.m_nFirstBlock, m_nFirstJobBlock);
    const std::uint64_t end = std::min(zoom.m_nFirstBlock + zoom.BlockCount(), m_nEndJobBlock);
    return end > begin ? end - begin : 0;
}

std::uint64_t CAreaPlan::BlockOfTile(std::uint64_t tile) const {
    if (tile >= m_nTiles) {
        return m_nBlocks;
    }
    // The last segment that starts at or before the tile.
    auto it = std::upper_bound(
        m_segments.begin(), m_segments.end(), tile,
        [](std::uint64_t value, const Segment& segment) { return value < segment.m_nFirstTile; });
    // upper_bound gives the first segment that starts after the tile, so the one before it holds
    // the tile.
    const Segment& segment = *(it == m_segments.begin() ? it : it - 1);
    const auto columns = static_cast<std::uint64_t>(segment.m_range.Columns());
    const auto rows = static_cast<std::uint64_t>(segment.m_range.Rows());
    const std::uint64_t offset = tile - segment.m_nFirstTile;
    // Every row of blocks above is 512 rows high and the whole range wide, every block before
    // in this row of blocks 512 columns wide.
    const std::uint64_t blockRow = offset / (PLAN_BLOCK_SIZE * columns);
    // The last row of blocks may be lower, which changes how many tiles each of its blocks holds.
    const std::uint64_t height =
        std::min<std::uint64_t>(PLAN_BLOCK_SIZE, rows - blockRow * PLAN_BLOCK_SIZE);
    const std::uint64_t inRow = offset - blockRow * PLAN_BLOCK_SIZE * columns;
    // In a range of 1000 by 600 tiles, offset 560000 lies in block row 1, which is 88 rows high.
    // 48000 tiles remain in that row and a full block holds 512 * 88 = 45056, so the block column
    // is 1 and the result is the segment's first block + 1 * 2 + 1.
    const std::uint64_t blockColumn = inRow / (PLAN_BLOCK_SIZE * height);
    return segment.m_nFirstBlock + blockRow * CeilDiv(columns, PLAN_BLOCK_SIZE) + blockColumn;
}

// The reverse of BlockOfTile: it finds the segment by first block, splits the local index into a
// row and column of blocks, and cuts off the last ones at the range's edge.
PlanBlock CAreaPlan::Block(std::uint64_t index) const {
    if (index >= m_nBlocks) {
        return PlanBlock{};
    }
    auto it = std::upper_bound(
        m_segments.begin(), m_segments.end(), index,
        [](std::uint64_t value, const Segment& segment) { return value < segment.m_nFirstBlock; });
    const Segment& segment = *(it == m_segments.begin() ? it : it - 1);
    const TileRange& range = segment.m_range;
    const auto columns = static_cast<std::uint64_t>(range.Columns());
    const auto rows = static_cast<std::uint64_t>(range.Rows());
    const std::uint64_t local = index - segment.m_nFirstBlock;
    const std::uint64_t blocksPerRow = CeilDiv(columns, PLAN_BLOCK_SIZE);
    const std::uint64_t column1 = (local % blocksPerRow) * PLAN_BLOCK_SIZE;
    const std::uint64_t row1 = (local / blocksPerRow) * PLAN_BLOCK_SIZE;
    const std::uint64_t width = std::min<std::uint64_t>(PLAN_BLOCK_SIZE, columns - column1);
    const std::uint64_t height = std::min<std::uint64_t>(PLAN_BLOCK_SIZE, rows - row1);

    PlanBlock block;
    block.m_nZoom = segment.m_nZoom;
    block.m_nStepX = range.m_nStepX;
    block.m_nStepY = range.m_nStepY;
    // column1 and row1 count tiles, so the step turns them into tile numbers. A typed range
    // starting at 10 with step -5 and 3 columns ends at 10 - 5 * 2 = 0.
    block.m_nX1 = range.m_nX1 + range.m_nStepX * static_cast<std::int64_t>(column1);
    block.m_nX2 = block.m_nX1 + range.m_nStepX * static_cast<std::int64_t>(width - 1);
    block.m_nY1 = range.m_nY1 + range.m_nStepY * static_cast<std::int64_t>(row1);
    block.m_nY2 = block.m_nY1 + range.m_nStepY * static_cast<std::int64_t>(height - 1);
    block.m_nColumns = static_cast<std::int32_t>(width);
    block.m_nRows = static_cast<std::int32_t>(height);
    // The rows of blocks above hold row1 * columns tiles; the blocks to the left hold column1
    // columns at this block's height. In a range of 1000 by 600, block 3 starts at 512000 + 512 *
    // 88 = 557056.
    block.m_nFirstTile = segment.m_nFirstTile + row1 * columns + column1 * height;

    // The job's tiles [m_nJobBegin, m_nJobEnd) seen from this block's cells.
    const std::uint64_t cells = width * height;
    const std::uint64_t first = block.m_nFirstTile;
    // Raising the job's bounds to `first` before subtracting keeps the unsigned result from
    // wrapping. A block of 100 cells starting at tile 1000, in a job from 1040 to 5000, gets cells
    // 40 to 100. A block outside the job gets an empty span.
    const std::uint64_t begin = std::min(std::max(m_nJobBegin, first) - first, cells);
    const std::uint64_t end = std::max(std::min(std::max(m_nJobEnd, first) - first, cells), begin);
    block.m_nCellBegin = static_cast<std::int32_t>(begin);
    block.m_nCellEnd = static_cast<std::int32_t>(end);
    return block;
}
