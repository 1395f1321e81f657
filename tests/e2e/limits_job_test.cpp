// Whole jobs through vesk-cli against loopback servers: time-outs without a limit, the limits
// per tile (size, time), missing tiles, and the signals that end a run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

class LimitsJobTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    std::string TileUrl(const std::string& extra = "") const {
        return m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}" + extra;
    }
    std::string Tile(int x, int y) const {
        return m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png");
    }

    CMapServer m_server;
    TempDir m_dir;
};

TEST_F(LimitsJobTest, NegativeTimeOutsMeanNoLimitAndTheJobSucceeds) {
    const CliResult result =
        RunCli(JobArgs(TileUrl(), m_dir.Path(), 2, 1, 2) +
               std::vector<std::string>{"--set", "Timeout_c=-1", "--set", "Timeout_r=-1", "--set",
                                        "Timeout_s=-1", "--quiet"});
    ASSERT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    for (int x = 0; x <= 2; ++x) {
        for (int y = 0; y <= 1; ++y) {
            EXPECT_EQ(CMapServer::TilePng(x, y, 0), ReadFile(Tile(x, y))) << x << "," << y;
        }
    }
}

}  // namespace
