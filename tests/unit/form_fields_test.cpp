// Form fields: the joined form text and the POST body made from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html/FormFields.h"

namespace {

TEST(JoinFormFieldsTest, NamesAndValuesInOrderNothingEscaped) {
    EXPECT_EQ(JoinFormFields({}), "");
    EXPECT_EQ(JoinFormFields({{"q", "tiles"}, {"zoom", "3"}}), "q=tiles&zoom=3");
    EXPECT_EQ(JoinFormFields({{"x", "7"}, {"layer", "roads"}}), "x=7&layer=roads");
    EXPECT_EQ(JoinFormFields({{"a b", "c=d&e f"}, {"%", "?#"}}), "a b=c=d&e f&%=?#");
    EXPECT_EQ(JoinFormFields({{"", ""}}), "=");
    EXPECT_EQ(JoinFormFields({{"", ""}, {"", ""}}), "=&=");
}

struct BodyCase {
    std::string formText;
    std::string expected;
};

void ExpectBodies(const std::vector<BodyCase>& cases) {
    for (const BodyCase& c : cases) {
        EXPECT_EQ(EncodeFormBody(c.formText), c.expected) << "form text \"" << c.formText << "\"";
    }
}

TEST(EncodeFormBodyTest, FormsFromTheDialog) {
    EXPECT_EQ(EncodeFormBody(JoinFormFields({{"q", "map tiles"}, {"n", "5"}})), "q=map+tiles&n=5");
    // "&" in a value stays a plain "&": the server sees a field boundary there.
    EXPECT_EQ(EncodeFormBody(JoinFormFields({{"q", "a&b"}})), "q=a&b");
    EXPECT_EQ(EncodeFormBody(JoinFormFields({})), "");
    // "?" ends the escaping: the space after it stays.
    EXPECT_EQ(EncodeFormBody(JoinFormFields({{"q", "a?b c"}})), "q=a?b c");
}

TEST(EncodeFormBodyTest, UnsafeBytesAreEscapedWithUpperCaseHex) {
    ExpectBodies({
        {"v= ", "v=+"},
        {std::string("v=\0", 3), "v=%00"},
        {"v=\x01\t\n\r\x1f", "v=%01%09%0A%0D%1F"},
        {"v=\x7f\x80\xe9\xff", "v=%7F%80%E9%FF"},
        {"v=\"<>{}|\\^~[]`", "v=%22%3C%3E%7B%7D%7C%5C%5E%7E%5B%5D%60"},
    });
}

TEST(EncodeFormBodyTest, SafeCharactersStayAsTheyAre) {
    ExpectBodies({
        {"AZaz09=-_.!*'()&/:;@$,+", "AZaz09=-_.!*'()&/:;@$,+"},
        // "+" is not made into "%2B": the server will read it as a space.
        {"v=a+b", "v=a+b"},
        // Dot segments are form data here, not a path to resolve.
        {"v=a/../b/./c", "v=a/../b/./c"},
    });
}

TEST(EncodeFormBodyTest, PercentSigns) {
    ExpectBodies({
        // An escape already written stays one; "%20" and "%26" then turn into "+" and "&".
        {"v=%41%7e", "v=%41%7e"},
        {"v=%20%26", "v=+&"},
        // A "%" that does not start an escape is escaped itself.
        {"v=50%", "v=50%25"},
        {"v=%4", "v=%254"},
        {"v=%zz", "v=%25zz"},
        {"v=%%20", "v=%25+"},
        // "%2520" is not a space, and neither is the "%" escaped as "%25" before "20".
        {"v=%2520", "v=%2520"},
        {"v=%20", "v=+"},
        {"v=%", "v=%25"},
    });
}

TEST(EncodeFormBodyTest, NothingChangesFromTheFirstQuestionMarkOrHash) {
    ExpectBodies({
        {"q=a b?c d", "q=a+b?c d"},
        {"q=a b#c d", "q=a+b#c d"},
        {"q=a#b?c d\x01", "q=a#b?c d\x01"},
        {"?a b=%", "?a b=%"},
        {"#", "#"},
        // Escapes are still turned back in the tail: the replacements see the whole body.
        {"q=?a%20b%26c", "q=?a+b&c"},
    });
}

TEST(EncodeFormBodyTest, LongFormTextsAreNotCut) {
    const std::string value(5000, 'a');
    EXPECT_EQ(EncodeFormBody("v=" + value), "v=" + value);
    EXPECT_EQ(EncodeFormBody("v=" + std::string(3000, ' ')), "v=" + std::string(3000, '+'));
}

}  // namespace
