// Targets that cannot take the tile: a directory that cannot be written and a disk that fills
// up during the body. Each must end the job with a clear error and no final file.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

class TargetDirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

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
    const CliResult result = Fetch(m_dir.File("plain") + "/sub/", 100);
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("Error downloading file:\n"))
        << result.m_strErr;
    EXPECT_EQ("x", ReadFile(m_dir.File("plain")));
}

TEST_F(TargetDirTest, ReadOnlyDirectoryIsAFileError) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a read-only directory";
    }
    const std::string dir = m_dir.File("ro/");
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0555));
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
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    const CliResult result = Fetch(dir, 256 * 1024);
    const std::vector<std::string> finals = FinalFiles(dir);
    // A smaller tile still fits after the failed one's "$" file has been removed.
    std::filesystem::remove(dir + "$0_0.png");
    const CliResult after = Fetch(dir, 1000);
    const std::string stored = ReadFile(dir + "0_0.png");
    ::umount2(dir.c_str(), MNT_DETACH);

    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("No space left on device"))
        << result.m_strErr;
    EXPECT_EQ(std::vector<std::string>{}, finals);
    EXPECT_EQ(CLI_EXIT_OK, after.m_nStatus) << after.m_strErr;
    EXPECT_EQ(CMapServer::TilePng(0, 0, 1000), stored);
}

}  // namespace
