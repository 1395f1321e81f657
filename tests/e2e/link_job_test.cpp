// Link mode through vesk-cli against the loopback map server: a relative link is resolved
// against the address of the page it was found on.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Runs small link-mode jobs against a loopback map server and checks both the stored tiles and the
// exact requests behind them. Each test passes a page address and a link filter to Run, compares
// the files in m_dir with the server's own rendering, then compares Targets with the full list of
// expected requests. GoogleTest builds a new fixture for each test, so the server's log holds that
// test's requests alone.
class LinkJobTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // The job covers columns 0 to 2 of row 0 with two workers: three tiles, each needing a page
    // and then the image it links to.
    CliResult Run(const std::string& url, const std::string& filter) {
        return RunCli(JobArgs(m_server.BaseUrl() + url, m_dir.Path(), 2, 0, 2) +
                      std::vector<std::string>{"--set", "Alternative=1", "--set", "Url2=" + filter,
                                               "--set", "Skipexist=0", "--quiet"});
    }
    std::vector<std::string> Targets() const {
        std::vector<std::string> targets;
        for (const MapRequest& request : m_server.Log()) {
            targets.push_back(request.m_strTarget);
        }
        // Two workers make the arrival order vary, so the log is sorted; duplicates stay in, and a
        // page or image fetched twice would fail the comparison.
        std::sort(targets.begin(), targets.end());
        return targets;
    }

    CMapServer m_server;
    TempDir m_dir;
};

TEST_F(LinkJobTest, RelativeLinkOfAPageWithAVariableInItsPathIsResolvedAgainstThatPage) {
    const CliResult result = Run("/lp/rel/{x}/page.html", "img.png");
    ASSERT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    for (int x = 0; x <= 2; ++x) {
        EXPECT_EQ(CMapServer::TilePng(x, 0, 0), ReadFile(m_dir.File(std::to_string(x) + "_0.png")))
            << x;
    }
    // Written in sorted order to match Targets: for column 1, "img.png" on /lp/rel/1/page.html
    // becomes /lp/rel/1/img.png.
    const std::vector<std::string> targets = {"/lp/rel/0/img.png", "/lp/rel/0/page.html",
                                              "/lp/rel/1/img.png", "/lp/rel/1/page.html",
                                              "/lp/rel/2/img.png", "/lp/rel/2/page.html"};
    EXPECT_EQ(targets, Targets());
}

TEST_F(LinkJobTest, VariablesOnlyInTheQueryResolveAsTheTemplateDid) {
    const CliResult result = Run("/directory/page.cgi?x={x}&y={y}", "image.cgi");
    ASSERT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    for (int x = 0; x <= 2; ++x) {
        EXPECT_EQ(CMapServer::TilePng(x, 0, 0), ReadFile(m_dir.File(std::to_string(x) + "_0.png")))
            << x;
    }
    // "../image.cgi?..." from /directory/page.cgi, the same from the template or the page.
    const std::vector<std::string> targets = {
        "/directory/page.cgi?x=0&y=0", "/directory/page.cgi?x=1&y=0", "/directory/page.cgi?x=2&y=0",
        "/image.cgi?x=0&y=0",          "/image.cgi?x=1&y=0",          "/image.cgi?x=2&y=0"};
    EXPECT_EQ(targets, Targets());
}

}  // namespace
