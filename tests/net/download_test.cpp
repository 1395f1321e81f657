// CDownload against the loopback map server: request bytes, files, progress, failure texts.

#include "net/Download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "output/FolderStore.h"
#include "tests/net/LoopbackFixture.h"
#include "tests/support/FolderDownload.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"
#include "tools/mapserver/TestCertificate.h"

using vesktest::Exists;
using vesktest::ReadFile;
using vesktest::TempDir;

namespace {

// Stands in for the download's owner: it logs the progress pairs and link tags it is given, so a
// test can compare the whole sequence afterwards, and it can stop a download at a chosen progress
// call.
class CRecordingOwner : public CDownloadOwner {
public:
    // The call is logged before the abort test, so size() is the 1-based number of the current
    // call. With m_nAbortAtCall 3 the third call returns 0 and is itself in the log; 0 matches no
    // call, since size() is at least 1 here.
    int OnProgress(std::int32_t done, std::int32_t total) override {
        m_calls.emplace_back(done, total);
        return static_cast<int>(m_calls.size()) == m_nAbortAtCall ? 0 : 1;
    }
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override {
        m_tags.push_back({tag, attribute, value});
    }

    int m_nAbortAtCall = 0;  // 1-based call that returns 0; 0: never
    // (done, total) pairs in call order. Nothing here clears them between downloads, so the abort
    // number counts across all downloads of one owner; a test that needs a fresh count clears the
    // log or uses a new owner.
    std::vector<std::pair<std::int32_t, std::int32_t>> m_calls;
    // {tag, attribute, value} in order of arrival; filled from pages read in link mode.
    std::vector<std::array<std::string, 3>> m_tags;
};

// gtest builds a new fixture for each test, so the server, the directory and the owner's log start
// fresh and no test depends on another's files or counts.
class DownloadTest : public CLoopbackFixture {
protected:
    // Opens a session with generous limits so that a fault cannot hang a test.
    void Open(CDownload& download, int retries = 1) {
        // After the retry count come the connect, receive and send time-outs in milliseconds. A
        // failing ASSERT_EQ returns from the function around it, so this helper has to be void,
        // and the calling test itself still runs on.
        ASSERT_EQ(0, download.OpenSession("", retries, 2000, 5000, 5000));
    }

    CRecordingOwner m_owner;
};

// The tile most tests fetch. Its x=3 and y=4 are the first two arguments of TilePng(3, 4, 0) in
// the checks; a request without a size parameter goes with a third argument of 0.
const char* const TILE = "/directory/mapscript.cgi?x=3&y=4";

// Follows one small tile from request to file: the bytes end up under the final name, the "$" name
// is gone again, and both the progress log and the request seen by the server match exactly.
TEST_F(DownloadTest, StoresTileThroughTemporaryNameAndReportsEveryRead) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    ASSERT_EQ(DownloadResult::Done, download.Download(Request(TILE)));

    const std::string expected = CMapServer::TilePng(3, 4, 0);
    EXPECT_EQ(expected, ReadFile(m_dir.File("tile.png")));
    EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
    const std::int32_t size = static_cast<std::int32_t>(expected.size());
    // A tile that fits one block gives three calls. The total is 1 until the answer is known, and
    // the final empty read repeats the full count.
    const std::vector<std::pair<std::int32_t, std::int32_t>> calls = {
        {0, 1}, {size, size}, {size, size}};  // before sending, the block, the empty read
    EXPECT_EQ(calls, m_owner.m_calls);

    const std::vector<MapRequest> log = m_server.Log();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("GET", log[0].m_strMethod);
    EXPECT_EQ(TILE, log[0].m_strTarget);
    EXPECT_EQ("HTTP/1.0", log[0].m_strVersion);
    EXPECT_EQ("Map Vesker", log[0].Header("User-Agent"));
    // HTTP/1.0 closes a connection after the answer by default, so keeping it has to be asked for
    // in the request.
    EXPECT_EQ("Keep-Alive", log[0].Header("Connection"));
}

TEST_F(DownloadTest, ReplacesExistingFileAndWritesBlocksOfAtMost8192Bytes) {
    // The old content is shorter than the new and differs from it, so a file that was appended to
    // or left alone would fail the comparison below.
    vesktest::WriteFile(m_dir.File("tile.png"), "old tile");
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    ASSERT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?x=1&y=2&size=100000")));
    EXPECT_EQ(CMapServer::TilePng(1, 2, 100000), ReadFile(m_dir.File("tile.png")));
    // 12 blocks of 8192 carry 98304 bytes, so 100000 bytes need at least 13 body calls; with the
    // call before sending that makes 14. Smaller reads only raise the number.
    ASSERT_GE(m_owner.m_calls.size(), 14u);
    // Starts at 2 so that both calls compared belong to the body; call 0 is the one before
    // sending, with its own total. A step of 0 is allowed because the empty read repeats the last
    // count.
    for (std::size_t i = 2; i < m_owner.m_calls.size(); ++i) {
        const std::int32_t step = m_owner.m_calls[i].first - m_owner.m_calls[i - 1].first;
        EXPECT_GE(step, 0);
        EXPECT_LE(step, 8192);
        EXPECT_EQ(100000, m_owner.m_calls[i].second);
    }
    EXPECT_EQ(100000, m_owner.m_calls.back().first);
}

// The path is used as a plain prefix: a directory path followed by "pre" and the file name gives
// "pretile.png" inside the directory, with no separator put in between.
TEST_F(DownloadTest, DirectoryAndFileNameAreConcatenatedAsGiven) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    CRequestTemplate request = Request(TILE);
    request.m_strPath = m_dir.Path() + "pre";  // no separator: "pre" + "$" + name
    ASSERT_EQ(DownloadResult::Done, download.Download(request));
    EXPECT_TRUE(Exists(m_dir.File("pretile.png")));
}

// The same download object has to serve the whole loop, since the connection lives in it: the
// server then counts 20 requests but a single connection.
TEST_F(DownloadTest, OneConnectionServesEveryTileOfTheSameServer) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    for (int i = 0; i < 20; ++i) {
        CRequestTemplate request =
            Request("/directory/mapscript.cgi?x=" + std::to_string(i) + "&y=0");
        ASSERT_EQ(DownloadResult::Done, download.Download(request)) << download.GetErrorText();
    }
    EXPECT_EQ(20, m_server.Requests());
    EXPECT_EQ(1, m_server.Connections());
}

TEST_F(DownloadTest, ServerNameThatDiffersOnlyInCaseOpensNewConnection) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    CRequestTemplate lower = Request(TILE);
    // Both spellings lead to the same loopback server, so its connection counter shows directly
    // whether the download took them for one server or two.
    lower.m_strServer = "localhost";
    CRequestTemplate upper = lower;
    upper.m_strServer = "LOCALHOST";
    ASSERT_EQ(DownloadResult::Done, download.Download(lower)) << download.GetErrorText();
    ASSERT_EQ(DownloadResult::Done, download.Download(lower));
    EXPECT_EQ(1, m_server.Connections());
    ASSERT_EQ(DownloadResult::Done, download.Download(upper));
    ASSERT_EQ(DownloadResult::Done, download.Download(upper));
    EXPECT_EQ(2, m_server.Connections());
    // Going back to the first spelling costs a third connection: changing servers gives up the old
    // connection instead of setting it aside for later.
    ASSERT_EQ(DownloadResult::Done, download.Download(lower));
    EXPECT_EQ(3, m_server.Connections());
}

// A complete answer with a status other than 200 is final: it gives a fixed text, is not tried
// again and leaves neither the final nor the "$" file. Even 201, a success code in HTTP, counts as
// a failure here.
TEST_F(DownloadTest, StatusOtherThan200GivesExactTextNoRetryAndNoFile) {
    const std::vector<std::pair<int, std::string>> rows = {
        {204, "(No content)"},
        {301, "(Object moved)"},
        {302, "(Object moved)"},
        {401, "(Access denied)"},
        {403, "(Forbidden)"},
        {404, "(Object not found)"},
        {408, "(Request timeout)"},
        {500, "(Internal server error)"},
        {503, "(Temporarily overloaded)"},
        {400, ""},
        {418, ""},
        {201, ""},
    };
    vesktest::CFolderDownload download(&m_owner);
    // Three attempts are allowed on purpose, so that one request per row proves that a status is
    // not retried.
    Open(download, 3);
    for (const auto& [code, words] : rows) {
        // The counter starts again for each row, so the check for one request covers that row
        // alone.
        m_server.ResetCounters();
        const std::string object = "/image.cgi?fault=status&code=" + std::to_string(code);
        EXPECT_EQ(DownloadResult::Failed, download.Download(Request(object))) << code;
        // For 404 the text ends in "HTTP status code : 404 (Object not found)". For a code without
        // words, such as 400, the space after the number is still there.
        EXPECT_EQ("Error downloading " + object + "\n\nHTTP status code : " + std::to_string(code) +
                      " " + words,
                  download.GetErrorText());
        EXPECT_EQ(1, m_server.Requests()) << code;
        EXPECT_FALSE(Exists(m_dir.File("tile.png")));
        EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
    }
}

// An error status is still a complete answer, so the connection it came on can carry the next
// request; both requests together must show one connection.
TEST_F(DownloadTest, StatusErrorKeepsConnectionForNextTile) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request("/directory/nothing.cgi")));
    EXPECT_EQ(DownloadResult::Done, download.Download(Request(TILE)));
    EXPECT_EQ(1, m_server.Connections());
}

// Seven downloads run first and the log is checked afterwards, so the order of the downloads here
// fixes the indices used below. Adding one in the middle shifts them.
TEST_F(DownloadTest, MethodDecidesWhereFormFieldsGo) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    CRequestTemplate request = Request("/echo");
    // The values hold a space, which has to be escaped in a URL, and an "&", which is expected to
    // pass through the URL as it is.
    request.m_fields = {{"a", "1 2"}, {"b", "x&y"}};

    // Method 0 sends a GET and drops the fields, 1 puts them in the query of the URL, and 2 sends
    // them as a POST body.
    request.m_nMethod = 0;
    ASSERT_EQ(DownloadResult::Done, download.Download(request));
    request.m_nMethod = 1;
    ASSERT_EQ(DownloadResult::Done, download.Download(request));
    request.m_nMethod = 2;
    ASSERT_EQ(DownloadResult::Done, download.Download(request));
    // Without fields, method 1 still ends the plain target with "?", giving "/echo?" in log[3]. A
    // target that has its own query gets no such addition, as log[5] shows.
    CRequestTemplate empty = Request("/echo");
    empty.m_nMethod = 1;
    ASSERT_EQ(DownloadResult::Done, download.Download(empty));
    empty.m_nMethod = 2;
    // The user's Content-Type replaces the form type that a POST otherwise carries.
    empty.m_strHeaders = "Content-Type: text/x-mine\r\n";
    ASSERT_EQ(DownloadResult::Done, download.Download(empty));
    // A URL with its own query (a WMS GetMap) keeps it: the fields join it with "&", and
    // without fields nothing is added.
    CRequestTemplate query = Request("/echo?SERVICE=WMS&FORMAT=image/png");
    query.m_nMethod = 1;
    // A different file name keeps the last two answers out of tile.png, which must still hold the
    // answer to the POST when it is searched at the end.
    query.m_strFilemask = "query.png";
    ASSERT_EQ(DownloadResult::Done, download.Download(query));
    query.m_fields = {{"a", "1"}};
    ASSERT_EQ(DownloadResult::Done, download.Download(query));

    const std::vector<MapRequest> log = m_server.Log();
    ASSERT_EQ(7u, log.size());
    EXPECT_EQ("GET", log[0].m_strMethod);
    EXPECT_EQ("/echo", log[0].m_strTarget);
    EXPECT_EQ("", log[0].m_strBody);
    EXPECT_EQ("/echo?a=1%202&b=x&y", log[1].m_strTarget);  // a space cannot stand raw
    EXPECT_EQ("POST", log[2].m_strMethod);
    EXPECT_EQ("/echo", log[2].m_strTarget);
    // The expected body goes through EncodeFormBody as well, so this checks which text is encoded
    // and sent, not the encoding itself.
    EXPECT_EQ(EncodeFormBody("a=1 2&b=x&y"), log[2].m_strBody);
    EXPECT_EQ("application/x-www-form-urlencoded", log[2].Header("Content-Type"));
    EXPECT_EQ("/echo?", log[3].m_strTarget);
    EXPECT_EQ("POST", log[4].m_strMethod);
    EXPECT_EQ("text/x-mine", log[4].Header("Content-Type"));
    EXPECT_EQ("", log[4].m_strBody);
    EXPECT_EQ("/echo?SERVICE=WMS&FORMAT=image/png", log[5].m_strTarget);
    EXPECT_EQ("/echo?SERVICE=WMS&FORMAT=image/png&a=1", log[6].m_strTarget);
    // The echo body reached the file too.
    EXPECT_NE(std::string::npos, ReadFile(m_dir.File("tile.png")).find("method: POST"));
}

TEST_F(DownloadTest, ExtraHeadersAreSentAndReplaceOwnOnes) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    CRequestTemplate request = Request("/echo");
    // The empty line in the middle must not end the request head early: the Accept line after it
    // still has to reach the server.
    request.m_strHeaders = "User-Agent: Other/1.0\r\nX-Map: one\r\n\r\nAccept: image/*\r\n";
    ASSERT_EQ(DownloadResult::Done, download.Download(request));
    // at(0) throws if no request was logged, so the test fails cleanly instead of reading past an
    // empty list.
    const MapRequest seen = m_server.Log().at(0);
    EXPECT_EQ("Other/1.0", seen.Header("User-Agent"));
    EXPECT_EQ("one", seen.Header("X-Map"));
    EXPECT_EQ("image/*", seen.Header("Accept"));
    // Header() gives a single value and could hide a second User-Agent line, so the raw header
    // list is counted: the user's line must replace the built-in one, not join it.
    int agents = 0;
    for (const auto& header : seen.m_headers) {
        agents += header.first == "User-Agent" ? 1 : 0;
    }
    EXPECT_EQ(1, agents);
}

// The request head as it leaves, captured raw: nothing but the request line, Host, the agent,
// the connection header and the user's own lines.
TEST_F(DownloadTest, RequestCarriesOnlyWhatTheUserAskedFor) {
    // head and body come before the raw server, so they are destroyed after it and the references
    // held by its handler stay valid as long as it can run.
    std::string head;
    const std::string body = CMapServer::Gzip("tile");
    CRawServer raw([&head, &body](const std::string& request) {
        // The request is stored before the answer is returned, so head is complete by the time the
        // download reports Done.
        head = request;
        return "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    ASSERT_TRUE(raw.Start());
    // The Host header names the port because it is not the default of the scheme.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(raw.Port()) + "\r\n";
    // The trailing members have defaults, so a row that gives just headers and a head is an
    // HTTP/1.0 request without conditions.
    const struct {
        std::string m_strHeaders;
        std::string m_strHead;
        HttpProtocol m_protocol = HttpProtocol::HTTP_1_0;
        std::string m_strIfNoneMatch = {};
        std::string m_strIfModifiedSince = {};
    } rows[] = {
        {"",
         "GET /x HTTP/1.0\r\n" + host + "User-Agent: Map Vesker\r\nConnection: Keep-Alive\r\n\r\n"},
        // HTTP/1.1 keeps the connection without being asked.
        {"", "GET /x HTTP/1.1\r\n" + host + "User-Agent: Map Vesker\r\n\r\n",
         HttpProtocol::HTTP_1_1},
        // HTTP/2 without TLS: this libcurl falls back to HTTP/1.1 (noted), a later one speaks
        // h2c and sends no such head.
        {"", "GET /x HTTP/1.1\r\n" + host + "User-Agent: Map Vesker\r\n\r\n",
         HttpProtocol::HTTP_2},
        // A re-check: the conditions after the user's lines.
        {"X-Map: 1\r\n",
         "GET /x HTTP/1.0\r\n" + host +
             "User-Agent: Map Vesker\r\nX-Map: 1\r\nConnection: Keep-Alive\r\n"
             "If-None-Match: \"5e-1f\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         HttpProtocol::HTTP_1_0, "\"5e-1f\"", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"", "GET /x HTTP/1.1\r\n" + host + "User-Agent: Map Vesker\r\nIf-None-Match: W/\"7\"\r\n\r\n",
         HttpProtocol::HTTP_1_1, "W/\"7\""},
        {"Accept-Encoding: gzip\r\nAccept: image/png\r\n",
         "GET /x HTTP/1.0\r\n" + host +
             "User-Agent: Map Vesker\r\nAccept-Encoding: gzip\r\nAccept: image/png\r\n"
             "Connection: Keep-Alive\r\n\r\n"},
        // The default headers ask for what they always did, in their order.
        {HEADERS_NS4, "GET /x HTTP/1.0\r\n" + host +
                          "User-Agent: Mozilla/4.51 [en] (WinNT; I)\r\n" +
                          "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, image/png, "
                          "*/*\r\nAccept-Encoding: gzip\r\nAccept-Language: cs\r\n"
                          "Accept-Charset: iso-8859-1,*,utf-8\r\nConnection: Keep-Alive\r\n\r\n"},
        {"X-Map: 1\r\nConnection: close\r\n",
         "GET /x HTTP/1.0\r\n" + host +
             "User-Agent: Map Vesker\r\nX-Map: 1\r\nConnection: close\r\n\r\n"},
    };
    // Each row has its own download and session, so neither the protocol nor an open connection
    // carries over from the row before.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_strHeaders);
        vesktest::CFolderDownload download(&m_owner);
        DownloadOptions options;
        options.m_protocol = row.m_protocol;
        download.SetOptions(options);
        Open(download);
        CRequestTemplate request = Request("/x", raw.Port());
        request.m_strHeaders = row.m_strHeaders;
        request.m_strIfNoneMatch = row.m_strIfNoneMatch;
        request.m_strIfModifiedSince = row.m_strIfModifiedSince;
        ASSERT_EQ(DownloadResult::Done, download.Download(request)) << download.GetErrorText();
        // The whole head is compared as one string, so an extra header, a missing one or a changed
        // order fails the row.
        EXPECT_EQ(row.m_strHead, head);
        // Decoding stays on whether or not the request asked for an encoding.
        EXPECT_EQ("tile", ReadFile(m_dir.File("tile.png")));
    }
}

// The retry count is the number of attempts in all, not of repeats after the first: 3 gives three
// requests. Values below 1 still give one, as the rows for 0 and -2 show.
TEST_F(DownloadTest, TransportFailuresAreRetriedUpToTheRetryCount) {
    // The connection is dropped after 100 of 5000 bytes, and on each attempt, so no attempt can
    // succeed and the count runs to its limit.
    const std::string object = "/image.cgi?x=1&y=1&size=5000&fault=drop&after=100";
    for (const auto& [retries, attempts] :
         std::vector<std::pair<int, int>>{{3, 3}, {1, 1}, {0, 1}, {-2, 1}}) {
        m_server.ResetCounters();
        // A new owner for each row keeps the earlier rows' progress calls out of the count below.
        CRecordingOwner owner;
        vesktest::CFolderDownload download(&owner);
        Open(download, retries);
        EXPECT_EQ(DownloadResult::Failed, download.Download(Request(object)));
        EXPECT_EQ(attempts, m_server.Requests()) << retries;
        // rfind(prefix, 0) looks for the prefix at position 0 alone, so a result of 0 means that
        // the text starts with it. What follows is the reason, whose wording is left open.
        EXPECT_EQ(0, download.GetErrorText().rfind("Error downloading " + object + "\n\n", 0))
            << download.GetErrorText();
        // "Error downloading " has 18 characters and the two line breaks make 20, so a longer text
        // must give a reason after them.
        EXPECT_GT(download.GetErrorText().size(), object.size() + 20);
        EXPECT_FALSE(Exists(m_dir.File("tile.png")));
        int firstCalls = 0;
        for (const auto& call : owner.m_calls) {
            // An attempt starts with the call (0, 1), so counting these pairs counts the attempts
            // from the owner's side, to be compared with the server's count.
            firstCalls += call == std::make_pair(0, 1) ? 1 : 0;
        }
        EXPECT_EQ(attempts, firstCalls);
    }
}

TEST_F(DownloadTest, RetryAfterDroppedBodyStoresWholeTile) {
    // The fault plan drops the first answer inside its body; the second attempt succeeds
    // and must not keep any byte of the first.
    std::atomic<int> seen{0};
    m_server.SetFaultPlan([&seen](const MapRequest&) {
        MapFault fault;
        // Only the first request is dropped; from the second on the fault keeps its defaults and
        // the answer is whole.
        if (seen++ == 0) {
            fault.m_nKind = FAULT_DROP;
            fault.m_nAfter = 9000;
        }
        return fault;
    });
    vesktest::CFolderDownload download(&m_owner);
    Open(download, 2);
    ASSERT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?x=2&y=3&size=20000")));
    // The first answer ends after 9000 of 20000 bytes. Had the second attempt added to them, the
    // file would be longer than the expected tile.
    EXPECT_EQ(CMapServer::TilePng(2, 3, 20000), ReadFile(m_dir.File("tile.png")));
    EXPECT_EQ(2, m_server.Requests());
    EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
}

// The final name changes hands only when a body is complete, so a broken download keeps the
// previous tile.
TEST_F(DownloadTest, FailedDownloadLeavesPreviousFinalFileUntouched) {
    vesktest::WriteFile(m_dir.File("tile.png"), "previous");
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    EXPECT_EQ(DownloadResult::Failed,
              download.Download(Request("/image.cgi?size=9000&fault=drop&after=4000")));
    EXPECT_EQ("previous", ReadFile(m_dir.File("tile.png")));
    // The partial body of the last attempt is kept under the "$" name. An attempt that is followed
    // by another one has its bytes discarded instead.
    EXPECT_TRUE(Exists(m_dir.File("$tile.png")));
}

TEST_F(DownloadTest, RefusedConnectionIsATransportFailure) {
    // A server is started just to get a port number from the system; once it is stopped, a
    // connection to that port is refused.
    CRawServer closed([](const std::string&) { return std::string(); });
    ASSERT_TRUE(closed.Start());
    const int port = closed.Port();
    closed.Stop();  // nothing listens there now
    vesktest::CFolderDownload download(&m_owner);
    Open(download, 2);
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(TILE, port)));
    EXPECT_EQ(0,
              download.GetErrorText().rfind(std::string("Error downloading ") + TILE + "\n\n", 0));
    // Two attempts with one call before sending each; without a connection there is no body to
    // report.
    EXPECT_EQ(2u, m_owner.m_calls.size());
}

TEST_F(DownloadTest, AbortAtFirstCallSendsNothing) {
    // The first progress call comes before the request is sent, so returning 0 there must leave
    // the server's request count at 0 and create no file. An abort sets no error text either.
    m_owner.m_nAbortAtCall = 1;
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    EXPECT_EQ(DownloadResult::Aborted, download.Download(Request(TILE)));
    EXPECT_EQ("", download.GetErrorText());
    EXPECT_EQ(0, m_server.Requests());
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
}

TEST_F(DownloadTest, AbortInsideBodyLeavesTemporaryFileOnly) {
    // Call 1 comes before sending. A block is at most 8192 bytes, so calls 2 and 3 both fall well
    // inside the 60000 bytes.
    m_owner.m_nAbortAtCall = 3;
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    EXPECT_EQ(DownloadResult::Aborted, download.Download(Request("/image.cgi?size=60000")));
    // Exactly three calls: once the owner has returned 0 it is not called again, not even to
    // report the end.
    EXPECT_EQ(3u, m_owner.m_calls.size());
    EXPECT_TRUE(Exists(m_dir.File("$tile.png")));
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    // The download is still usable afterwards.
    m_owner.m_nAbortAtCall = 0;
    // The "$tile.png" of the aborted download is still there at this point, and the new download
    // has to cope with it.
    EXPECT_EQ(DownloadResult::Done, download.Download(Request(TILE)));
}

TEST_F(DownloadTest, AbortAtTheEmptyReadKeepsFinalFileAway) {
    // By the third call the whole body has arrived, yet the tile is not final: the owner's answer
    // to the empty read is still heeded before the file gets its real name.
    m_owner.m_nAbortAtCall = 3;  // (0,1), the only block, the empty read
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    EXPECT_EQ(DownloadResult::Aborted, download.Download(Request(TILE)));
    EXPECT_TRUE(Exists(m_dir.File("$tile.png")));
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
}

TEST_F(DownloadTest, EmptyBodyMakesEmptyFile) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    ASSERT_EQ(DownloadResult::Done, download.Download(Request("/image.cgi?fault=empty")));
    EXPECT_TRUE(Exists(m_dir.File("tile.png")));
    EXPECT_EQ("", ReadFile(m_dir.File("tile.png")));
    // There is no block to report, so the empty read follows the call before sending directly,
    // with 0 of 0 bytes.
    const std::vector<std::pair<std::int32_t, std::int32_t>> calls = {{0, 1}, {0, 0}};
    EXPECT_EQ(calls, m_owner.m_calls);
}

TEST_F(DownloadTest, BodyWithoutContentLengthReportsTotalZero) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    ASSERT_EQ(DownloadResult::Done,
              download.Download(Request("/image.cgi?x=5&y=6&size=30000&fault=nolength")));
    EXPECT_EQ(CMapServer::TilePng(5, 6, 30000), ReadFile(m_dir.File("tile.png")));
    ASSERT_GE(m_owner.m_calls.size(), 3u);
    // Starts at 1 because the call before sending has the total 1; the calls of the body must all
    // report 0, meaning that the length is not known.
    for (std::size_t i = 1; i < m_owner.m_calls.size(); ++i) {
        EXPECT_EQ(0, m_owner.m_calls[i].second);
    }
    // The byte count still reaches the real size, so progress can be followed without a total.
    EXPECT_EQ(30000, m_owner.m_calls.back().first);
}

TEST_F(DownloadTest, ContentLengthTextIsADecimalNumber) {
    // The handler reads this text by reference, so one raw server can serve all rows: each row
    // sets it before its download starts.
    std::string header;
    CRawServer raw([&header](const std::string&) {
        // The row's text goes straight after the colon, so the spaces around the number are part
        // of the test. The body is always 12 bytes long, the length named in the good rows.
        return "HTTP/1.0 200 OK\r\nContent-Length:" + header + "\r\n\r\n0123456789ab";
    });
    ASSERT_TRUE(raw.Start());
    // " 012" must give 12: the leading zero does not make it octal, which would be 10. A total of
    // 0 marks a row whose download has to fail.
    for (const auto& [text, total] :
         std::vector<std::pair<std::string, int>>{{" 12", 12},
                                                  {"   12", 12},
                                                  {" 12 ", 12},
                                                  {" 012", 12},
                                                  {" 12abc", 0},
                                                  {" 99999999999", 0}}) {
        header = text;
        CRecordingOwner owner;
        vesktest::CFolderDownload download(&owner);
        Open(download);
        const DownloadResult result = download.Download(Request("/x", raw.Port()));
        if (total == 0) {
            // A length that is not a decimal number, or that libcurl cannot take, cannot frame
            // the body: a broken answer, never stored.
            EXPECT_EQ(DownloadResult::Failed, result) << text;
            continue;
        }
        ASSERT_EQ(DownloadResult::Done, result) << text << ": " << download.GetErrorText();
        EXPECT_EQ(total, owner.m_calls.back().second) << text;
        EXPECT_EQ("0123456789ab", ReadFile(m_dir.File("tile.png")));
    }
}

TEST_F(DownloadTest, BrokenAnswersAreTransportFailures) {
    // The three replies are a line that is no HTTP status, a negative length and no answer at all.
    for (const std::string& reply :
         {std::string("garbage\r\n\r\n"),
          std::string("HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n"), std::string("")}) {
        CRawServer raw([reply](const std::string&) { return reply; });
        ASSERT_TRUE(raw.Start());
        vesktest::CFolderDownload download(&m_owner);
        Open(download, 2);
        EXPECT_EQ(DownloadResult::Failed, download.Download(Request("/x", raw.Port())));
        EXPECT_EQ(0, download.GetErrorText().rfind("Error downloading /x\n\n", 0));
        // Two allowed attempts give two connections: these failures are retried, unlike an error
        // status, and the second attempt connects anew.
        EXPECT_EQ(2, raw.Connections()) << reply;
        EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    }
}

// In link mode the page is read for its links and not stored: the attributes go to the owner's
// OnTag, and neither the final nor the "$" file appears.
TEST_F(DownloadTest, LinkModeScansPageAndCreatesNoFile) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    CRequestTemplate request = Request("/directory/page.cgi?x=7&y=8");
    request.m_bLinkMode = true;
    ASSERT_EQ(DownloadResult::Done, download.Download(request)) << download.GetErrorText();
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    EXPECT_FALSE(Exists(m_dir.File("$tile.png")));
    // The value is expected as the page has it: the relative "../image.cgi" is not resolved
    // against the address of the page.
    const std::array<std::string, 3> image = {"IMG", "SRC", "../image.cgi?x=7&y=8"};
    const std::array<std::string, 3> anchor = {"A", "HREF", "/index.html"};
    // The page may hold other links too, so the two expected ones are searched for instead of
    // comparing the whole list.
    EXPECT_NE(std::find(m_owner.m_tags.begin(), m_owner.m_tags.end(), image), m_owner.m_tags.end());
    EXPECT_NE(std::find(m_owner.m_tags.begin(), m_owner.m_tags.end(), anchor),
              m_owner.m_tags.end());
}

TEST_F(DownloadTest, OtherSchemesAreRefusedBeforeAnyTraffic) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    // Also on the server of a connection just used: a scheme is checked on every change.
    ASSERT_EQ(DownloadResult::Done, download.Download(Request(TILE)));
    // The tile of the first download has to go, or the later check that no file exists would find
    // it and say nothing about the refused request.
    ASSERT_EQ(0, std::remove(m_dir.File("tile.png").c_str()));
    // Emptied so that a log still empty after the refusal proves that the owner was not even asked
    // before sending.
    m_owner.m_calls.clear();
    CRequestTemplate request = Request("/etc/passwd");
    request.m_strScheme = "file";
    EXPECT_EQ(DownloadResult::Failed, download.Download(request));
    EXPECT_EQ(
        "Error downloading /etc/passwd\n\nProtocol \"file\" not supported: only http and "
        "https are fetched",
        download.GetErrorText());
    EXPECT_TRUE(m_owner.m_calls.empty());
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    EXPECT_EQ(DownloadResult::Done, download.Download(Request(TILE)));  // the session is still open
    EXPECT_EQ(DownloadResult::Failed,
              download.Download(request));  // and the refusal holds after it
}

TEST_F(DownloadTest, GzipBodyIsStoredDecoded) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    ASSERT_EQ(DownloadResult::Done,
              download.Download(Request("/image.cgi?x=9&y=9&size=20000&fault=gzip")));
    // The file is compared with the plain tile, so the 20000 bytes are the decoded size, not the
    // size on the wire.
    EXPECT_EQ(CMapServer::TilePng(9, 9, 20000), ReadFile(m_dir.File("tile.png")));
}

// A server that goes quiet for longer than the receive time-out, before the answer or inside
// its body: the attempt ends as a stall (it would otherwise succeed after the server's pause).
TEST_F(DownloadTest, ReceiveTimeoutEndsStalledDownload) {
    for (const char* fault : {"fault=stall&ms=4000", "fault=stallbody&after=100&ms=4000"}) {
        m_server.ResetCounters();
        vesktest::CFolderDownload download(&m_owner);
        // The limit of 300 ms is far below the server's pause of 4000 ms, so even a slow machine
        // cannot mix up the two. One attempt keeps the test short.
        ASSERT_EQ(0, download.OpenSession("", 1, 1000, 300, 300));
        EXPECT_EQ(DownloadResult::Failed,
                  download.Download(Request(std::string("/image.cgi?size=5000&") + fault)));
        EXPECT_NE(std::string::npos, download.GetErrorText().find("No data received for 300 ms"))
            << download.GetErrorText();
        EXPECT_FALSE(Exists(m_dir.File("tile.png")));
        EXPECT_EQ(1, m_server.Requests());
    }
}

// The receive time-out is idle time, not the whole body. On a clock that moves one
// millisecond at every look, a body that trickles in one byte at a time passes far more than
// the limit in all, yet never that much between two bytes, however loaded the machine.
TEST_F(DownloadTest, SlowButSteadyBodyIsNotATimeout) {
    // Time moves by looks at the clock and not by the machine's speed, which makes the result
    // repeatable.
    vesktest::CTestClock clock(std::chrono::milliseconds(1));
    vesktest::CFolderDownload download(&m_owner);
    download.SetClock(clock);
    // The receive limit is 300 ms, while the whole body takes more than 1000 ms on the test clock.
    ASSERT_EQ(0, download.OpenSession("", 1, 1000, 300, 300));
    const auto start = clock.Now();
    ASSERT_EQ(DownloadResult::Done,
              download.Download(Request("/image.cgi?size=2000&fault=slow&interval=1")))
        << download.GetErrorText();
    // Confirms that the test means something: more than three times the limit has passed, so a
    // limit on the whole body would have ended this download.
    EXPECT_GT(clock.Now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(CMapServer::TilePng(0, 0, 2000), ReadFile(m_dir.File("tile.png")));
}

TEST_F(DownloadTest, NegativeTimeOutsAreNoLimitOfOurs) {
    // Connect, receive, send; a send time-out of 0 leaves every option at libcurl's default.
    const std::array<std::int32_t, 3> rows[] = {
        {-1, 5000, 5000},
        {2000, -1, 5000},
        {2000, 5000, -1},
        {-1, -1, -1},
        {-2147483647 - 1, -5, -100},
        {-1, -1, 0},
    };
    // The rows turn off one limit at a time, then all three. One row uses the smallest 32-bit
    // number, where merely changing the sign would overflow.
    for (const auto& [connect, receive, send] : rows) {
        SCOPED_TRACE(std::to_string(connect) + " " + std::to_string(receive) + " " +
                     std::to_string(send));
        vesktest::CFolderDownload download(&m_owner);
        ASSERT_EQ(0, download.OpenSession("", 1, connect, receive, send))
            << download.GetErrorText();
        EXPECT_EQ(DownloadResult::Done, download.Download(Request(TILE)))
            << download.GetErrorText();
        EXPECT_EQ(CMapServer::TilePng(3, 4, 0), ReadFile(m_dir.File("tile.png")));
        // Removed after each row, so the next row cannot pass on the file of this one.
        std::remove(m_dir.File("tile.png").c_str());
    }
}

TEST_F(DownloadTest, DownloadWithoutASessionFailsAndLeavesTheTextAlone) {
    vesktest::CFolderDownload download(&m_owner);
    // OpenSession has to come first. Without it the download fails at once, sends nothing and sets
    // no text of its own.
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(TILE)));
    EXPECT_EQ("", download.GetErrorText());
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(DownloadTest, ServerNameThatCannotBeConnectedClosesTheSession) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download);
    CRequestTemplate request = Request(TILE);
    // A host name cannot contain a space, so this fails before any server is reached.
    request.m_strServer = "bad host";
    EXPECT_EQ(DownloadResult::Failed, download.Download(request));
    EXPECT_EQ(0, download.GetErrorText().rfind("Error opening connection :\n", 0));
    // The prefix has 27 characters with its line break, so a longer text must also give the
    // reason.
    EXPECT_GT(download.GetErrorText().size(), 27u);
    const std::string text = download.GetErrorText();
    // The same request that works elsewhere now fails: the bad name has closed the session. The
    // earlier text stays, so the first cause can still be read.
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(TILE)));
    EXPECT_EQ(text, download.GetErrorText());
    EXPECT_EQ(0, m_server.Requests());
}

TEST_F(DownloadTest, FileErrorsGiveTheirTexts) {
    vesktest::CFolderDownload download(&m_owner);
    // Three attempts are allowed, so the single request counted below shows that a file error is
    // not retried.
    Open(download, 3);
    CRequestTemplate request = Request(TILE);
    // This directory does not exist, so the file cannot be created there. The server still counts
    // one request, as the file is opened only after the request has gone out.
    request.m_strPath = m_dir.Path() + "missing/";
    EXPECT_EQ(DownloadResult::Failed, download.Download(request));
    EXPECT_EQ("Error downloading file:\nNo such file or directory", download.GetErrorText());
    EXPECT_EQ(1, m_server.Requests());  // no retry

    // A directory with a file in it takes the tile's final name, so the body can be written under
    // the "$" name but not renamed over it.
    ASSERT_EQ(0, mkdir(m_dir.File("tile.png").c_str(), 0755));
    vesktest::WriteFile(m_dir.File("tile.png/keep"), "x");
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(TILE)));
    EXPECT_EQ("Error renaming " + m_dir.File("$tile.png") + " to " + m_dir.File("tile.png") +
                  " :\nIs a directory",
              download.GetErrorText());
    // The finished body is not lost when the rename fails: it stays whole under the "$" name.
    EXPECT_EQ(CMapServer::TilePng(3, 4, 0), ReadFile(m_dir.File("$tile.png")));
}

TEST_F(DownloadTest, WriteFailureEndsWithAClearText) {
    vesktest::CFolderDownload download(&m_owner);
    Open(download, 3);
    // A file size limit makes write() fail as a full disk would.
    struct sigaction ignore = {}, previous = {};
    // Crossing the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write() fails with "File too large" instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old = {};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights. 1000 bytes is well below the 20000 of the tile.
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    const DownloadResult result = download.Download(Request("/image.cgi?size=20000"));
    // The limit holds for the whole process, so it is lifted before any check might write output.
    // The signal handling comes back after it, so the limit and the default action are not in
    // force together.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(DownloadResult::Failed, result);
    EXPECT_EQ("Error writing file " + m_dir.File("$tile.png") + " :\nFile too large",
              download.GetErrorText());
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    EXPECT_EQ(1, m_server.Requests());
}

// Bare names of the entries directly in the directory, in no fixed order; subdirectories are
// listed but not entered.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A writer that records what the download asks of it: B(egin), W(rite, runs of them once),
// C(ommit), A1 and A0 (Abandon keeping the partial body or not).
class CRecordingWriter : public CTileWriter {
public:
    bool Begin(const TileKey& key) override {
        m_strCalls += "B";
        m_strName = key.m_strName;
        // A new attempt starts with an empty body, so after a retry m_strBody holds the bytes of
        // the last attempt alone.
        m_strBody.clear();
        return Fails('B');
    }
    bool Write(const char* data, std::size_t length) override {
        // How many blocks a body arrives in is not fixed, so a run of writes is logged as one W.
        // back() needs a non-empty log, which holds because Begin has put its B there first.
        if (m_strCalls.back() != 'W') {
            m_strCalls += "W";
        }
        m_strBody.append(data, length);
        return Fails('W');
    }
    bool Commit() override {
        m_strCalls += "C";
        return Fails('C');
    }
    // Returns nothing, so unlike the other three calls it cannot be made to fail.
    void Abandon(bool keepPartial) override { m_strCalls += keepPartial ? "A1" : "A0"; }
    const std::string& ErrorText() const override { return m_strError; }

    // 0 equals none of the call letters, so by default all calls succeed.
    char m_cFailAt = 0;  // the call that fails with m_strError
    std::string m_strError = "Error writing tile :\nrefused by the test";
    std::string m_strCalls;
    std::string m_strName;
    std::string m_strBody;

private:
    // True means success in spite of the name: the result is false just for the call chosen in
    // m_cFailAt. With 'W', Begin and Commit still return true.
    bool Fails(char call) const { return call != m_cFailAt; }
};

// What a download asks of its writer on each path, and what it reports.
TEST_F(DownloadTest, WriterSeesEveryAttemptBegunThenCommittedOrAbandoned) {
    // The cases that end in Done all ask for x=2, y=3 and size 20000, so this one tile serves them
    // all.
    const std::string whole = CMapServer::TilePng(2, 3, 20000);
    constexpr DownloadResult DONE = DownloadResult::Done;
    constexpr DownloadResult FAILED = DownloadResult::Failed;
    constexpr DownloadResult ABORTED = DownloadResult::Aborted;
    // One path through a download: the request, the retry and abort settings, the fault to cause,
    // and the result and writer calls expected from it.
    const struct Case {
        const char* m_szWhat;
        std::string m_strObject;
        int m_nRetries;
        int m_nAbortAtCall;
        char m_cFailAt;
        bool m_bCheckTiles;
        bool m_bDropFirst;
        DownloadResult m_nResult;
        const char* m_szCalls;
    } cases[] = {
        {"whole tile", "/image.cgi?x=2&y=3&size=20000", 1, 0, 0, false, false, DONE, "BWC"},
        {"retried after a drop", "/image.cgi?x=2&y=3&size=20000", 2, 0, 0, false, true, DONE,
         "BWA0BWC"},
        {"last attempt fails", "/image.cgi?size=9000&fault=drop&after=4000", 1, 0, 0, false, false,
         FAILED, "BWA1"},
        {"abort in the body", "/image.cgi?size=60000", 1, 3, 0, false, false, ABORTED, "BWA1"},
        {"status error", "/image.cgi?fault=status&code=404", 2, 0, 0, false, false, FAILED, ""},
        {"begin refused", "/image.cgi?x=2&y=3", 3, 0, 'B', false, false, FAILED, "B"},
        {"write refused", "/image.cgi?x=2&y=3&size=20000", 3, 0, 'W', false, false, FAILED, "BWA1"},
        {"commit refused", "/image.cgi?x=2&y=3", 3, 0, 'C', false, false, FAILED, "BWC"},
        {"empty checked tile", "/image.cgi?fault=empty", 1, 0, 0, true, false, FAILED, "BA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_szWhat);
        std::atomic<int> seen{0};
        m_server.SetFaultPlan([&seen, &c](const MapRequest&) {
            MapFault fault;
            // The && tests the flag first, so cases without a drop leave the counter alone. In the
            // drop case the first request breaks off after 9000 bytes and the next one is answered
            // whole.
            if (c.m_bDropFirst && seen++ == 0) {
                fault.m_nKind = FAULT_DROP;
                fault.m_nAfter = 9000;
            }
            return fault;
        });
        m_server.ResetCounters();
        CRecordingOwner owner;
        owner.m_nAbortAtCall = c.m_nAbortAtCall;
        CRecordingWriter writer;
        writer.m_cFailAt = c.m_cFailAt;
        // A plain CDownload has no writer until one is set, so all calls that store a tile must
        // pass through the recording writer.
        CDownload download(&owner);
        Open(download, c.m_nRetries);
        download.SetTileWriter(&writer);
        download.SetCheckTiles(c.m_bCheckTiles);
        TileKey key;
        key.m_strName = "12/3/4.png";
        EXPECT_EQ(c.m_nResult, download.Download(Request(c.m_strObject), key));
        // An error status never reaches the writer. A broken attempt with another to follow ends
        // in A0, the last one or an abort in A1. A refused Begin or Commit gets no Abandon after
        // it, and an empty tile under the check is dropped with A0.
        EXPECT_EQ(c.m_szCalls, writer.m_strCalls);
        // Where no call is expected, Begin did not run and there is no name to compare.
        if (c.m_szCalls[0] != '\0') {
            EXPECT_EQ("12/3/4.png", writer.m_strName);
        }
        if (c.m_cFailAt != 0) {
            EXPECT_EQ(writer.m_strError, download.GetErrorText());
            EXPECT_EQ(1, m_server.Requests());  // a writer's failure is not retried
        }
        if (c.m_nResult == DownloadResult::Done) {
            // After the retry this also shows that no bytes of the dropped first answer are left
            // in the body.
            EXPECT_EQ(whole, writer.m_strBody);
        }
        // The download opens no file of its own.
        EXPECT_EQ(std::vector<std::string>{}, FilesIn(m_dir.Path()));
    }
}

// The folder store on both of its write paths, through a real download: a link planted at
// A tile needs a writer: without one nothing is sent and the failure says why, and the
// session stays usable. A page is only read, so it needs none.
TEST_F(DownloadTest, ATileWithoutAWriterFailsBeforeAnyRequest) {
    CDownload download(&m_owner);
    Open(download);
    TileKey key;
    key.m_strName = "tile.png";
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request(TILE), key));
    EXPECT_EQ(
        "Error downloading " + std::string(TILE) + "\n\nNo tile writer: the tile has nowhere to go",
        download.GetErrorText());
    EXPECT_EQ(0, m_server.Requests());
    EXPECT_TRUE(m_owner.m_calls.empty());
    // Unlike a server name that cannot be connected, a missing writer leaves the session open, so
    // the page below can use it.
    EXPECT_TRUE(download.IsOpen());

    CRequestTemplate page = Request("/directory/page.cgi?x=1&y=2");
    // Link mode hands the page's tags to the owner, so the same download succeeds here although it
    // still has no writer.
    page.m_bLinkMode = true;
    ASSERT_EQ(DownloadResult::Done, download.Download(page, key)) << download.GetErrorText();
    EXPECT_FALSE(m_owner.m_tags.empty());
    EXPECT_EQ(std::vector<std::string>{}, FilesIn(m_dir.Path()));
}

// the "$" name is replaced, never written through, and an abort leaves its partial body there.
TEST_F(DownloadTest, FolderStoreWritesThroughUnnamedAndDollarFiles) {
    // Both ways of writing have to give the same files, so the whole sequence runs once with the
    // unnamed option and once without.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        // The file the links point to lies in a directory of its own, so a write that followed a
        // link would show up there.
        TempDir outside;
        vesktest::WriteFile(outside.File("victim"), "secret");
        // Each pass has its own subdirectory, so the second does not find the files of the first.
        // The slash at the end is needed because file names are simply appended.
        const std::string target = m_dir.File(unnamed ? "u/" : "n/");
        std::filesystem::create_directories(target);
        std::filesystem::create_symlink(outside.File("victim"), target + "$tile.png");
        std::filesystem::create_symlink(outside.File("victim"), target + "$part.png");
        CFolderStore store(FolderStoreOptions{unnamed, true});
        JobSettings settings;
        settings.Path = target;
        // Open reports by text, and an empty one means success.
        ASSERT_EQ("", store.Open(settings));
        // The download gets just a plain pointer below, so the writer is declared before it and is
        // destroyed after it.
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        CRecordingOwner owner;
        CDownload download(&owner);
        Open(download);
        download.SetTileWriter(writer.get());
        TileKey key;
        key.m_strName = "tile.png";
        ASSERT_EQ(DownloadResult::Done, download.Download(Request(TILE), key))
            << download.GetErrorText();
        EXPECT_EQ(CMapServer::TilePng(3, 4, 0), ReadFile(target + "tile.png"));

        // The abort number counts logged calls. With the first tile's calls still in the log the
        // count would already be past 3, and the abort would not happen.
        owner.m_calls.clear();
        owner.m_nAbortAtCall = 3;
        key.m_strName = "part.png";
        EXPECT_EQ(DownloadResult::Aborted,
                  download.Download(Request("/image.cgi?size=60000"), key));
        EXPECT_FALSE(Exists(target + "part.png"));
        // How much was stored before the abort is not fixed, so the partial file is compared with
        // a start of the same length of the whole tile.
        EXPECT_EQ(CMapServer::TilePng(0, 0, 60000).substr(0, ReadFile(target + "$part.png").size()),
                  ReadFile(target + "$part.png"));
        // An empty file would match any start, so the partial body must also have some bytes.
        EXPECT_LT(0u, ReadFile(target + "$part.png").size());
        // The first download replaced one link and the aborted one the other, and neither may have
        // changed the file they pointed to.
        EXPECT_EQ("secret", ReadFile(outside.File("victim")));
    }
}

TEST(DownloadProxyTest, ProxyGetsAbsoluteTargetWithMatchingHost) {
    MapServerOptions options;
    options.m_bProxy = true;
    CMapServer proxy(options);
    ASSERT_TRUE(proxy.Start());
    TempDir dir;
    CRecordingOwner owner;
    vesktest::CFolderDownload download(&owner);
    ASSERT_EQ(
        0, download.OpenSession("127.0.0.1:" + std::to_string(proxy.Port()), 1, 2000, 5000, 5000));
    // A proxy needs the full address in the request line. Port 8080 must appear in it, while 80,
    // the default for http, is left out.
    for (const auto& [port, target] : std::vector<std::pair<int, std::string>>{
             {8080, "http://tiles.example:8080/image.cgi?x=1&y=2"},
             {80, "http://tiles.example/image.cgi?x=1&y=2"}}) {
        CRequestTemplate request;
        request.m_strScheme = "http";
        request.m_strServer = "tiles.example";
        request.m_nPort = static_cast<std::uint16_t>(port);
        request.m_strObject = "/image.cgi?x=1&y=2";
        request.m_strPath = dir.Path();
        request.m_strFilemask = "t.png";
        ASSERT_EQ(DownloadResult::Done, download.Download(request)) << download.GetErrorText();
        EXPECT_EQ(CMapServer::TilePng(1, 2, 0), ReadFile(dir.File("t.png")));
        // Both rows use one proxy, so back() picks the request that has just been made.
        EXPECT_EQ(target, proxy.Log().back().m_strTarget);
        EXPECT_TRUE(proxy.Log().back().m_bProxied);
    }
}

// Has its own fixture because the server must be given a certificate when it is built, which the
// shared loopback fixture does not do.
class DownloadTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_certificate.IsValid());
        // The test certificate is also written as a file, which a test can name as its list of
        // accepted authorities.
        ASSERT_TRUE(m_certificate.WriteCertificatePem(m_dir.File("ca.pem")));
        MapServerOptions options;
        // The server gets a pointer, so the certificate has to outlive it. It does, since it is
        // declared first and members are destroyed in reverse order.
        options.m_pCertificate = &m_certificate;
        m_pServer = std::make_unique<CMapServer>(options);
        ASSERT_TRUE(m_pServer->Start());
    }
    // The variable belongs to the whole process. Left set, it would make the test certificate
    // acceptable in the test that expects it to be refused.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    CRequestTemplate Request() const {
        CRequestTemplate request;
        request.m_strScheme = "https";
        request.m_strServer = "127.0.0.1";
        request.m_nPort = static_cast<std::uint16_t>(m_pServer->Port());
        request.m_strObject = TILE;
        request.m_strPath = m_dir.Path();
        request.m_strFilemask = "tile.png";
        return request;
    }

    CTestCertificate m_certificate;
    TempDir m_dir;
    std::unique_ptr<CMapServer> m_pServer;
    CRecordingOwner m_owner;
};

TEST_F(DownloadTlsTest, TrustedCertificateGivesTheTile) {
    // Set before the session opens, so it is in place when the TLS connection is made; the 1
    // replaces a value that may already be there.
    setenv("SSL_CERT_FILE", m_dir.File("ca.pem").c_str(), 1);
    vesktest::CFolderDownload download(&m_owner);
    ASSERT_EQ(0, download.OpenSession("", 1, 2000, 5000, 5000));
    ASSERT_EQ(DownloadResult::Done, download.Download(Request())) << download.GetErrorText();
    ASSERT_EQ(DownloadResult::Done, download.Download(Request())) << download.GetErrorText();
    EXPECT_EQ(CMapServer::TilePng(3, 4, 0), ReadFile(m_dir.File("tile.png")));
    // Two tiles over one connection: the TLS handshake is done once and reused, as with plain
    // http.
    EXPECT_EQ(1, m_pServer->Connections());
}

TEST_F(DownloadTlsTest, UntrustedCertificateIsRefused) {
    // SSL_CERT_FILE is not set here, so nothing vouches for the server's test certificate.
    vesktest::CFolderDownload download(&m_owner);
    ASSERT_EQ(0, download.OpenSession("", 1, 2000, 5000, 5000));
    EXPECT_EQ(DownloadResult::Failed, download.Download(Request()));
    // The full wording of the reason comes from the TLS library and can differ, so only the word
    // that names the cause is looked for.
    EXPECT_NE(std::string::npos, download.GetErrorText().find("certificate"))
        << download.GetErrorText();
    EXPECT_FALSE(Exists(m_dir.File("tile.png")));
    // The handshake fails before any HTTP is sent, so the server sees a connection at most but no
    // request.
    EXPECT_EQ(0, m_pServer->Requests());
}

}  // namespace
