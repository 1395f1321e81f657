/*
 * Checks that a job's SetState writes its own record and, when m_pCell points into a plan's grid,
 * that cell too, and pins the numbers of the next-job results.
 */
#include "engine/TileJob.h"

#include <gtest/gtest.h>

#include "engine/WorkerHost.h"

namespace {

TEST(TileJobTest, SetStateWritesCellAndRecord) {
    CTilePlan plan;
    plan.Clear();
    CTileJob job;
    EXPECT_EQ(job.m_nState, TILE_FREE);
    job.m_pCell = plan.Cell(2, 1);
    for (std::uint8_t state : {TILE_BUSY, TILE_PAGE_DONE, TILE_DONE}) {
        job.SetState(state);
        EXPECT_EQ(plan.CellState(2, 1), state);
        EXPECT_EQ(job.m_nState, state);
    }
    // The mirrored position stays free, so column and row were not swapped on the way.
    EXPECT_EQ(plan.CellState(1, 2), TILE_FREE);
}

TEST(TileJobTest, WithoutCellOnlyTheRecordChanges) {
    CTileJob job;
    EXPECT_EQ(job.m_pStatus, nullptr);
    EXPECT_EQ(job.m_pProgress, nullptr);
    job.SetState(TILE_BUSY);
    EXPECT_EQ(job.m_nState, TILE_BUSY);
}

TEST(TileJobTest, NextJobResults) {
    EXPECT_EQ(NEXTJOB_READY, 0);
    EXPECT_EQ(NEXTJOB_NONE, 1);
    EXPECT_EQ(NEXTJOB_NOLINK, 2);
}

}  // namespace
