// What a file of tiles says of itself, as GDAL reads it: --name, --description and
// --attribution in an MBTiles file's metadata and a GeoPackage's contents, kept by a re-run
// that does not give them; a value with a control character refused before any file is made.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

struct WordsCase {
    const char* m_szFile;
    // gdalinfo's metadata lines for the name, the description and the attribution ("" where
    // the format keeps none).
    const char* m_szName;
    const char* m_szDescription;
    const char* m_szAttribution;
};

class TilesetWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(TilesetWords, GdalReadsThemAndAReRunKeepsThem) {
    const WordsCase& c = GetParam();
    TempDir dir;
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string path = dir.File(c.m_szFile);
    const std::vector<std::string> job = {
        "--scheme", "xyz",
        "--area",   "5,45,6,46",
        "--zoom",   "6",
        "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}",
        "--output", path};
    const CliResult r =
        RunCli(job + std::vector<std::string>{"--name", "Alps, test", "--description",
                                              "Four tiles\tof the Alps", "--attribution",
                                              "\xc2\xa9 OpenStreetMap contributors"});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "given" : "a re-run without them");
        const std::string info = vesktest::Run("gdalinfo " + vesktest::Quote(path));
        EXPECT_NE(info.find(std::string(c.m_szName) + "=Alps, test\n"), std::string::npos) << info;
        EXPECT_NE(info.find(std::string(c.m_szDescription) + "=Four tiles\tof the Alps\n"),
                  std::string::npos)
            << info;
        if (*c.m_szAttribution != '\0') {
            EXPECT_NE(info.find(std::string(c.m_szAttribution) +
                                "=\xc2\xa9 OpenStreetMap contributors\n"),
                      std::string::npos)
                << info;
        }
        const CliResult again = RunCli(job);
        ASSERT_EQ(again.m_nStatus, 0) << again.m_strErr;
    }
}

TEST_P(TilesetWords, AControlCharacterIsRefusedBeforeAnyFileIsMade) {
    TempDir dir;
    const std::string path = dir.File(GetParam().m_szFile);
    for (const char* option : {"--name", "--description", "--attribution"}) {
        SCOPED_TRACE(option);
        const CliResult r = RunCli({"--scheme", "xyz", "--area", "5,45,6,46", "--zoom", "6",
                                    "--set", "Url=http://127.0.0.1:9/{z}/{x}/{y}.png", "--output",
                                    path, option, "line one\nline two"});
        EXPECT_EQ(r.m_nStatus, 2);
        EXPECT_NE(r.m_strErr.find("holds a control character"), std::string::npos) << r.m_strErr;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, TilesetWords,
    ::testing::Values(WordsCase{"alps.mbtiles", "  name", "  description", "  attribution"},
                      WordsCase{"alps.gpkg", "  IDENTIFIER", "  DESCRIPTION", ""}),
    [](const auto& info) { return std::string(info.param.m_szFile).substr(5); });

}  // namespace
