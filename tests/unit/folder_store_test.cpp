// The folder of files: trees made below the target, "$" files before the last component, links
// planted in the target never followed, folders kept open up to a count and the descriptor
// limit, and skip-existing looked up as the walk goes. Every writing case runs on the fast
// path and on the fallbacks (named "$" files, no openat2).

#include "output/FolderStore.h"
#include "output/FolderWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/JobSettings.h"
#include "tests/support/TestSupport.h"

using vesktest::Exists;
using vesktest::ReadFile;
using vesktest::TempDir;
using vesktest::WriteFile;

namespace {

const FolderStoreOptions PATHS[] = {
    {true, true},   // unnamed files, openat2
    {false, true},  // "$" files and renames
    {true, false},  // folders walked component by component
    {false, false},
    {true, true, 0},  // files made by the writer's own thread
    {false, false, 0},
    {true, true, 2, false},  // unnamed files linked through /proc/self/fd
};

std::string Describe(const FolderStoreOptions& o) {
    return std::string(o.m_bUnnamedFiles ? "unnamed" : "named") +
           (o.m_bOpenat2 ? ", openat2" : ", walk") +
           (o.m_nFileThreads != 0 ? "" : ", own thread") +
           (o.m_bLinkByDescriptor ? "" : ", proc link");
}

TileKey Key(const std::string& name) {
    TileKey key;
    key.m_strName = name;
    return key;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::ptrdiff_t OpenDescriptors() {
    std::error_code error;
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd", error),
                         std::filesystem::directory_iterator());
}

// Lowers the soft limit of open files for a test's span.
class CLowerFileLimit {
public:
    explicit CLowerFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lower = m_saved;
        lower.rlim_cur = soft;
        m_bSet = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~CLowerFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool Set() const { return m_bSet; }

private:
    rlimit m_saved{};
    bool m_bSet = false;
};

class FolderStoreTest : public ::testing::TestWithParam<FolderStoreOptions> {
protected:
    // A store opened on `path` as a job would open it, keeping at most `kept` folders (0: as
    // many as it keeps by default).
    std::unique_ptr<CFolderStore> Store(const std::string& path, std::size_t kept = 0) {
        FolderStoreOptions options = GetParam();
        options.m_nFoldersKept = kept;
        auto store = std::make_unique<CFolderStore>(options);
        JobSettings settings;
        settings.Path = path;
        EXPECT_EQ("", store->Open(settings));
        return store;
    }

    static bool Put(CTileWriter& writer, const std::string& name, const std::string& body) {
        return writer.Begin(Key(name)) && writer.Write(body.data(), body.size()) && writer.Commit();
    }

    TempDir m_dir;
};

TEST_P(FolderStoreTest, TreeIsMadeBelowAMissingTarget) {
    const std::string target = m_dir.File("new/deeper/");
    auto store = Store(target);
    std::unique_ptr<CTileWriter> writer(store->NewWriter());
    ASSERT_TRUE(Put(*writer, "12/3/4.png", "a")) << writer->ErrorText();
    ASSERT_TRUE(Put(*writer, "12/3/5.png", "b")) << writer->ErrorText();
    ASSERT_TRUE(Put(*writer, "12/4/4.png", "c")) << writer->ErrorText();
    ASSERT_TRUE(Put(*writer, "top.png", "d")) << writer->ErrorText();
    EXPECT_EQ((std::vector<std::string>{"4.png", "5.png"}), Names(target + "12/3"));
    EXPECT_EQ("a", ReadFile(target + "12/3/4.png"));
    EXPECT_EQ("b", ReadFile(target + "12/3/5.png"));
    EXPECT_EQ("c", ReadFile(target + "12/4/4.png"));
    EXPECT_EQ((std::vector<std::string>{"12", "top.png"}), Names(target));
}

// Rows of a tree, as workers fetch them: every tile in another folder, more folders than the
// store keeps open (by its count, or by a low limit of open files), two writers taking turns.
// Each tile lands whole in its own folder, and every descriptor is given back.
TEST_P(FolderStoreTest, ATreeWiderThanTheFoldersKeptIsWrittenWhole) {
    const int columns = 28;
    for (const bool lowLimit : {false, true}) {
        SCOPED_TRACE(lowLimit ? "descriptor limit" : "kept count");
        const std::string target = m_dir.File(lowLimit ? "low/" : "count/");
        const auto before = OpenDescriptors();
        // A quarter of the limit goes to kept folders: 64 leaves 16, fewer than the columns.
        std::unique_ptr<CLowerFileLimit> limit;
        if (lowLimit) {
            limit = std::make_unique<CLowerFileLimit>(64);
            ASSERT_TRUE(limit->Set());
            ASSERT_LT(before + 16, 64) << "the test process holds too many descriptors";
        }
        auto store = Store(target, lowLimit ? 0 : 8);
        EXPECT_EQ(lowLimit ? 16u : 8u, store->FoldersKept());
        std::unique_ptr<CTileWriter> writers[2] = {
            std::unique_ptr<CTileWriter>(store->NewWriter()),
            std::unique_ptr<CTileWriter>(store->NewWriter())};
        for (int row = 0; row < 2; ++row) {
            for (int x = 0; x < columns; ++x) {
                const std::string name =
                    "9/" + std::to_string(x) + "/" + std::to_string(row) + ".png";
                ASSERT_TRUE(Put(*writers[(x + row) % 2], name, name))
                    << writers[0]->ErrorText() << writers[1]->ErrorText();
            }
        }
        EXPECT_EQ("", store->Close());
        writers[0].reset();
        writers[1].reset();
        store.reset();
        limit.reset();
        EXPECT_EQ(before, OpenDescriptors());
        for (const int x : {0, columns / 2, columns - 1}) {
            const std::string folder = target + "9/" + std::to_string(x);
            EXPECT_EQ((std::vector<std::string>{"0.png", "1.png"}), Names(folder)) << x;
            EXPECT_EQ("9/" + std::to_string(x) + "/1.png", ReadFile(folder + "/1.png"));
        }
        EXPECT_EQ(static_cast<std::size_t>(columns), Names(target + "9").size());
    }
}

// Writers on threads of their own, as a job's workers are, into one folder and into a tree
// whose folders share the file threads' lanes: every tile arrives whole under its name and no
// other file is left.
TEST_P(FolderStoreTest, ConcurrentWritersIntoOneFolderAndATreeLeaveEveryTileWhole) {
    auto store = Store(m_dir.Path(), 40);
    const int writers = 8;
    const int tiles = 150;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::unique_ptr<CTileWriter> writer(store->NewWriter());
            for (int i = 0; i < tiles; ++i) {
                const std::string flat = std::to_string(w) + "_" + std::to_string(i) + ".png";
                const std::string tree =
                    "t/" + std::to_string((w * tiles + i) % 97) + "/" + flat;
                for (const std::string& name : {flat, tree}) {
                    if (!Put(*writer, name, name + std::string(i * 7 % 300, 'b'))) {
                        errors[w] = name + ": " + writer->ErrorText();
                        return;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ("", error);
    }
    EXPECT_EQ("", store->Close());
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.Path())) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        ASSERT_NE('$', name[0]) << path;
        const int i = std::stoi(name.substr(name.find('_') + 1));
        EXPECT_EQ(path.substr(m_dir.Path().size()) + std::string(i * 7 % 300, 'b'),
                  ReadFile(path));
    }
    EXPECT_EQ(static_cast<std::size_t>(2 * writers * tiles), files);
}

// The store keeps folders open for the whole job; one that the user removes meanwhile is made
// again for the next tile in it, by whichever writer comes next.
TEST_P(FolderStoreTest, AFolderRemovedDuringTheJobIsMadeAgain) {
    auto store = Store(m_dir.Path());
    std::unique_ptr<CTileWriter> first(store->NewWriter());
    std::unique_ptr<CTileWriter> second(store->NewWriter());
    ASSERT_TRUE(Put(*first, "5/1/1.png", "a")) << first->ErrorText();
    for (int round = 0; round < 2; ++round) {
        std::filesystem::remove_all(m_dir.File("5/1"));
        CTileWriter& writer = round == 0 ? *second : *first;
        const std::string name = "5/1/" + std::to_string(round + 2) + ".png";
        ASSERT_TRUE(Put(writer, name, name)) << round << ": " << writer.ErrorText();
        EXPECT_EQ(name, ReadFile(m_dir.File(name))) << round;
    }
    ASSERT_TRUE(Put(*second, "5/1/9.png", "b")) << second->ErrorText();
    EXPECT_EQ((std::vector<std::string>{"3.png", "9.png"}), Names(m_dir.File("5/1")));
}

TEST_P(FolderStoreTest, PartialBodyStaysUnderTheDollarName) {
    auto store = Store(m_dir.Path());
    std::unique_ptr<CTileWriter> writer(store->NewWriter());
    ASSERT_TRUE(writer->Begin(Key("12/3/4.png")));
    ASSERT_TRUE(writer->Write("part", 4));
    writer->Abandon(true);
    EXPECT_EQ((std::vector<std::string>{"$4.png"}), Names(m_dir.File("12/3")));
    EXPECT_EQ("part", ReadFile(m_dir.File("12/3/$4.png")));
    // A later partial body replaces the stale one; a dropped attempt leaves nothing.
    ASSERT_TRUE(writer->Begin(Key("12/3/4.png")));
    ASSERT_TRUE(writer->Write("x", 1));
    writer->Abandon(true);
    EXPECT_EQ("x", ReadFile(m_dir.File("12/3/$4.png")));
    ASSERT_TRUE(writer->Begin(Key("12/3/5.png")));
    ASSERT_TRUE(writer->Write("x", 1));
    writer->Abandon(false);
    EXPECT_EQ((std::vector<std::string>{"$4.png"}), Names(m_dir.File("12/3")));

    // Without a folder in the mask the "$" comes right after the path, prefix and all.
    auto prefixed = Store(m_dir.Path() + "pre");
    std::unique_ptr<CTileWriter> second(prefixed->NewWriter());
    ASSERT_TRUE(second->Begin(Key("tile.png")));
    ASSERT_TRUE(second->Write("p", 1));
    second->Abandon(true);
    EXPECT_EQ("p", ReadFile(m_dir.File("pre$tile.png")));
    ASSERT_TRUE(Put(*second, "tile.png", "whole"));
    EXPECT_EQ("whole", ReadFile(m_dir.File("pretile.png")));
}

// Bodies up to the writer's hold limit wait in memory for their file; longer ones get it on
// the way. Either way the tile, or the partial body under "$", holds every byte in order.
TEST_P(FolderStoreTest, BodiesOnBothSidesOfTheHoldLimitArriveWhole) {
    auto store = Store(m_dir.Path());
    std::unique_ptr<CTileWriter> writer(store->NewWriter());
    const std::size_t hold = CFolderWriter::HOLD_BYTES;
    for (const std::size_t size : {std::size_t{0}, hold - 1, hold, hold + 1, 3 * hold + 7}) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            body[i] = static_cast<char>(i * 131 + size);
        }
        const std::string name = std::to_string(size) + ".png";
        // In pieces of 5000 bytes, as a download delivers them; the tile first, as a "$" file
        // renamed to the tile would take the partial body with it.
        for (const bool commit : {true, false}) {
            ASSERT_TRUE(writer->Begin(Key(name)));
            for (std::size_t at = 0; at < size; at += 5000) {
                ASSERT_TRUE(writer->Write(body.data() + at, std::min<std::size_t>(5000, size - at)))
                    << writer->ErrorText();
            }
            if (commit) {
                ASSERT_TRUE(writer->Commit()) << writer->ErrorText();
            } else {
                writer->Abandon(true);
            }
        }
        EXPECT_EQ(body, ReadFile(m_dir.File(name))) << size;
        EXPECT_EQ(body, ReadFile(m_dir.File("$" + name))) << size;
    }
    // Nothing is left of a dropped attempt, held or streamed, nor of a commit without a begin.
    for (const std::size_t size : {std::size_t{10}, 2 * hold}) {
        const std::string body(size, 'd');
        ASSERT_TRUE(writer->Begin(Key("dropped.png")));
        ASSERT_TRUE(writer->Write(body.data(), body.size()));
        writer->Abandon(false);
    }
    EXPECT_FALSE(writer->Commit());
    EXPECT_FALSE(Exists(m_dir.File("dropped.png")));
    EXPECT_FALSE(Exists(m_dir.File("$dropped.png")));
}

TEST_P(FolderStoreTest, PlantedLinksAtTileNamesAreReplacedNotFollowed) {
    TempDir outside;
    WriteFile(outside.File("victim"), "secret");
    const std::string target = m_dir.File("t/");
    ASSERT_TRUE(std::filesystem::create_directories(target + "12"));
    for (const char* link : {"$tile.png", "tile.png", "12/$4.png", "$old.png"}) {
        std::filesystem::create_symlink(outside.File("victim"), target + link);
    }
    auto store = Store(target);
    std::unique_ptr<CTileWriter> writer(store->NewWriter());
    ASSERT_TRUE(Put(*writer, "tile.png", "tile")) << writer->ErrorText();
    ASSERT_TRUE(Put(*writer, "12/4.png", "four")) << writer->ErrorText();
    ASSERT_TRUE(writer->Begin(Key("old.png")));
    ASSERT_TRUE(writer->Write("part", 4));
    writer->Abandon(true);

    EXPECT_EQ("secret", ReadFile(outside.File("victim")));
    EXPECT_EQ((std::vector<std::string>{"victim"}), Names(outside.Path()));
    EXPECT_EQ("tile", ReadFile(target + "tile.png"));
    EXPECT_FALSE(IsLink(target + "tile.png"));
    EXPECT_EQ("four", ReadFile(target + "12/4.png"));
    EXPECT_EQ("part", ReadFile(target + "$old.png"));
    EXPECT_FALSE(IsLink(target + "$old.png"));
}

TEST_P(FolderStoreTest, PlantedFolderLinksAreRefused) {
    TempDir outside;
    const std::string target = m_dir.File("t/");
    ASSERT_TRUE(std::filesystem::create_directories(target + "a"));
    std::filesystem::create_symlink(outside.Path(), target + "12");
    std::filesystem::create_symlink(outside.Path(), target + "a/b");
    auto store = Store(target);
    std::unique_ptr<CTileWriter> writer(store->NewWriter());
    for (const char* name : {"12/3/4.png", "12/4.png", "a/b/c/d.png"}) {
        EXPECT_FALSE(Put(*writer, name, "x")) << name;
        EXPECT_NE(std::string::npos,
                  writer->ErrorText().find("a symbolic link below the target directory"))
            << writer->ErrorText();
        EXPECT_FALSE(store->Has(Key(name)));
    }
    EXPECT_EQ((std::vector<std::string>{}), Names(outside.Path()));
    // The tree goes on where no link is in the way.
    EXPECT_TRUE(Put(*writer, "a/c/d.png", "x")) << writer->ErrorText();
}

TEST_P(FolderStoreTest, TargetMayBeALinkAndStartWithTilde) {
    ASSERT_TRUE(std::filesystem::create_directories(m_dir.File("real")));
    std::filesystem::create_symlink(m_dir.File("real"), m_dir.File("link"));
    auto linked = Store(m_dir.File("link/"));
    std::unique_ptr<CTileWriter> writer(linked->NewWriter());
    ASSERT_TRUE(Put(*writer, "4/5.png", "x")) << writer->ErrorText();
    EXPECT_EQ("x", ReadFile(m_dir.File("real/4/5.png")));

    const char* home = std::getenv("HOME");
    const std::string saved = home != nullptr ? home : "";
    ::setenv("HOME", m_dir.File("home").c_str(), 1);
    auto homed = Store("~/tiles/");
    auto bare = Store("~");
    ::setenv("HOME", saved.c_str(), 1);
    std::unique_ptr<CTileWriter> second(homed->NewWriter());
    ASSERT_TRUE(Put(*second, "1/2.png", "h")) << second->ErrorText();
    EXPECT_EQ("h", ReadFile(m_dir.File("home/tiles/1/2.png")));
    std::unique_ptr<CTileWriter> third(bare->NewWriter());
    ASSERT_TRUE(Put(*third, "3.png", "i")) << third->ErrorText();
    EXPECT_EQ("i", ReadFile(m_dir.File("home/3.png")));
}

TEST_P(FolderStoreTest, NamesOutsideTheTargetAreNeverWritten) {
    auto store = Store(m_dir.File("t/"));
    std::unique_ptr<CTileWriter> writer(store->NewWriter());
    for (const char* name : {"../out.png", "/tmp/out.png", "a/../../out.png", ""}) {
        EXPECT_FALSE(writer->Begin(Key(name))) << name;
        EXPECT_EQ(0u, writer->ErrorText().rfind("Error downloading file:\n", 0));
        EXPECT_FALSE(store->Has(Key(name)));
    }
    EXPECT_EQ((std::vector<std::string>{}), Names(m_dir.Path()));
}

INSTANTIATE_TEST_SUITE_P(Paths, FolderStoreTest, ::testing::ValuesIn(PATHS),
                         [](const ::testing::TestParamInfo<FolderStoreOptions>& info) {
                             std::string name = Describe(info.param);
                             std::erase_if(name, [](char c) { return !std::isalnum(c); });
                             return name;
                         });

// Skip-existing: only regular files count, and each test sees the folder as it is then.
TEST(FolderStoreHasTest, CountsOnlyRegularFilesAsTheFolderHoldsThem) {
    TempDir dir;
    WriteFile(dir.File("old.png"), "x");
    WriteFile(dir.File("$part.png"), "x");
    ASSERT_TRUE(std::filesystem::create_directories(dir.File("dir.png")));
    ASSERT_TRUE(std::filesystem::create_directories(dir.File("5")));
    WriteFile(dir.File("5/7.png"), "x");
    std::filesystem::create_symlink(dir.File("old.png"), dir.File("link.png"));
    std::filesystem::create_directory_symlink(dir.File("5"), dir.File("linked"));
    CFolderStore store;
    JobSettings settings;
    settings.Path = dir.Path();
    ASSERT_EQ("", store.Open(settings));

    const struct {
        const char* m_szName;
        bool m_bHas;
    } cases[] = {
        {"old.png", true},   {"new.png", false}, {"part.png", false},  {"dir.png", false},
        {"link.png", false}, {"5/7.png", true},  {"5/8.png", false},   {"6/7.png", false},
        {"linked/7.png", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m_bHas, store.Has(Key(c.m_szName))) << c.m_szName;
    }
    // Made by someone else after the folder's first test: there at the next, unless the
    // folder was missing then (it holds the job's own tiles only, until the next job).
    WriteFile(dir.File("late.png"), "x");
    ASSERT_TRUE(std::filesystem::create_directories(dir.File("6")));
    WriteFile(dir.File("6/7.png"), "x");
    EXPECT_TRUE(store.Has(Key("late.png")));
    EXPECT_FALSE(store.Has(Key("6/7.png")));
    EXPECT_EQ("", store.Close());
    ASSERT_EQ("", store.Open(settings));
    EXPECT_TRUE(store.Has(Key("6/7.png")));
    EXPECT_EQ("", store.Close());

    // A target that does not exist holds nothing, and testing it makes nothing.
    settings.Path = dir.File("missing/");
    ASSERT_EQ("", store.Open(settings));
    EXPECT_FALSE(store.Has(Key("old.png")));
    EXPECT_FALSE(store.Has(Key("5/7.png")));
    EXPECT_FALSE(Exists(dir.File("missing")));
}

// The re-run of a tree with tiles missing here and there in many folders, more of them than
// are kept open, and two folders missing, walked row by row: exactly the missing ones are
// fetched, one test at a time and in runs tested by several threads at once, with the store's
// descriptors the same after as before. Checked tiles read the file's first bytes.
TEST(FolderStoreHasTest, ARerunOfATreeFindsExactlyTheMissingTiles) {
    TempDir dir;
    const int columns = 32;
    const int rows = 6;
    const auto missing = [](int x, int y) { return x >= 30 || (x * 7 + y * 3) % 5 == 0; };
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    for (int x = 0; x < 30; ++x) {
        ASSERT_TRUE(std::filesystem::create_directories(dir.File(std::to_string(x))));
        for (int y = 0; y < rows; ++y) {
            if (!missing(x, y)) {
                WriteFile(dir.File(std::to_string(x) + "/" + std::to_string(y) + ".png"),
                          y == 1 ? std::string("<html>") : png);
            }
        }
    }
    const auto before = OpenDescriptors();
    FolderStoreOptions options;
    options.m_nFoldersKept = 8;
    CFolderStore store(options);
    JobSettings settings;
    settings.Path = dir.Path();
    ASSERT_EQ("", store.Open(settings));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            const TileKey key = Key(std::to_string(x) + "/" + std::to_string(y) + ".png");
            ASSERT_EQ(!missing(x, y), store.Has(key)) << key.m_strName;
            const CTileStore::Stored expected = missing(x, y) ? CTileStore::Stored::NONE
                                                : y == 1     ? CTileStore::Stored::NOT_IMAGE
                                                             : CTileStore::Stored::IMAGE;
            ASSERT_EQ(expected, store.HasImage(key)) << key.m_strName;
        }
    }
    EXPECT_EQ("", store.Close());
    EXPECT_EQ(before, OpenDescriptors());

    ASSERT_TRUE(store.ConcurrentHas());
    std::vector<TileKey> keys;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            keys.push_back(Key(std::to_string(x) + "/" + std::to_string(y) + ".png"));
        }
    }
    for (const bool checkImage : {false, true}) {
        ASSERT_EQ("", store.Open(settings));
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const std::size_t run = 3 + static_cast<std::size_t>(t) * 41;
                std::vector<CTileStore::Stored> stored(run);
                for (std::size_t first = 0; first < keys.size(); first += run) {
                    const std::size_t count = std::min(run, keys.size() - first);
                    store.HasRun(&keys[first], count, checkImage, stored.data());
                    for (std::size_t i = 0; i < count; ++i) {
                        const int x = static_cast<int>((first + i) % columns);
                        const int y = static_cast<int>((first + i) / columns);
                        const CTileStore::Stored expected =
                            missing(x, y)                ? CTileStore::Stored::NONE
                            : checkImage && y == 1 ? CTileStore::Stored::NOT_IMAGE
                                                         : CTileStore::Stored::IMAGE;
                        wrong += stored[i] != expected;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrong.load(), 0) << "checked " << checkImage;
        EXPECT_EQ("", store.Close());
        EXPECT_EQ(before, OpenDescriptors());
    }
}

}  // namespace
