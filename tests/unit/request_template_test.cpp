#include "engine/RequestTemplate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/Expand.h"
#include "engine/JobSettings.h"

namespace {

struct UrlCase {
    const char* m_szUrl;
    const char* m_szScheme;
    const char* m_szServer;
    std::uint16_t m_nPort;
    const char* m_szObject;
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, Splits) {
    const UrlCase& c = GetParam();
    CRequestTemplate t;
    ASSERT_TRUE(t.ParseUrl(c.m_szUrl)) << c.m_szUrl;
    EXPECT_EQ(t.m_strScheme, c.m_szScheme);
    EXPECT_EQ(t.m_strServer, c.m_szServer);
    EXPECT_EQ(t.m_nPort, c.m_nPort);
    EXPECT_EQ(t.m_strObject, c.m_szObject);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrlTest,
    ::testing::Values(
        UrlCase{"http://maps.example.com/directory/mapscript.cgi", "http", "maps.example.com", 80,
                "/directory/mapscript.cgi"},
        UrlCase{"http://maps.example.com:8080/a?b=1", "http", "maps.example.com", 8080, "/a?b=1"},
        UrlCase{"https://tiles.example.org/z/1.png", "https", "tiles.example.org", 443, "/z/1.png"},
        UrlCase{"HTTPS://Tiles.Example.org:8443/", "https", "Tiles.Example.org", 8443, "/"},
        UrlCase{"http://127.0.0.1:65535", "http", "127.0.0.1", 65535, "/"},
        UrlCase{"http://host", "http", "host", 80, "/"},
        UrlCase{"http://host:/x", "http", "host", 80, "/x"},
        UrlCase{"http://host?x={x}", "http", "host", 80, "/?x={x}"},
        UrlCase{"http://host/a#frag", "http", "host", 80, "/a"},
        UrlCase{"http://host/a?b=1#frag", "http", "host", 80, "/a?b=1"},
        UrlCase{"http://user:secret@host:81/a", "http", "host", 81, "/a"},
        UrlCase{"http://[::1]:8080/a", "http", "[::1]", 8080, "/a"},
        UrlCase{"http://[::1]/a", "http", "[::1]", 80, "/a"},
        UrlCase{"ftp://files.example.com/pub", "ftp", "files.example.com", 21, "/pub"},
        UrlCase{"gopher://old.example.com/1", "gopher", "old.example.com", 70, "/1"},
        UrlCase{"x-map://host/a", "x-map", "host", 0, "/a"},
        // Variables stay as typed, in both delimiter forms; also in the host.
        UrlCase{"http://host/maps/{tilex}/{tiley}.gif?x={x}&y={y}", "http", "host", 80,
                "/maps/{tilex}/{tiley}.gif?x={x}&y={y}"},
        UrlCase{"http://host/maps/%7Btilex%7D/%7Btiley%7D.gif?t={time}", "http", "host", 80,
                "/maps/%7Btilex%7D/%7Btiley%7D.gif?t={time}"},
        UrlCase{"http://{x}.host/a", "http", "{x}.host", 80, "/a"},
        // Spaces, control bytes and bytes above 127 are escaped in the path only.
        UrlCase{"http://host/my maps/\x01\xE9.gif?q=a b\xE9", "http", "host", 80,
                "/my%20maps/%01%E9.gif?q=a b\xE9"},
        UrlCase{"http://host/a%20b", "http", "host", 80, "/a%20b"}));

TEST(ParseUrlTest, Rejects) {
    const char* const urls[] = {
        "",
        "not a url",
        "maps.example.com/directory/mapscript.cgi",
        "http:/host/a",
        "://host/a",
        "1http://host/a",
        "ht tp://host/a",
        "http://",
        "http:///a",
        "http://:80/a",
        "http://user@/a",
        "http://host:80x/a",
        "http://host:-1/a",
        "http://host:0/a",
        "http://host:65536/a",
        "http://host:999999/a",
        "http://ho st/a",
        "http://host\t/a",
        "http://ho\x01st/a",
        "http://[::1/a",
        "file:///etc/passwd",
    };
    for (const char* url : urls) {
        CRequestTemplate t;
        t.m_strServer = "old";
        t.m_strObject = "/old";
        t.m_nPort = 1;
        EXPECT_FALSE(t.ParseUrl(url)) << url;
        // A rejected URL changes nothing.
        EXPECT_EQ(t.m_strServer, "old");
        EXPECT_EQ(t.m_strObject, "/old");
        EXPECT_EQ(t.m_nPort, 1);
    }
}

TEST(ParseUrlTest, ObjectVariablesExpandInEitherForm) {
    JobSettings s;
    s.X1 = 100;
    s.Stepx = 10;
    s.Y1 = 50;
    s.Stepy = -5;
    s.Minxy = 4;
    s.Mintile = 2;
    CRequestTemplate t;
    ASSERT_TRUE(t.ParseUrl("http://host/maps/{tilex}/%7Btiley%7D.gif?x={x}&y=%7By%7D"));
    EXPECT_EQ(ExpandVariables(t.m_strObject, s, 3, 1, 9), "/maps/03/01.gif?x=0130&y=0045");
}

TEST(RequestTemplateTest, NewTemplateIsEmpty) {
    const CRequestTemplate t;
    EXPECT_TRUE(t.m_strServer.empty() && t.m_strObject.empty() && t.m_strHeaders.empty() &&
                t.m_strPath.empty() && t.m_strFilemask.empty());
    EXPECT_TRUE(t.m_fields.empty());
    EXPECT_FALSE(t.m_bLinkMode);
}

TEST(RequestTemplateTest, SetOptionsAndMethod) {
    CRequestTemplate t;
    t.SetOptions(2, "X-A: 1\r\n", "{tilex}.png", "/tmp/tiles/");
    EXPECT_EQ(t.m_nMethod, 2);
    EXPECT_EQ(t.m_strHeaders, "X-A: 1\r\n");
    EXPECT_EQ(t.m_strFilemask, "{tilex}.png");
    EXPECT_EQ(t.m_strPath, "/tmp/tiles/");
    t.SetMethod(0);
    EXPECT_EQ(t.m_nMethod, 0);
}

TEST(RequestTemplateTest, CopyFromKeepsTheFields) {
    CRequestTemplate source;
    ASSERT_TRUE(source.ParseUrl("https://tiles.example.org:8443/t/{x}"));
    source.SetOptions(1, "H: v\r\n", "{x}.gif", "/data/");
    source.m_bLinkMode = true;
    source.m_fields = {{"ignored", "1"}};

    CRequestTemplate request;
    request.m_fields = {{"q", "map tiles"}, {"n", "5"}};
    request.CopyFrom(source);
    EXPECT_EQ(request.m_strServer, "tiles.example.org");
    EXPECT_EQ(request.m_strObject, "/t/{x}");
    EXPECT_EQ(request.m_strHeaders, "H: v\r\n");
    EXPECT_EQ(request.m_strPath, "/data/");
    EXPECT_EQ(request.m_strFilemask, "{x}.gif");
    EXPECT_EQ(request.m_nPort, 8443);
    EXPECT_EQ(request.m_nMethod, 1);
    EXPECT_TRUE(request.m_bLinkMode);
    EXPECT_EQ(request.m_strScheme, "https");
    EXPECT_EQ(request.m_fields, (FormFieldList{{"q", "map tiles"}, {"n", "5"}}));

    request.CopyFrom(request);
    EXPECT_EQ(request.m_strServer, "tiles.example.org");
}

}  // namespace
