#pragma once
// A job as a sequence of blocks. A plain job is one block, its typed ranges; a job over an area
// is, zoom by zoom, the tiles the area touches cut into pieces of at most 512 x 512. The
// dispatcher runs one block at a time with the rules of a plain job.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geo/AreaPlan.h"
#include "geo/GeoShape.h"

struct JobSettings;

struct JobBlock {
    std::int32_t m_nZoom = 0;
    // The block's columns and rows in the scheme's numbering.
    std::int32_t m_nX1 = 0;
    std::int32_t m_nX2 = 0;
    std::int32_t m_nY1 = 0;
    std::int32_t m_nY2 = 0;
    std::int32_t m_nStepX = 1;
    std::int32_t m_nStepY = 1;
    // The block's cells that belong to the job, as row-order indices (y * width + x) in
    // [first, end): a shard takes part of a block.
    std::int64_t m_nFirstCell = 0;
    std::int64_t m_nEndCell = 0;
    // With a shape: one byte per cell in row order, 1 for the cells in its cover; the others
    // belong to no job. Empty: every cell in [first, end).
    std::vector<std::uint8_t> m_inside;

    bool InJob(std::int64_t cell) const {
        return cell >= m_nFirstCell && cell < m_nEndCell &&
               (m_inside.empty() || m_inside[static_cast<std::size_t>(cell)] != 0);
    }
};

// A part of a job whose blocks tile one range of one zoom level, row by row: block
// `m_nFirst` (which may lie before the job's first block, for a shard) holds the range's first
// column and row, and each row of blocks is `m_nPerRow` blocks of PLAN_BLOCK_SIZE wide.
struct BlockGrid {
    std::int32_t m_nZoom = 0;
    std::int64_t m_nX1 = 0;
    std::int64_t m_nX2 = 0;
    std::int64_t m_nY1 = 0;
    std::int64_t m_nY2 = 0;
    std::int64_t m_nFirst = 0;
    std::int64_t m_nPerRow = 1;
};

class CJobBlocks {
public:
    virtual ~CJobBlocks() = default;
    // The tiles of every block, as far as they belong to the job.
    virtual std::uint64_t TileCount() const = 0;
    // The tiles of the whole job, every shard of it together.
    virtual std::uint64_t WholeTileCount() const { return TileCount(); }
    // Block `index`; false past the last one. Blocks hold at least one tile of the job. Asked
    // for in increasing order from one thread at a time, as the dispatcher does.
    virtual bool Block(std::uint64_t index, JobBlock& block) const = 0;
    // The job's grids, for what asks about places without walking every block; empty where
    // the blocks are not known to form grids (each is then its own).
    virtual std::vector<BlockGrid> Grids() const { return {}; }
    // A shape job's bounds in degrees (west east of east across 180 degrees); null otherwise.
    virtual const GeoArea* ShapeBounds() const { return nullptr; }
};

// The settings of one block of a job: the job's, with the block's ranges (steps 1 unless the
// block says otherwise) and its zoom, which its tiles' variables expand to.
JobSettings BlockSettingsOf(const JobSettings& settings, const JobBlock& block);

// What the area plan reads of a job's settings.
PlanSettings PlanSettingsOf(const JobSettings& settings);

// The blocks of a job with a tile scheme (and usually an area), the shard's part of them.
// Returns null with `error` set when the settings cannot make a plan. `shardIndex` of
// `shardCount` (0 of 1: the whole job). A job with a Shape reads it through `shapes` (null: the
// program reads no shapes, and such a job is refused).
std::unique_ptr<CJobBlocks> MakeSchemeBlocks(const JobSettings& settings, std::uint32_t shardIndex,
                                             std::uint32_t shardCount, std::string& error,
                                             const CShapeReader* shapes = nullptr);

// The plan of a job, its shape read through `shapes` when it has one (`shape`, when not null,
// gets what was read). Returns "" or the message to show.
std::string InitJobPlan(const JobSettings& settings, const CShapeReader* shapes, CAreaPlan& plan,
                        GeoShape* shape = nullptr);

// The job's Buffer in km: "" is 0; else a decimal number from 0 to 1000. False with a message.
bool ParseBufferKm(const std::string& text, double& km, std::string& error);

// A fixed list, for tests and for plans small enough to list.
class CJobBlockList : public CJobBlocks {
public:
    explicit CJobBlockList(std::vector<JobBlock> blocks);
    std::uint64_t TileCount() const override { return m_nTiles; }
    bool Block(std::uint64_t index, JobBlock& block) const override;

private:
    std::vector<JobBlock> m_blocks;
    std::uint64_t m_nTiles = 0;
};
