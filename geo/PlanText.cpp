/*
 * Writes a plan as text to be read by people: a header with the scheme and the area or tile
 * numbers, a line for each zoom, and a closing line for the total or the shard. FormatPlan reads
 * the plan without changing it and joins pieces made by the small helpers, with tile and block
 * counts going through FormatCount. Three facts steer the wording: whether the scheme is a grid
 * scheme, whether the job is one of several shards, and whether it has a shape.
 */
#include "geo/PlanText.h"

#include <charconv>

#include "geo/AreaPlan.h"

namespace {

std::string Number(std::int64_t value) {
    return std::to_string(value);
}

std::string Degrees(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

std::string Axis(const char* name, std::int64_t first, std::int64_t last, std::int32_t step) {
    std::string text = std::string(name) + " " + Number(first) + " to " + Number(last);
    // A step of 1 goes unsaid: "x 3 to 9", but "x 3 to 9 step 2".
    if (step != 1) {
        text += " step " + Number(step);
    }
    return text;
}

std::string Counted(std::uint64_t value, const char* one, const char* many) {
    return FormatCount(value) + " " + (value == 1 ? one : many);
}

// "12 tiles in 1 block", or with a shard "5 of 12 tiles in 1 of 1 block".
std::string TilesAndBlocks(bool sharded, std::uint64_t jobTiles, std::uint64_t tiles,
                           std::uint64_t jobBlocks, std::uint64_t blocks) {
    // Without a shard the two job counts are ignored, which is why FormatPlan passes 0 for them in
    // its shape lines. With one, singular or plural follows the whole count, not the shard's part.
    if (!sharded) {
        return Counted(tiles, "tile", "tiles") + " in " + Counted(blocks, "block", "blocks");
    }
    return FormatCount(jobTiles) + " of " + Counted(tiles, "tile", "tiles") + " in " +
           FormatCount(jobBlocks) + " of " + Counted(blocks, "block", "blocks");
}

}  // namespace

std::string FormatCount(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one with 6 left and one with 3 left, "1,234,567". The test of i keeps "123" from
        // starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return out;
}

std::string FormatPlan(const CAreaPlan& plan) {
    // A shard count of 1 means the whole job and prints as a plan without shards.
    const bool sharded = plan.JobShard().m_nCount > 1;
    std::string out;
    // An empty plan gives empty text, and the return has to stay ahead of the header, which reads
    // Zoom(0).
    if (plan.ZoomCount() == 0) {
        return out;
    }
    const bool grid = IsGridScheme(plan.Scheme());
    // The grid is named only when it is not the Web Mercator one that plans always had.
    const std::string scheme =
        !grid ? std::string()
              : std::string(FindScheme(plan.Scheme())->m_szLabel) +
                    (plan.Grid().m_nId != GRID_MERCATOR
                         ? std::string(" on the ") + plan.Grid().m_szLabel + " grid"
                         : std::string());
    if (!grid) {
        out += "No scheme: the ranges as typed\n";
    } else if (plan.HasArea()) {
        // The first and last entries of the plan give the zoom span, so the header reads "zoom 3
        // to 7", or "zoom 3" when there is just one.
        const GeoArea& a = plan.Area();
        out += std::string("Scheme ") + scheme + (plan.HasShape() ? ", shape within " : ", area ") +
               Degrees(a.m_dWest) + "," + Degrees(a.m_dSouth) + "," + Degrees(a.m_dEast) + "," +
               Degrees(a.m_dNorth) + (a.CrossesAntimeridian() ? " across the antimeridian" : "") +
               ", zoom " + Number(plan.Zoom(0).m_nZoom) +
               (plan.ZoomCount() > 1 ? " to " + Number(plan.Zoom(plan.ZoomCount() - 1).m_nZoom)
                                     : std::string()) +
               "\n";
    } else {
        out += std::string("Scheme ") + scheme + ", tile numbers at zoom " +
               Number(plan.Zoom(0).m_nZoom) + "\n";
    }
    for (std::int32_t i = 0; i < plan.ZoomCount(); ++i) {
        const ZoomRanges& zoom = plan.Zoom(i);
        std::string xs;
        for (std::int32_t r = 0; r < zoom.m_nRanges; ++r) {
            const TileRange& range = zoom.m_ranges[r];
            // A further range, as an area across the antimeridian needs, is joined as in "x 14 to
            // 15 and 0 to 1". Its step is not printed, so the text relies on the ranges of a zoom
            // sharing one.
            xs += r == 0 ? Axis("x", range.m_nX1, range.m_nX2, range.m_nStepX)
                         : " and " + Number(range.m_nX1) + " to " + Number(range.m_nX2);
        }
        // The rows are printed once, from the first range, which holds as long as the ranges of a
        // zoom differ in columns alone.
        const TileRange& first = zoom.m_ranges[0];
        // With a shape, the tiles it touches come first and its bounding box follows: "5 of 12
        // tiles in 1 block (bounding box 20 tiles in 2 blocks)". The leading "5 of" appears for a
        // shard and counts tiles only; blocks get such a part just in plans without a shape.
        out += (!grid ? std::string("block") : "zoom " + Number(zoom.m_nZoom)) + ": " + xs + ", " +
               Axis("y", first.m_nY1, first.m_nY2, first.m_nStepY) + ": " +
               (plan.HasShape()
                    ? (sharded ? FormatCount(plan.JobTilesAtZoom(i)) + " of " : std::string()) +
                          TilesAndBlocks(false, 0, zoom.m_nShapeTiles, 0, zoom.m_nShapeBlocks) +
                          " (bounding box " +
                          TilesAndBlocks(false, 0, zoom.TileCount(), 0, zoom.BlockCount()) + ")"
                    : TilesAndBlocks(sharded, plan.JobTilesAtZoom(i), zoom.TileCount(),
                                     plan.JobBlocksAtZoom(i), zoom.BlockCount())) +
               "\n";
    }
    if (sharded) {
        out += "shard " + Number(plan.JobShard().m_nIndex) + "/" +
               Number(plan.JobShard().m_nCount) + ": ";
    } else {
        out += "total: ";
    }
    // The closing line has the same form as the zoom lines, but its block count before the bracket
    // is the job's own, from JobBlockCount().
    if (plan.HasShape()) {
        out += (sharded ? FormatCount(plan.JobTileCount()) + " of " : std::string()) +
               TilesAndBlocks(false, 0, plan.ShapeTileCount(), 0, plan.JobBlockCount()) +
               " (bounding box " +
               TilesAndBlocks(false, 0, plan.TileCount(), 0, plan.BlockCount()) + ")\n";
        return out;
    }
    // Completes the label written above: "total: 12 tiles in 1 block", or "shard 2/4: 5 of 12
    // tiles in 1 of 3 blocks".
    out += TilesAndBlocks(sharded, plan.JobTileCount(), plan.TileCount(), plan.JobBlockCount(),
                          plan.BlockCount()) +
           "\n";
    return out;
}
