// The limits that hold on any server: the size of a tile (decoded), the time of a tile, and
// statuses that mean "no tile here", against the loopback map server's hostile answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/Download.h"
#include "tests/net/LoopbackFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using vesktest::Exists;
using vesktest::ReadFile;

namespace {

class CQuietOwner : public CDownloadOwner {
public:
    int OnProgress(std::int32_t, std::int32_t) override { return 1; }
};

constexpr std::int64_t MIB = std::int64_t{1} << 20;

class LimitsTest : public CLoopbackFixture {
protected:
    void Open(CDownload& download, int retries = 1) {
        ASSERT_EQ(0, download.OpenSession("", retries, 2000, 5000, 5000));
    }

    CQuietOwner m_owner;
};

TEST_F(LimitsTest, TilePastTheSizeLimitFailsAndNothingOfItIsKept) {
    const struct {
        const char* m_szObject;
        bool m_bLinkMode;
        const char* m_szWhy;
    } rows[] = {
        // 16 MiB of zeros in about 16 KiB of gzip.
        {"/image.cgi?fault=bomb&size=16777216", false, "Tile larger than the limit of 1 MiB"},
        {"/image.cgi?fault=endless", false, "Tile larger than the limit of 1 MiB"},
        {"/blob?size=3000000", false, "Tile larger than the limit of 1 MiB"},
        {"/directory/page.cgi?fault=endless", true, "Page larger than the limit of 1 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_szObject);
        vesktest::WriteFile(m_dir.File("tile.png"), "old");
        m_server.ResetCounters();
        CDownload download(&m_owner);
        DownloadOptions options;
        options.m_nMaxBodyBytes = MIB;
        download.SetOptions(options);
        Open(download, 3);
        CRequestTemplate request = Request(row.m_szObject);
        request.m_bLinkMode = row.m_bLinkMode;
        EXPECT_EQ(1, download.Download(request));
        EXPECT_EQ(std::string("Error downloading ") + row.m_szObject + "\n\n" + row.m_szWhy,
                  download.GetErrorText());
        EXPECT_EQ(1, m_server.Requests()) << "no retry";
        EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
        // The connection was given up; the next tile gets a new one.
        EXPECT_EQ(0, download.Download(Request("/image.cgi?x=1&y=2")));
        EXPECT_EQ(CMapServer::TilePng(1, 2, 0), ReadFile(m_dir.File("tile.png")));
    }
}

TEST_F(LimitsTest, TileUpToTheSizeLimitIsStoredAndZeroIsNoLimit) {
    const struct {
        std::int64_t m_nLimit;
        const char* m_szObject;
        const char* m_szWhy;  // empty: stored
    } rows[] = {
        {3000000, "/blob?size=3000000", ""},
        {2999999, "/blob?size=3000000", "Tile larger than the limit of 2999999 bytes"},
        {0, "/blob?size=3000000", ""},
        {MIB, "/image.cgi?fault=bomb&size=1048576", ""},
        {MIB, "/image.cgi?fault=bomb&size=1048577", "Tile larger than the limit of 1 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.m_szObject) + " " + std::to_string(row.m_nLimit));
        const bool stored = row.m_szWhy[0] == '\0';
        CDownload download(&m_owner);
        DownloadOptions options;
        options.m_nMaxBodyBytes = row.m_nLimit;
        download.SetOptions(options);
        Open(download);
        EXPECT_EQ(stored ? 0 : 1, download.Download(Request(row.m_szObject)));
        if (!stored) {
            EXPECT_EQ(std::string("Error downloading ") + row.m_szObject + "\n\n" + row.m_szWhy,
                      download.GetErrorText());
        }
        EXPECT_EQ(stored, Exists(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
        std::remove(m_dir.File("tile.png").c_str());
    }
}

// One byte in every 100 ms never trips a receive time-out of 5 s; the whole-tile limit ends
// each attempt, and the attempts are retried as a stall is.
TEST_F(LimitsTest, TileThatDripsPastTheTimeLimitFailsEveryAttempt) {
    vesktest::WriteFile(m_dir.File("tile.png"), "old");
    CDownload download(&m_owner);
    DownloadOptions options;
    options.m_nMaxSeconds = 1;
    download.SetOptions(options);
    Open(download, 2);
    const std::string object = "/image.cgi?size=2000&fault=slow&interval=100";
    EXPECT_EQ(1, download.Download(Request(object)));
    EXPECT_EQ("Error downloading " + object +
                  "\n\nNot complete after 1 s, the limit of one tile: operation timed out",
              download.GetErrorText());
    EXPECT_EQ(2, m_server.Requests());
    EXPECT_EQ("old", ReadFile(m_dir.File("tile.png")));
    // Within the limit the tile is stored as ever.
    EXPECT_EQ(0, download.Download(Request("/image.cgi?x=1&y=2")));
    EXPECT_EQ(CMapServer::TilePng(1, 2, 0), ReadFile(m_dir.File("tile.png")));
}

}  // namespace
