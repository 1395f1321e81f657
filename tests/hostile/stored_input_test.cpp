// Stored input that nobody checked: job files of random bytes and settings stores with absurd
// values. Clear errors or the documented behaviour, no crash, bounded memory.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/Expand.h"
#include "engine/JobFile.h"
#include "engine/JobSettings.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"

#ifdef VESK_HAVE_STORE
#include <QSettings>

#include "settings/SettingsStore.h"
#endif

using namespace vesktest;

namespace {

// Adds up the bytes of all text in the settings, to compare what a reader stored with what the
// file held. Names and values of form fields count too: {"q", "map tiles"} adds 1 + 9 = 10.
std::size_t TextBytes(const JobSettings& settings) {
    std::size_t total = 0;
    for (const SettingKey& key : SettingKeys()) {
        // m_pText points to a member of JobSettings and is null for a setting that is not text;
        // using a null one would be undefined, so those keys are passed over.
        if (key.m_pText != nullptr) {
            total += (settings.*key.m_pText).size();
        }
    }
    for (const FormField& field : settings.Variables) {
        total += field.m_strName.size() + field.m_strValue.size();
    }
    return total;
}

TEST(RandomJobFile, IsReadWithoutCrashAndHoldsNoMoreThanTheFile) {
    TempDir dir;
    const JobSettings defaults;
    // The fixed seed gives the same 300 files on every run, so a failure can be repeated.
    std::mt19937 random(7);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        // Gives 0 to 2999 bytes, so an empty file is possible too.
        std::string bytes(random() % 3000, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        const std::string path = dir.File("random.vsk");
        WriteFile(path, bytes);
        JobSettings settings;
        std::string error;
        // Random bytes may happen to decode, so both results are allowed. A refusal, however, must
        // carry exactly this one message.
        if (!ReadJobFile(path, settings, error)) {
            ++refused;
            EXPECT_EQ("The file ends before the job settings are complete.", error);
        }
        // Checked after a refusal as well, since settings may then be partly filled. The defaults
        // are allowed for because a new JobSettings starts with them; beyond that, no text may be
        // longer than the bytes really present, whatever length the file claims.
        EXPECT_LE(TextBytes(settings), TextBytes(defaults) + bytes.size());
    }
    // Makes sure the refusal branch above was really taken often, not just passed over by files
    // that happened to decode.
    EXPECT_GT(refused, 100);
}

TEST(RandomJobFile, EveryCutOfAValidFileIsRefused) {
    JobSettings settings;
    settings.Variables = {{"q", "map tiles"}, {"n", "5"}};
    const std::string bytes = EncodeJobFile(settings);
    // Tries every length from 0 to one byte less than the whole, so a cut inside a number, a text
    // or the list of fields is covered, and so is an empty input.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        JobSettings read;
        std::string error;
        EXPECT_FALSE(DecodeJobFile(std::string_view(bytes).substr(0, cut), read, error)) << cut;
    }
}

TEST(RandomJobFile, CliNamesTheFileAndStartsNothing) {
    TempDir dir;
    // A text length of four gigabytes, then nothing: refused before any allocation.
    const std::string path = dir.File("huge.vsk");
    // The length 11 must be given: without it the string would end at the first zero byte, after a
    // single byte.
    WriteFile(path, std::string("\x01\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff", 11));
    const CliResult result = RunCli({"--job", path, "--dry-run"});
    EXPECT_NE(CLI_EXIT_OK, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("cannot read job file " + path))
        << result.m_strErr;
    // Even a dry run prints nothing here: the job file is read before any output starts.
    EXPECT_EQ("", result.m_strOut);
}

// A fill width of two billion gives a name of 255 characters per variable, not gigabytes.
TEST(AbsurdSettings, HugeFillWidthGivesABoundedName) {
    // One width is the largest int and the other the smallest, written as a subtraction because
    // 2147483648 doesn't fit an int. Both variables must come out 255 long, 510 together.
    JobSettings settings;
    settings.Minxy = 2147483647;
    settings.Mintile = -2147483647 - 1;
    const std::string name = ExpandVariables("{x}{tilex}", settings, 3, 0, 0);
    EXPECT_EQ(255u + 255u, name.size());

    // --set refuses such a width as the dialog does; a job file carries it unchecked.
    TempDir dir;
    JobSettings stored;
    stored.Minxy = 2147483647;
    std::string error;
    ASSERT_TRUE(WriteJobFile(dir.File("wide.vsk"), stored, error)) << error;
    const CliResult result = RunCli(std::vector<std::string>{"--job", dir.File("wide.vsk")} +
                                    JobArgs("http://127.0.0.1:9/{x}", dir.Path(), 0, 0, 1) +
                                    std::vector<std::string>{"--dry-run"});
    EXPECT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    // x is 0, so its 255 characters are 254 fill zeros and the digit itself.
    EXPECT_NE(std::string::npos, result.m_strOut.find(std::string(254, '0') + "0_"))
        << result.m_strOut;
}

TEST(AbsurdSettings, CliRefusesWorkerCountsOutsideOneToThirtyTwo) {
    TempDir dir;
    // 0 and 33 lie just outside the allowed range of 1 to 32; the other two are far outside it.
    for (const char* count : {"-5", "0", "33", "2147483647"}) {
        const CliResult result =
            RunCli(JobArgs("http://127.0.0.1:9/{x}", dir.Path(), 0, 0, 1) +
                   std::vector<std::string>{"--set", std::string("Maxsockets=") + count});
        EXPECT_EQ(CLI_EXIT_USAGE, result.m_nStatus) << count;
        EXPECT_NE(
            std::string::npos,
            result.m_strErr.find(std::string("Maxsockets must be between 1 and 32, not ") + count))
            << result.m_strErr;
    }
}

#ifdef VESK_HAVE_STORE
// The values reach the record as stored; the count of form fields is bounded by the store.
TEST(AbsurdSettings, StoreLoadsThemAsTheyAreWithABoundedFieldList) {
    TempDir dir;
    const std::string path = dir.File("store.ini");
    // Qt reads the keys under [General] as keys without a group, and %20 in a group name as a
    // space, so the last group is "Variable 0". Only that one of the 100000000 announced fields
    // exists.
    WriteFile(path,
              "[General]\nMinxy=2147483647\nMaxsockets=-5\nVariables=100000000\n"
              "X1=99999999999\nStepx=abc\n\n[Variable%200]\nName=q\nValue=map tiles\n");
    JobSettings settings;
    const auto start = std::chrono::steady_clock::now();
    {
        // The block ends the QSettings object before the clock is read, so its cleanup counts
        // towards the time as well.
        QSettings ini(QString::fromStdString(path), QSettings::IniFormat);
        CSettingsStore(ini).Load(settings);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(2147483647, settings.Minxy);
    EXPECT_EQ(-5, settings.Maxsockets);
    EXPECT_EQ(JobSettings().X1, settings.X1);  // not a 32-bit number: missing
    EXPECT_EQ(JobSettings().Stepx, settings.Stepx);
    // The list stops at 65536 fields instead of the 100000000 asked for.
    ASSERT_EQ(65536u, settings.Variables.size());
    EXPECT_EQ((FormField{"q", "map tiles"}), settings.Variables.front());
    // A field whose group is missing from the store is loaded as "Error" for both name and value,
    // so the last one, index 65535, shows it.
    EXPECT_EQ((FormField{"Error", "Error"}), settings.Variables.back());
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}
#endif

}  // namespace
