#include "engine/JobBlocks.h"

#include "engine/JobSettings.h"

namespace {

// The plan computes each block when it is asked for; nothing per tile is held.
class CSchemeBlocks : public CJobBlocks {
public:
    std::uint64_t TileCount() const override { return m_plan.JobTileCount(); }
    bool Block(std::uint64_t index, JobBlock& block) const override {
        const std::uint64_t global = m_plan.FirstJobBlock() + index;
        if (global >= m_plan.EndJobBlock()) {
            return false;
        }
        const PlanBlock b = m_plan.Block(global);
        block.m_nZoom = b.m_nZoom;
        block.m_nX1 = static_cast<std::int32_t>(b.m_nX1);
        block.m_nX2 = static_cast<std::int32_t>(b.m_nX2);
        block.m_nY1 = static_cast<std::int32_t>(b.m_nY1);
        block.m_nY2 = static_cast<std::int32_t>(b.m_nY2);
        block.m_nStepX = b.m_nStepX;
        block.m_nStepY = b.m_nStepY;
        block.m_nFirstCell = b.m_nCellBegin;
        block.m_nEndCell = b.m_nCellEnd;
        return true;
    }

    std::vector<BlockGrid> Grids() const override {
        std::vector<BlockGrid> grids;
        const std::int64_t first = static_cast<std::int64_t>(m_plan.FirstJobBlock());
        for (std::int32_t z = 0; z < m_plan.ZoomCount(); ++z) {
            const ZoomRanges& zoom = m_plan.Zoom(z);
            std::int64_t block = static_cast<std::int64_t>(zoom.m_nFirstBlock);
            for (std::int32_t r = 0; r < zoom.m_nRanges; ++r) {
                const TileRange& range = zoom.m_ranges[r];
                BlockGrid grid;
                grid.m_nZoom = zoom.m_nZoom;
                grid.m_nX1 = range.m_nX1;
                grid.m_nX2 = range.m_nX2;
                grid.m_nY1 = range.m_nY1;
                grid.m_nY2 = range.m_nY2;
                grid.m_nFirst = block - first;
                grid.m_nPerRow = (range.Columns() + PLAN_BLOCK_SIZE - 1) / PLAN_BLOCK_SIZE;
                grids.push_back(grid);
                block += static_cast<std::int64_t>(range.BlockCount());
            }
        }
        return grids;
    }

    CAreaPlan m_plan;
};

}  // namespace

PlanSettings PlanSettingsOf(const JobSettings& settings) {
    PlanSettings p;
    p.m_nScheme = settings.Scheme;
    p.m_strArea = settings.Area;
    p.m_nZoom1 = settings.Zoom1;
    p.m_nZoom2 = settings.Zoom2;
    p.m_nX1 = settings.X1;
    p.m_nX2 = settings.X2;
    p.m_nStepX = settings.Stepx;
    p.m_nY1 = settings.Y1;
    p.m_nY2 = settings.Y2;
    p.m_nStepY = settings.Stepy;
    return p;
}

JobSettings BlockSettingsOf(const JobSettings& settings, const JobBlock& block) {
    JobSettings s = settings;
    s.X1 = block.m_nX1;
    s.X2 = block.m_nX2;
    s.Y1 = block.m_nY1;
    s.Y2 = block.m_nY2;
    s.Stepx = block.m_nStepX;
    s.Stepy = block.m_nStepY;
    s.Zoom1 = block.m_nZoom;
    s.Zoom2 = block.m_nZoom;
    return s;
}

std::unique_ptr<CJobBlocks> MakeSchemeBlocks(const JobSettings& settings, std::uint32_t shardIndex,
                                             std::uint32_t shardCount, std::string& error) {
    auto blocks = std::make_unique<CSchemeBlocks>();
    error = blocks->m_plan.Init(PlanSettingsOf(settings));
    if (!error.empty()) {
        return nullptr;
    }
    Shard shard;
    shard.m_nIndex = shardIndex;
    shard.m_nCount = shardCount;
    blocks->m_plan.SetShard(shard);
    return blocks;
}

CJobBlockList::CJobBlockList(std::vector<JobBlock> blocks) : m_blocks(std::move(blocks)) {
    for (const JobBlock& b : m_blocks) {
        m_nTiles += static_cast<std::uint64_t>(b.m_nEndCell - b.m_nFirstCell);
    }
}

bool CJobBlockList::Block(std::uint64_t index, JobBlock& block) const {
    if (index >= m_blocks.size()) {
        return false;
    }
    block = m_blocks[index];
    return true;
}
