// Targets that cannot take the tile: a directory that cannot be written and a disk that fills
// up during the body. Each must end the job with a clear error and no final file. Folder trees
// below the target, links planted in it, and file names that are refused before the start.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/hostile/HostileSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Googletest builds a new fixture for each test, so each starts with an empty directory and a
// server that has counted no requests.
class TargetDirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // Runs a job for the single tile 0, 0 into path. The size parameter makes the server answer
    // with a tile of that many bytes, which the tests later compare with TilePng(0, 0, size).
    CliResult Fetch(const std::string& path, std::size_t size) {
        return RunCli(JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&size=" +
                                  std::to_string(size),
                              path, 0, 0, 1));
    }

    CMapServer m_server;
    TempDir m_dir;
};

// Works for root too: no permission lets a directory be made under a regular file.
TEST_F(TargetDirTest, PathUnderARegularFileIsAFileError) {
    WriteFile(m_dir.File("plain"), "x");
    // "plain" is a file, so "sub" can't be created below it and the job fails at the first thing
    // it has to store.
    const CliResult result = Fetch(m_dir.File("plain") + "/sub/", 100);
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("Error downloading file:\n"))
        << result.m_strErr;
    // The file in the way must keep its content: it is neither replaced by a directory nor written
    // to.
    EXPECT_EQ("x", ReadFile(m_dir.File("plain")));
}

TEST_F(TargetDirTest, ReadOnlyDirectoryIsAFileError) {
    // Root ignores the permission bits, so for root the job would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a read-only directory";
    }
    const std::string dir = m_dir.File("ro/");
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0555));
    // Mode 0555 has no write bit for anyone, the owner included. It is widened again straight
    // after the run, before any check.
    const CliResult result = Fetch(dir, 100);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("Error downloading file:\n"))
        << result.m_strErr;
    EXPECT_EQ(std::vector<std::string>{}, FinalFiles(dir));
}

// A 64 KiB tmpfs and a tile four times that size: the write fails inside the body.
TEST_F(TargetDirTest, DiskThatFillsUpDuringTheBodyIsAnErrorAndLeavesNoFinalFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    const std::string dir = m_dir.File("small/");
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    // Even root may be refused a mount, in a container for example; that skips the test instead of
    // failing it. The 64 KiB limit belongs to this mount alone, so the real disk is not filled.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // 256 * 1024 is 262144 bytes against 65536 bytes of space.
    const CliResult result = Fetch(dir, 256 * 1024);
    // Listed now because the second job below stores 0_0.png in the same directory. The checks
    // wait until after the unmount, so everything they need is copied into variables first.
    const std::vector<std::string> finals = FinalFiles(dir);
    // A smaller tile still fits after the failed one's "$" file has been removed.
    std::filesystem::remove(dir + "$0_0.png");
    // Shows that the directory is usable again once there is space: 1000 bytes fit easily into 64
    // KiB.
    const CliResult after = Fetch(dir, 1000);
    const std::string stored = ReadFile(dir + "0_0.png");
    ::umount2(dir.c_str(), MNT_DETACH);

    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("No space left on device"))
        << result.m_strErr;
    // The partly written tile lies under its "$" name, not under the final one, so nobody can take
    // it for a complete tile.
    EXPECT_EQ(std::vector<std::string>{}, finals);
    EXPECT_EQ(CLI_EXIT_OK, after.m_nStatus) << after.m_strErr;
    EXPECT_EQ(CMapServer::TilePng(0, 0, 1000), stored);
}

TEST_F(TargetDirTest, TreeGoesIntoAMissingTargetAndARerunFetchesNothing) {
    const std::string target = m_dir.File("new/tree/");
    // The range covers x from 0 to 2 and y from 0 to 1. The mask contains a "/", so each x gets a
    // folder of its own, and neither those folders nor the target exist yet.
    const std::vector<std::string> args =
        JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", target, 2, 1, 2) +
        std::vector<std::string>{"--set", "Filemask={x}/{y}.png"};
    const CliResult first = RunCli(args);
    ASSERT_EQ(CLI_EXIT_OK, first.m_nStatus) << first.m_strErr;
    for (int x = 0; x <= 2; ++x) {
        for (int y = 0; y <= 1; ++y) {
            EXPECT_EQ(CMapServer::TilePng(x, y, 0),
                      ReadFile(target + std::to_string(x) + "/" + std::to_string(y) + ".png"));
        }
    }
    // 3 columns times 2 rows: each tile was asked for exactly once.
    EXPECT_EQ(6, m_server.Requests());
    // Starts the count from zero, so the check after the second run sees only what that run
    // fetched. The tiles stored by the first run make it skip all six.
    m_server.ResetCounters();
    const CliResult again = RunCli(args);
    EXPECT_EQ(CLI_EXIT_OK, again.m_nStatus) << again.m_strErr;
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(TargetDirTest, LinkPlantedAsAFolderOfTheTreeIsRefused) {
    TempDir outside;
    const std::string target = m_dir.File("t/");
    ASSERT_TRUE(std::filesystem::create_directories(target));
    // The link takes the place of the folder for x = 1, so the tile 1/0.png would land in the
    // outside directory if it were followed.
    std::filesystem::create_symlink(outside.Path(), target + "1");
    const CliResult result = RunCli(
        JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", target, 2, 0, 1) +
        std::vector<std::string>{"--set", "Filemask={x}/{y}.png"});
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos,
              result.m_strErr.find("a symbolic link below the target directory is not followed"))
        << result.m_strErr;
    // The two checks belong together: nothing passed through the link, while the tile for x = 0
    // was stored in its real folder. The link is thus found when the job reaches it, not before
    // the start.
    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    EXPECT_EQ(CMapServer::TilePng(0, 0, 0), ReadFile(target + "0/0.png"));
}

// The counterpart of the test above: a link that is the target itself was chosen by the user and
// is followed; only links below it are refused.
TEST_F(TargetDirTest, TargetThatIsALinkIsWrittenThrough) {
    ASSERT_TRUE(std::filesystem::create_directories(m_dir.File("real")));
    std::filesystem::create_symlink(m_dir.File("real"), m_dir.File("link"));
    const CliResult result = Fetch(m_dir.File("link/"), 100);
    EXPECT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ(CMapServer::TilePng(0, 0, 100), ReadFile(m_dir.File("real/0_0.png")));
}

// Refused before anything is fetched, in a job and in a dry run alike.
TEST_F(TargetDirTest, SharedAndEscapingFileNamesAreRefusedAtTheStart) {
    // Each case adds its options after those of JobArgs, so they replace the small range or the
    // mask given there. The first needs X2 and Y2 large enough to contain both tiles of the clash.
    // The mask ".bashrc" has no variable, so all tiles would share it as well, but the message has
    // to name the leading dot.
    const struct {
        std::vector<std::string> m_args;
        const char* m_szText;
    } cases[] = {
        // The default mask: tiles (112, 3) and (11, 203) would both be "11203.gif".
        {{"--set", "X2=200", "--set", "Y2=210", "--set", "Filemask={tilex}{tiley}.gif"},
         "the same file name"},
        {{"--set", "Filemask=../{x}_{y}.png"}, "cannot be written"},
        {{"--set", "Filemask=/tmp/{x}_{y}.png"}, "cannot be written"},
        {{"--set", "Filemask=.bashrc"}, "its part \".bashrc\" begins with \".\""},
        {{"--set", "Filemask=.config/autostart/vesk{tilex}.desktop"},
         "its part \".config\" begins with \".\""},
    };
    for (const auto& c : cases) {
        // Both modes must give the same refusal, so a dry run can be relied on to show what the
        // real run would say.
        for (const bool dryRun : {false, true}) {
            std::vector<std::string> args =
                JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}",
                        m_dir.File("t/"), 1, 1, 2) +
                c.m_args;
            if (dryRun) {
                args.push_back("--dry-run");
            }
            const CliResult result = RunCli(args);
            // The usage status, not the job error, marks a refusal made before the job began.
            EXPECT_EQ(CLI_EXIT_USAGE, result.m_nStatus) << c.m_szText;
            EXPECT_NE(std::string::npos, result.m_strErr.find(c.m_szText)) << result.m_strErr;
            EXPECT_EQ("", result.m_strOut);
        }
    }
    // Covers all ten runs, five cases in two modes. The target directory was not created by any of
    // them.
    EXPECT_EQ(0, m_server.Requests());
    EXPECT_FALSE(Exists(m_dir.File("t")));
}

// A job file with a hidden name loads and saves as it is; only its start is refused.
TEST_F(TargetDirTest, JobFileWithAHiddenNameKeepsItsBytesAndIsRefusedAtTheStart) {
    const std::string url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
    // Saving must succeed although the mask is one that a start refuses. The request count at the
    // end also shows that --save alone fetched nothing.
    const CliResult saved = RunCli(
        JobArgs(url, m_dir.File("home/"), 0, 0, 1) +
        std::vector<std::string>{"--set", "Filemask=.bashrc", "--save", m_dir.File("a.vsk")});
    ASSERT_EQ(CLI_EXIT_OK, saved.m_nStatus) << saved.m_strErr;
    const CliResult again = RunCli({"--job", m_dir.File("a.vsk"), "--save", m_dir.File("b.vsk")});
    ASSERT_EQ(CLI_EXIT_OK, again.m_nStatus) << again.m_strErr;
    // Loading and saving again must give the same bytes, so the hidden name is neither dropped nor
    // altered on the way.
    EXPECT_EQ(ReadFile(m_dir.File("a.vsk")), ReadFile(m_dir.File("b.vsk")));
    EXPECT_NE(std::string::npos, ReadFile(m_dir.File("a.vsk")).find(".bashrc"));
    // The same file without --save is a start, and this is where the name is refused.
    const CliResult run = RunCli({"--job", m_dir.File("a.vsk")});
    EXPECT_EQ(CLI_EXIT_USAGE, run.m_nStatus);
    EXPECT_NE(std::string::npos, run.m_strErr.find("\".bashrc\" begins with")) << run.m_strErr;
    EXPECT_FALSE(Exists(m_dir.File("home/.bashrc")));
    EXPECT_EQ(0, m_server.Requests());
}

// A target among a program's settings is named before the first line, quiet or not.
TEST_F(TargetDirTest, TargetInAHiddenFolderOfTheHomeDirectoryIsNamed) {
    const char* oldHome = std::getenv("HOME");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", m_dir.Path().c_str(), 1);
    const std::string url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
    // The fixture's directory serves as the home directory here, so the test touches nothing in
    // the user's own.
    const CliResult hidden = RunCli(JobArgs(url, m_dir.File(".config/autostart/"), 0, 0, 1) +
                                    std::vector<std::string>{"--quiet"});
    // The comparison run: a target in the same home directory but in no hidden folder, which must
    // give no such notice.
    const CliResult plain = RunCli(JobArgs(url, m_dir.File("maps/"), 0, 0, 1));
    // Restored before the checks, so later tests see the old value whatever fails here. A variable
    // that was not set is removed again, since an empty HOME is not the same as none.
    if (oldHome != nullptr) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    // The job still succeeds: the notice informs and doesn't refuse. It names the hidden folder
    // itself, .config, and not the longer path below it.
    EXPECT_EQ(CLI_EXIT_OK, hidden.m_nStatus) << hidden.m_strErr;
    EXPECT_NE(std::string::npos,
              hidden.m_strErr.find("lies inside the hidden folder " + m_dir.File(".config") +
                                   " of the home directory"))
        << hidden.m_strErr;
    EXPECT_EQ(CLI_EXIT_OK, plain.m_nStatus) << plain.m_strErr;
    EXPECT_EQ(std::string::npos, plain.m_strErr.find("hidden folder")) << plain.m_strErr;
}

}  // namespace
