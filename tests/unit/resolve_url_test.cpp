// Making links found on a page absolute against the page's URL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html/ResolveUrl.h"
#include "tests/support/DotDotReference.h"

namespace {

using vesktest::DotDotReference;

const std::string BASE = "http://host.example/maps/map.cgi?x={x}";

struct ResolveCase {
    std::string link;
    std::string base;
    std::string expected;
};

void ExpectResolved(const std::vector<ResolveCase>& cases) {
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(ResolveUrl(c.link, c.base), c.expected)
            << "link \"" << c.link << "\" on \"" << c.base << "\"";
    }
}

TEST(ResolveUrlTest, RelativeLinks) {
    ExpectResolved({
        {"tile7.gif", BASE, "http://host.example/maps/tile7.gif"},
        {"/img/tile7.gif", BASE, "http://host.example/img/tile7.gif"},
        {"/img/tile7.gif", "http://host.example:8080/maps/map.cgi",
         "http://host.example:8080/img/tile7.gif"},
        {"tile7.gif", "http://host.example:8080/maps/map.cgi",
         "http://host.example:8080/maps/tile7.gif"},
        {"sub/tile7.gif?z=1", BASE, "http://host.example/maps/sub/tile7.gif?z=1"},
        {"tile7.gif", "http://host.example/{x}/map.cgi", "http://host.example/{x}/tile7.gif"},
        // An empty link names the base's directory.
        {"", BASE, "http://host.example/maps/"},
        // Single dots are not segments to resolve.
        {"./tile7.gif", BASE, "http://host.example/maps/./tile7.gif"},
    });
}

TEST(ResolveUrlTest, DirectoryFormOfTheBase) {
    ExpectResolved({
        // A last segment without "." is a directory.
        {"tile7.gif", "http://host.example/maps", "http://host.example/maps/tile7.gif"},
        {"tile7.gif", "http://host.example/maps/", "http://host.example/maps/tile7.gif"},
        {"tile7.gif", "http://host.example/v1.2/maps", "http://host.example/v1.2/maps/tile7.gif"},
        // A base that is only a host has no path slash: "/" is put between.
        {"tile7.gif", "http://host.example", "http://host.example/tile7.gif"},
        {"/img/tile7.gif", "http://host.example", "http://host.example/img/tile7.gif"},
        {"/img/tile7.gif", "http://host.example:8080", "http://host.example:8080/img/tile7.gif"},
        // A "." anywhere after the last "/" keeps the last segment.
        {"tile7.gif", "http://host.example/maps/map.cgi", "http://host.example/maps/tile7.gif"},
        // A base without any "." is read the same way: its last segment is a directory.
        {"tile7.gif", "http://localhost/maps", "http://localhost/maps/tile7.gif"},
        {"tile7.gif", "http://localhost", "http://localhost/tile7.gif"},
        {"/img/tile7.gif", "http://localhost:8080/maps", "http://localhost:8080/img/tile7.gif"},
    });
}

TEST(ResolveUrlTest, OnePortDigitStillEndsTheHost) {
    ExpectResolved({
        {"/img/tile7.gif", "http://host.example:8/maps/map.cgi",
         "http://host.example:8/img/tile7.gif"},
        {"tile7.gif", "http://host.example:8/map.cgi", "http://host.example:8/tile7.gif"},
    });
}

TEST(ResolveUrlTest, LinksThatCannotBeDownloadedGiveNothing) {
    ExpectResolved({
        {"mailto:tile", BASE, ""},
        {"javascript:tile()", BASE, ""},
        {"gopher://host.example/tile", BASE, ""},
        // Anywhere in the link, not only at its start.
        {"redirect?to=mailto:tile", BASE, ""},
        {"http://host.example/x?js=javascript:y", BASE, ""},
        // The test is case-sensitive: other spellings are relative paths.
        {"JavaScript:tile()", BASE, "http://host.example/maps/JavaScript:tile()"},
        {"MAILTO:tile", BASE, "http://host.example/maps/MAILTO:tile"},
    });
}

TEST(ResolveUrlTest, AbsoluteLinksAreKept) {
    ExpectResolved({
        {"http://other.example/tile7.gif", BASE, "http://other.example/tile7.gif"},
        {"https://other.example/a/tile7.gif?k=v", BASE, "https://other.example/a/tile7.gif?k=v"},
        {"http://other.example/x/../tile7.gif", BASE, "http://other.example/tile7.gif"},
        // "://" anywhere makes the link absolute.
        {"go?u=http://other.example/t.gif", BASE, "go?u=http://other.example/t.gif"},
        {"http://other.example/t.gif", "", "http://other.example/t.gif"},
    });
}

TEST(ResolveUrlTest, DotDotSegments) {
    ExpectResolved({
        {"../tile7.gif", BASE, "http://host.example/tile7.gif"},
        // One pass that never steps back: the second ".." stays.
        {"a/b/../../tile7.gif", BASE, "http://host.example/maps/a/../tile7.gif"},
        {"a/../b/../tile7.gif", BASE, "http://host.example/maps/b/../tile7.gif"},
        {"a/..", BASE, "http://host.example/maps/"},
        {"..", BASE, "http://host.example/"},
        // Only whole segments count.
        {"..x/tile7.gif", BASE, "http://host.example/maps/..x/tile7.gif"},
        {"a/..b/tile7.gif", BASE, "http://host.example/maps/a/..b/tile7.gif"},
        {"a...", BASE, "http://host.example/maps/a..."},
    });
}

TEST(ResolveUrlTest, DotDotNeverRemovesTheHost) {
    ExpectResolved({
        {"/../tile7.gif", BASE, "http://host.example/tile7.gif"},
        {"http://host.example/../tile7.gif", BASE, "http://host.example/tile7.gif"},
        // One pass, as for any other "..": the second one stays.
        {"http://host.example/../../tile7.gif", BASE, "http://host.example/../tile7.gif"},
        {"http://host.example/..", BASE, "http://host.example/"},
        {"http://host.example/../a/../tile7.gif", BASE, "http://host.example/tile7.gif"},
        {"../../tile7.gif", BASE, "http://host.example/../tile7.gif"},
        {"../tile7.gif", "http://host.example/map.cgi", "http://host.example/tile7.gif"},
        {"tile7.gif", "http://host.example/..", "http://host.example/tile7.gif"},
    });
}

TEST(ResolveUrlTest, LongLinksMatchThePlainPass) {
    // Long runs of removable segments with short and long names, as a hostile page could send;
    // the pass over them is linear, and must give what the in-place pass gives.
    std::vector<std::string> links;
    std::string link = "http://host.example";
    for (int i = 0; i < 20000; ++i) {
        link += i % 3 == 0 ? "/a/.." : i % 3 == 1 ? "/segment/../.." : "/b";
    }
    links.push_back(link);
    links.push_back("http://host.example" + std::string(30000, '/') + "..");
    std::string nested = "http://host.example/";
    for (int i = 0; i < 5000; ++i) {
        nested += 'd';
        nested += std::to_string(i);
        nested += '/';
    }
    for (int i = 0; i < 5000; ++i) {
        nested += "../";
    }
    links.push_back(nested + "tile7.gif");
    for (const std::string& l : links) {
        EXPECT_EQ(ResolveUrl(l, BASE), DotDotReference(l));
    }
    // The short cases once more against the oracle, where the quirks of the one pass show.
    for (const char* path : {"/a/b/../../c", "/abcdef/../x/../y", "/a/../b/../c", "/..", "/../..",
                             "/a/..", "/x/../../../y", "/a//../b", "/.../b", "/a/../"}) {
        const std::string l = std::string("http://h.example") + path;
        EXPECT_EQ(ResolveUrl(l, BASE), DotDotReference(l)) << l;
    }
}

TEST(ResolveUrlTest, OddBasesDoNotBreakIt) {
    ExpectResolved({
        {"tile7.gif", "", "/tile7.gif"},
        {"/tile7.gif", "", "/tile7.gif"},
        {"tile7.gif", "host.example/maps/map.cgi", "host.example/maps/tile7.gif"},
        {"../tile7.gif", "host.example/map.cgi", "host.example/tile7.gif"},
        // Dots in the authority are no segments.
        {"x", "http://../map.cgi", "http://../x"},
        {"http://../x", BASE, "http://../x"},
        {"tile7.gif", "map.cgi", "map.cgi/tile7.gif"},
    });
}

}  // namespace
