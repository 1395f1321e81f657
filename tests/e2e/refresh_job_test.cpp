// Refreshing stored tiles against Debian's nginx serving static files: old tiles are asked
// again with their ETag or time, what the server kept is kept and renewed, what changed is
// replaced; and the newer protocols, HTTP/1.1 and HTTP/2 over TLS, on the job's connections.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <atomic>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

namespace {

using vesktest::CountOf;
using vesktest::operator+;
using vesktest::JobArgs;
using vesktest::ReadFile;
using vesktest::RunCli;
using vesktest::WriteFile;

// Stores tiles from a local nginx with a first job, changes the age or content of files on either
// side, runs the job again and checks what was asked and what was kept. File times are moved with
// Age instead of waiting. The verdict comes from the command's output, the stored files and
// nginx's access log. NewRequests hands out the log piece by piece, so a test calls it once before
// the run it measures to drop earlier lines. SeenIn condenses such lines into the connections and
// protocols used, for the tests of HTTP versions.
constexpr int SIDE = 4;  // a 4 x 4 job

// Each test gets a new nginx, an empty folder and a log position of 0, since the test framework
// builds a new fixture object for every test.
class RefreshJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_nginx.Running()) << m_nginx.Error();
        ::setenv("SSL_CERT_FILE", m_nginx.CertificateFile().c_str(), 1);
        // Puts version v1 of all 16 tiles on the server, which tests overwrite one by one to
        // simulate a change.
        for (int x = 0; x < SIDE; ++x) {
            for (int y = 0; y < SIDE; ++y) {
                WriteFile(ServerFile(x, y), Body(x, y, "v1"));
            }
        }
    }
    // The variable belongs to the whole process, so it is removed before another test starts a
    // server with its own certificate.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // The same x_y name is used on the server and in the folder, so a tile's two copies can be
    // compared by their coordinates.
    std::string ServerFile(int x, int y) const {
        return m_nginx.Root() + "tiles/" + std::to_string(x) + "_" + std::to_string(y) + ".png";
    }
    // The text names its tile and version, so a stale body or one stored under the wrong tile
    // shows up in a comparison: tile 2,3 ends in "2,3 v1".
    static std::string Body(int x, int y, const std::string& version) {
        // A PNG signature, so that checked tiles take it.
        return "\x89PNG\r\n\x1a\n" + std::to_string(x) + "," + std::to_string(y) + " " + version;
    }
    std::string Stored(int x, int y) const {
        return m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png");
    }
    // The folder is the first part of the address path and chooses what nginx does: "tiles" serves
    // files, "busy" refuses. The last column and row are passed, not the number of them, hence
    // SIDE - 1.
    std::vector<std::string> Job(const std::string& scheme, int port, const std::string& folder,
                                 int sockets = 2) const {
        return JobArgs(scheme + "://127.0.0.1:" + std::to_string(port) + "/" + folder +
                           "/{x}_{y}.png",
                       m_dir.Path(), SIDE - 1, SIDE - 1, sockets);
    }
    // The access log's lines since the last call.
    std::vector<std::string> NewRequests() {
        const std::string log = m_nginx.AccessLog();
        std::vector<std::string> lines;
        // Splits only the part beyond the remembered position. If nothing was added, the rest is
        // empty and so is the result. The log must not shrink, since substr throws when the
        // position lies past the end.
        std::istringstream in(log.substr(m_nLogSeen));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // Moves the position to the end of the text just read, so lines written after that read
        // are left for the next call.
        m_nLogSeen = log.size();
        return lines;
    }
    // Sets access and modification time to the given number of seconds ago; a negative number
    // gives a time in the future. It returns nothing because ASSERT_EQ may only be used in a
    // function returning void.
    static void Age(const std::string& path, std::time_t seconds) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
        // Whole seconds, the precision that HTTP dates have.
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
    }
    // Returns 0 for a missing file, which then fails the checks for a recent time.
    static std::time_t MTime(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mtim.tv_sec : 0;
    }

    vesktest::NginxServer m_nginx;
    vesktest::TempDir m_dir;
    // Length of the access log already handed out by NewRequests.
    std::size_t m_nLogSeen = 0;
};

TEST_F(RefreshJobTest, AReRunAsksWithTheKeptETagsKeepsWhatHoldsAndReplacesWhatChanged) {
    const auto job = Job("http", m_nginx.Port(), "tiles");
    vesktest::CliResult first = RunCli(job + std::vector<std::string>{"--older-than", "30d", "--json"});
    ASSERT_EQ(0, first.m_nStatus) << first.m_strErr;
    EXPECT_NE(std::string::npos, first.m_strOut.find("\"fetched\":16,\"skipped\":0"));
    // The buffer is zeroed and one byte is held back, so the value stays terminated whatever its
    // length.
    char etag[128] = {};
    ASSERT_GT(::getxattr(Stored(1, 1).c_str(), "user.vesk.etag", etag, sizeof etag - 1), 0)
        << "the file system of the test's temporary directory keeps no user attributes";
    // The tag is kept with its quotation marks, as the header carries it.
    EXPECT_EQ('"', etag[0]);
    // Drops the first job's 16 lines.
    NewRequests();

    // A day later two tiles have changed on the server.
    for (int x = 0; x < SIDE; ++x) {
        for (int y = 0; y < SIDE; ++y) {
            // One day lies between the two limits used below: younger than 7d, so nothing is
            // asked, and older than 12h, so everything is.
            Age(Stored(x, y), 86400);
        }
    }
    // The body of 2,3 also changes its length, while that of 0,1 stays as long as before. nginx
    // builds its ETag from time and length, so for 0,1 the new time alone must tell the versions
    // apart.
    WriteFile(ServerFile(2, 3), Body(2, 3, "v2, longer"));
    WriteFile(ServerFile(0, 1), Body(0, 1, "v2"));
    Age(ServerFile(2, 3), -5);  // a new time, so a new ETag, even within the same second
    Age(ServerFile(0, 1), -5);

    // Younger than a week: all skipped, nothing asked.
    vesktest::CliResult young = RunCli(job + std::vector<std::string>{"--older-than", "7d", "--json"});
    ASSERT_EQ(0, young.m_nStatus) << young.m_strErr;
    EXPECT_NE(std::string::npos, young.m_strOut.find("\"fetched\":0,\"skipped\":16"));
    EXPECT_TRUE(NewRequests().empty());

    // All 16 tiles are now old enough: two come back with new content, 14 are confirmed, and none
    // is skipped.
    vesktest::CliResult second = RunCli(job + std::vector<std::string>{"--older-than", "12h"});
    ASSERT_EQ(0, second.m_nStatus) << second.m_strErr;
    EXPECT_NE(std::string::npos, second.m_strOut.find("(2 fetched, 14 unchanged, 0 skipped)"))
        << second.m_strOut;
    const std::vector<std::string> requests = NewRequests();
    ASSERT_EQ(16u, requests.size());
    int notModified = 0;
    for (const std::string& line : requests) {
        SCOPED_TRACE(line);
        // Every request names the kept ETag and the server's own Last-Modified.
        EXPECT_EQ(std::string::npos, line.find("[-]"));
        // The log ends with the two conditions in brackets, ETag first and date second; "[-]"
        // would stand for a missing one.
        EXPECT_NE(std::string::npos, line.find(" GMT]"));
        // Counts answers with status 304 and a body of 0 bytes.
        notModified += line.find(" 304 0 ") != std::string::npos;
    }
    EXPECT_EQ(14, notModified);
    EXPECT_EQ(Body(2, 3, "v2, longer"), ReadFile(Stored(2, 3)));
    EXPECT_EQ(Body(0, 1, "v2"), ReadFile(Stored(0, 1)));
    EXPECT_EQ(Body(3, 3, "v1"), ReadFile(Stored(3, 3)));
    // Kept tiles are young again; no "$" file is left anywhere.
    EXPECT_GT(MTime(Stored(3, 3)), std::time(nullptr) - 60);
    // Checks a tile that was confirmed, not replaced: its temporary name must be gone as well.
    EXPECT_FALSE(vesktest::Exists(m_dir.File("$3_3.png")));

    // The same day: nothing is old.
    vesktest::CliResult third = RunCli(job + std::vector<std::string>{"--older-than", "12h", "--json"});
    // The confirmed tiles had their time renewed and the replaced ones were written anew, so the
    // same limit of 12h now skips all 16.
    EXPECT_NE(std::string::npos, third.m_strOut.find("\"skipped\":16"));
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(RefreshJobTest, WithoutAKeptETagTheTimeOfTheFileAsksAndOnlyOldTilesAreAsked) {
    // Tiles stored by a job that kept nothing of the server's (a classic job), of a server
    // whose files are ten days old.
    for (int x = 0; x < SIDE; ++x) {
        for (int y = 0; y < SIDE; ++y) {
            // Makes the server's files older than any stored copy, so a question by the copy's
            // time can be answered with "not modified".
            Age(ServerFile(x, y), 10 * 86400);
        }
    }
    const auto job = Job("http", m_nginx.Port(), "tiles");
    ASSERT_EQ(0, RunCli(job).m_nStatus);
    // With no buffer and size 0 the call asks just for the length; -1 says that the attribute is
    // absent. A job without an age limit has stored no ETag.
    EXPECT_EQ(-1, ::getxattr(Stored(0, 0).c_str(), "user.vesk.etag", nullptr, 0));
    NewRequests();
    // Half of them were stored two days ago, the rest an hour ago.
    for (int x = 0; x < SIDE; ++x) {
        for (int y = 0; y < SIDE; ++y) {
            // Columns 0 and 1, eight tiles, become two days old. Columns 2 and 3 become one hour
            // old and stay under the limit of one day.
            Age(Stored(x, y), x < 2 ? 2 * 86400 : 3600);
        }
    }
    vesktest::CliResult result = RunCli(job + std::vector<std::string>{"--older-than", "1d", "--json"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"fetched\":0,\"skipped\":8"))
        << result.m_strOut;
    // Confirmed tiles are counted apart from fetched and skipped ones: 0 + 8 + 8 = 16.
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"unchanged\":8,")) << result.m_strOut;
    const std::vector<std::string> requests = NewRequests();
    ASSERT_EQ(8u, requests.size());
    for (const std::string& line : requests) {
        SCOPED_TRACE(line);
        // Looks for column 0 and, if it is not there, for column 1; the line fails if it names
        // neither.
        EXPECT_NE(std::string::npos, line.find("/tiles/0_") == std::string::npos
                                         ? line.find("/tiles/1_")
                                         : line.find("/tiles/0_"));
        EXPECT_NE(std::string::npos, line.find(" 304 0 "));
        EXPECT_NE(std::string::npos, line.find("[-] ["));  // no ETag, the time only
    }
}

TEST_F(RefreshJobTest, BadAgesAndVersionsAreRefusedBeforeAnyRequest) {
    const auto job = Job("http", m_nginx.Port(), "tiles");
    // Pairs of arguments and the message they must produce. They cover an unknown unit, a day that
    // its month does not have, an empty age, and bad versions and stream counts, given as options
    // or through --set.
    const struct {
        std::vector<std::string> m_args;
        std::string m_strError;
    } rows[] = {
        {{"--older-than", "30x"}, "--older-than: \"30x\" is not an age"},
        {{"--older-than", "2026-02-30"}, "is not an age"},
        {{"--older-than", ""}, "is not an age"},
        {{"--http", "3"}, "--http wants 1.0, 1.1 or 2, got \"3\""},
        {{"--streams", "0"}, "--streams wants N from 1 to 128"},
        {{"--set", "Protocol=1.2"}, "Protocol: \"1.2\" is not an HTTP version"},
        {{"--set", "Olderthan=soon"}, "Olderthan: \"soon\" is not an age"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_strError);
        const vesktest::CliResult result = RunCli(job + row.m_args);
        // Status 2 means the command line was refused, so no job ran; the empty log and the
        // missing tile below confirm it.
        EXPECT_EQ(2, result.m_nStatus);
        EXPECT_NE(std::string::npos, result.m_strErr.find(row.m_strError)) << result.m_strErr;
    }
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_FALSE(vesktest::Exists(Stored(0, 0)));
    // Without skip-existing there is nothing to re-check: said, and every tile fetched.
    const vesktest::CliResult all =
        RunCli(job + std::vector<std::string>{"--older-than", "1d", "--set", "Skipexist=0"});
    EXPECT_EQ(0, all.m_nStatus) << all.m_strErr;
    EXPECT_NE(std::string::npos, all.m_strErr.find("Olderthan has no effect with Skipexist=0"));
    // All 16 tiles are requested: the age limit is reported as having no effect, but does not stop
    // the job.
    EXPECT_EQ(16u, NewRequests().size());
}

TEST_F(RefreshJobTest, LinkModeFetchesOldTilesAgainWithoutConditions) {
    std::filesystem::create_directories(m_nginx.Root() + "pages");
    // Writes four pages, each linking to the tile of the same coordinates.
    for (int x = 0; x < 2; ++x) {
        for (int y = 0; y < 2; ++y) {
            const std::string name = std::to_string(x) + "_" + std::to_string(y);
            WriteFile(m_nginx.Root() + "pages/" + name + ".html",
                      "<html><img src=\"/tiles/" + name + ".png\"></html>");
        }
    }
    const auto job = JobArgs("http://127.0.0.1:" + std::to_string(m_nginx.Port()) +
                                 "/pages/{x}_{y}.html",
                             m_dir.Path(), 1, 1, 2) +
                     std::vector<std::string>{"--set", "Alternative=1", "--set", "Url2=/tiles/"};
    // The first run stores the four tiles behind the links.
    ASSERT_EQ(0, RunCli(job + std::vector<std::string>{"--older-than", "1d"}).m_nStatus);
    EXPECT_EQ(Body(1, 0, "v1"), ReadFile(Stored(1, 0)));
    // Just one of the four passes the limit of one day, so the second run must fetch one and skip
    // three.
    Age(Stored(0, 0), 2 * 86400);
    NewRequests();
    const vesktest::CliResult result =
        RunCli(job + std::vector<std::string>{"--older-than", "1d", "--json"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"fetched\":1,\"skipped\":3"))
        << result.m_strOut;
    const std::vector<std::string> requests = NewRequests();
    ASSERT_EQ(2u, requests.size());  // the old tile's page, then the tile
    for (const std::string& line : requests) {
        // Both answers are complete ones with status 200, and both requests went without an ETag
        // or a date.
        EXPECT_NE(std::string::npos, line.find(" 200 ")) << line;
        EXPECT_NE(std::string::npos, line.find("[-] [-]")) << line;
    }
    EXPECT_GT(MTime(Stored(0, 0)), std::time(nullptr) - 60);
}

// The connections and protocols that the access log shows.
struct Seen {
    // Sets drop repeats, so their size is the number of different connections or protocols, while
    // m_nRequests counts every line.
    std::set<std::string> m_connections;
    std::set<std::string> m_protocols;
    int m_nRequests = 0;
};

Seen SeenIn(const std::vector<std::string>& lines) {
    Seen seen;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        // The order follows the fields of nginx's log line, separated by spaces. The connection
        // comes sixth, so all fields before it have to be read as well.
        std::string method, uri, protocol, status, bytes, connection;
        in >> method >> uri >> protocol >> status >> bytes >> connection;
        seen.m_connections.insert(connection);
        seen.m_protocols.insert(protocol);
        ++seen.m_nRequests;
    }
    return seen;
}

TEST_F(RefreshJobTest, EachVersionSpeaksOnAsManyConnectionsAsWorkers) {
    // One row for each pairing of server port and requested version, with the protocol that the
    // log must show.
    const struct {
        const char* m_szScheme;
        int m_nPort;
        std::string m_strHttp;
        const char* m_szProtocol;  // as nginx logs it
        const char* m_szNote;      // what the job says, if anything
    } rows[] = {
        {"http", m_nginx.Port(), "1.0", "HTTP/1.0", nullptr},
        {"http", m_nginx.Port(), "1.1", "HTTP/1.1", nullptr},
        {"https", m_nginx.TlsPort(), "1.1", "HTTP/1.1", nullptr},
        {"https", m_nginx.TlsPort(), "2", "HTTP/2.0", nullptr},
        // A TLS server that offers no HTTP/2: the same connections in HTTP/1.1, and a note.
        {"https", m_nginx.Tls11Port(), "2", "HTTP/1.1", "did not agree to HTTP/2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.m_szScheme) + " " + row.m_strHttp);
        // A new folder for each row, so that a tile left by the row before cannot satisfy the
        // check of 3_2.png.
        vesktest::TempDir dir;
        auto job = JobArgs(std::string(row.m_szScheme) + "://127.0.0.1:" +
                               std::to_string(row.m_nPort) + "/tiles/{x}_{y}.png",
                           dir.Path(), SIDE - 1, SIDE - 1, 2);
        // Drops the lines of the row before.
        NewRequests();
        const vesktest::CliResult result =
            RunCli(job + std::vector<std::string>{"--http", row.m_strHttp, "--streams", "8"});
        ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
        EXPECT_EQ(Body(3, 2, "v1"), ReadFile(dir.File("3_2.png")));
        const Seen seen = SeenIn(NewRequests());
        EXPECT_EQ(16, seen.m_nRequests);
        // Sixteen requests over at most two connections means that connections are reused, even in
        // HTTP/1.0. With several streams one connection may carry all the work, so fewer than two
        // is accepted.
        EXPECT_LE(seen.m_connections.size(), 2u);
        if (row.m_szProtocol != nullptr) {
            EXPECT_EQ(std::set<std::string>{row.m_szProtocol}, seen.m_protocols);
        }
        if (row.m_szNote != nullptr) {
            EXPECT_NE(std::string::npos, result.m_strErr.find(row.m_szNote)) << result.m_strErr;
            // The note appears once for the job, not once for each connection or tile.
            EXPECT_EQ(1, CountOf(result.m_strErr, "vesk-cli: note:")) << result.m_strErr;
        } else {
            EXPECT_EQ(std::string::npos, result.m_strErr.find("note:")) << result.m_strErr;
        }
    }
}

// The expected result depends on the libcurl in use, so the test has two branches and checks one
// of them.
TEST_F(RefreshJobTest, Http2WithoutTlsIsSpokenWhereLibcurlCanAndSaidWhereItCannot) {
    const auto job = Job("http", m_nginx.H2cPort(), "tiles") +
                     std::vector<std::string>{"--http", "2", "--streams", "8"};
    const vesktest::CliResult result = RunCli(job);
    const Seen seen = SeenIn(NewRequests());
    // version_num holds major, minor and patch in one byte each, so 0x080000 is 8.0.0.
    if (curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000) {
        ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
        EXPECT_EQ(std::set<std::string>{"HTTP/2.0"}, seen.m_protocols);
        EXPECT_LE(seen.m_connections.size(), 2u);
        return;
    }
    // libcurl 7.x breaks a reused h2c connection, so HTTP/1.1 is sent, and said; a server
    // that speaks nothing but h2c then fails the job with a clear error.
    EXPECT_NE(std::string::npos, result.m_strErr.find("HTTP/2 without TLS needs libcurl 8.0"))
        << result.m_strErr;
    EXPECT_EQ(1, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("Error downloading /tiles/")) << result.m_strErr;
    // Against a server of both versions the job is done in HTTP/1.1.
    const vesktest::CliResult both =
        RunCli(Job("http", m_nginx.Port(), "tiles") +
               std::vector<std::string>{"--http", "2", "--streams", "8"});
    EXPECT_EQ(0, both.m_nStatus) << both.m_strErr;
    // The failed job's lines were already taken by the first NewRequests call, so these come from
    // the second job alone.
    EXPECT_EQ(std::set<std::string>{"HTTP/1.1"}, SeenIn(NewRequests()).m_protocols);
}

TEST_F(RefreshJobTest, Http2RefreshesToo) {
    const auto job = Job("https", m_nginx.TlsPort(), "tiles") +
                     std::vector<std::string>{"--http", "2", "--streams", "16"};
    // An age of 0 makes every stored tile old at once, so no file in the folder has to be aged.
    ASSERT_EQ(0, RunCli(job + std::vector<std::string>{"--older-than", "0"}).m_nStatus);
    WriteFile(ServerFile(1, 2), Body(1, 2, "v2"));
    // "v2" is as long as "v1", so the new ETag must come from the new time.
    Age(ServerFile(1, 2), -5);
    NewRequests();
    const vesktest::CliResult result =
        RunCli(job + std::vector<std::string>{"--older-than", "0", "--json"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"fetched\":1,\"skipped\":0"))
        << result.m_strOut;
    // One changed tile and 15 confirmed ones make the 16, now over HTTP/2 streams.
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"unchanged\":15,")) << result.m_strOut;
    EXPECT_EQ(Body(1, 2, "v2"), ReadFile(Stored(1, 2)));
    EXPECT_EQ(std::set<std::string>{"HTTP/2.0"}, SeenIn(NewRequests()).m_protocols);
}

TEST_F(RefreshJobTest, Http2TimeLimitsHoldPerRequest) {
    // A second nginx that delays its answers by 3000 ms; the fixture's own server is not used
    // here.
    vesktest::NginxServer slow(3000);
    ASSERT_TRUE(slow.Running()) << slow.Error();
    // The delay needs an optional nginx module. Without it the answers would come at once and
    // prove nothing about time limits, so the test is skipped.
    if (!slow.HasDelay()) {
        GTEST_SKIP() << "nginx's echo module (libnginx-mod-http-echo) is not installed";
    }
    // One file is enough: the job asks for it under a different query for each tile. The
    // certificate set next replaces the fixture's, because this server has its own.
    WriteFile(slow.Root() + "tiles/0_0.png", Body(0, 0, "v1"));
    ::setenv("SSL_CERT_FILE", slow.CertificateFile().c_str(), 1);
    // Every tile takes 3 s; one may take 1: each fails on its own, the job ends.
    auto job = JobArgs("https://127.0.0.1:" + std::to_string(slow.TlsPort()) + "/slow/0_0.png?{x}_{y}",
                       m_dir.Path(), 3, 1, 1) +
               std::vector<std::string>{"--http", "2", "--streams", "8", "--set", "Maxtime=1",
                                        "--set", "Keepgoing=1", "--json"};
    const vesktest::CliResult result = RunCli(job);
    EXPECT_EQ(1, result.m_nStatus);
    // Columns 0 to 3 and rows 0 to 1 make eight tiles, which fit into the eight streams of one
    // connection. Each one runs into its own limit of 1 s.
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"failed\":8")) << result.m_strOut;
    EXPECT_NE(std::string::npos, result.m_strErr.find("Not complete after 1 s")) << result.m_strErr;
    EXPECT_FALSE(vesktest::Exists(Stored(0, 0)));
}

TEST_F(RefreshJobTest, Http2RetryAfterWaitsPerRequest) {
    // Every request is told to come back in a second; each worker waits on its own, asks
    // once more (two attempts) and records the failure.
    auto job = Job("https", m_nginx.TlsPort(), "busy", 1) +
               std::vector<std::string>{"--http", "2", "--streams", "16", "--set", "Waitretry=1",
                                        "--set", "Retries=2", "--set", "Keepgoing=1", "--json"};
    // Drops earlier lines, so the counts below belong to this job.
    NewRequests();
    // The steady clock is not moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    const vesktest::CliResult result = RunCli(job);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(1, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"failed\":16")) << result.m_strOut;
    EXPECT_NE(std::string::npos, result.m_strErr.find("HTTP status code : 429")) << result.m_strErr;
    const Seen seen = SeenIn(NewRequests());
    // Sixteen tiles with two attempts each.
    EXPECT_EQ(32, seen.m_nRequests);
    // Waiting and asking again happen on the one connection, without opening another.
    EXPECT_EQ(1u, seen.m_connections.size());
    // The 16 waits overlap: one after another they would take 16 s.
    EXPECT_LT(seconds.count(), 12.0);
}

TEST_F(RefreshJobTest, AbortEndsAnHttp2JobWithNothingPartialUnderAFinalName) {
    vesktest::NginxServer slow(2000);
    ASSERT_TRUE(slow.Running()) << slow.Error();
    if (!slow.HasDelay()) {
        GTEST_SKIP() << "nginx's echo module (libnginx-mod-http-echo) is not installed";
    }
    WriteFile(slow.Root() + "tiles/0_0.png", Body(0, 0, "v1"));
    ::setenv("SSL_CERT_FILE", slow.CertificateFile().c_str(), 1);
    // Atomic because this thread sets it while the job on the other thread reads it.
    std::atomic<bool> interrupted{false};
    vesktest::CliRunOptions options;
    options.m_pInterrupt = &interrupted;
    // The async policy starts the job at once on another thread. The future is declared after the
    // flag and the options, so it is destroyed first, and its destructor waits for the job that
    // still uses them.
    auto run = std::async(std::launch::async, [&] {
        // Columns and rows 0 to 7 make 64 tiles, and two connections with 32 streams each can have
        // all of them under way together.
        return RunCli(JobArgs("https://127.0.0.1:" + std::to_string(slow.TlsPort()) +
                                  "/slow/0_0.png?{x}_{y}",
                              m_dir.Path(), 7, 7, 2) +
                          std::vector<std::string>{"--http", "2", "--streams", "32"},
                      options);
    });
    // Every worker's request is out and waits for its answer (nginx logs none before it ends).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Set after the requests are out but long before the first answer at 2 s, so no tile can have
    // finished: "0 of 64".
    interrupted = true;
    // Parked workers see the stop without an answer of their own: well before the 2 s.
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(10)));
    const vesktest::CliResult result = run.get();
    // 130 is the usual status of a program ended by an interrupt: 128 plus signal number 2.
    EXPECT_EQ(130, result.m_nStatus) << result.m_strErr;
    EXPECT_NE(std::string::npos, result.m_strOut.find("Aborted: 0 of 64")) << result.m_strOut;
    // A stop on request is not reported as a failure of a socket.
    EXPECT_EQ(0, CountOf(result.m_strErr, "Error in socket")) << result.m_strErr;
    // Any file at all is an error here, temporary "$" files included.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

}  // namespace
