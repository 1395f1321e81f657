/*
 * Expands the file mask into tile names and reports the first problem as a message, with an empty
 * string meaning that none was found. CheckFileNames walks one plan cell by cell: it tests each
 * name for leaving the target or being hidden, then finds equal names by sorting hashes.
 * CheckJobNames compares only a few chosen cells across blocks and zoom levels. Both go through
 * ExpandVariables, so the names compared are built from the same mask and settings. Nothing is
 * kept between calls.
 */
#include "engine/NameCheck.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/Expand.h"
#include "engine/JobBlocks.h"
#include "engine/JobSettings.h"
#include "engine/TilePlan.h"
#include "geo/AreaPlan.h"

namespace {

// The numbers are cells of the plan, counted from 0; JobTileText gives the numbering of the scheme
// instead.
std::string TileText(std::int32_t x, std::int32_t y) {
    return "the tile at column " + std::to_string(x) + ", row " + std::to_string(y);
}

std::string OutsideMessage(const std::string& name, std::int32_t x, std::int32_t y) {
    return "The file name \"" + name + "\" of " + TileText(x, y) +
           " cannot be written: a file name must not be empty, absolute, end with \"/\" or "
           "contain a \"..\" folder, so that every tile stays inside the target directory.";
}

std::string ClashMessage(const std::string& name, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                         std::int32_t y2) {
    return "The file mask gives two tiles the same file name: " + TileText(x1, y1) + " and " +
           TileText(x2, y2) + " of the block would both be stored as \"" + name +
           "\", and one of them would be lost.\nMake the names unique with a larger "
           "\"Minimal width of {tilex}, {tiley}\" (or of {x}, {y}) or with a separator in the "
           "file mask, such as {tilex}_{tiley}.gif.";
}

std::string HiddenMessage(const std::string& name, std::string_view part, std::int32_t x,
                          std::int32_t y) {
    return "The file name \"" + name + "\" of " + TileText(x, y) +
           " cannot be written: its part \"" + std::string(part) +
           "\" begins with \".\", and no folder or file of a tile may be hidden, so that a job "
           "file cannot write over a program's settings.";
}

// Whether the hidden part of a tile's name only comes from the empty quadkey of zoom 0, as
// "{q}.png" names the root tile ".png": the same name with a letter before every quadkey is
// not hidden.
bool FromEmptyQuadkey(const JobSettings& settings, std::int32_t x, std::int32_t y) {
    std::string mask = settings.Filemask;
    if (mask.find("{q}") == std::string::npos) {
        return false;
    }
    // The step of 4 passes the inserted letter and the three characters of "{q}", so the same
    // placeholder isn't found again and the loop ends. "{q}.png" becomes "q{q}.png", and the
    // search goes on at the dot.
    for (std::size_t at = mask.find("{q}"); at != std::string::npos;
         at = mask.find("{q}", at + 4)) {
        mask.insert(at, 1, 'q');
    }
    // The path's prefix is part of the test: a dot there, or one written in the mask before "{q}"
    // as in ".a{q}.png", still leaves a hidden part, and the answer is false.
    std::string relative(NamePrefix(settings.Path));
    relative += ExpandVariables(mask, settings, x, y, 0);
    return HiddenPart(relative).empty();
}

}  // namespace

// Walks the parts between slashes and returns a view into `name`, so the caller's string must
// outlive the result. In "a/.b/c" it finds ".b". A ".." part counts as hidden too, which is why
// CheckFileNames calls IsNameBeneath first and gives the message that fits.
std::string_view HiddenPart(std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // "." alone is the folder itself, and harmless.
        if (part.size() > 1 && part.front() == '.') {
            return part;
        }
        if (end == std::string_view::npos) {
            return {};
        }
        start = end + 1;
    }
}

// Resolves both folders to normal absolute paths, then looks at the parts that lead from the home
// directory down to the target. With home "/home/u" and path "/home/u/.config/x/t_", the folder is
// "/home/u/.config/x", the way to it ".config/x", and the result "/home/u/.config". A dot folder
// above the home directory itself isn't looked at.
std::string HiddenHomeFolder(const std::string& path, const std::string& home) {
    if (home.empty() || home.front() != '/') {
        return "";
    }
    std::error_code error;
    const std::size_t slash = path.rfind('/');
    // Only the folders: after the last "/" comes the start of the file names (or the file).
    const std::filesystem::path folder =
        std::filesystem::weakly_canonical(
            std::filesystem::absolute(slash == std::string::npos ? "." : path.substr(0, slash + 1),
                                      error),
            error)
            .lexically_normal();
    const std::filesystem::path homeDir =
        std::filesystem::weakly_canonical(home, error).lexically_normal();
    const std::filesystem::path inside = folder.lexically_relative(homeDir);
    // A target elsewhere gives a relative path that starts with "..", or an empty one where the
    // two can't be related. The whole first part is compared, so a folder named "..a" still counts
    // as inside.
    if (inside.empty() || *inside.begin() == "..") {
        return "";
    }
    std::filesystem::path hidden = homeDir;
    // When the target is the home directory itself, the only part is ".", which the size test lets
    // pass.
    for (const std::filesystem::path& part : inside) {
        hidden /= part;
        const std::string text = part.string();
        if (text.size() > 1 && text.front() == '.') {
            return hidden.string();
        }
    }
    return "";
}

// Compares whole parts, so "a..b/c" passes while "a/../b" fails, even though that one would end up
// inside. The test is on text alone and doesn't touch the disk.
bool IsNameBeneath(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// "out/map_" gives "map_" and "out/" gives an empty view. The view points into `path`, so it must
// not be called with a temporary string whose prefix is used later.
std::string_view NamePrefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
}

std::string CheckFileNames(const JobSettings& settings, const CTilePlan& plan) {
    const std::string& mask = settings.Filemask;
    const std::string_view prefix = NamePrefix(settings.Path);
    // Expands the same cell at two different times: if the names differ, the mask depends on the
    // time. The clash search is then skipped because `hashes` stays empty, but the tests for place
    // and hidden parts still run.
    const bool timed =
        ExpandVariables(mask, settings, 0, 0, 1) != ExpandVariables(mask, settings, 0, 0, 2);
    // A hash and the row-order index of every name: a few MiB for the largest plan, where a set
    // of the names themselves would take several times that.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes;
    if (!timed) {
        hashes.reserve(static_cast<std::size_t>(plan.TileCount()));
    }
    const std::hash<std::string> hash;
    std::string relative(prefix);
    for (std::int32_t y = 0; y < plan.m_nTilesY; ++y) {
        for (std::int32_t x = 0; x < plan.m_nTilesX; ++x) {
            const std::string name = ExpandVariables(mask, settings, x, y, 0);
            // The replace keeps the prefix and swaps the rest for this tile's name, reusing one
            // buffer. It runs only with a prefix; without one `relative` stays empty, so the lines
            // below must choose between `name` and `relative` in the same way.
            if (prefix.empty()
                    ? !IsNameBeneath(name)
                    : !IsNameBeneath(relative.replace(prefix.size(), std::string::npos, name))) {
                return OutsideMessage(name, x, y);
            }
            // The view points into `name` or `relative`, so neither may change before the message
            // is built.
            const std::string_view hidden = HiddenPart(prefix.empty() ? name : relative);
            if (!hidden.empty() && !FromEmptyQuadkey(settings, x, y)) {
                return HiddenMessage(prefix.empty() ? name : relative, hidden, x, y);
            }
            if (!timed) {
                // The index counts along the rows: in a plan 3 tiles wide, column 1 of row 2 is 2
                // * 3 + 1 = 7, and `place` turns 7 back into 7 % 3 = 1 and 7 / 3 = 2.
                hashes.emplace_back(hash(name), static_cast<std::uint32_t>(y * plan.m_nTilesX + x));
            }
        }
    }
    // Pairs sort by hash, then by index. The search below needs both: equal hashes side by side,
    // and the earliest tile first among them.
    std::sort(hashes.begin(), hashes.end());
    // Among the tiles whose names equal an earlier tile's, the first in row order is reported,
    // with the earliest tile of that name. Equal hashes are compared by their names.
    std::uint32_t bestFirst = 0;
    // The largest value stands for "no clash yet", so that any real index is smaller.
    std::uint32_t bestSecond = UINT32_MAX;
    std::string bestName;
    auto place = [&plan](std::uint32_t index, std::int32_t& x, std::int32_t& y) {
        x = static_cast<std::int32_t>(index % static_cast<std::uint32_t>(plan.m_nTilesX));
        y = static_cast<std::int32_t>(index / static_cast<std::uint32_t>(plan.m_nTilesX));
    };
    for (std::size_t i = 0; i < hashes.size();) {
        std::size_t end = i + 1;
        while (end < hashes.size() && hashes[end].first == hashes[i].first) {
            ++end;
        }
        // Equal names have equal hashes, so a hash that occurs once can't belong to a clash and
        // its name needn't be expanded again.
        if (end - i > 1) {
            // Sorted by index within the run, so the first index of each name comes first.
            std::unordered_map<std::string, std::uint32_t> first;
            for (std::size_t k = i; k < end; ++k) {
                std::int32_t x = 0;
                std::int32_t y = 0;
                place(hashes[k].second, x, y);
                std::string name = ExpandVariables(mask, settings, x, y, 0);
                const auto [it, added] = first.emplace(name, hashes[k].second);
                // Runs come in hash order, not tile order, so the smallest second index is kept
                // over all of them. For the names a, b, b, a, the pair 1 and 2 wins over 0 and 3,
                // whichever hash sorts first.
                if (!added && hashes[k].second < bestSecond) {
                    bestFirst = it->second;
                    bestSecond = hashes[k].second;
                    bestName = std::move(name);
                }
            }
        }
        i = end;
    }
    if (bestSecond == UINT32_MAX) {
        return "";
    }
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
    place(bestFirst, x1, y1);
    place(bestSecond, x2, y2);
    return ClashMessage(bestName, x1, y1, x2, y2);
}

namespace {

// A tile of a job's block: the block, its cell, and its place in the scheme's numbering.
struct BlockTile {
    JobBlock m_block;
    std::int32_t m_nX = 0;  // the cell in the block
    std::int32_t m_nY = 0;
};

// Columns of a block, with both ends included: from 10 to 20 in steps of 5 there are 10 / 5 + 1 =
// 3. A step that isn't positive gives 0, which makes IsJobCell refuse every cell.
std::int64_t BlockWidth(const JobBlock& b) {
    return b.m_nStepX > 0 ? (std::int64_t{b.m_nX2} - b.m_nX1) / b.m_nStepX + 1 : 0;
}

// A block may start and end in the middle of a row, so the cell is counted along the rows and
// tested against a range whose end is excluded. With width 4 and the range 2 to 6, cell (1, 1) is
// number 5 and belongs to it, while (2, 1) is number 6 and doesn't.
bool IsJobCell(const JobBlock& b, std::int64_t x, std::int64_t y) {
    const std::int64_t width = BlockWidth(b);
    if (x < 0 || y < 0 || x >= width) {
        return false;
    }
    const std::int64_t cell = y * width + x;
    return cell >= b.m_nFirstCell && cell < b.m_nEndCell;
}

// Expands with the block's own settings and the cell within the block, so {tilex} and {tiley}
// start again in each block. The time is fixed at 0, since masks that depend on it have left
// CheckJobNames before.
std::string NameOf(const JobSettings& settings, const BlockTile& tile) {
    return ExpandVariables(settings.Filemask, BlockSettingsOf(settings, tile.m_block), tile.m_nX,
                           tile.m_nY, 0);
}

// Turns the cell back into the scheme's numbers: cell 3 of a block that starts at column 512 with
// step 1 is column 515. The sums are made in 64 bits so that large steps can't overflow.
std::string JobTileText(const BlockTile& tile) {
    return "the tile at zoom " + std::to_string(tile.m_block.m_nZoom) + ", column " +
           std::to_string(std::int64_t{tile.m_block.m_nX1} +
                          std::int64_t{tile.m_block.m_nStepX} * tile.m_nX) +
           ", row " +
           std::to_string(std::int64_t{tile.m_block.m_nY1} +
                          std::int64_t{tile.m_block.m_nStepY} * tile.m_nY);
}

std::string JobClashMessage(const std::string& name, const BlockTile& a, const BlockTile& b) {
    return "The file mask gives two tiles of the job the same file name: " + JobTileText(a) +
           " and " + JobTileText(b) + " would both be stored as \"" + name +
           "\", and one of them would be lost.\nMake the names unique over every zoom level "
           "and block with {z}, {x} and {y} (or {q}) in the file mask, such as {z}/{x}/{y}.png.";
}

}  // namespace

std::string CheckJobNames(const JobSettings& settings, const CJobBlocks& blocks) {
    const std::string& mask = settings.Filemask;
    if (ExpandVariables(mask, settings, 0, 0, 1) != ExpandVariables(mask, settings, 0, 0, 2)) {
        return "";  // no two tiles share a time stamp
    }
    // Each grid's first block, its neighbour in the row and the one below: where a mask that
    // starts again in every block gives tiles the names of another block's. Blocks that form
    // no known grid are each their own.
    std::vector<BlockGrid> grids = blocks.Grids();
    std::vector<JobBlock> landmarks;
    std::vector<std::int64_t> added;
    JobBlock block;
    // Refusing duplicates is essential: a block listed twice would be compared with itself and
    // reported as a clash. It can happen easily, as the index "one row below" in a grid of a
    // single block may already be the first block of the next grid.
    const auto add = [&](std::int64_t index) {
        if (index >= 0 && std::find(added.begin(), added.end(), index) == added.end() &&
            blocks.Block(static_cast<std::uint64_t>(index), block)) {
            added.push_back(index);
            landmarks.push_back(block);
        }
    };
    if (grids.empty()) {
        for (std::uint64_t i = 0; blocks.Block(i, block); ++i) {
            landmarks.push_back(block);
            BlockGrid grid;
            grid.m_nZoom = block.m_nZoom;
            grid.m_nX1 = block.m_nX1;
            grid.m_nX2 = block.m_nX2;
            grid.m_nY1 = block.m_nY1;
            grid.m_nY2 = block.m_nY2;
            grid.m_nFirst = static_cast<std::int64_t>(i);
            grids.push_back(grid);
        }
    } else {
        for (const BlockGrid& grid : grids) {
            add(grid.m_nFirst);
            if (grid.m_nPerRow > 1) {
                add(grid.m_nFirst + 1);
            }
            add(grid.m_nFirst + grid.m_nPerRow);
        }
    }
    // Takes the first cell that the later block really holds and looks for the same cell in each
    // landmark before it. With width 4 and first cell 6, that is column 2, row 1. Cells missing
    // from the earlier block are passed over, so a reported pair names two tiles of the job.
    for (std::size_t j = 1; j < landmarks.size(); ++j) {
        const JobBlock& later = landmarks[j];
        const std::int64_t width = BlockWidth(later);
        const BlockTile tile{later, static_cast<std::int32_t>(later.m_nFirstCell % width),
                             static_cast<std::int32_t>(later.m_nFirstCell / width)};
        const std::string name = NameOf(settings, tile);
        for (std::size_t i = 0; i < j; ++i) {
            const JobBlock& earlier = landmarks[i];
            if (IsJobCell(earlier, tile.m_nX, tile.m_nY)) {
                const BlockTile other{earlier, tile.m_nX, tile.m_nY};
                if (NameOf(settings, other) == name) {
                    return JobClashMessage(name, other, tile);
                }
            }
        }
    }
    // One place in grids of two zoom levels (a mask without {z}): the corner that they share.
    const auto tileAt = [&](const BlockGrid& grid, std::int64_t x, std::int64_t y,
                            BlockTile& tile) {
        // Finds the block from the place, counting blocks along the rows. The division must come
        // before the multiplication, to round down to whole blocks: with a block size of 512 and 3
        // blocks per row, an offset of 600 columns and 1100 rows gives 2 * 3 + 1 = 7 blocks after
        // the first.
        const std::int64_t index = grid.m_nFirst +
                                   (y - grid.m_nY1) / PLAN_BLOCK_SIZE * grid.m_nPerRow +
                                   (x - grid.m_nX1) / PLAN_BLOCK_SIZE;
        // Only with steps of 1 is the distance from the block's corner also the cell number, as
        // used below.
        if (index < 0 || !blocks.Block(static_cast<std::uint64_t>(index), tile.m_block) ||
            tile.m_block.m_nStepX != 1 || tile.m_block.m_nStepY != 1) {
            return false;
        }
        tile.m_nX = static_cast<std::int32_t>(x - tile.m_block.m_nX1);
        tile.m_nY = static_cast<std::int32_t>(y - tile.m_block.m_nY1);
        // The index was only calculated, so the block found is checked to be of this zoom level
        // and to hold the cell.
        return tile.m_block.m_nZoom == grid.m_nZoom &&
               IsJobCell(tile.m_block, tile.m_nX, tile.m_nY);
    };
    for (std::size_t i = 0; i < grids.size(); ++i) {
        for (std::size_t j = i + 1; j < grids.size(); ++j) {
            const BlockGrid& a = grids[i];
            const BlockGrid& b = grids[j];
            // The larger of the two starts is the first column or row that both grids can share: 3
            // to 10 and 6 to 20 meet at 6. If it lies past the smaller end, the grids don't
            // overlap and the pair is skipped.
            const std::int64_t x = std::max(a.m_nX1, b.m_nX1);
            const std::int64_t y = std::max(a.m_nY1, b.m_nY1);
            if (a.m_nZoom == b.m_nZoom || x > std::min(a.m_nX2, b.m_nX2) ||
                y > std::min(a.m_nY2, b.m_nY2)) {
                continue;
            }
            BlockTile ta;
            BlockTile tb;
            if (!tileAt(a, x, y, ta) || !tileAt(b, x, y, tb)) {
                continue;
            }
            const std::string name = NameOf(settings, ta);
            if (name == NameOf(settings, tb)) {
                return JobClashMessage(name, ta, tb);
            }
        }
    }
    return "";
}
