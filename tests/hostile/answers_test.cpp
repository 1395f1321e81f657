// Answers that no sound server gives: a status line that is not HTTP, Content-Length texts
// that are negative, enormous or larger than the body, and a server that trickles its body.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/hostile/HostileSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

const std::string BODY = "0123456789";

class RawAnswerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_raw.Start()); }

    CliResult Fetch(const std::string& answer) {
        m_strAnswer = answer;
        TempDir dir;
        CliResult result =
            RunCli(JobArgs("http://127.0.0.1:" + std::to_string(m_raw.Port()) + "/tile?x={x}",
                           dir.Path(), 0, 0, 1) +
                   std::vector<std::string>{"--set", "Timeout_r=2000", "--set", "Skipexist=0"});
        m_finals = FinalFiles(dir.Path());
        m_strFinal = m_finals.empty() ? std::string() : ReadFile(dir.File(m_finals[0]));
        return result;
    }

    std::string m_strAnswer;
    CRawServer m_raw{[this](const std::string&) { return m_strAnswer; }};
    std::vector<std::string> m_finals;
    std::string m_strFinal;
};

TEST_F(RawAnswerTest, StatusLineThatIsNotHttpIsAnErrorAndStoresNothing) {
    const std::vector<std::string> answers = {
        "SSH-2.0-OpenSSH_9.2p1\r\n",
        "220 mail.example.com ESMTP\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
        std::string("\0\0\0\0garbage", 11),
        "HTTP/1.0 2OO OK\r\nContent-Length: 10\r\n\r\n" + BODY,
        "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n",  // the head never ends
        "",                                           // closed without a byte
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        const CliResult result = Fetch(answer);
        EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
        EXPECT_NE(std::string::npos, result.m_strErr.find("Error downloading /tile?x=0\n\n"))
            << result.m_strErr;
        EXPECT_EQ(std::vector<std::string>{}, m_finals);
    }
}

// Whatever the announced length, a final file is only ever the whole body: a length that the
// body does not reach, a negative one, one that does not fit 63 bits, and several headers or
// list items that differ are broken answers (our count and libcurl's framing would disagree).
TEST_F(RawAnswerTest, OddContentLengthsNeverLeaveAPartialFinalFile) {
    const struct {
        const char* m_szLengths;  // the Content-Length header lines' values, joined by "|"
        bool m_bStored;
        const char* m_szWhy;  // part of the error text, when not stored
    } CASES[] = {
        {"-5", false, "Invalid Content-Length"},
        {"-9223372036854775808", false, "Invalid Content-Length"},
        {"99999999999999999999", false, "Content-Length too large: 99999999999999999999"},
        {"18446744073709551616", false, "Content-Length too large"},
        {"9223372036854775808", false, "Content-Length too large"},
        {"9223372036854775807", false, ""},
        {"2147483648", false, ""},
        {"1000000", false, ""},
        {"11", false, ""},
        {"10", true, ""},
        {"+10", true, ""},
        {"10, 10", true, ""},
        {"10, 010", true, ""},
        {"5, 10", false, "Conflicting Content-Length values: 5, 10"},
        {"5|10", false, "Conflicting Content-Length headers: 5 and 10"},
        {"10|5", false, "Conflicting Content-Length headers: 10 and 5"},
        {"10|10", true, ""},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.m_szLengths);
        std::string head = "HTTP/1.0 200 OK\r\n";
        const std::string lengths = c.m_szLengths;
        for (std::size_t start = 0; start <= lengths.size();) {
            const std::size_t bar = std::min(lengths.find('|', start), lengths.size());
            head += "Content-Length: " + lengths.substr(start, bar - start) + "\r\n";
            start = bar + 1;
        }
        const CliResult result = Fetch(head + "\r\n" + BODY);
        if (c.m_bStored) {
            EXPECT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
            EXPECT_EQ(BODY, m_strFinal);
        } else {
            EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
            EXPECT_NE(
                std::string::npos,
                result.m_strErr.find(std::string("Error downloading /tile?x=0\n\n") + c.m_szWhy))
                << result.m_strErr;
            EXPECT_EQ(std::vector<std::string>{}, m_finals);
        }
    }
}

// "0x0a" reads as the decimal prefix 0, so the tile is stored empty while the server sends
// ten more bytes; a Content-Length that is not a decimal number makes the framing invalid
// and should be an error. Enable once the download refuses such a length.
TEST_F(RawAnswerTest, ContentLengthThatIsNotADecimalNumberIsAnError) {
    for (const char* length : {"0x0a", "0abc", "1e3"}) {
        SCOPED_TRACE(length);
        const CliResult result =
            Fetch(std::string("HTTP/1.0 200 OK\r\nContent-Length: ") + length + "\r\n\r\n" + BODY);
        EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
        EXPECT_EQ(std::vector<std::string>{}, m_finals) << m_strFinal;
    }
}

class SlowServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    std::vector<std::string> Args(int intervalMs, int receiveTimeoutMs) const {
        return JobArgs(m_server.BaseUrl() +
                           "/directory/mapscript.cgi?x={x}&y={y}&fault=slow&interval=" +
                           std::to_string(intervalMs),
                       m_dir.Path(), 0, 0, 1) +
               std::vector<std::string>{"--set", "Timeout_r=" + std::to_string(receiveTimeoutMs)};
    }

    CMapServer m_server;
    TempDir m_dir;
};

// The receive time-out limits each wait for data, not the whole body: a body that trickles
// in far faster than the limit is read to its end, though the whole of it takes longer than the
// limit. The gap between two bytes is 100 times shorter than the limit, so no load can make one
// look like a stall. (The same on a clock of the test's own: download_test.)
TEST_F(SlowServerTest, TrickleFasterThanTheReceiveTimeOutIsReadToItsEnd) {
    const std::string tile = CMapServer::TilePng(0, 0, 0);
    const int intervalMs = 10;
    const int timeoutMs = 1000;
    ASSERT_GT(static_cast<int>(tile.size()) * intervalMs, timeoutMs);
    const CliResult result = RunCli(Args(intervalMs, timeoutMs));
    EXPECT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ(tile, ReadFile(m_dir.File("0_0.png")));
    EXPECT_EQ(1, m_server.Requests());
}

// A gap five times the limit: every attempt ends as a stall, and the job with the error.
TEST_F(SlowServerTest, GapLongerThanTheReceiveTimeOutEndsTheJob) {
    const CliResult result =
        RunCli(Args(1000, 200) + std::vector<std::string>{"--set", "Retries=2"});
    EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("No data received for 200 ms"))
        << result.m_strErr;
    EXPECT_EQ(std::vector<std::string>{}, FinalFiles(m_dir.Path()));
    EXPECT_EQ(2, m_server.Requests());
}

// Without a receive time-out only Abort ends a byte-a-second trickle; it does, and leaves no
// final file.
TEST_F(SlowServerTest, AbortEndsAByteASecondTrickleAndLeavesNoFinalFile) {
    std::atomic<bool> interrupt{false};
    CliRunOptions options;
    options.m_pInterrupt = &interrupt;
    auto run = std::async(std::launch::async, [&] { return RunCli(Args(1000, -1), options); });
    ASSERT_TRUE(WaitFor([&] { return m_server.Requests() >= 1; }));
    interrupt = true;
    // Bounded only so that a fault cannot hang the suite.
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(CLI_EXIT_INTERRUPTED, run.get().m_nStatus);
    EXPECT_EQ(std::vector<std::string>{}, FinalFiles(m_dir.Path()));
    EXPECT_EQ(1, m_server.Requests());
}

}  // namespace
