// The texts that sum up a job in the progress group.

#include "app/ProgressText.h"

#include <gtest/gtest.h>

namespace {

// Each table pairs an input with its exact text, so a change of rounding, padding or unit shows up
// as a string mismatch. A minus sign stays outside the grouping.
TEST(ProgressTextTest, NumbersTimesAndSizes) {
    const std::pair<std::int64_t, const char*> thousands[] = {
        {0, "0"},          {999, "999"},        {1000, "1,000"},
        {12345, "12,345"}, {262144, "262,144"}, {1234567, "1,234,567"},
        {-4200, "-4,200"},
    };
    for (const auto& [value, text] : thousands) {
        EXPECT_EQ(GroupThousands(value).toStdString(), text);
    }
    // Hours appear only from 3600 s on, and only then are minutes padded to two digits: 3723 =
    // 3600 + 2 * 60 + 3 gives 1:02:03. A negative duration is shown as zero.
    const std::pair<std::int64_t, const char*> durations[] = {
        {0, "0:00"}, {7, "0:07"}, {151, "2:31"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {-5, "0:00"},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(FormatDuration(seconds).toStdString(), text);
    }
    // Units step by 1024, and only plain bytes go without a decimal: 4198 / 1024 = 4.0996, shown
    // as 4.1 KiB.
    const std::pair<std::int64_t, const char*> sizes[] = {
        {0, "0 B"},        {1023, "1023 B"},         {1024, "1.0 KiB"},
        {4198, "4.1 KiB"}, {12LL << 20, "12.0 MiB"}, {(3LL << 30) + (1LL << 29), "3.5 GiB"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(FormatBytes(bytes).toStdString(), text);
    }
}

TEST(ProgressTextTest, TheFiguresLine) {
    // Failed and missing tiles count as dealt with, so the tiles to go are 16384 - 1234 - 2 - 0 =
    // 15148.
    ProgressFigures f;
    f.m_nDone = 1234;
    f.m_nTotal = 16384;
    f.m_nFailed = 2;
    f.m_nMissing = 0;
    f.m_nBytes = 4198;
    struct Case {
        // A negative rate means not known yet and prints as "?", while 0 is a real rate; neither
        // can give a time left.
        double m_dRate;
        std::int64_t m_nElapsed;
        bool m_bFinished;
        const char* m_szSecond;
    } cases[] = {
        // 15,148 tiles to go at 512 a second: 29.6 s, shown as the next whole second.
        {512, 12, false, "512 tiles/s, 4.1 KiB, 0:12 elapsed, 0:30 left"},
        {-1, 0, false, "? tiles/s, 4.1 KiB, 0:00 elapsed, ? left"},
        {0, 3, false, "0.0 tiles/s, 4.1 KiB, 0:03 elapsed, ? left"},
        {2.5, 600, false, "2.5 tiles/s, 4.1 KiB, 10:00 elapsed, 1:41:00 left"},
        {34567.4, 1, false, "34,567 tiles/s, 4.1 KiB, 0:01 elapsed, 0:01 left"},
        {102.8, 12, true, "103 tiles/s, 4.1 KiB, 0:12 elapsed"},
    };
    // At 2.5 a second, 15148 tiles need 6059.2 s, rounded up to 6060 s, or 1:41:00. A finished job
    // drops the time left altogether.
    for (const Case& c : cases) {
        EXPECT_EQ(FiguresLine(f, c.m_dRate, c.m_nElapsed, c.m_bFinished).toStdString(),
                  std::string("1,234 of 16,384 tiles, 2 failed, 0 missing\n") + c.m_szSecond);
    }
}

TEST(ProgressTextTest, TheWorkersWithoutARowAreSummedUp) {
    std::array<WorkerActivity, CProgressDisplay::MAX_ROWS> activity{};
    for (int i = 0; i < CProgressDisplay::MAX_ROWS; ++i) {
        // Rows 5 to 24 give the 20 downloading and rows 25 to 31 the 7 waiting.
        activity[static_cast<std::size_t>(i)] = i < 25 ? ACTIVITY_DOWNLOADING : ACTIVITY_WAITING;
    }
    // The shown five do not count, nor rows beyond the job's workers.
    EXPECT_EQ(MoreWorkersLine(activity, 32).toStdString(),
              "27 more workers: 20 downloading, 7 waiting");
    EXPECT_EQ(MoreWorkersLine(activity, 6).toStdString(), "1 more worker: 1 downloading");
    EXPECT_EQ(MoreWorkersLine(activity, 5).toStdString(), "");
    EXPECT_EQ(MoreWorkersLine(activity, 1).toStdString(), "");
    // With nine workers, rows 5 to 8 are summed up; row 8 is still downloading from the loop
    // above. An idle worker is worded as "starting".
    activity[5] = ACTIVITY_IDLE;
    activity[6] = ACTIVITY_CONNECTING;
    activity[7] = ACTIVITY_FINISHED;
    EXPECT_EQ(MoreWorkersLine(activity, 9).toStdString(),
              "4 more workers: 1 downloading, 1 connecting, 1 starting, 1 finished");
}

TEST(ProgressTextTest, HowAJobEnded) {
    ProgressFigures f;
    f.m_nDone = 12345;
    f.m_nTotal = 12345;
    EXPECT_EQ(ResultLine(JOB_END_COMPLETE, f, 151).toStdString(), "Done: 12,345 tiles in 2:31");
    // 12340 + 2 + 3 still makes 12345, yet a complete job names only the tiles done; the other
    // endings also give the total.
    f.m_nDone = 12340;
    f.m_nFailed = 2;
    f.m_nMissing = 3;
    EXPECT_EQ(ResultLine(JOB_END_COMPLETE, f, 151).toStdString(), "Done: 12,340 tiles in 2:31");
    f.m_nDone = 123;
    f.m_nTotal = 1000;
    EXPECT_EQ(ResultLine(JOB_END_ABORTED, f, 5).toStdString(),
              "Aborted: 123 of 1,000 tiles in 0:05");
    EXPECT_EQ(ResultLine(JOB_END_ERROR, f, 1).toStdString(),
              "Stopped by an error: 123 of 1,000 tiles in 0:01");
}

TEST(ProgressTextTest, TheRateLooksBackAFewSeconds) {
    // The window keeps its samples between calls, so the order of these steps matters.
    CRateWindow rate;
    EXPECT_LT(rate.Add(0.0, 0), 0);   // nothing to compare with yet
    EXPECT_LT(rate.Add(0.1, 10), 0);  // too short a span
    EXPECT_DOUBLE_EQ(rate.Add(1.0, 100), 100.0);
    // Ten seconds at 100 a second, then a stall: the rate falls to what the window sees.
    for (int i = 2; i <= 10; ++i) {
        rate.Add(i, 100 * i);
    }
    EXPECT_DOUBLE_EQ(rate.Add(11.0, 1100), 100.0);
    // Measured from the sample at 10.0: (1100 - 1000) / (15 - 10) = 20.
    EXPECT_DOUBLE_EQ(rate.Add(15.0, 1100), 20.0);  // 100 tiles in the last 5 s
    // The sample at 10.0 must have left the window by now, or the rate would not reach zero.
    EXPECT_DOUBLE_EQ(rate.Add(17.0, 1100), 0.0);
    rate.Reset();
    EXPECT_LT(rate.Add(20.0, 0), 0);
}

}  // namespace
