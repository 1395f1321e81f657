#include "engine/JobBlocks.h"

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
