/*
 * Checks how a place is matched to a kind of tile store, and that each kind can read what it
 * wrote. A job's Output or a plain path picks a driver; the driver makes a store, whose writer
 * commits tiles, and later opens a source on the same settings to read them. The shared checks
 * walk the registry's own list of drivers, so they cover whatever kinds are registered. Writing
 * keeps a fixed order: open the store, commit the tile, release the writer, close the store, and
 * then open the source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/TileStores.h"
#include "tests/support/TestSupport.h"

namespace {

// Which kind takes a job's Output, or the refusal's text.
TEST(StoreRegistry, EachOutputFindsItsKindOrAClearRefusal) {
    struct Case {
        const char* output;
        const char* kind;  // "" when refused
    };
    // The suffix counts just at the very end of the name and without regard to case, so "A.GPKG"
    // is taken but "a.gpkg-wal" is not. An empty Output means the folder kind, yet "/tmp/folder/"
    // is refused: Output names files, and a folder job leaves it empty.
    const Case cases[] = {
        {"", "folder"},
        {"/tmp/a.mbtiles", "mbtiles"},
        {"~/maps/A.MBTiles", "mbtiles"},
        {"relative.mbtiles", "mbtiles"},
        {".mbtiles", ""},  // a suffix alone names no file
        {"/tmp/a.mbtiles.tmp", ""},
        {"/tmp/a.gpkg", "gpkg"},
        {"~/maps/A.GPKG", "gpkg"},
        {".gpkg", ""},
        {"/tmp/a.gpkg-wal", ""},
        {"/tmp/a.pmtiles", "pmtiles"},
        {"~/maps/A.PMTiles", "pmtiles"},
        {".pmtiles", ""},
        {"/tmp/.a.pmtiles.part", ""},
        {"/tmp/folder/", ""},
    };
    for (const Case& c : cases) {
        JobSettings settings;
        settings.Output = c.output;
        std::string error;
        const CStoreDriver* driver = TileStores().ForJob(settings, error);
        if (*c.kind != '\0') {
            // An ASSERT, because the next line dereferences the pointer.
            ASSERT_NE(driver, nullptr) << c.output;
            EXPECT_STREQ(driver->Name(), c.kind) << c.output;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(driver, nullptr) << c.output;
            EXPECT_EQ(
                error,
                std::string("Output must name an MBTiles file (…/name.mbtiles) or a GeoPackage "
                            "(…/name.gpkg) or a PMTiles archive (…/name.pmtiles), not \"") +
                    c.output + "\"");
        }
    }
}

// Unlike ForJob, ForPath does not refuse an unknown suffix but falls back to the folder kind, with
// or without a slash at the end.
TEST(StoreRegistry, APlaceIsAFileOfAKindOrElseAFolder) {
    EXPECT_STREQ(TileStores().ForPath("/data/world.mbtiles")->Name(), "mbtiles");
    EXPECT_STREQ(TileStores().ForPath("/data/world.gpkg")->Name(), "gpkg");
    EXPECT_STREQ(TileStores().ForPath("/data/world.pmtiles")->Name(), "pmtiles");
    EXPECT_STREQ(TileStores().ForPath("/data/tiles/")->Name(), "folder");
    EXPECT_STREQ(TileStores().ForPath("/data/tiles")->Name(), "folder");
    // Every kind can be picked: the folder without a filter, a file with its own.
    for (const auto& driver : TileStores().Drivers()) {
        EXPECT_FALSE(driver->Label().empty());
        EXPECT_EQ(driver->IsFile(), !driver->FileFilter().empty()) << driver->Name();
        if (driver->IsFile()) {
            // Suffix() comes without its dot, so callers add it, here and when building a file
            // name.
            EXPECT_TRUE(driver->Identify("x." + driver->Suffix())) << driver->Name();
            EXPECT_NE(driver->FileFilter().find("*." + driver->Suffix()), std::string::npos);
        }
    }
}

// What a store's writer committed, its source reads back by the same key: the GUI's map and
// preview show a job's tiles through this, whatever the kind.
TEST(StoreRegistry, EveryKindReadsBackWhatItsWriterStored) {
    vesktest::TempDir dir;
    for (const auto& driver : TileStores().Drivers()) {
        SCOPED_TRACE(driver->Name());
        JobSettings settings;
        settings.Scheme = SCHEME_XYZ;
        settings.Zoom1 = settings.Zoom2 = 4;
        settings.Path = dir.File(std::string(driver->Name()) + "/");
        if (driver->IsFile()) {
            settings.Output = dir.File(std::string("job.") + driver->Suffix());
        }
        // The kind's name at the end makes each body different, so bytes from another kind's store
        // would not pass for this one's.
        const std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + driver->Name();
        TileKey key;
        key.m_nZoom = 4;
        key.m_nColumn = 3;
        key.m_nRow = 2;  // XYZ, from the north
        key.m_strName = "4/3/2.png";

        std::unique_ptr<CTileStore> store = driver->Make();
        ASSERT_EQ(store->Open(settings), "");
        std::unique_ptr<CTileWriter> writer(store->NewWriter());
        ASSERT_TRUE(writer->Begin(key));
        ASSERT_TRUE(writer->Write(body.data(), body.size()));
        ASSERT_TRUE(writer->Commit());
        // Released by hand, because the pointer would otherwise keep the writer alive past Close,
        // until the end of the loop pass.
        writer.reset();
        ASSERT_EQ(store->Close(), "");

        std::string error;
        std::unique_ptr<CTileSource> source = driver->OpenSource(settings, error);
        ASSERT_NE(source, nullptr) << error;
        std::string bytes;
        // Read returns 1 for a tile found and 0 for none.
        EXPECT_EQ(source->Read(key, bytes, error), 1) << error;
        EXPECT_EQ(bytes, body);
        // Another place holds nothing; that is no error.
        TileKey other = key;
        // Row and name change together, so a store misses whether it looks the tile up by numbers
        // or by name.
        other.m_nRow = 5;
        other.m_strName = "4/3/5.png";
        EXPECT_EQ(source->Read(other, bytes, error), 0) << error;
    }
}

TEST(StoreRegistry, AFolderSourceReadsNothingOutsideItsTarget) {
    vesktest::TempDir dir;
    // The file lies beside tiles/, where "../secret.png" would reach it, and starts like a PNG, so
    // its contents give no reason to turn it down.
    vesktest::WriteFile(dir.File("secret.png"), "\x89PNG\r\n\x1a\nsecret");
    JobSettings settings;
    settings.Path = dir.File("tiles/");
    std::string error;
    std::unique_ptr<CTileSource> source =
        TileStores().ForJob(settings, error)->OpenSource(settings, error);
    ASSERT_NE(source, nullptr);
    for (const char* name : {"../secret.png", "/etc/passwd", ""}) {
        TileKey key;
        key.m_strName = name;
        std::string bytes;
        // A name that climbs out, is absolute or is empty counts as a missing tile, and the bytes
        // stay empty.
        EXPECT_EQ(source->Read(key, bytes, error), 0) << name;
        EXPECT_EQ(bytes, "") << name;
    }
}

}  // namespace
