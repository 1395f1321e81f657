// Whole jobs through vesk-cli against loopback servers: time-outs without a limit, the limits
// per tile (size, time), missing tiles, and the signals that end a run.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/WorkerBase.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/ScriptedDownload.h"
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

// Workers whose downloads answer "no tile here" for column 1 and store the rest.
class CColumnMissingFactory : public CWorkerFactory {
public:
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return MakeScriptedWorker(
            std::move(postFinished),
            [](CDownloadOwner& owner, const CRequestTemplate& request, std::string&) {
                if (owner.OnProgress(0, 1) == 0) {
                    return DOWNLOAD_ABORTED;
                }
                if (request.m_strObject.find("x=1&") != std::string::npos) {
                    return DOWNLOAD_MISSING;
                }
                WriteFile(request.m_strPath + request.m_strFilemask, "tile");
                return DOWNLOAD_DONE;
            });
    }
};

TEST_F(LimitsJobTest, MissingTilesAreReportedAndTheJobSucceeds) {
    CColumnMissingFactory factory;
    CliRunOptions options;
    options.m_pFactory = &factory;
    const std::vector<std::string> args = JobArgs(TileUrl(), m_dir.Path(), 2, 1, 2) +
                                          std::vector<std::string>{"--set", "Skipexist=0"};
    const CliResult json = RunCli(args + std::vector<std::string>{"--json"}, options);
    EXPECT_EQ(CLI_EXIT_OK, json.m_nStatus) << json.m_strErr;
    EXPECT_NE(std::string::npos,
              json.m_strOut.find("\"status\":\"done\",\"exit\":0,\"tiles\":6,\"done\":4,"
                                 "\"fetched\":4,\"skipped\":0,\"failed\":0,"))
        << json.m_strOut;
    EXPECT_NE(std::string::npos, json.m_strOut.find(",\"missing\":2,")) << json.m_strOut;
    EXPECT_FALSE(Exists(Tile(1, 0)));
    EXPECT_TRUE(Exists(Tile(2, 1)));

    const CliResult plain = RunCli(args, options);
    EXPECT_EQ(CLI_EXIT_OK, plain.m_nStatus) << plain.m_strErr;
    EXPECT_NE(std::string::npos,
              plain.m_strOut.find("Done: 4 of 6 tiles (4 fetched, 0 skipped, 2 missing)"))
        << plain.m_strOut;
}

}  // namespace
