// The tag scanner: reports for small pages, fed whole and in every possible split.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "html/Html.h"

namespace {

using Report = std::tuple<std::string, std::string, std::string>;
using Reports = std::vector<Report>;

// The tuples hold strings of their own, so a report stays as it was when OnTag ran, whatever the
// scanner does with its texts afterwards. The vector also keeps the order of the reports, which
// the expected lists rely on.
class CRecordingSink : public CHtmlSink {
public:
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override {
        m_reports.emplace_back(tag, attribute, value);
    }
    Reports m_reports;
};

// Feeds one page to one scanner in pieces, so the state at the end of a piece has to carry over to
// the next. The cuts are offsets in ascending order, none beyond the page; otherwise the unsigned
// subtraction wraps to a huge length. Cuts {3} on a page of 10 bytes feed bytes 0-2 and then 3-9.
// A cut at 0 or at the page's end gives an empty piece.
Reports ScanInChunks(const std::string& page, const std::vector<std::size_t>& cuts) {
    CHtml html;
    CRecordingSink sink;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        html.Feed(page.data() + from, cut - from, &sink);
        from = cut;
    }
    html.Feed(page.data() + from, page.size() - from, &sink);
    return sink.m_reports;
}

// The name becomes part of the googletest name, so it has to be unique and made of letters and
// digits.
struct ScanCase {
    const char* name;
    std::string page;
    Reports expected;
};

const std::vector<ScanCase>& ScanCases() {
    // In a comment the dashes are counted by state: "<!---" has reached SCAN_DASHDASH and a ">"
    // closes it there, but a fourth dash falls back to SCAN_COMMENT, so "<!---->" stays open. A
    // "!" in a tag name swallows the byte after it and ends the name: "<!DOCTYPE a=b>" loses its
    // "D", drops "OCTYPE" for want of a value and reports a=b under an empty tag. A closing quote
    // reports at once, so in x"y z"w the "w" already starts another attribute.
    static const std::vector<ScanCase> cases = {
        {"QuotedValue", "<a href=\"Map.gif\">", {{"A", "HREF", "Map.gif"}}},
        {"TwoUnquotedValues",
         "<IMG SRC=tile.png WIDTH=256>",
         {{"IMG", "SRC", "tile.png"}, {"IMG", "WIDTH", "256"}}},
        {"SpacesAroundEqualsBreakTheAttribute", "<img src = \"x.gif\">", {}},
        {"SingleQuotesStayInTheValue", "<a href='x.gif'>", {{"A", "HREF", "'x.gif'"}}},
        {"SpaceAndGreaterInsideQuotes", "<a href=\"a b>c.gif\">", {{"A", "HREF", "a b>c.gif"}}},
        {"EmptyValueAtGreater", "<a href=>", {{"A", "HREF", ""}}},
        {"EmptyValueAtSpace", "<a href= x=1>", {{"A", "HREF", ""}, {"A", "X", "1"}}},
        {"AttributeWithoutValue", "<a href>", {}},
        {"TabRunsOnInTheTagName", "<a\thref=x>", {}},
        {"LineBreakRunsOnInTheTagName", "<a\r\nhref=x>", {}},
        {"TabInsideAttributeName", "<a x\ty=1>", {{"A", "X\tY", "1"}}},
        {"TagsInsideACommentGiveNothing", "<!-- <a href=x> --><a href=y>", {{"A", "HREF", "y"}}},
        {"ShortestCommentIsComplete", "<!---><a href=y>", {{"A", "HREF", "y"}}},
        {"FourDashCommentStaysOpen", "<!----><a href=y>", {}},
        {"ThirdDashResetsTheCount", "<!-- x ---><a href=y>--><a href=z>", {{"A", "HREF", "z"}}},
        {"DashDashThenOtherResets", "<!-- --x> <a href=y> --><a href=z>", {{"A", "HREF", "z"}}},
        {"Doctype", "<!DOCTYPE html>", {}},
        {"DeclarationRestReadAsAttributes", "<!DOCTYPE a=b>", {{"", "A", "b"}}},
        {"BangInTagNameDropsOneByte", "<A!XHREF=y>", {{"A", "HREF", "y"}}},
        {"CharacterReferencesNotDecoded", "<a href=x&amp;y>", {{"A", "HREF", "x&amp;y"}}},
        {"UnclosedQuoteLostAtTheEnd", "<a href=\"open", {}},
        {"UnclosedUnquotedValueLostAtTheEnd", "<a href=open", {}},
        {"UnclosedQuoteRunsToTheNextQuote",
         "<a href=\"x> text <b c=\"d\">",
         {{"A", "HREF", "x> text <b c="}}},
        {"QuoteInsideUnquotedValueContinuesIt", "<a href=x\"y z\"w>", {{"A", "HREF", "xy z"}}},
        {"ValueEmptiedOnlyByEquals", "<a x=\"1\"y=2>", {{"A", "X", "1"}, {"A", "Y", "2"}}},
        {"EndTagName", "</a href=x>", {{"/A", "HREF", "x"}}},
        {"LessThanInsideATagIsOrdinary", "<a b<c=d<e>", {{"A", "B<C", "d<e"}}},
        {"ValuesKeepTheirCase", "<Img sRc=MiXeD.GIF>", {{"IMG", "SRC", "MiXeD.GIF"}}},
        // Only a-z are upper-cased: "`" and "{" border the range, and bytes above 127 stay.
        {"UpperCasingOnlyLatinLetters",
         "<a`{\xe4z b`{\xe9=\xe9x>",
         {{"A`{\xe4Z", "B`{\xe9", "\xe9x"}}},
        {"ScriptContentIsScanned",
         "<script>var s = \"<a href=x>\";</script>",
         {{"A", "HREF", "x"}}},
        {"TextBetweenTagsIgnored", "a=b \"c\" > <p class=m>t=u</p>", {{"P", "CLASS", "m"}}},
        {"NulBytesAreOrdinary",
         std::string("<a x=1\0 2>", 10),
         {{"A", "X", std::string("1\0", 2)}}},
    };
    return cases;
}

class HtmlScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(HtmlScanTest, ReportsTheSameForEveryWayOfFeeding) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(ScanInChunks(c.page, {}), c.expected) << "whole";

    // Cuts at 1 to size - 1 make every piece one byte long: a page of 3 bytes gets cuts {1, 2}.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.page.size(); ++i) {
        everyByte.push_back(i);
    }
    EXPECT_EQ(ScanInChunks(c.page, everyByte), c.expected) << "byte by byte";

    CHtml html;
    CRecordingSink sink;
    // ScanChar takes no sink, so the member that it reports through is set by hand.
    html.m_pSink = &sink;
    for (char byte : c.page) {
        // Where char is signed, a byte such as \xe4 would otherwise arrive as a negative number.
        html.ScanChar(static_cast<unsigned char>(byte));
    }
    EXPECT_EQ(sink.m_reports, c.expected) << "through ScanChar";

    // Both ends are included, so an empty piece before and after the whole page is tried too.
    for (std::size_t cut = 0; cut <= c.page.size(); ++cut) {
        EXPECT_EQ(ScanInChunks(c.page, {cut}), c.expected) << "split at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, HtmlScanTest, ::testing::ValuesIn(ScanCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The cut falls inside the attribute name: "SR" has to wait in the scanner until "C=" completes it
// as SRC.
TEST(HtmlTest, SplitFromThePartsExample) {
    CHtml html;
    CRecordingSink sink;
    const std::string first = "<IMG SR";
    const std::string second = "C=tile.png WIDTH=256>";
    html.Feed(first.data(), first.size(), &sink);
    EXPECT_TRUE(sink.m_reports.empty());
    EXPECT_EQ(html.m_nScanState, SCAN_ATTR);
    html.Feed(second.data(), second.size(), &sink);
    EXPECT_EQ(sink.m_reports, (Reports{{"IMG", "SRC", "tile.png"}, {"IMG", "WIDTH", "256"}}));
}

// After a report and the closing ">" just the state goes back to SCAN_TEXT; the three texts stay
// readable until later input changes them.
TEST(HtmlTest, ReportsLeaveTheTextsInPlace) {
    CHtml html;
    CRecordingSink sink;
    const std::string page = "<a href=x>";
    html.Feed(page.data(), page.size(), &sink);
    ASSERT_EQ(sink.m_reports.size(), 1u);
    EXPECT_EQ(html.m_nScanState, SCAN_TEXT);
    EXPECT_EQ(html.m_strTag, "A");
    EXPECT_EQ(html.m_strAttribute, "HREF");
    EXPECT_EQ(html.m_strValue, "x");
}

TEST(HtmlTest, StatesFollowTheTable) {
    // (bytes fed to a fresh scanner, state afterwards)
    const std::vector<std::pair<std::string, int>> steps = {
        {"", SCAN_TEXT},          {"<", SCAN_TAG},       {"<a ", SCAN_GAP},
        {"<a h", SCAN_ATTR},      {"<a h=", SCAN_VALUE}, {"<a h=\"", SCAN_QUOTED},
        {"<!-", SCAN_COMMENT},    {"<!--", SCAN_DASH},   {"<!---", SCAN_DASHDASH},
        {"<!", SCAN_BANG},        {"<!x", SCAN_GAP},     {"<!----", SCAN_COMMENT},
        {"<a h=\"x\"", SCAN_GAP}, {"<a h=x ", SCAN_GAP}, {"<a>", SCAN_TEXT},
    };
    for (const auto& [bytes, state] : steps) {
        // A fresh scanner for each row, as the state left by one row would change how the next is
        // read.
        CHtml html;
        CRecordingSink sink;
        html.Feed(bytes.data(), bytes.size(), &sink);
        EXPECT_EQ(html.m_nScanState, state) << bytes;
    }
}

TEST(HtmlTest, ResetStartsOverButFeedDoesNot) {
    CHtml html;
    CRecordingSink sink;
    const std::string open = "<a href=\"x";
    const std::string rest = "y\">";
    html.Feed(open.data(), open.size(), &sink);
    html.Reset();
    EXPECT_EQ(html.m_nScanState, SCAN_TEXT);
    EXPECT_TRUE(html.m_strTag.empty());
    EXPECT_TRUE(html.m_strAttribute.empty());
    EXPECT_TRUE(html.m_strValue.empty());
    // With the open tag forgotten, y"> is plain text. It holds no "<", so the scanner is still in
    // SCAN_TEXT for the second half of the test.
    html.Feed(rest.data(), rest.size(), &sink);
    EXPECT_TRUE(sink.m_reports.empty());

    // An empty chunk changes nothing either.
    html.Feed(open.data(), open.size(), &sink);
    // A null pointer is accepted along with a length of 0, and the open quote survives it: "x" and
    // "y" still join to "xy".
    html.Feed(nullptr, 0, &sink);
    html.Feed(rest.data(), rest.size(), &sink);
    EXPECT_EQ(sink.m_reports, (Reports{{"A", "HREF", "xy"}}));
}

// The value x is complete only when the ">" arrives, and that is in the second piece. The report
// therefore goes to the second sink, although tag, attribute and value were all read while the
// first was in use.
TEST(HtmlTest, ReportsGoToTheSinkOfTheLatestFeed) {
    CHtml html;
    CRecordingSink first;
    CRecordingSink second;
    const std::string a = "<a href=x";
    const std::string b = "> <b c=d>";
    html.Feed(a.data(), a.size(), &first);
    html.Feed(b.data(), b.size(), &second);
    EXPECT_TRUE(first.m_reports.empty());
    EXPECT_EQ(second.m_reports, (Reports{{"A", "HREF", "x"}, {"B", "C", "d"}}));
}

}  // namespace
