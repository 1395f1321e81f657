// The PMTiles reader and the vector tile reader on what no writer of ours makes: archives cut
// short or with offsets, lengths and leaves that point anywhere, and protobuf that lies about
// its lengths. Each gives an error, never a crash, a hang or an allocation the input names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/Gzip.h"
#include "output/PmtilesArchive.h"
#include "output/PmtilesReader.h"
#include "output/VectorTile.h"
#include "tests/support/TestSupport.h"

namespace {

// Only the eight signature bytes of a PNG, not an image. SmallArchive appends the column digit,
// which makes each tile 9 bytes long and different from its neighbours.
const std::string PNG = "\x89PNG\r\n\x1a\n";

// A small archive of ours, its bytes.
std::string SmallArchive(const vesktest::TempDir& dir) {
    CPmtilesArchive archive;
    std::string error;
    EXPECT_TRUE(archive.Begin(dir.File("small.pmtiles"), error)) << error;
    // These four tiles are the whole of row 1 at zoom 2, and ReadAll asks for the same four. The
    // two loops have to stay in step, or ReadAll reports "missing" for a good archive.
    for (int x = 0; x < 4; ++x) {
        EXPECT_TRUE(archive.Add(2, x, 1, PNG + std::to_string(x), error)) << error;
    }
    EXPECT_TRUE(archive.Finish("small", {}, error)) << error;
    return vesktest::ReadFile(dir.File("small.pmtiles"));
}

// Writes the value as eight bytes, lowest first, over what stands there: 1ull << 40 at offset 8
// sets byte 13 to 1 and bytes 8 to 12, 14 and 15 to 0. The string is not grown, so at + 8 must not
// exceed its size.
void Put64(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

// What reading the archive's tiles gives: "" when every tile reads, else the first error.
std::string ReadAll(const std::string& path) {
    CPmtilesReader reader;
    std::string error;
    if (!reader.Open(path, error)) {
        return error;
    }
    std::string bytes;
    for (int x = 0; x < 4; ++x) {
        // Read returns 1 for a tile it found. A tile that is absent without an error text becomes
        // "missing", so that no failed read can pass for success. The last argument bounds a tile
        // to 1 MiB.
        if (reader.Read(2, x, 1, bytes, error, 1 << 20) != 1) {
            return error.empty() ? "missing" : error;
        }
    }
    // The walk comes after the single reads because it takes its own way through the directories
    // and has errors of its own, as the test of the looping leaf shows.
    const bool walked = reader.ForEachEntry([](const PmtilesEntry&) { return true; }, error);
    return walked ? "" : error;
}

TEST(PmtilesReaderTest, BrokenArchivesGiveErrors) {
    vesktest::TempDir dir;
    const std::string good = SmallArchive(dir);
    // The untouched archive has to read without an error first; otherwise the failures below could
    // not be put down to the bytes changed in each case.
    ASSERT_EQ(ReadAll(dir.File("small.pmtiles")), "");
    PmtilesHeader header;
    std::string error;
    ASSERT_TRUE(DecodePmtilesHeader(good, header, error));

    // One damaged copy of the good archive. m_szError needs to be just a part of the message, so
    // the wording around it may change.
    struct Case {
        const char* m_szName;
        std::string m_strBytes;
        const char* m_szError;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", "", "not a PMTiles archive"});
    cases.push_back({"cut in the header", good.substr(0, 100), "not a PMTiles archive"});
    cases.push_back({"cut in the tiles", good.substr(0, 16390), ""});
    std::string version = good;
    // Byte 7 follows the seven letters of "PMTiles" and holds the format version.
    version[7] = 2;
    cases.push_back({"version 2", version, "version 2"});
    std::string root = good;
    // The header's root offset stands at byte 8, its root length at byte 16. An offset of 2^40
    // lies far behind the end of this small file.
    Put64(root, 8, 1ull << 40);
    cases.push_back({"root beyond the end", root, "beyond the end"});
    std::string rootLength = good;
    // With the largest 64-bit length a sum of offset and length wraps around: 127 + (2^64 - 1)
    // gives 126, which looks as if it were inside the file. The length has to be refused by
    // itself, before memory is asked for.
    Put64(rootLength, 16, ~0ull);
    cases.push_back({"root of any length", rootLength, "too large"});
    std::string data = good;
    // Byte 64 holds the length of the tile data. Each tile is 9 bytes long, so with 3 even the
    // first one reaches past the end.
    Put64(data, 64, 3);  // tile data 3 bytes long
    cases.push_back({"tiles outside the data", data, "outside the tile data"});
    std::string zstd = good;
    // Byte 97 tells how the directories are compressed; 4 stands for zstd, and the reader takes
    // gzip.
    zstd[97] = 4;
    cases.push_back({"zstd directories", zstd, "otherwise than with gzip"});
    for (const Case& c : cases) {
        // Every case writes the same file anew. That works because the reader is local to ReadAll
        // and is gone before the next write.
        const std::string path = dir.File("broken.pmtiles");
        vesktest::WriteFile(path, c.m_strBytes);
        const std::string result = ReadAll(path);
        EXPECT_NE(result, "") << c.m_szName;
        EXPECT_NE(result.find(c.m_szError), std::string::npos) << c.m_szName << ": " << result;
    }
}

// A root whose one entry is a leaf that names itself: reading follows it a few levels deep and
// stops; walking every tile refuses the loop.
TEST(PmtilesReaderTest, ALeafThatNamesItselfEnds) {
    vesktest::TempDir dir;
    std::string bytes = SmallArchive(dir);
    PmtilesHeader header;
    std::string error;
    ASSERT_TRUE(DecodePmtilesHeader(bytes, header, error));
    // A run length of 0 marks an entry as a pointer to a leaf directory instead of a tile. Its
    // offset 0 counts from the start of the leaves, which is where the one leaf will lie.
    const PmtilesEntry pointer{0, 0, 0, 0};
    std::string leaf;
    // The leaf's own length is only known once it is packed; a fixed point in a few rounds.
    std::uint32_t length = 30;
    // Each round packs a leaf that holds the size the round before came to. Once a round gives
    // back the size it was handed, the rounds after it repeat the same bytes, and the leaf's entry
    // covers exactly the leaf.
    for (int round = 0; round < 8; ++round) {
        PmtilesEntry self{0, 0, length, 0};
        ASSERT_TRUE(GzipBytes(SerializePmtilesDirectory(&self, 1), leaf, error));
        length = static_cast<std::uint32_t>(leaf.size());
    }
    PmtilesEntry rootEntry = pointer;
    rootEntry.m_nLength = length;
    std::string root;
    ASSERT_TRUE(GzipBytes(SerializePmtilesDirectory(&rootEntry, 1), root, error));
    header.m_nRootLength = root.size();
    // The leaf goes behind the old archive, so its offset is the old size and must be taken before
    // bytes is rebuilt below. The sum holds there: 127 header bytes, the new root, and the old
    // bytes from 127 + root.size() on make up the old size again, whatever the root's length.
    header.m_nLeavesOffset = bytes.size();
    header.m_nLeavesLength = leaf.size();
    bytes = EncodePmtilesHeader(header) + root + bytes.substr(127 + root.size()) + leaf;
    const std::string path = dir.File("loop.pmtiles");
    vesktest::WriteFile(path, bytes);
    CPmtilesReader reader;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    std::string tile;
    // The entry for tile id 0 is the last one of its directory, so a search for any higher id
    // follows it, into the leaf and then into the same leaf again. The result is -1, an error, and
    // not merely a tile that was not found.
    EXPECT_EQ(reader.Read(2, 0, 1, tile, error, 1 << 20), -1);
    EXPECT_NE(error.find("nest too deep"), std::string::npos) << error;
    // Cleared so that the next check sees the walk's own message and not what Read left behind.
    error.clear();
    EXPECT_FALSE(reader.ForEachEntry([](const PmtilesEntry&) { return true; }, error));
    EXPECT_NE(error.find("named twice"), std::string::npos) << error;
}

// A directory begins with its entry count as a varint. The nine bytes carry 8 * 7 + 6 = 62 set
// bits, a count that must be measured against the bytes at hand before any room is made for
// entries.
TEST(PmtilesReaderTest, DirectoriesNeverHoldMoreEntriesThanTheirBytes) {
    std::vector<PmtilesEntry> entries;
    std::string error;
    // A count of 2^62 entries in a few bytes.
    EXPECT_FALSE(ParsePmtilesDirectory(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x3f", 9),
                                       entries, error));
    EXPECT_TRUE(entries.empty());
    // Three kinds of entry go through writing and parsing: one whose data starts right where the
    // one before ends (0 + 10 = 10), one with a run of 3 tiles (6, 7 and 8), and one that points
    // back to offset 0 and shares the first entry's data. The ids ascend.
    const std::vector<PmtilesEntry> written = {{5, 0, 10, 1}, {6, 10, 4, 3}, {20, 0, 10, 2}};
    ASSERT_TRUE(ParsePmtilesDirectory(SerializePmtilesDirectory(written.data(), written.size()),
                                      entries, error))
        << error;
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].m_nTileId, written[i].m_nTileId);
        EXPECT_EQ(entries[i].m_nOffset, written[i].m_nOffset);
        EXPECT_EQ(entries[i].m_nLength, written[i].m_nLength);
        EXPECT_EQ(entries[i].m_nRunLength, written[i].m_nRunLength);
    }
}

// Protobuf of a vector tile: field keys and lengths, by hand.
const auto Field = vesktest::ProtoField;
// Both take the field number first. Field adds a key of number * 8 + 2, a length and the bytes;
// Varint adds a key of number * 8 and the value. A layer is field 3 of the tile, so its key is 26,
// or 0x1a.
const auto Varint = vesktest::ProtoVarint;

TEST(VectorTileTest, LayersFieldsAndGeometriesOrAnError) {
    // A layer "roads" of one line with name=String, lanes=Number (int), and a layer "pois" of
    // one point with open=Boolean.
    const std::string roads = Varint(15, 2) + Field(1, "roads") +
                              Field(2, Varint(3, 2) + Field(2, std::string("\x00\x00\x01\x01", 4)) +
                                           Field(4, std::string("\x09\x00\x00", 3))) +
                              Field(3, "name") + Field(3, "lanes") + Field(4, Field(1, "A1")) +
                              Field(4, Varint(4, 2)) + Varint(5, 64);
    const std::string pois = Field(1, "pois") +
                             Field(2, Varint(3, 1) + Field(2, std::string("\x00\x00", 2))) +
                             Field(3, "open") + Field(4, Varint(7, 1));
    // The tags in a feature are pairs of a key index and a value index: 0,0,1,1 in "roads" means
    // name = "A1" and lanes = 2.
    const std::string tile = Field(3, roads) + Field(3, pois);
    std::vector<VectorLayer> layers;
    std::string error;
    ASSERT_TRUE(ReadVectorTile(tile, layers, error)) << error;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].m_strName, "roads");
    EXPECT_EQ(layers[0].m_nGeometries, VECTOR_LINE);
    EXPECT_EQ(layers[0].m_fields.at("name"), VECTOR_STRING);
    EXPECT_EQ(layers[0].m_fields.at("lanes"), VECTOR_NUMBER);
    EXPECT_EQ(layers[1].m_nGeometries, VECTOR_POINT);
    EXPECT_EQ(layers[1].m_fields.at("open"), VECTOR_BOOLEAN);
    CVectorLayers all;
    all.Add(4, layers);
    all.Add(6, layers);
    // The range spans the lowest and the highest zoom added, though zoom 5 was never seen. Layers
    // and fields come out sorted by name, so "pois" precedes "roads" although the tile has them
    // the other way round.
    EXPECT_EQ(all.JsonMember(),
              "\"vector_layers\":[{\"id\":\"pois\",\"fields\":{\"open\":\"Boolean\"},"
              "\"minzoom\":4,\"maxzoom\":6},{\"id\":\"roads\",\"fields\":{\"lanes\":\"Number\","
              "\"name\":\"String\"},\"minzoom\":4,\"maxzoom\":6}]");

    std::string packed;
    ASSERT_TRUE(GzipBytes(tile, packed, error));
    EXPECT_TRUE(ReadVectorTile(packed, layers, error)) << error;
    // Still 2 and not 4: reading replaces what the vector held from the call before.
    EXPECT_EQ(layers.size(), 2u);

    // Each case breaks one rule. The tag case uses key index 5 in a layer that has no keys; the
    // length case announces 0x7f = 127 bytes and has 3; 0x1b is field 3 with wire type 3, a group.
    // The gzip cases damage the wrapping, not the tile inside.
    const struct {
        const char* m_szName;
        std::string m_strBytes;
    } broken[] = {
        {"cut short", tile.substr(0, tile.size() - 3)},
        {"a layer without a name", Field(3, Field(3, "k"))},
        {"a tag beyond the keys",
         Field(3, Field(1, "x") + Field(2, Field(2, std::string("\x05\x00", 2))))},
        {"a length beyond the end", std::string("\x1a\x7f\x0a\x01x", 5)},
        {"a group", std::string("\x1b\x0a", 2)},
        {"gzip with bytes after it", packed + "x"},
        {"gzip cut short", packed.substr(0, packed.size() - 4)},
        {"html", "<html>no</html>"},
    };
    for (const auto& b : broken) {
        EXPECT_FALSE(ReadVectorTile(b.m_strBytes, layers, error)) << b.m_szName;
        EXPECT_NE(error.find("not a vector tile"), std::string::npos) << b.m_szName;
    }
    // A gzip stream that unpacks beyond the bound.
    ASSERT_TRUE(GzipBytes(std::string(1 << 20, '\0'), packed, error));
    // The zeros pack into little, so the size of the input gives no warning: 1 MiB comes out where
    // 64 KiB are allowed.
    EXPECT_FALSE(ReadVectorTile(packed, layers, error, 1 << 16));
}

TEST(VectorTileTest, TileJsonKeepsEveryOtherMemberAsItWas) {
    VectorLayer roads;
    roads.m_strName = "roads";
    roads.m_fields = {{"name", VECTOR_STRING}};
    CVectorLayers layers;
    layers.Add(5, {roads});
    const std::string ours =
        "\"vector_layers\":[{\"id\":\"roads\",\"fields\":{\"name\":\"String\"},\"minzoom\":5,"
        "\"maxzoom\":5}]";
    // The new list takes the place of the first "vector_layers", later ones are dropped, and
    // without one it goes to the end. Other members keep their exact text, such as 2.50e1, which
    // parsing and writing again could turn into 25. Text that is not a whole JSON object is
    // replaced altogether.
    const struct {
        const char* m_szCase;
        std::string m_strExisting;
        std::string m_strExpected;
    } cases[] = {
        {"none yet", "", "{" + ours + "}"},
        {"only layers", "{\"vector_layers\":[{\"id\":\"old\"}]}", "{" + ours + "}"},
        // GDAL's own json: its tilestats stay, in their place, with their layout.
        {"tilestats after", "{\n  \"vector_layers\":[],\n  \"tilestats\":{ \"layerCount\": 1 }\n}",
         "{" + ours + ",\"tilestats\":{ \"layerCount\": 1 }}"},
        {"members around",
         "{\"a\":[1, 2.50e1],\"vector_layers\":[],\"b\":\"\\u00e9\\n\",\"c\":null}",
         "{\"a\":[1, 2.50e1]," + ours + ",\"b\":\"\\u00e9\\n\",\"c\":null}"},
        {"no layers yet", "{\"tilestats\":{}}", "{\"tilestats\":{}," + ours + "}"},
        {"layers twice", "{\"vector_layers\":1,\"x\":true,\"vector_layers\":2}",
         "{" + ours + ",\"x\":true}"},
        {"broken", "{\"tilestats\":", "{" + ours + "}"},
        {"not an object", "[1,2]", "{" + ours + "}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TileJsonWithLayers(c.m_strExisting, layers), c.m_strExpected) << c.m_szCase;
    }
}

TEST(VectorTileTest, ChangedLayersAreTakenOnceAndKnownOnesAreNoChange) {
    VectorLayer roads;
    roads.m_strName = "roads";
    roads.m_fields = {{"name", VECTOR_STRING}};
    CVectorLayers layers;
    // Known enters a layer without marking it as changed. Zoom 4 lies within 3 to 6 and the field
    // has the same type, so the Add that follows brings nothing new.
    layers.Known("roads", {{{"name", VECTOR_STRING}}, 3, 6});
    layers.Add(4, {roads});
    EXPECT_TRUE(layers.TakeChanged().empty());  // nothing it did not know
    // Two changes in one Add: the type of "name" differs, and zoom 7 widens the range to 3 to 7.
    // Types are bits that are joined, so the field is then both string and number. Taking the
    // changes empties the list.
    roads.m_fields["name"] = VECTOR_NUMBER;
    layers.Add(7, {roads});
    const auto changed = layers.TakeChanged();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].first, "roads");
    EXPECT_EQ(changed[0].second.m_nMinZoom, 3);
    EXPECT_EQ(changed[0].second.m_nMaxZoom, 7);
    EXPECT_EQ(changed[0].second.m_fields.at("name"), VECTOR_STRING | VECTOR_NUMBER);
    EXPECT_TRUE(layers.TakeChanged().empty());
}

}  // namespace
