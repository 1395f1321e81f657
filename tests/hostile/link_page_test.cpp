// Link-mode pages that name what must never be fetched: other schemes, links that carry CR or
// LF (a header injected into the request), and an attribute of several megabytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "html/Html.h"
#include "tests/e2e/CliHarness.h"
#include "tests/hostile/HostileSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// The page comes from a raw listener; the links point at the map server, which records
// every request that reaches it.
class LinkPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_pages.Start());
    }

    CliResult RunPage(const std::string& page) {
        m_strPage = page;
        return RunCli(JobArgs("http://127.0.0.1:" + std::to_string(m_pages.Port()) + "/page",
                              m_dir.Path(), 0, 0, 1) +
                      std::vector<std::string>{"--set", "Alternative=1", "--set", "Url2=image.cgi",
                                               "--set", "Retries=1", "--set", "Skipexist=0"});
    }

    std::string Page(const std::string& link) const {
        return "<html><body><img src=\"" + link + "\"></body></html>\n";
    }

    CMapServer m_server;
    std::string m_strPage;
    CRawServer m_pages{[this](const std::string&) { return RawAnswer(m_strPage); }};
    TempDir m_dir;
};

TEST_F(LinkPageTest, OtherSchemesAreNeverFetchedAndEndTheJobWithAnError) {
    TempDir secretDir;
    const std::string secret = secretDir.File("secret.txt");
    WriteFile(secret, "top secret\n");
    const std::string port = std::to_string(m_server.Port());
    const std::vector<std::string> links = {
        "file://" + secret + "?image.cgi",
        "file://localhost" + secret + "?image.cgi",
        "ftp://127.0.0.1:" + port + "/image.cgi?x=0&y=0",
        "gopher://127.0.0.1:" + port + "/image.cgi",
        "dict://127.0.0.1:" + port + "/image.cgi",
    };
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        const CliResult result = RunPage(Page(link));
        EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
        EXPECT_NE(std::string::npos, result.m_strErr.find("Error in socket 1")) << result.m_strErr;
        EXPECT_EQ(std::vector<std::string>{}, FinalFiles(m_dir.Path()));
        EXPECT_EQ(std::string::npos, result.m_strOut.find("top secret"));
        EXPECT_EQ(std::string::npos, result.m_strErr.find("top secret"));
    }
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(LinkPageTest, LinksWithCrOrLfNeverInjectAHeader) {
    const std::string base = "http://127.0.0.1:" + std::to_string(m_server.Port());
    const std::string noLink = "Can't find suitable link in a page\n/page";
    // Control bytes in a link leave the program escaped; in the host part the link cannot
    // be split at all. The request-line column is the target the server saw.
    const struct {
        std::string m_strLink;
        int m_nStatus;
        std::string m_strSeen;  // the error text, or the target the server saw
    } CASES[] = {
        {base + "/image.cgi?x=0&y=0\r\nX-Injected: a", CLI_EXIT_OK,
         "/image.cgi?x=0&y=0%0D%0AX-Injected:%20a"},
        {base + "/image.cgi?x=0&y=0\nX-Injected: b", CLI_EXIT_OK,
         "/image.cgi?x=0&y=0%0AX-Injected:%20b"},
        {base + "/image.cgi?x=0&y=0\rX-Injected: c", CLI_EXIT_OK,
         "/image.cgi?x=0&y=0%0DX-Injected:%20c"},
        {base + "/image.cgi?x=0%0D%0AX-Injected: d", CLI_EXIT_OK,
         "/image.cgi?x=0%0D%0AX-Injected:%20d"},
        // The server's router refuses a path with a line break in it (404) before it logs.
        {base + "/image.cgi\r\nX-Injected: e\r\n\r\nGET /smuggled HTTP/1.0", CLI_EXIT_JOB_ERROR,
         "Error downloading /image.cgi%0D%0AX-Injected:%20e%0D%0A%0D%0AGET%20/smuggled%20HTTP/1.0"},
        {base + "\r\nX-Injected: f/image.cgi", CLI_EXIT_JOB_ERROR, noLink},
        {"http://127.0.0.1\r\nX-Injected: g:" + std::to_string(m_server.Port()) + "/image.cgi",
         CLI_EXIT_JOB_ERROR, noLink},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.m_strLink);
        m_server.ResetCounters();
        const CliResult result = RunPage(Page(c.m_strLink));
        EXPECT_EQ(c.m_nStatus, result.m_nStatus) << result.m_strErr;
        const std::vector<MapRequest> log = m_server.Log();
        if (c.m_nStatus == CLI_EXIT_OK) {
            ASSERT_EQ(1u, log.size());
            EXPECT_EQ(c.m_strSeen, log[0].m_strTarget);
        } else {
            EXPECT_NE(std::string::npos, result.m_strErr.find(c.m_strSeen)) << result.m_strErr;
        }
        for (const MapRequest& request : log) {
            EXPECT_FALSE(request.HasHeader("X-Injected")) << request.m_strTarget;
            EXPECT_EQ(std::string::npos, request.m_strTarget.find_first_of("\r\n"));
        }
    }
}

// A page whose one attribute is several megabytes long: the job ends with an error (no
// server takes a request line that long) and nothing is stored.
TEST_F(LinkPageTest, MultiMegabyteAttributeEndsTheJobWithAnError) {
    const std::string link = "http://127.0.0.1:" + std::to_string(m_server.Port()) +
                             "/image.cgi?x=0&y=0&pad=" + std::string(6 << 20, 'a');
    const CliResult result = RunPage(Page(link));
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("Error in socket 1"))
        << result.m_strErr.size();
    EXPECT_EQ(std::vector<std::string>{}, FinalFiles(m_dir.Path()));
}

class CLengthSink : public CHtmlSink {
public:
    void OnTag(const std::string&, const std::string&, const std::string& value) override {
        m_lengths.push_back(value.size());
    }
    std::vector<std::size_t> m_lengths;
};

// A value up to the scanner's limit is reported whole; one byte more and the report is
// dropped, since a cut link would fetch the wrong address. The next attribute is reported
// again.
TEST(HugeAttribute, ScannerReportsUpToItsLimitAndDropsLongerValues) {
    for (const std::size_t size : {HTML_MAX_TEXT, HTML_MAX_TEXT + 1, std::size_t{8} << 20}) {
        SCOPED_TRACE(size);
        const std::string value(size, 'v');
        CHtml html;
        CLengthSink sink;
        html.Feed("<img src=\"", 10, &sink);
        for (std::size_t done = 0; done < size; done += 8192) {
            html.Feed(value.data() + done, std::min<std::size_t>(8192, size - done), &sink);
        }
        html.Feed("\" alt=x>", 8, &sink);
        const std::vector<std::size_t> expected =
            size <= HTML_MAX_TEXT ? std::vector<std::size_t>{size, 1} : std::vector<std::size_t>{1};
        EXPECT_EQ(expected, sink.m_lengths);
    }
}

// A page that never closes its attribute makes the scanner hold every byte of it, so a
// hostile server can fill the memory of a link-mode job. No link longer than a request line
// can be fetched, so a bounded value loses nothing.
TEST(HugeAttribute, ScannerHoldsABoundedValueForAnEndlessAttribute) {
    const std::string block(8192, 'v');
    CHtml html;
    CLengthSink sink;
    html.Feed("<img src=\"", 10, &sink);
    for (int i = 0; i < 8192; ++i) {  // 64 MiB
        html.Feed(block.data(), block.size(), &sink);
    }
    EXPECT_LE(html.m_strValue.capacity(), std::size_t{1} << 20);
}

}  // namespace
