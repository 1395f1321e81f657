// vesk-cli's options, dry run, job files and output rules, run in-process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cli/CliOptions.h"
#include "cli/JsonText.h"
#include "cli/TerminalDisplay.h"
#include "engine/JobFile.h"
#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Checks the command line from parsing to output: RunCli gets an argument list and returns exit
// status, standard output and error text, which the tests compare. Parsed options are laid over
// settings from the defaults, a job file or the settings store, and the outcome is refused, saved,
// listed by a dry run or downloaded from a loopback server. Dry runs need no network, so their
// example hosts are never contacted. Some tests call the option parser and the text formatting
// directly. This URL has a port other than the http default, so the listings must show it.
const std::string URL = "http://maps.example.org:8080/tiles/{x}/{y}";

TEST(CliOptionsTest, HelpAndVersion) {
    const CliResult version = RunCli({"--version"});
    EXPECT_EQ(0, version.m_nStatus);
    EXPECT_EQ("vesk-cli 1.0.0\n", version.m_strOut);
    const CliResult help = RunCli({"--help"});
    EXPECT_EQ(0, help.m_nStatus);
    EXPECT_NE(std::string::npos, help.m_strOut.find("--dry-run"));
    EXPECT_NE(std::string::npos, help.m_strOut.find("Exit status"));
    // Every key of the settings table, with its default and range.
    for (const SettingKey& key : SettingKeys()) {
        // The line break and indent in front and the equals sign behind tie the match to a whole
        // key; otherwise Url could be found inside another key's line or in running text.
        EXPECT_NE(std::string::npos, help.m_strOut.find("\n  " + std::string(key.m_szName) + "="))
            << key.m_szName;
    }
    // The blank after the 2 belongs to the check: a default of 20 would not match.
    EXPECT_NE(std::string::npos, help.m_strOut.find("\n  Mintile=2 "));
    EXPECT_NE(std::string::npos, help.m_strOut.find("(0 to 20)"));
    EXPECT_NE(std::string::npos, help.m_strOut.find("\n  Headers=User-Agent: Mozilla/4.51"));
}

TEST(CliOptionsTest, NoOptionsAtAllPrintTheUsageAndExitTwo) {
    const CliResult bare = RunCli({});
    EXPECT_EQ(2, bare.m_nStatus);
    EXPECT_EQ("", bare.m_strOut);
    // Searching backwards from position 0 can match nowhere but at the start, so this tests how
    // the text begins without scanning the rest.
    EXPECT_EQ(0u, bare.m_strErr.rfind("Usage: vesk-cli [options]\n", 0)) << bare.m_strErr;
    EXPECT_EQ(bare.m_strErr, CliUsage());
}

TEST(CliOptionsTest, BadOptionsAndRefusedJobsExitTwoWithAClearMessage) {
    TempDir dir;
    // A stored value is not range-checked on loading; the job refuses it.
    JobSettings noWorkers;
    // --set refuses a number outside the key's range, so a job file is the way to bring a 0 as far
    // as the job's own check.
    noWorkers.Maxsockets = 0;
    noWorkers.Path = dir.Path();
    std::string error;
    ASSERT_TRUE(WriteJobFile(dir.File("noworkers.vsk"), noWorkers, error)) << error;
    // Each row is an argument list and a piece of the message it must give. Texts that begin with
    // --set come from the range check on a single value. Others concern values that are fine alone
    // but not as a job: X2=-5 is a valid number, yet it lies below the start 0 and gives a range
    // error.
    const struct {
        std::vector<std::string> m_args;
        const char* m_szMessage;
    } CASES[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--verify"}, "--verify wants at least one FILE.mbtiles"},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"--set"}, "option --set needs a value"},
        {{"--set", "Nope=1"}, "unknown key \"Nope\""},
        {{"--set", "Variables=a"}, "--field name=value"},
        {{"--set", "X1"}, "--set wants Key=Value"},
        {{"--set", "X2=12abc"}, "--set X2: \"12abc\" is not a 32-bit integer"},
        {{"--set", "Maxsockets=99999999999"}, "Maxsockets: \"99999999999\" is not a 32-bit"},
        {{"--field", "novalue"}, "--field wants name=value"},
        {{"--stored", "--job", "a.vsk"}, "--stored and --job cannot be combined"},
        {{"--json=yes"}, "option --json takes no value"},
        {{"--job", dir.File("missing.vsk")}, "cannot read job file"},
        {{"--job", dir.File("noworkers.vsk")}, "Maxsockets must be between 1 and 32"},
        {{"--set", "Maxsockets=33"}, "--set Maxsockets must be between 1 and 32, not 33"},
        {{"--set", "Mintile=21"}, "--set Mintile must be between 0 and 20, not 21"},
        {{"--set", "Zoom2=31"}, "--set Zoom2 must be between 0 and 30, not 31"},
        {{"--set", "Maxtilesize=-1"}, "--set Maxtilesize must be between 0 and 65536, not -1"},
        {{"--set", "Maxtime=x"}, "--set Maxtime: \"x\" is not a 32-bit integer"},
        {{"--headers", "msie"}, "--headers wants vesk, ie4 or ns4, got \"msie\""},
        {{"--headers"}, "option --headers needs a value"},
        {{"--scheme", "XYZ"}, "--scheme wants xyz, tms or none, got \"XYZ\""},
        {{"--set", "Stepx=0", "--set", "Path=" + dir.Path()}, "Step can't be zero"},
        {{"--set", "X2=-5", "--set", "Path=" + dir.Path()}, "Range error"},
        {{"--set", "X2=600", "--set", "Path=" + dir.Path()}, "Number of tiles too high"},
        {{"--set", "Url=not a url", "--set", "Path=" + dir.Path()}, "Wrong syntax of the URL"},
        {{"--dry-run", "--set", "Stepy=0"}, "Step can't be zero"},
    };
    // A refusal leaves standard output empty, so a script that reads it does not take an error for
    // a result. The expected text is printed on failure to tell which row it was.
    for (const auto& c : CASES) {
        const CliResult result = RunCli(c.m_args);
        EXPECT_EQ(2, result.m_nStatus) << c.m_szMessage;
        EXPECT_NE(std::string::npos, result.m_strErr.find(c.m_szMessage))
            << c.m_szMessage << " in: " << result.m_strErr;
        EXPECT_EQ("", result.m_strOut) << c.m_szMessage;
    }
}

TEST(CliOptionsTest, EveryNewSettingTravelsFromSetIntoAJobFileAndBack) {
    TempDir dir;
    // The values sit at the edges of what is accepted: 0 for Maxtilesize, the smallest 32-bit
    // number for a time-out, and an area with a blank after one comma, which must come back
    // exactly as typed.
    const std::pair<const char*, std::string> values[] = {
        {"Scheme", "2"},
        {"Zoom1", "4"},
        {"Zoom2", "11"},
        {"Area", "5.5, 45.25,6.5,46"},
        {"Missing", "204,404"},
        {"Output", dir.File("alps.mbtiles")},
        {"Maxtilesize", "0"},
        {"Maxtime", "45"},
        // A negative time-out means no limit; nothing on the way refuses it.
        {"Timeout_c", "-1"},
        {"Timeout_r", "-2147483648"},
        {"Timeout_s", "-15"},
    };
    std::vector<std::string> args = {"--headers", "vesk"};
    for (const auto& [key, value] : values) {
        args.insert(args.end(), {"--set", std::string(key) + "=" + value});
    }
    const std::string file = dir.File("map.vsk");
    const CliResult save = RunCli(args + std::vector<std::string>{"--save", file});
    ASSERT_EQ(0, save.m_nStatus) << save.m_strErr;
    // The file is read with the engine's own reader first, so a mistake in saving cannot be hidden
    // by a matching one in --job.
    JobSettings loaded;
    std::string error;
    ASSERT_TRUE(ReadJobFile(file, loaded, error)) << error;
    for (const auto& [key, value] : values) {
        EXPECT_EQ(SettingValueText(*FindSettingKey(key), loaded), value) << key;
    }
    // The short name given to --headers is resolved before saving; the file holds the header text
    // itself, not the word vesk.
    EXPECT_EQ(loaded.Headers, HEADERS_VESK);
    // Through --job and --save again, byte for byte.
    const CliResult again = RunCli({"--job", file, "--save", dir.File("again.vsk")});
    ASSERT_EQ(0, again.m_nStatus) << again.m_strErr;
    // Comparing the files covers the keys not listed above as well, and shows that loading and
    // saving changes nothing in the notation.
    EXPECT_EQ(ReadFile(file), ReadFile(dir.File("again.vsk")));

    for (const auto& [name, headers] :
         {std::pair<const char*, const char*>{"ie4", HEADERS_IE4}, {"ns4", HEADERS_NS4}}) {
        CCliOptions options;
        // Both options write the same setting, and the later one wins: nothing of the "X: 1" typed
        // before may remain.
        ASSERT_TRUE(options.Parse({"--set", "Headers=X: 1", "--headers", name}));
        JobSettings s;
        ASSERT_TRUE(options.ApplyOverrides(s)) << options.m_strError;
        EXPECT_EQ(s.Headers, headers) << name;
    }
}

// The C++ literals double each backslash. Typed as tab\there\\back, the value becomes tab, a tab
// character, "here", one backslash and "back". So a path part that begins with t, r or n needs a
// doubled backslash in front of it.
TEST(CliOptionsTest, EscapesInValues) {
    EXPECT_EQ("A: 1\r\nB: 2\r\n", CCliOptions::DecodeEscapes("A: 1\\r\\nB: 2\\r\\n"));
    EXPECT_EQ("tab\there\\back", CCliOptions::DecodeEscapes("tab\\there\\\\back"));
    // Anything else, a trailing backslash included, stays as typed.
    EXPECT_EQ("C:\\IMAGES\\x\\", CCliOptions::DecodeEscapes("C:\\IMAGES\\x\\"));
}

// X2 is set twice and the last value counts, with the blanks around the 7 ignored. Name and value
// part at the first equals sign, so b=x=y gives b the value x=y and a URL may contain its own
// equals signs.
TEST(CliOptionsTest, OverridesApplyInOrderAndTheFirstFieldReplacesTheLoadedList) {
    CCliOptions options;
    ASSERT_TRUE(options.Parse({"--set", "X2=3", "--field", "a=1", "--set=X2= 7 ", "-f", "b=x=y",
                               "--set", "Headers=H: v\\r\\n", "--set", "Url=http://h/{x}?a=b"}));
    JobSettings settings;
    // Stands for a list that came from a job file. The first --field empties it and the second
    // adds to the new list; without that rule "old" would be sent along.
    settings.Variables = {{"old", "field"}};
    ASSERT_TRUE(options.ApplyOverrides(settings));
    EXPECT_EQ(7, settings.X2);
    EXPECT_EQ("H: v\r\n", settings.Headers);
    EXPECT_EQ("http://h/{x}?a=b", settings.Url);
    EXPECT_EQ(FormFieldList({{"a", "1"}, {"b", "x=y"}}), settings.Variables);
}

TEST(CliOptionsTest, DryRunListsEveryRequestWithUrlFileAndBody) {
    TempDir dir;
    WriteFile(dir.File("1_0.png"), "present");  // skipped, so not listed
    // Shared by the GET and the POST run, which add their Method at the end. Eight workers are
    // asked for to show that their number has no effect on the listing, which stays in row order.
    const std::vector<std::string> base = {"--dry-run",
                                           "--set",
                                           "Url=" + URL,
                                           "--set",
                                           "Path=" + dir.Path(),
                                           "--set",
                                           "Filemask={x}_{y}.png",
                                           "--set",
                                           "X2=1",
                                           "--set",
                                           "Y2=1",
                                           "--set",
                                           "Maxsockets=8",
                                           "--field",
                                           "q=t{x}",
                                           "--field",
                                           "z=a b"};
    const CliResult get = RunCli(base + std::vector<std::string>{"--set", "Method=1"});
    ASSERT_EQ(0, get.m_nStatus) << get.m_strErr;
    // The fields of a line are separated by tabs: method, URL and file. The tile 1, 0 would come
    // second but is left out because its file exists. In the URL the blank of "a b" is shown as
    // typed.
    EXPECT_EQ("GET\thttp://maps.example.org:8080/tiles/0/0?q=t0&z=a b\t" + dir.Path() +
                  "0_0.png\n"
                  "GET\thttp://maps.example.org:8080/tiles/0/1?q=t0&z=a b\t" +
                  dir.Path() +
                  "0_1.png\n"
                  "GET\thttp://maps.example.org:8080/tiles/1/1?q=t1&z=a b\t" +
                  dir.Path() + "1_1.png\n",
              get.m_strOut);

    const CliResult post = RunCli(base + std::vector<std::string>{"--set", "Method=2"});
    ASSERT_EQ(0, post.m_nStatus) << post.m_strErr;
    // A POST line has a fourth field, the body, and its URL has no query. The body is shown in its
    // encoded form, so the blank is now a plus sign.
    EXPECT_EQ("POST\thttp://maps.example.org:8080/tiles/0/0\t" + dir.Path() +
                  "0_0.png\tq=t0&z=a+b\n"
                  "POST\thttp://maps.example.org:8080/tiles/0/1\t" +
                  dir.Path() +
                  "0_1.png\tq=t0&z=a+b\n"
                  "POST\thttp://maps.example.org:8080/tiles/1/1\t" +
                  dir.Path() + "1_1.png\tq=t1&z=a+b\n",
              post.m_strOut);

    // Default ports are left out; https keeps its scheme; no form: no query at all.
    const CliResult plain =
        RunCli({"--dry-run", "--set", "Url=https://tiles.example.org:443/{y}", "--set", "Method=0",
                "--set", "Path=" + dir.Path() + "sub/", "--set", "Filemask=t{tilex}.png", "--set",
                "X2=0", "--set", "Y1=5", "--set", "Y2=5"});
    ASSERT_EQ(0, plain.m_nStatus) << plain.m_strErr;
    // Port 443 is the default for https and disappears. {y} gives 5 as it is, while {tilex} gives
    // 0 as two digits, hence t00.png. The directory sub/ does not have to exist for a dry run.
    EXPECT_EQ("GET\thttps://tiles.example.org/5\t" + dir.Path() + "sub/t00.png\n", plain.m_strOut);

    // A URL with a query of its own keeps it as typed: no form adds nothing, fields join it.
    for (const auto& [field, url] : std::vector<std::pair<std::string, std::string>>{
             {"", "http://wms.example.org/wms?SERVICE=WMS&X=0"},
             {"a=1", "http://wms.example.org/wms?SERVICE=WMS&X=0&a=1"}}) {
        // The question mark is already in the URL here, so an added field must be joined with an
        // ampersand. A second question mark would become part of the value of X.
        std::vector<std::string> args = {"--dry-run",
                                         "--set",
                                         "Url=http://wms.example.org/wms?SERVICE=WMS&X={x}",
                                         "--set",
                                         "Method=1",
                                         "--set",
                                         "Path=" + dir.Path(),
                                         "--set",
                                         "X2=0",
                                         "--set",
                                         "Y2=0"};
        // The empty case passes no --field at all, which is different from passing an empty one:
        // that would be refused for want of name=value.
        if (!field.empty()) {
            args.insert(args.end(), {"--field", field});
        }
        const CliResult query = RunCli(args);
        ASSERT_EQ(0, query.m_nStatus) << query.m_strErr;
        // No Filemask is given, so the file name comes from the default mask: 0000.gif for tile 0,
        // 0.
        EXPECT_EQ("GET\t" + url + "\t" + dir.Path() + "0000.gif\n", query.m_strOut);
    }
}

// The address of a picture is known only once its page has been read, and a dry run reads nothing.
// So the page's URL is listed, next to the file in which the picture would end up.
TEST(CliOptionsTest, DryRunInLinkModeListsThePageRequests) {
    TempDir dir;
    const CliResult result =
        RunCli({"--dry-run", "--set", "Url=http://maps.example.org/page?x={x}", "--set", "Method=0",
                "--set", "Alternative=1", "--set", "Path=" + dir.Path(), "--set",
                "Filemask={x}.png", "--set", "X2=1", "--set", "Y2=0"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ("GET\thttp://maps.example.org/page?x=0\t" + dir.Path() +
                  "0.png\n"
                  "GET\thttp://maps.example.org/page?x=1\t" +
                  dir.Path() + "1.png\n",
              result.m_strOut);
}

TEST(CliOptionsTest, DryRunEscapesControlCharacters) {
    TempDir dir;
    const CliResult result =
        RunCli({"--dry-run", "--set", "Url=http://h.example/a", "--set", "Method=2", "--set",
                "Path=" + dir.Path(), "--set", "Filemask=f\\tg", "--set", "X2=0", "--set", "Y2=0",
                "--field", "v=1\\n2"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    // The typed \t becomes a real tab in the file name. Printed raw it would look like the start
    // of another field, so it is shown as backslash and t again. The line break in the body needs
    // no such help: form encoding has already made it %0A.
    EXPECT_EQ("POST\thttp://h.example/a\t" + dir.Path() + "f\\tg\tv=1%0A2\n", result.m_strOut);
}

TEST(CliOptionsTest, SaveThenJobRoundTrip) {
    TempDir dir;
    const std::string file = dir.File("job.vsk");
    // x runs from 10 to 13 and y from -4 to -2, which makes 4 * 3 = 12 tiles. Negative numbers, a
    // header with a line break and a field that contains a placeholder are included because each
    // could suffer in the file format.
    const std::vector<std::string> settings = {"--set",   "Url=" + URL,
                                               "--set",   "Path=" + dir.Path(),
                                               "--set",   "Filemask={y}-{x}.jpg",
                                               "--set",   "X1=10",
                                               "--set",   "X2=13",
                                               "--set",   "Y1=-4",
                                               "--set",   "Y2=-2",
                                               "--set",   "Stepy=1",
                                               "--set",   "Method=2",
                                               "--set",   "Maxsockets=7",
                                               "--set",   "Headers=A: b\\r\\n",
                                               "--set",   "Minxy=3",
                                               "--field", "layer=roads",
                                               "--field", "x={x}"};
    const CliResult save = RunCli(settings + std::vector<std::string>{"--save", file});
    ASSERT_EQ(0, save.m_nStatus) << save.m_strErr;

    JobSettings loaded;
    std::string error;
    ASSERT_TRUE(ReadJobFile(file, loaded, error)) << error;
    EXPECT_EQ(URL, loaded.Url);
    EXPECT_EQ("{y}-{x}.jpg", loaded.Filemask);
    EXPECT_EQ(-4, loaded.Y1);
    EXPECT_EQ(7, loaded.Maxsockets);
    EXPECT_EQ("A: b\r\n", loaded.Headers);
    // The placeholder must be stored unexpanded; with a number in its place all tiles would send
    // the same x.
    EXPECT_EQ(FormFieldList({{"layer", "roads"}, {"x", "{x}"}}), loaded.Variables);

    const CliResult direct = RunCli(settings + std::vector<std::string>{"--dry-run"});
    const CliResult fromFile = RunCli({"--job", file, "--dry-run"});
    ASSERT_EQ(0, direct.m_nStatus) << direct.m_strErr;
    ASSERT_EQ(0, fromFile.m_nStatus) << fromFile.m_strErr;
    // Comparing the two listings tests the loaded settings by their effect: same URLs, files,
    // bodies and order as from the options directly.
    EXPECT_EQ(direct.m_strOut, fromFile.m_strOut);
    EXPECT_EQ(12, CountOf(fromFile.m_strOut, "\n"));
    // Minxy=3 fills numbers up to three characters and the sign counts as one of them: 10 becomes
    // 010 and -4 becomes -04.
    EXPECT_NE(std::string::npos, fromFile.m_strOut.find("/tiles/010/-04\t")) << fromFile.m_strOut;

    // A --field after --job replaces the file's fields.
    const CliResult replaced = RunCli({"--job", file, "--dry-run", "--field", "only=1"});
    EXPECT_NE(std::string::npos, replaced.m_strOut.find("\tonly=1\n"));
    EXPECT_EQ(std::string::npos, replaced.m_strOut.find("layer"));

    const CliResult unwritable =
        RunCli(settings + std::vector<std::string>{"--save", dir.File("no/such/dir.vsk")});
    // The options themselves are correct, so this is a failure with status 1 and not a refusal
    // with status 2. The missing directories are not created.
    EXPECT_EQ(1, unwritable.m_nStatus);
    EXPECT_NE(std::string::npos, unwritable.m_strErr.find("cannot save"));
}

// Valid UTF-8 is copied through. A byte that is not part of a complete sequence is escaped on its
// own with its value as the code point, so the cut pair E0 80 gives two escapes and the result
// remains valid JSON whatever a server or path puts in.
TEST(CliOutputTest, JsonStringsAreEscapedAndAlwaysValid) {
    EXPECT_EQ("\"a\\\"b\\\\c\\n\\r\\t\\u0001\"", JsonString("a\"b\\c\n\r\t\x01"));
    EXPECT_EQ("\"caf\xC3\xA9\"", JsonString("caf\xC3\xA9"));  // UTF-8 stays
    EXPECT_EQ("\"caf\\u00e9\"", JsonString("caf\xE9"));       // a lone Latin-1 byte
    EXPECT_EQ("\"\\u00e0\\u0080\"", JsonString("\xE0\x80"));  // a cut sequence
}

// Drops each sequence from the escape byte up to and including the first letter, so a bold "ab"
// comes back as two characters. The inner loop stops on the letter and the outer one steps past
// it. A sequence without a letter is dropped up to the end of the text.
std::string StripEscapes(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            // The cast is needed because isalpha is undefined for a negative char, which bytes
            // above 127 can be.
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            continue;
        }
        plain += text[i];
    }
    return plain;
}

TEST(CliOutputTest, LiveLineFitsTheWidthAndDropsDetailsFirst) {
    // Chosen to give easy texts: half of the tiles is 50%, 5 << 20 bytes are 5.0 MiB, 75 seconds
    // are 1:15 and the rate of 1747.6 is rounded to 1748. The 32 letters stand for the largest
    // number of workers.
    JobFigures figures;
    figures.m_nTotal = 262144;
    figures.m_nDone = 131072;
    figures.m_nBytes = 5u << 20;
    figures.m_dSeconds = 75;
    figures.m_dRate = 1747.6;
    figures.m_dRemaining = 75;
    figures.m_strWorkers = std::string(32, 'd');
    const std::string wide = CTerminalDisplay::LiveLine(figures, 200, false);
    EXPECT_EQ("131072/262144  50%  1748 tiles/s  5.0 MiB  1:15 elapsed  1:15 left  [" +
                  std::string(32, 'd') + "]",
              wide);
    for (int width : {120, 80, 60, 40, 20, 10, 3}) {
        for (bool colour : {false, true}) {
            const std::string line = CTerminalDisplay::LiveLine(figures, width, colour);
            // The limit is one less than the width. A character in the last column can make a
            // terminal wrap, and a carriage return would then go back to the wrong line.
            EXPECT_LE(StripEscapes(line).size(), static_cast<std::size_t>(width - 1))
                << width << ": " << line;
            // Below 20 columns the line comes without colour even when colour is allowed.
            EXPECT_EQ(colour && width >= 20, line.find('\x1b') != std::string::npos) << line;
        }
    }
    // The count and the percentage take 18 characters, which fit the 19 available; the rate would
    // not. At width 3 even the count is cut, to its first two digits.
    EXPECT_EQ("131072/262144  50%", CTerminalDisplay::LiveLine(figures, 20, false));
    EXPECT_EQ("13", CTerminalDisplay::LiveLine(figures, 3, false));
}

// 1023 is the last value shown in bytes, and 1536 is one and a half times 1024. Durations are
// rounded, so 4.6 seconds give 0:05, and hours appear when needed: 3661 is 3600 + 60 + 1. A
// negative duration means that none is known.
TEST(CliOutputTest, Formats) {
    EXPECT_EQ("0 B", CTerminalDisplay::FormatBytes(0));
    EXPECT_EQ("1023 B", CTerminalDisplay::FormatBytes(1023));
    EXPECT_EQ("1.5 KiB", CTerminalDisplay::FormatBytes(1536));
    EXPECT_EQ("2.0 GiB", CTerminalDisplay::FormatBytes(2ull << 30));
    EXPECT_EQ("0:05", CTerminalDisplay::FormatDuration(4.6));
    EXPECT_EQ("1:01:01", CTerminalDisplay::FormatDuration(3661));
    EXPECT_EQ("--:--", CTerminalDisplay::FormatDuration(-1));
}

// The live line's letters; a wait has none, so that the worker keeps the letter it had.
TEST(CliOutputTest, EveryWorkerStateHasItsLetter) {
    // The 0 of the two waiting states is the null character, meaning no letter, and not the digit.
    const std::pair<WorkerState, char> cases[] = {
        {WorkerState::Idle, '-'},          {WorkerState::Connecting, 'c'},
        {WorkerState::Sending, 's'},       {WorkerState::Downloading, 'd'},
        {WorkerState::WaitingServer, 0},   {WorkerState::WaitingSlot, 0},
        {WorkerState::Stopping, 'x'},      {WorkerState::Done, '.'},
        {WorkerState::Error, 'E'},         {WorkerState::Aborted, 'A'},
    };
    for (const auto& [state, letter] : cases) {
        EXPECT_EQ(WorkerLetter(state), letter) << WorkerStateText(state);
    }
}

// Supplies a block of 4 * 2 = 8 tiles for two workers, small enough that the expected figures can
// be written out in full.
class CliOutputJobTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }
    std::vector<std::string> Args() const {
        return JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", m_dir.Path(), 3,
                       1, 2);
    }
    CMapServer m_server;
    TempDir m_dir;
};

TEST_F(CliOutputJobTest, TerminalGetsALiveLineThatFitsAndColoursOnlyWhenAllowed) {
    // The output is captured and goes to no real terminal, so terminal, colour and width are set
    // by hand.
    CliRunOptions options;
    options.m_bTerminal = true;
    options.m_bColor = true;
    options.m_nWidth = 40;
    const CliResult coloured = RunCli(Args(), options);
    ASSERT_EQ(0, coloured.m_nStatus) << coloured.m_strErr;
    EXPECT_NE(std::string::npos, coloured.m_strOut.find("\r")) << coloured.m_strOut;
    EXPECT_NE(std::string::npos, coloured.m_strOut.find("\x1b[1m"));
    // Every redraw of the live line fits the 40 columns.
    int redraws = 0;
    // A redraw starts with a carriage return and ends with the sequence that erases the rest of
    // the line; what lies between is measured without its colour codes. The assertion on the end
    // must stop the test, as the length below is computed from it.
    for (std::size_t at = coloured.m_strOut.find('\r'); at != std::string::npos;
         at = coloured.m_strOut.find('\r', at + 1)) {
        const std::size_t end = coloured.m_strOut.find("\x1b[K", at);
        ASSERT_NE(std::string::npos, end);
        const std::string line = StripEscapes(coloured.m_strOut.substr(at + 1, end - at - 1));
        // Adds one for a line with text. A redraw that just clears the line is empty and proves
        // nothing about the width.
        redraws += !line.empty();
        EXPECT_LE(line.size(), 39u) << line;
    }
    EXPECT_GE(redraws, 1);

    options.m_bColor = false;
    // The first run has filled m_dir, and there all tiles would be skipped.
    TempDir other;
    const CliResult plain = RunCli(
        JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", other.Path(), 3, 1, 2),
        options);
    ASSERT_EQ(0, plain.m_nStatus);
    EXPECT_EQ(std::string::npos, plain.m_strOut.find("\x1b[1m"));
    // This is how the codes for the foreground colours begin. The erase sequence is no colour and
    // remains allowed.
    EXPECT_EQ(std::string::npos, plain.m_strOut.find("\x1b[3"));
}

TEST_F(CliOutputJobTest, NotATerminalGetsPlainLinesAndASummary) {
    const CliResult result = RunCli(Args());
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    // Carriage returns and escape codes would clutter a log file or a pipe, so neither may appear
    // when the output is not a terminal.
    EXPECT_EQ(std::string::npos, result.m_strOut.find('\r'));
    EXPECT_EQ(std::string::npos, result.m_strOut.find('\x1b'));
    EXPECT_NE(std::string::npos, result.m_strOut.find("Downloading 8 tiles with 2 workers into " +
                                                      m_dir.Path() + "\n"));
    EXPECT_NE(std::string::npos,
              result.m_strOut.find("Done: 8 of 8 tiles (8 fetched, 0 skipped), "));
    EXPECT_NE(std::string::npos, result.m_strOut.find("; files in " + m_dir.Path() + "\n"));
}

TEST_F(CliOutputJobTest, QuietPrintsNothingAndJsonPrintsOneObject) {
    const CliResult quiet = RunCli(Args() + std::vector<std::string>{"--quiet"});
    EXPECT_EQ(0, quiet.m_nStatus);
    EXPECT_EQ("", quiet.m_strOut);
    EXPECT_EQ("", quiet.m_strErr);

    TempDir other;
    const CliResult json =
        RunCli(JobArgs(m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", other.Path(), 3,
                       1, 2) +
               std::vector<std::string>{"--json"});
    EXPECT_EQ(0, json.m_nStatus);
    // One line break means one object on one line, which a script can read as a single record.
    EXPECT_EQ(1, CountOf(json.m_strOut, "\n"));
    // Position 0 is demanded, so no progress text may come before the object.
    EXPECT_EQ(0u, json.m_strOut.find("{\"status\":\"done\",\"exit\":0,\"tiles\":8,\"done\":8,"
                                     "\"fetched\":8,\"skipped\":0,\"failed\":0,\"bytes\":"))
        << json.m_strOut;
    // The byte figure is the sum of the picture sizes; response headers are not part of it.
    std::uint64_t bytes = 0;
    for (int y = 0; y <= 1; ++y) {
        for (int x = 0; x <= 3; ++x) {
            bytes += CMapServer::TilePng(x, y, 0).size();
        }
    }
    EXPECT_NE(std::string::npos, json.m_strOut.find("\"bytes\":" + std::to_string(bytes) + ","))
        << json.m_strOut;
    EXPECT_NE(std::string::npos, json.m_strOut.find(",\"error\":null}\n"));
}

// The later Stepx overrides what JobArgs gave. The reason appears twice, as text on the error
// stream and inside the object, so a caller that reads just the JSON still learns why nothing ran.
TEST_F(CliOutputJobTest, JsonReportsARefusedStart) {
    const CliResult result =
        RunCli(Args() + std::vector<std::string>{"--set", "Stepx=0", "--json"});
    EXPECT_EQ(2, result.m_nStatus);
    EXPECT_NE(std::string::npos, result.m_strErr.find("Step can't be zero"));
    EXPECT_NE(std::string::npos, result.m_strOut.find("\"status\":\"refused\",\"exit\":2,"));
    EXPECT_NE(std::string::npos,
              result.m_strOut.find("\"error\":{\"text\":\"Step can't be zero\"}"));
}

}  // namespace

#ifdef VESK_TEST_HAVE_STORE
TEST(CliStoreTest, StoredSettingsAreTheStartingPoint) {
    // A settings store of its own: Qt finds the per-user INI file under XDG_CONFIG_HOME.
    TempDir config;
    TempDir dir;
    // RunCli works inside this process, so the variable must be set here and before the run, or
    // the settings of the user running the tests would be read.
    ASSERT_EQ(0, setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1));
    std::filesystem::create_directories(config.File("Zarvo's Software"));
    WriteFile(config.File("Zarvo's Software/Map vesker.ini"),
              "[General]\nUrl=http://stored.example/t?x={x}\nMethod=0\nX2=2\nY2=0\nPath=" +
                  dir.Path() + "\nFilemask={x}.png\n");
    // The stored X2=2 stays and X1=1 is laid over it, so the listing has x = 1 and 2. That shows
    // both that the store was read and that options win over it.
    const CliResult result = RunCli({"--stored", "--dry-run", "--set", "X1=1"});
    ASSERT_EQ(0, result.m_nStatus) << result.m_strErr;
    EXPECT_EQ("GET\thttp://stored.example/t?x=1\t" + dir.Path() +
                  "1.png\n"
                  "GET\thttp://stored.example/t?x=2\t" +
                  dir.Path() + "2.png\n",
              result.m_strOut);
}

#ifdef VESK_CLI_BINARY
// The program itself links no Qt: it loads the store as a module for --stored only, from the
// build tree only when it runs from there. A copy elsewhere refuses --stored with the reason.
TEST(CliStoreTest, TheProgramLoadsTheStoreOnlyForStoredAndOnlyFromItsOwnBuild) {
    TempDir config;
    TempDir dir;
    std::filesystem::create_directories(config.File("Zarvo's Software"));
    WriteFile(config.File("Zarvo's Software/Map vesker.ini"),
              "[General]\nUrl=http://stored.example/t?x={x}\nMethod=0\nX2=0\nY2=0\nPath=" +
                  dir.Path() + "\nFilemask={x}.png\n");
    // Put in front of a command, the variable holds for that one program. The quotes keep paths
    // with blanks in one piece.
    const std::string env = "XDG_CONFIG_HOME='" + config.Path() + "' ";
    std::string needed;
    // readelf prints the libraries the program is linked against. A module loaded at run time does
    // not appear there, so the store's use of Qt must leave no trace in this list.
    ASSERT_EQ(0, RunShell(std::string("readelf -d '") + VESK_CLI_BINARY + "'", &needed));
    EXPECT_EQ(std::string::npos, needed.find("libQt6Core")) << needed;
    std::string out;
    EXPECT_EQ(0, RunShell(env + "'" + VESK_CLI_BINARY + "' --stored --dry-run", &out)) << out;
    EXPECT_EQ("GET\thttp://stored.example/t?x=0\t" + dir.Path() + "0.png\n", out);
    const std::string copy = dir.File("vesk-cli");
    // The copy has the same contents as the program that just succeeded; its place is the one
    // thing that differs.
    std::filesystem::copy_file(VESK_CLI_BINARY, copy);
    // Makes sure that the copy may be executed. If the shell could not start it, the status would
    // come from the shell and not from the program.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    out.clear();
    EXPECT_EQ(2, RunShell(env + "'" + copy + "' --stored --dry-run", &out)) << out;
    // The message names the directory of the copy, which shows that the module is looked for next
    // to the program and not at the place where it was built.
    EXPECT_NE(std::string::npos, out.find("--stored is not available: the settings store cannot "
                                          "be read (no module " +
                                          dir.Path()))
        << out;
    // Without the store the program must stop, not carry on with default settings and list
    // requests nobody asked for.
    EXPECT_EQ(std::string::npos, out.find("GET\t")) << out;
}
#endif
#endif
