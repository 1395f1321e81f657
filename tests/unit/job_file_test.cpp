/*
 * Compares encoded job settings with bytes built by hand, then decodes whole, cut and altered
 * files to see which settings change. A file starts with a fixed record of little-endian integers
 * and length-prefixed texts, ending in a counted list of name and value pairs; blocks marked VSKX
 * may follow for further settings. The decoder writes into settings that already hold values, so
 * the tests fill the target beforehand to tell a value that was read from one that was left alone.
 * A cut in the record fails but keeps what was read up to there, whereas damage after the record
 * still counts as success. The last steps go through real files and check that a failed save
 * leaves the earlier content in place.
 */
#include "engine/JobFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// Four bytes, lowest first: 10000 is 0x2710 and gives 10 27 00 00. The cast to unsigned makes the
// shift well defined for negative values, so -1 gives four FF bytes.
std::string Int(std::int32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xFF));
    }
    return out;
}

// Counts files and directories directly inside dir, without descending. A temporary file left by a
// save would raise the count.
int EntryCount(const std::string& dir) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

// Each of these texts then takes a single zero byte in the file, which makes sizes and offsets
// easy to work out. The numbers keep their defaults.
JobSettings EmptyTexts() {
    JobSettings s;
    s.Url.clear();
    s.Url2.clear();
    s.Path.clear();
    s.Filemask.clear();
    s.Headers.clear();
    s.Proxy.clear();
    return s;
}

// Settings that differ from the defaults in every item of the file.
JobSettings Other() {
    JobSettings s;
    s.Method = 2;
    s.Url = "http://other.example.net/t?x={x}";
    s.Url2 = "tile.png";
    s.Alternative = 1;
    s.Path = "/srv/tiles/";
    s.Filemask = "{x}_{y}.png";
    s.Maxsockets = 32;
    s.X1 = -5;
    s.X2 = 500;
    s.Y1 = 7;
    s.Y2 = -9;
    s.Stepx = 3;
    s.Stepy = -2;
    s.Headers = "X-Other: 1\r\n";
    s.Retries = 0;
    s.Timeout_c = 1;
    s.Timeout_r = 2;
    s.Timeout_s = 3;
    s.Useproxy = 1;
    s.Proxy = "127.0.0.1:8080";
    s.Minxy = 20;
    s.Mintile = 0;
    s.Skipexist = 0;
    s.Tooltips = 0;
    s.Random = 1;
    // The four replace texts are not stored in the file. They are set so that a test can see
    // whether decoding leaves them alone.
    s.Replace11 = "r11";
    s.Replace12 = "r12";
    s.Replace21 = "r21";
    s.Replace22 = "r22";
    s.Variables = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    return s;
}

// The record has 20 integers, the field count among them, and 6 texts: 20 * 4 + 6 * 1 = 86 bytes
// when all texts are empty and there are no pairs.
TEST(JobFileTest, EmptyTextsAndNoFieldsIs86Bytes) {
    JobSettings s = EmptyTexts();
    s.Method = -1;
    const std::string bytes = EncodeJobFile(s);
    ASSERT_EQ(bytes.size(), 86u);
    // The zero bytes are added as characters, because a "\0" literal would append nothing.
    const std::string expected = Int(-1) + '\0' + '\0' + Int(0) + '\0' + '\0' + Int(5) + Int(0) +
                                 Int(14) + Int(0) + Int(9) + Int(1) + Int(1) + '\0' + Int(5) +
                                 Int(10000) + Int(15000) + Int(15000) + Int(0) + '\0' + Int(2) +
                                 Int(0) + Int(1) + Int(1) + Int(0) + Int(0);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.substr(0, 4), "\xFF\xFF\xFF\xFF");

    // Starting from different values proves that the values checked below came from the file.
    JobSettings loaded = Other();
    std::string error;
    ASSERT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
    EXPECT_EQ(loaded.Method, -1);
    // Mintile is stored before Minxy.
    EXPECT_EQ(loaded.Mintile, 2);
    EXPECT_EQ(loaded.Minxy, 0);
}

TEST(JobFileTest, FieldsAtTheEnd) {
    JobSettings s = EmptyTexts();
    s.Variables = {{"q", "map tiles"}};
    // The pair adds 12 bytes to the 86: a length byte and "q", then a length byte and the 9 bytes
    // of "map tiles".
    EXPECT_EQ(EncodeJobFile(s).size(), 98u);

    s.Variables = {{"q", "map tiles"}, {"n", "5"}};
    const std::string bytes = EncodeJobFile(s);
    // The count needs an explicit length because of its zero bytes. The final "5" is a literal of
    // its own, as "\x015" would be read as one escape.
    const std::string tail = std::string("\x02\x00\x00\x00", 4) +
                             "\x01q\x09map tiles\x01n\x01"
                             "5";
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

// Lengths up to 254 take one byte. From 255 on an FF comes first and 16 bits follow, so 300
// (0x012C) is FF 2C 01. This stops at 65533, since 65534 would give FF FE FF, the marker of the
// wide form; from there FF FF FF and 32 bits are used, and 70000 (0x11170) ends in 70 11 01 00.
TEST(JobFileTest, LengthPrefixes) {
    struct {
        std::size_t m_nLength;
        std::string m_strPrefix;
    } const cases[] = {
        {0, std::string(1, '\0')},
        {3, "\x03"},
        {254, "\xFE"},
        {255, std::string("\xFF\xFF\x00", 3)},
        {300, "\xFF\x2C\x01"},
        {65533, "\xFF\xFD\xFF"},
        {65534, std::string("\xFF\xFF\xFF\xFE\xFF\x00\x00", 7)},
        {70000, std::string("\xFF\xFF\xFF\x70\x11\x01\x00", 7)},
    };
    for (const auto& c : cases) {
        JobSettings s = EmptyTexts();
        s.Headers.assign(c.m_nLength, 'h');
        const std::string bytes = EncodeJobFile(s);
        // Headers follow Method .. Stepy: 9 integers and 4 empty texts.
        const std::size_t at = 9 * 4 + 4;
        EXPECT_EQ(bytes.substr(at, c.m_strPrefix.size()), c.m_strPrefix) << c.m_nLength;
        // The 86 bytes already include a one-byte prefix for the empty Headers, hence the - 1. For
        // 300 bytes that is 86 + 3 - 1 + 300 = 388.
        EXPECT_EQ(bytes.size(), 86 + c.m_strPrefix.size() - 1 + c.m_nLength);

        JobSettings loaded;
        std::string error;
        ASSERT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
        EXPECT_EQ(loaded.Headers, s.Headers);
    }
}

// Runs both ways, defaults over changed settings and changed settings over defaults, so an item
// that is not restored shows up in at least one of them. The replace texts keep what the target
// held before, and are therefore evened out by hand before comparing.
TEST(JobFileTest, RoundTripRestoresEveryItemButTheReplacePairs) {
    const JobSettings saved;  // defaults, no fields
    JobSettings loaded = Other();
    std::string error;
    ASSERT_TRUE(DecodeJobFile(EncodeJobFile(saved), loaded, error)) << error;
    JobSettings expected = saved;
    expected.Replace11 = "r11";
    expected.Replace12 = "r12";
    expected.Replace21 = "r21";
    expected.Replace22 = "r22";
    EXPECT_EQ(loaded, expected);

    const JobSettings other = Other();
    JobSettings back;
    ASSERT_TRUE(DecodeJobFile(EncodeJobFile(other), back, error)) << error;
    back.Replace11 = other.Replace11;
    back.Replace12 = other.Replace12;
    back.Replace21 = other.Replace21;
    back.Replace22 = other.Replace22;
    EXPECT_EQ(back, other);
}

// Decoding stores each item as soon as it is complete, so a failure leaves a mixture: items before
// the cut are new, the one that was cut and those after it are old.
TEST(JobFileTest, CutInsideHeaders) {
    JobSettings saved = Other();
    saved.Headers = std::string(300, 'h');
    const std::string bytes = EncodeJobFile(saved);
    // A length of 300 gives Headers a prefix that appears nowhere earlier in these bytes, so the
    // search finds its position.
    const std::size_t headersAt = bytes.find(std::string("\xFF\x2C\x01", 3));
    ASSERT_NE(headersAt, std::string::npos);

    // The cuts fall before the prefix, inside it, right after it and in the middle of the text.
    for (std::size_t cut : {headersAt, headersAt + 2, headersAt + 3, headersAt + 150}) {
        JobSettings loaded;  // defaults
        // The list is touched only once decoding gets as far as the field count, which these cuts
        // never reach.
        loaded.Variables = {{"keep", "me"}};
        const JobSettings before = loaded;
        std::string error;
        EXPECT_FALSE(DecodeJobFile(std::string_view(bytes).substr(0, cut), loaded, error));
        EXPECT_EQ(error, "The file ends before the job settings are complete.");
        // Method to Stepy come from the file.
        EXPECT_EQ(loaded.Method, saved.Method);
        EXPECT_EQ(loaded.Url, saved.Url);
        EXPECT_EQ(loaded.Url2, saved.Url2);
        EXPECT_EQ(loaded.Alternative, saved.Alternative);
        EXPECT_EQ(loaded.Path, saved.Path);
        EXPECT_EQ(loaded.Filemask, saved.Filemask);
        EXPECT_EQ(loaded.Maxsockets, saved.Maxsockets);
        EXPECT_EQ(loaded.X1, saved.X1);
        EXPECT_EQ(loaded.X2, saved.X2);
        EXPECT_EQ(loaded.Y1, saved.Y1);
        EXPECT_EQ(loaded.Y2, saved.Y2);
        EXPECT_EQ(loaded.Stepx, saved.Stepx);
        EXPECT_EQ(loaded.Stepy, saved.Stepy);
        // Headers and everything after keep their old values; the list is unchanged.
        EXPECT_EQ(loaded.Headers, before.Headers);
        EXPECT_EQ(loaded.Retries, before.Retries);
        EXPECT_EQ(loaded.Timeout_c, before.Timeout_c);
        EXPECT_EQ(loaded.Proxy, before.Proxy);
        EXPECT_EQ(loaded.Mintile, before.Mintile);
        EXPECT_EQ(loaded.Random, before.Random);
        EXPECT_EQ(loaded.Variables, before.Variables);
    }
}

// Two of the four bytes of Method are present. Their low byte is already the saved 2, so a value
// put together from a partial read would differ from the default 1.
TEST(JobFileTest, CutInsideAnIntegerKeepsItsOldValue) {
    const JobSettings saved = Other();
    const std::string bytes = EncodeJobFile(saved);
    JobSettings loaded;
    std::string error;
    EXPECT_FALSE(DecodeJobFile(std::string_view(bytes).substr(0, 2), loaded, error));
    EXPECT_EQ(loaded.Method, 1);
    EXPECT_EQ(loaded.Url, JobSettings().Url);
}

// Other() sets nothing that needs an extension block, so its bytes are the record alone and each
// cut falls inside it. With a block at the end, a cut after the record would succeed.
TEST(JobFileTest, EveryCutFailsCleanly) {
    const JobSettings saved = Other();
    const std::string bytes = EncodeJobFile(saved);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        JobSettings loaded;
        std::string error;
        EXPECT_FALSE(DecodeJobFile(std::string_view(bytes).substr(0, cut), loaded, error)) << cut;
        EXPECT_FALSE(error.empty());
    }
}

TEST(JobFileTest, HugeDeclaredLengthInATinyFile) {
    // Method, then Url announcing 4 GiB - 1 bytes with only three present.
    const std::string bytes = Int(0) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 7) + "abc";
    JobSettings loaded;
    std::string error;
    EXPECT_FALSE(DecodeJobFile(bytes, loaded, error));
    EXPECT_EQ(loaded.Method, 0);
    EXPECT_EQ(loaded.Url, JobSettings().Url);
    // The same in the wide form.
    const std::string wide = Int(0) + std::string("\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10);
    EXPECT_FALSE(DecodeJobFile(wide, loaded, error));
    EXPECT_EQ(loaded.Url, JobSettings().Url);
}

// The pairs that are complete replace the old list even though decoding then fails, and the name
// without a value is not added.
TEST(JobFileTest, FieldCountLargerThanThePairsPresent) {
    JobSettings saved = EmptyTexts();
    saved.Variables = {{"q", "map tiles"}, {"n", "5"}};
    std::string bytes = EncodeJobFile(saved);
    // Counting back from the end: 4 bytes of count, 12 for q and "map tiles", 4 for n and "5".
    const std::size_t countAt = bytes.size() - (4 + 12 + 4);
    bytes.replace(countAt, 4, Int(2000000000));
    bytes += "\x01z";  // a name without its value

    JobSettings loaded;
    loaded.Variables = {{"old", "1"}};
    std::string error;
    EXPECT_FALSE(DecodeJobFile(bytes, loaded, error));
    EXPECT_EQ(loaded.Variables, saved.Variables);
    EXPECT_EQ(loaded.Random, saved.Random);
}

TEST(JobFileTest, CountZeroOrNegativeReadsNothingMore) {
    // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int,
    // and the list would then mix two types.
    for (std::int32_t count : {0, -1, -2147483647 - 1}) {
        JobSettings saved = EmptyTexts();
        std::string bytes = EncodeJobFile(saved);
        // With no pairs the count is the last four bytes of the record.
        bytes.replace(bytes.size() - 4, 4, Int(count));
        bytes += "trailing bytes are ignored";
        JobSettings loaded;
        loaded.Variables = {{"old", "1"}};
        std::string error;
        EXPECT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
        EXPECT_TRUE(loaded.Variables.empty());
    }
}

// The old list is gone even when the count itself cannot be read, unlike after a cut further up.
// Here one byte of the count is missing.
TEST(JobFileTest, CutAtTheCountEmptiesTheList) {
    const std::string bytes = EncodeJobFile(EmptyTexts());
    JobSettings loaded;
    loaded.Variables = {{"old", "1"}};
    std::string error;
    EXPECT_FALSE(DecodeJobFile(std::string_view(bytes).substr(0, bytes.size() - 1), loaded, error));
    EXPECT_TRUE(loaded.Variables.empty());
    EXPECT_EQ(loaded.Random, 0);
}

TEST(JobFileTest, WideTexts) {
    JobSettings saved = EmptyTexts();
    std::string bytes = EncodeJobFile(saved);
    // Url as the wide form: marker, length 4, then "a", "\xE9", U+20AC and "z" as 16-bit units.
    const std::string url =
        std::string("\xFF\xFE\xFF\x04", 4) + std::string("a\0\xE9\0\xAC\x20z\0", 8);
    // Offset 4 is just behind Method, where the empty Url takes one zero byte. That byte is
    // exchanged for the whole wide text.
    bytes.replace(4, 1, url);
    // Url2 as the wide form with a 16-bit length of 300.
    std::string url2 = std::string("\xFF\xFE\xFF\xFF\x2C\x01", 6);
    for (int i = 0; i < 300; ++i) {
        url2 += std::string("w\0", 2);
    }
    // Url2 came right after the one byte of Url and has now moved to the end of the longer text,
    // so Url has to be replaced first.
    bytes.replace(4 + url.size(), 1, url2);

    JobSettings loaded;
    std::string error;
    ASSERT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
    EXPECT_EQ(loaded.Url, "a\xE9?z");
    EXPECT_EQ(loaded.Url2, std::string(300, 'w'));
    EXPECT_EQ(loaded.Path, "");

    // A wide text cut in its last unit keeps the old value.
    JobSettings cut;
    // Only the high byte of the "z" unit is missing, and still none of the text is taken over.
    EXPECT_FALSE(DecodeJobFile(std::string_view(bytes).substr(0, 4 + url.size() - 1), cut, error));
    EXPECT_EQ(cut.Url, JobSettings().Url);
}

// The bytes on disk are exactly those of EncodeJobFile, with nothing added by the file layer, also
// when a file is saved over another. Reading behaves like decoding, so Replace11 keeps the value
// it had in the target.
TEST(JobFileTest, WriteAndReadThroughAFile) {
    vesktest::TempDir dir;
    const std::string path = dir.File("job.vsk");
    const JobSettings saved = Other();
    std::string error;
    ASSERT_TRUE(WriteJobFile(path, saved, error)) << error;
    EXPECT_EQ(vesktest::ReadFile(path), EncodeJobFile(saved));

    // Saving over an existing file replaces it.
    const JobSettings defaults;
    ASSERT_TRUE(WriteJobFile(path, defaults, error)) << error;
    EXPECT_EQ(vesktest::ReadFile(path), EncodeJobFile(defaults));

    JobSettings loaded = Other();
    ASSERT_TRUE(ReadJobFile(path, loaded, error)) << error;
    EXPECT_EQ(loaded.Url, defaults.Url);
    EXPECT_TRUE(loaded.Variables.empty());
    EXPECT_EQ(loaded.Replace11, "r11");

    // No temporary file is left behind.
    EXPECT_EQ(EntryCount(dir.Path()), 1);
}

// The values grow from 0 to 499 bytes, so on the way their prefixes change from one byte to three,
// at 255. Together with the 100000 bytes of Headers this makes texts of very different sizes
// follow each other in one read.
TEST(JobFileTest, LargeFileReadsThroughTheBuffer) {
    vesktest::TempDir dir;
    const std::string path = dir.File("big.vsk");
    JobSettings saved = Other();
    saved.Headers.assign(100000, 'H');
    for (int i = 0; i < 500; ++i) {
        saved.Variables.push_back({"name" + std::to_string(i), std::string(i, 'v')});
    }
    std::string error;
    ASSERT_TRUE(WriteJobFile(path, saved, error)) << error;
    JobSettings loaded;
    ASSERT_TRUE(ReadJobFile(path, loaded, error)) << error;
    EXPECT_EQ(loaded.Headers, saved.Headers);
    EXPECT_EQ(loaded.Variables, saved.Variables);
}

TEST(JobFileTest, ShortFileOnDisk) {
    vesktest::TempDir dir;
    const std::string path = dir.File("short.vsk");
    // The first 50 bytes hold Method (4), Url (1 + 32), Url2 (1 + 8) and Alternative (4). The file
    // therefore ends just where the prefix of Path should start, and Method has already been read.
    vesktest::WriteFile(path, EncodeJobFile(Other()).substr(0, 50));
    JobSettings loaded;
    std::string error;
    EXPECT_FALSE(ReadJobFile(path, loaded, error));
    EXPECT_EQ(error, "The file ends before the job settings are complete.");
    EXPECT_EQ(loaded.Method, 2);
}

// The error has to give the path or the system's reason, so that a user can tell which file failed
// and why. None of the three failures may change the settings, which the last line checks.
TEST(JobFileTest, FilesThatCannotBeOpened) {
    vesktest::TempDir dir;
    JobSettings loaded;
    std::string error;
    const std::string missing = dir.File("missing.vsk");
    EXPECT_FALSE(ReadJobFile(missing, loaded, error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    EXPECT_FALSE(ReadJobFile(dir.Path(), loaded, error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;

    const std::string nowhere = dir.File("no/such/dir/job.vsk");
    EXPECT_FALSE(WriteJobFile(nowhere, JobSettings(), error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
    EXPECT_EQ(loaded, JobSettings());
}

TEST(JobFileTest, FailedSaveLeavesWhatWasThere) {
    vesktest::TempDir dir;
    // A directory under the job file's name cannot be replaced by a file.
    const std::string path = dir.File("job.vsk");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // With a file inside, the directory cannot be replaced like an empty one, and its content
    // shows afterwards whether the failed save touched it.
    vesktest::WriteFile(path + "/inside", "kept");
    std::string error;
    EXPECT_FALSE(WriteJobFile(path, JobSettings(), error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(vesktest::ReadFile(path + "/inside"), "kept");
    EXPECT_EQ(EntryCount(dir.Path()), 1);  // the temporary file is gone
}

// Mode 0555 forbids creating or renaming entries in the directory, so the new content cannot take
// the place of the old. The earlier file must then still hold the bytes of the first save.
TEST(JobFileTest, FailedSaveIntoReadOnlyDirectoryKeepsTheEarlierFile) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    vesktest::TempDir dir;
    const std::string sub = dir.File("ro");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + "/job.vsk";
    std::string error;
    ASSERT_TRUE(WriteJobFile(path, Other(), error)) << error;
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    // An ASSERT here would leave the test on failure and skip the chmod below.
    EXPECT_FALSE(WriteJobFile(path, JobSettings(), error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // Removing job.vsk needs write permission on its directory, so that is given back before dir
    // goes out of scope.
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(vesktest::ReadFile(path), EncodeJobFile(Other()));
}

// The download options travel in a block after the form fields, only when one is set.
JobSettings WithOptions() {
    JobSettings s = EmptyTexts();
    s.Variables = {{"q", "1"}};
    s.Maxrate = 12;
    s.Keepgoing = 1;
    return s;
}

// A block is the mark VSKX, its kind, the number of entries and then a name and an integer for
// each. Options at 0 are not written, so two entries are expected here. On loading, an option that
// the block does not name becomes 0.
TEST(JobFileTest, OptionsBlockFollowsTheFieldsWithOnlyTheSetOptions) {
    JobSettings plain = WithOptions();
    plain.Maxrate = plain.Keepgoing = 0;
    const std::string record = EncodeJobFile(plain);
    const std::string bytes = EncodeJobFile(WithOptions());
    ASSERT_EQ(bytes.substr(0, record.size()), record);
    EXPECT_EQ(bytes.substr(record.size()), std::string("VSKX") + Int(1) + Int(2) + "\x07Maxrate" +
                                               Int(12) + "\x09Keepgoing" + Int(1));

    JobSettings loaded = Other();
    std::string error;
    ASSERT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
    EXPECT_EQ(loaded.Maxrate, 12);
    EXPECT_EQ(loaded.Keepgoing, 1);
    EXPECT_EQ(loaded.Waitretry, 0);
    EXPECT_EQ(loaded.Checktiles, 0);
    EXPECT_EQ(loaded.Variables, plain.Variables);

    // Every option, negative values included, comes back.
    JobSettings all = Other();
    all.Maxrate = -3;
    all.Waitretry = 1;
    all.Keepgoing = 2;
    all.Checktiles = 1;
    JobSettings back;
    ASSERT_TRUE(DecodeJobFile(EncodeJobFile(all), back, error)) << error;
    EXPECT_EQ(
        std::vector<std::int32_t>({back.Maxrate, back.Waitretry, back.Keepgoing, back.Checktiles}),
        std::vector<std::int32_t>({-3, 1, 2, 1}));
}

// A record with nothing behind it means that all options are off. They must not keep the values of
// the job that was loaded before.
TEST(JobFileTest, RecordWithoutBlockTurnsTheOptionsOff) {
    JobSettings loaded = WithOptions();
    loaded.Waitretry = loaded.Checktiles = 1;
    std::string error;
    ASSERT_TRUE(DecodeJobFile(EncodeJobFile(EmptyTexts()), loaded, error)) << error;
    EXPECT_EQ(loaded.Maxrate, 0);
    EXPECT_EQ(loaded.Waitretry, 0);
    EXPECT_EQ(loaded.Keepgoing, 0);
    EXPECT_EQ(loaded.Checktiles, 0);
}

// Every setting of the extension block away from its default.
JobSettings EveryExtensionSet(JobSettings s) {
    s.Maxrate = 4;
    s.Waitretry = 1;
    s.Keepgoing = 1;
    s.Checktiles = 1;
    s.Scheme = 2;
    s.Zoom1 = 5;
    s.Zoom2 = 9;
    s.Area = "kept";
    s.Missing = "404";
    s.Output = "kept.mbtiles";
    s.Maxtilesize = 7;
    s.Maxtime = 60;
    s.Shape = "kept.gpx";
    s.Shapelayer = "tracks";
    s.Shapewhere = "name = 'x'";
    s.Buffer = "2";
    s.Grid = 1;
    return s;
}

// The length-prefixed text of a block.
std::string Key(const std::string& name) {
    // One byte is enough for the length as long as the name stays below 255 bytes; longer texts
    // would need the FF prefixes.
    return static_cast<char>(name.size()) + name;
}

// A missing tail and a damaged one are told apart. Without a tail the extension settings go back
// to their defaults, but with a tail that cannot be read through they all keep their earlier
// values, and decoding succeeds in both cases.
TEST(JobFileTest, DamagedOrForeignTailLeavesTheExtensionAndTheRecordStands) {
    const std::string record = EncodeJobFile(EmptyTexts());
    const std::string full = EncodeJobFile(WithOptions());
    // A complete integer block. It would set Maxrate to 9, while the settings loaded into hold 4.
    const std::string ints = std::string("VSKX") + Int(1) + Int(1) + Key("Maxrate") + Int(9);
    // The entries of a typed block carry a type byte between name and value, 2 for a text. The
    // block also gives the length of this body, here 4 + 5 + 1 + 8 = 18 bytes, which lets a reader
    // step over a kind that it does not know.
    const std::string body = Int(1) + Key("Area") + '\x02' + Key("1,2,3,4");
    const std::string typed = std::string("VSKX") + Int(2) + Int(body.size()) + body;
    std::vector<std::string> tails = {
        "trailing bytes are ignored",
        std::string("VSKX") + Int(1) + Int(-1),
        std::string("VSKX") + Int(1) + Int(2) + Key("Maxrate") + Int(9),  // one entry short
        std::string("VSKX") + Int(0) + Int(0),
        std::string("VSKX") + Int(-1) + Int(0),
        ints + "and then something else",
        // Typed blocks: a length past the end, a length shorter or longer than the entries,
        // a negative count, a type that does not exist.
        std::string("VSKX") + Int(2) + Int(body.size() + 1) + body,
        std::string("VSKX") + Int(2) + Int(body.size() - 1) + body,
        std::string("VSKX") + Int(2) + Int(body.size() + 1) + body + "x",
        std::string("VSKX") + Int(2) + Int(4) + Int(-1),
        std::string("VSKX") + Int(2) + Int(body.size()) + Int(1) + Key("Area") + '\x03' +
            Key("1,2,3,4"),
        // A later version's block that claims more than the file holds.
        std::string("VSKX") + Int(3) + Int(1000),
    };
    // Starts at 1, as a cut at 0 would leave no tail and reset the settings, and stops before the
    // full length, where the block is valid.
    for (std::size_t cut = 1; cut < ints.size(); ++cut) {
        tails.push_back(ints.substr(0, cut));
    }
    // A good integer block comes before the cut one. Maxrate must still be 4 afterwards, so
    // nothing from the first block may be applied until the whole tail has been read.
    for (std::size_t cut = 1; cut < typed.size(); ++cut) {
        tails.push_back(ints + typed.substr(0, cut));
    }
    const JobSettings before = EveryExtensionSet(EmptyTexts());
    for (const std::string& tail : tails) {
        JobSettings loaded = before;
        std::string error;
        EXPECT_TRUE(DecodeJobFile(record + tail, loaded, error)) << error;
        EXPECT_EQ(loaded, before) << testing::PrintToString(tail);
    }
    // Unknown keys and keys of the wrong type are skipped, the known ones after them read; the
    // last of a repeat wins; a later version's block is skipped whole.
    const std::string laterBody =
        Int(2) + Key("Maxtime") + '\x02' + Key("60") + Key("Output") + '\x02' + Key("o.mbtiles");
    // The kind 3 block is passed over by its length of 5. In the integer block Future is unknown
    // and Area is a text setting, so both are skipped, and the second Checktiles replaces 1 by 5.
    // The typed block gives Maxtime as a text, which is skipped, and then Output. The tail as a
    // whole is readable, so the settings it does not name return to their defaults.
    const std::string later = std::string("VSKX") + Int(3) + Int(5) + "abcde" +
                              std::string("VSKX") + Int(1) + Int(4) + Key("Future") + Int(77) +
                              Key("Area") + Int(1) + Key("Checktiles") + Int(1) +
                              Key("Checktiles") + Int(5) + std::string("VSKX") + Int(2) +
                              Int(laterBody.size()) + laterBody;
    JobSettings loaded = before;
    std::string error;
    ASSERT_TRUE(DecodeJobFile(record + later, loaded, error)) << error;
    JobSettings expected = EmptyTexts();
    expected.Checktiles = 5;
    expected.Output = "o.mbtiles";
    EXPECT_EQ(loaded, expected);
    // A cut inside the record still fails as before, options block or not.
    EXPECT_FALSE(DecodeJobFile(std::string_view(full).substr(0, record.size() - 1), loaded, error));
}

// The files of these settings as the program wrote them before text settings joined the
// extension block: the plain record, and the same with three download options.
JobSettings Classic() {
    JobSettings s = Other();
    s.Timeout_c = -1;
    // These texts are not in the file, so they are emptied here and again in the loaded settings
    // before the two are compared.
    s.Replace11 = s.Replace12 = s.Replace21 = s.Replace22 = "";
    s.Variables = {{"a", "1"}, {"q", "map tiles"}};
    return s;
}
// Written out as fixed bytes, so a change made alike to encoder and decoder, which a round trip
// cannot notice, still fails. The start reads 02000000 for Method 2 and 20 for the 32 bytes of
// Url.
const char* const CLASSIC_FILE =
    "0200000020687474703a2f2f6f746865722e6578616d706c652e6e65742f743f"
    "783d7b787d0874696c652e706e67010000000b2f7372762f74696c65732f0b7b"
    "787d5f7b797d2e706e6720000000fbfffffff401000007000000f7ffffff0300"
    "0000feffffff0c582d4f746865723a20310d0a00000000ffffffff0200000003"
    "000000010000000e3132372e302e302e313a3830383000000000140000000000"
    "0000000000000100000002000000016101310171096d61702074696c6573";
// VSKX, kind 1 and three entries: Maxrate 12 (0c), Waitretry 1 and Checktiles 1. Keepgoing is 0
// and therefore absent.
const char* const OPTIONS_BLOCK =
    "56534b580100000003000000074d6178726174650c0000000957616974726574"
    "7279010000000a436865636b74696c657301000000";

// Turns two digits at a time into a byte, so "2074" gives 0x20 and 0x74. A last digit without a
// partner is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Checks both directions against the fixed bytes: the encoder has to produce exactly these, and
// the decoder has to turn them back into the same settings.
TEST(JobFileTest, FilesFromBeforeReadAndAreWrittenWithTheSameBytes) {
    JobSettings options = Classic();
    options.Maxrate = 12;
    options.Waitretry = 1;
    options.Checktiles = 1;
    const std::pair<JobSettings, std::string> files[] = {
        {Classic(), FromHex(CLASSIC_FILE)},
        {options, FromHex(CLASSIC_FILE) + FromHex(OPTIONS_BLOCK)},
    };
    for (const auto& [settings, bytes] : files) {
        EXPECT_EQ(EncodeJobFile(settings), bytes);
        // Loading an old file over a map job turns every new setting back to its default.
        JobSettings loaded = EveryExtensionSet(Other());
        std::string error;
        ASSERT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
        loaded.Replace11 = loaded.Replace12 = loaded.Replace21 = loaded.Replace22 = "";
        EXPECT_EQ(loaded, settings);
    }
}

// Sets each value through its key, as text, and sends it through a file of its own. The 300-byte
// Area also makes a text in a block use the three-byte length prefix.
TEST(JobFileTest, EachExtensionSettingTravelsOnItsOwnAndAllTogether) {
    const std::pair<const char*, std::string> cases[] = {
        {"Scheme", "1"},
        {"Zoom1", "3"},
        {"Zoom2", "30"},
        {"Area", "-10.5, 35,30,71.25"},
        {"Area", std::string(300, 'a')},
        {"Missing", "204,404"},
        {"Output", "/data/alps.mbtiles"},
        {"Maxtilesize", "0"},
        {"Maxtilesize", "65536"},
        {"Maxtime", "90"},
        {"Maxrate", "5"},
        {"Shape", "/data/alps.gpkg"},
        {"Shapelayer", "parks"},
        {"Shapewhere", "name = 'Vanoise'"},
        {"Buffer", "0.5"},
        {"Metatile", "4"},
        {"Metabuffer", "64"},
        {"Grid", "2"},
    };
    const std::string record = EncodeJobFile(EmptyTexts());
    // Collects all the cases for one last round trip. Where a name occurs twice the later value
    // stays, so Maxtilesize ends as 65536.
    JobSettings all = EmptyTexts();
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        const SettingKey* key = FindSettingKey(name);
        // Stops the test at a name that has no key, since the key is dereferenced below.
        ASSERT_NE(key, nullptr);
        JobSettings s = EmptyTexts();
        std::string error;
        ASSERT_TRUE(SetSettingFromText(*key, value, s, error)) << error;
        ASSERT_TRUE(SetSettingFromText(*key, value, all, error)) << error;
        const std::string bytes = EncodeJobFile(s);
        EXPECT_EQ(bytes.substr(0, record.size()), record);
        // The target starts with many other extension settings filled in, so equality with s also
        // shows that those missing from the file went back to their defaults.
        JobSettings loaded = EveryExtensionSet(EmptyTexts());
        ASSERT_TRUE(DecodeJobFile(bytes, loaded, error)) << error;
        EXPECT_EQ(loaded, s);
    }
    JobSettings loaded;
    std::string error;
    ASSERT_TRUE(DecodeJobFile(EncodeJobFile(all), loaded, error)) << error;
    EXPECT_EQ(loaded, all);
}

// The order in the file does not follow the order of the assignments: Maxtime is set before
// Keepgoing below, yet Keepgoing is written first. Integers go into the first block and texts into
// the second, and each block counts its own entries.
TEST(JobFileTest, TextsFollowTheIntegersInATypedBlock) {
    JobSettings s = EmptyTexts();
    s.Area = "1,2,3,4";
    const std::string record = EncodeJobFile(EmptyTexts());
    // The integer block comes even empty, so that a reader of integers only turns its options
    // off as the file says.
    std::string body = Int(1) + Key("Area") + '\x02' + Key("1,2,3,4");
    EXPECT_EQ(EncodeJobFile(s).substr(record.size()),
              std::string("VSKX") + Int(1) + Int(0) + "VSKX" + Int(2) + Int(body.size()) + body);
    s.Missing = "404";
    s.Maxtime = 9;
    s.Keepgoing = 1;
    // The body is now 4 bytes of count, 14 for Area and 13 for Missing, so the length in front of
    // it is 31.
    body = Int(2) + Key("Area") + '\x02' + Key("1,2,3,4") + Key("Missing") + '\x02' + Key("404");
    EXPECT_EQ(EncodeJobFile(s).substr(record.size()),
              std::string("VSKX") + Int(1) + Int(2) + Key("Keepgoing") + Int(1) + Key("Maxtime") +
                  Int(9) + "VSKX" + Int(2) + Int(body.size()) + body);
}

// The block has to survive the file functions as well, not just encoding and decoding in memory.
TEST(JobFileTest, OptionsSurviveAFileOnDisk) {
    vesktest::TempDir dir;
    std::string error;
    ASSERT_TRUE(WriteJobFile(dir.File("job.vsk"), WithOptions(), error)) << error;
    JobSettings loaded;
    ASSERT_TRUE(ReadJobFile(dir.File("job.vsk"), loaded, error)) << error;
    EXPECT_EQ(loaded.Maxrate, 12);
    EXPECT_EQ(loaded.Keepgoing, 1);
}

}  // namespace
