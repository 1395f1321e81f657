// The map's disk cache: a tile is kept as long as its server said (or a default), and the
// folder stays within its size, the tiles that go stale first removed first; what the map
// fetches from a loopback server is kept by the answer's Cache-Control and Expires.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <atomic>
#include <ctime>

#include "app/MapCache.h"
#include "app/MapSources.h"
#include "engine/Freshness.h"
#include "tests/gui/ParisJob.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

std::int64_t StaleAt(const QString& file) {
    return QFileInfo(file).lastModified().toSecsSinceEpoch();
}

TEST(MapCacheTest, ATileIsKeptAsLongAsItsServerSaidOrADefault) {
    TempDir dir;
    const QString root = QString::fromStdString(dir.Path()).chopped(1);
    MapCacheLimits limits;
    limits.m_nDefaultAge = 1000;
    limits.m_nLongestAge = 5000;
    CMapCache cache(root, limits);
    const std::int64_t now = std::time(nullptr);
    struct Case {
        const char* m_szName;
        std::int64_t m_nMaxAge;
        std::int64_t m_nKept;  // seconds; 0: not kept at all
    };
    const Case cases[] = {
        {"said", 300, 300}, {"unsaid", -1, 1000}, {"long", 999999, 5000}, {"never", 0, 0}};
    for (const Case& c : cases) {
        const QString file = root + "/src/1/2/" + c.m_szName;
        cache.Write(file, "tile bytes", c.m_nMaxAge, now);
        std::string bytes;
        if (c.m_nKept == 0) {
            EXPECT_FALSE(QFileInfo::exists(file)) << c.m_szName;
            continue;
        }
        EXPECT_EQ(StaleAt(file), now + c.m_nKept) << c.m_szName;
        ASSERT_TRUE(cache.Read(file, bytes, now + c.m_nKept - 1)) << c.m_szName;
        EXPECT_EQ(bytes, "tile bytes");
        // Once stale it is fetched again: gone from the disk.
        EXPECT_FALSE(cache.Read(file, bytes, now + c.m_nKept)) << c.m_szName;
        EXPECT_FALSE(QFileInfo::exists(file)) << c.m_szName;
    }
}

TEST(MapCacheTest, TheFolderStaysWithinItsSizeAndTheSoonestStaleGoFirst) {
    TempDir dir;
    const QString root = QString::fromStdString(dir.Path()).chopped(1);
    MapCacheLimits limits;
    limits.m_nMaxBytes = 10000;
    const std::int64_t now = std::time(nullptr);
    const std::string tile(1000, 'x');
    {
        // Two sources share the limit; the one written first goes stale first here.
        CMapCache cache(root, limits);
        for (int i = 0; i < 9; ++i) {
            cache.Write(root + QStringLiteral("/a/%1").arg(i), tile, 100 + i, now);
        }
        EXPECT_EQ(cache.Bytes(), 9000);
        cache.Write(root + "/b/late", tile, 50000, now);
        EXPECT_EQ(cache.Bytes(), 10000);
        cache.Write(root + "/b/later", tile, 60000, now);
        // 11000 bytes: down to nine tenths, the two that go stale first removed.
        EXPECT_EQ(cache.Bytes(), 9000);
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(QFileInfo::exists(root + QStringLiteral("/a/%1").arg(i)), i >= 2) << i;
        }
        EXPECT_TRUE(QFileInfo::exists(root + "/b/late"));
        EXPECT_TRUE(QFileInfo::exists(root + "/b/later"));
    }
    // A new run counts what is there and drops what went stale meanwhile.
    CMapCache later(root, limits);
    later.Trim(now + 106);
    EXPECT_EQ(later.Bytes(), 4000);
    EXPECT_FALSE(QFileInfo::exists(root + "/a/6"));
    EXPECT_TRUE(QFileInfo::exists(root + "/a/7"));
    // A tile larger than the whole cache is not kept.
    later.Write(root + "/b/huge", std::string(10001, 'x'), -1, now);
    EXPECT_FALSE(QFileInfo::exists(root + "/b/huge"));
}

// Through the map's reader: the loopback server's Cache-Control and Expires decide how long
// each tile stays, and a stale tile is asked for again.
TEST(MapCacheTest, TheSourceMapKeepsATileAsItsAnswerSays) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    TempDir cacheRoot;
    const QString root = QString::fromStdString(cacheRoot.Path()).chopped(1);
    const std::int64_t now = std::time(nullptr);
    struct Case {
        std::string m_strQuery;
        std::int64_t m_nKept;  // seconds from now; 0: not kept
    };
    const Case cases[] = {
        {"&cachecontrol=max-age%3D3600", 3600},
        {"&cachecontrol=no-store", 0},
        {"&expires=" + QUrl::toPercentEncoding(QString::fromStdString(HttpDate(now + 7200)))
                           .toStdString(),
         7200},
        {"", 7 * 86400},
    };
    for (const Case& c : cases) {
        const JobSettings job = ParisJob(server.BaseUrl(), "", "&solid=1" + c.m_strQuery);
        std::atomic<bool> stop{false};
        CMapTiles::Reader read = SourceTileReader(job, root)(stop);
        const MapPlace place{10, 518, 352};
        const QString file = SourceCacheFolder(root, job) + "/10/518/352";
        server.ResetCounters();
        std::string bytes;
        std::string error;
        ASSERT_EQ(read(place, bytes, error), 1) << error;
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        ASSERT_EQ(read(place, bytes, error), 1) << error;
        if (c.m_nKept == 0) {
            EXPECT_FALSE(QFileInfo::exists(file)) << c.m_strQuery;
            EXPECT_EQ(server.Requests(), 2) << c.m_strQuery;
            continue;
        }
        EXPECT_EQ(server.Requests(), 1) << c.m_strQuery;
        EXPECT_NEAR(static_cast<double>(StaleAt(file)), static_cast<double>(now + c.m_nKept), 5)
            << c.m_strQuery;
    }
    server.Stop();
}

}  // namespace
