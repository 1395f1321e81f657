#include "engine/JobBlocks.h"

#include <charconv>
#include <cmath>

#include "engine/JobSettings.h"

namespace {

// The plan computes each block when it is asked for; nothing per tile is held.
class CSchemeBlocks : public CJobBlocks {
public:
    std::uint64_t TileCount() const override { return m_plan.JobTileCount(); }
    std::uint64_t WholeTileCount() const override { return m_plan.TileCount(); }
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

// A shape job: the bounding box's blocks in the plan's order, those without a tile of the
// shape (or of the shard) left out. One block's cells are made at a time; the walk goes on from
// the block handed out last, so a job's blocks cost one pass over the bounding box's from the
// first block of the zoom level where the shard starts.
class CShapeBlocks : public CJobBlocks {
public:
    std::uint64_t TileCount() const override { return m_plan.JobTileCount(); }
    std::uint64_t WholeTileCount() const override { return m_plan.ShapeTileCount(); }
    const GeoArea* ShapeBounds() const override { return &m_plan.Area(); }
    bool Block(std::uint64_t index, JobBlock& block) const override {
        if (m_nLastIndex == NONE || index <= m_nLastIndex) {
            Restart();
        }
        const std::uint64_t begin = m_plan.FirstJobTile();
        const std::uint64_t end = begin + m_plan.JobTileCount();
        std::vector<std::uint8_t> inside;
        while (m_nNextGlobal < m_plan.BlockCount() && m_nNextTile < end) {
            const PlanBlock b = m_plan.Block(m_nNextGlobal++);
            const std::uint64_t first = m_nNextTile;  // the shape's order, its first cell in it
            m_nNextTile += m_plan.ShapeCells(b, inside);
            if (m_nNextTile <= begin || m_nNextTile == first) {
                continue;
            }
            m_nLastIndex = m_nLastIndex == NONE ? 0 : m_nLastIndex + 1;
            if (m_nLastIndex < index) {
                continue;
            }
            block.m_nZoom = b.m_nZoom;
            block.m_nX1 = static_cast<std::int32_t>(b.m_nX1);
            block.m_nX2 = static_cast<std::int32_t>(b.m_nX2);
            block.m_nY1 = static_cast<std::int32_t>(b.m_nY1);
            block.m_nY2 = static_cast<std::int32_t>(b.m_nY2);
            block.m_nStepX = b.m_nStepX;
            block.m_nStepY = b.m_nStepY;
            // A shard that starts or ends inside the block takes its cells from the one that
            // holds its first tile to the one after its last.
            block.m_nFirstCell = begin > first ? InsideCell(inside, begin - first) : 0;
            block.m_nEndCell = end < m_nNextTile ? InsideCell(inside, end - first)
                                                 : static_cast<std::int64_t>(inside.size());
            block.m_inside = std::move(inside);
            return true;
        }
        return false;
    }

    CAreaPlan m_plan;

private:
    static constexpr std::uint64_t NONE = ~std::uint64_t{0};

    // The row-order index of the cell that holds the block's `n`-th tile of the shape (from 0).
    static std::int64_t InsideCell(const std::vector<std::uint8_t>& inside, std::uint64_t n) {
        for (std::size_t cell = 0; cell < inside.size(); ++cell) {
            if (inside[cell] != 0 && n-- == 0) {
                return static_cast<std::int64_t>(cell);
            }
        }
        return static_cast<std::int64_t>(inside.size());
    }

    // Back to the first block of the zoom level that holds the job's first tile.
    void Restart() const {
        m_nLastIndex = NONE;
        m_nNextGlobal = m_plan.BlockCount();
        m_nNextTile = 0;
        for (std::int32_t i = 0; i < m_plan.ZoomCount(); ++i) {
            const ZoomRanges& zoom = m_plan.Zoom(i);
            if (m_plan.FirstJobTile() < zoom.m_nFirstShapeTile + zoom.m_nShapeTiles) {
                m_nNextGlobal = zoom.m_nFirstBlock;
                m_nNextTile = zoom.m_nFirstShapeTile;
                break;
            }
        }
    }

    mutable std::uint64_t m_nLastIndex = NONE;  // the job index of the block handed out last
    mutable std::uint64_t m_nNextGlobal = 0;    // the plan's block after it
    mutable std::uint64_t m_nNextTile = 0;      // the shape's order, the first tile of that block
};

}  // namespace

bool ParseBufferKm(const std::string& text, double& km, std::string& error) {
    km = 0;
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        return true;
    }
    const std::size_t end = text.find_last_not_of(' ') + 1;
    double value = 0;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    const auto result = std::from_chars(first, last, value, std::chars_format::fixed);
    if (result.ec != std::errc{} || result.ptr != last || !std::isfinite(value) || value < 0 ||
        value > 1000) {
        error = "Buffer: \"" + text.substr(0, 60) +
                "\" is not a distance in km from 0 to 1000, such as 2 or 0.5";
        return false;
    }
    km = value;
    return true;
}

std::string InitJobPlan(const JobSettings& settings, const CShapeReader* shapes, CAreaPlan& plan,
                        GeoShape* shape) {
    if (settings.Shape.empty()) {
        return plan.Init(PlanSettingsOf(settings));
    }
    if (shapes == nullptr) {
        return "This program does not read shapes; vesk-cli does";
    }
    ShapeQuery query;
    query.m_strPath = settings.Shape;
    query.m_strLayer = settings.Shapelayer;
    query.m_strWhere = settings.Shapewhere;
    std::string error;
    if (!ParseBufferKm(settings.Buffer, query.m_dBufferKm, error)) {
        return error;
    }
    // The cheap checks first, so that a job the plan refuses anyway reads no file.
    PlanSettings p = PlanSettingsOf(settings);
    if (!IsGridScheme(p.m_nScheme) || !AreaIsEmpty(p.m_strArea)) {
        return plan.Init(p, std::make_shared<CShapeCover>(GeoShape{}));
    }
    GeoShape read;
    error = shapes->Read(query, read);
    if (!error.empty()) {
        return error;
    }
    error = plan.Init(p, std::make_shared<const CShapeCover>(read));
    if (shape != nullptr) {
        *shape = std::move(read);
    }
    return error;
}

PlanSettings PlanSettingsOf(const JobSettings& settings) {
    PlanSettings p;
    p.m_nScheme = settings.Scheme;
    p.m_nGrid = settings.Grid;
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
                                             std::uint32_t shardCount, std::string& error,
                                             const CShapeReader* shapes) {
    Shard shard;
    shard.m_nIndex = shardIndex;
    shard.m_nCount = shardCount;
    if (!settings.Shape.empty()) {
        auto blocks = std::make_unique<CShapeBlocks>();
        error = InitJobPlan(settings, shapes, blocks->m_plan);
        if (!error.empty()) {
            return nullptr;
        }
        blocks->m_plan.SetShard(shard);
        return blocks;
    }
    auto blocks = std::make_unique<CSchemeBlocks>();
    error = blocks->m_plan.Init(PlanSettingsOf(settings));
    if (!error.empty()) {
        return nullptr;
    }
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
