// Scanning a page in link mode: 1 MiB of generated HTML fed in the download's 8192-byte chunks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "html/FormFields.h"
#include "html/Html.h"
#include "html/ResolveUrl.h"

namespace {

constexpr std::size_t PAGE_SIZE = 1 << 20;
constexpr std::size_t CHUNK_SIZE = 8192;

class CCountingSink : public CHtmlSink {
public:
    void OnTag(const std::string&, const std::string&, const std::string& value) override {
        ++m_nReports;
        m_nValueBytes += value.size();
    }
    std::uint64_t m_nReports = 0;
    std::uint64_t m_nValueBytes = 0;
};

// A map viewer's page: a table of tile images and links with quoted and unquoted attributes,
// running text, comments and a script, repeated with varying numbers until 1 MiB is reached.
std::string MakePage() {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Map viewer</title>\n<link rel=\"stylesheet\" href=\"/css/map.css\">\n"
        "<script type=\"text/javascript\">\nfunction pan(dx, dy) { if (dx < 0 && dy > 0) "
        "{ location.href = \"map.cgi?x=\" + dx; } }\n</script>\n</head>\n<body bgcolor=white>\n";
    std::uint32_t n = 0;
    while (page.size() < PAGE_SIZE) {
        const std::string x = std::to_string(n % 512);
        const std::string y = std::to_string((n * 7) % 512);
        page += "<!-- row " + x + " of the tile table -->\n";
        page += "<table border=0 cellpadding=0 cellspacing=0 width=\"100%\">\n<tr>\n";
        for (int i = 0; i < 4; ++i) {
            page += "<td align=center valign=top><a href=\"map.cgi?x=" + x + "&amp;y=" + y +
                    "&amp;zoom=" + std::to_string(i) +
                    "\" title='Zoom in'><img src=\"image.cgi?x=" + x + "&y=" + y +
                    "&layer=roads\" width=256 height=256 border=0 alt=\"Tile " + x + "/" + y +
                    "\"></a></td>\n";
        }
        page += "</tr>\n</table>\n<p class=caption>Tiles around " + x + ", " + y +
                ": roads, rivers and the names of places, drawn at 1:25000. Use the arrows "
                "to move the map; click a tile to zoom in.</p>\n";
        page +=
            "<form action=\"/search.cgi\" method=post><input type=text name=q value=\"\" "
            "size=30><input type=image src=\"/img/go.gif\"></form>\n";
        ++n;
    }
    page.resize(PAGE_SIZE);
    return page;
}

const std::string& Page() {
    static const std::string page = MakePage();
    return page;
}

void BM_ScanPage(benchmark::State& state) {
    const std::string& page = Page();
    std::uint64_t reports = 0;
    for (auto _ : state) {
        CHtml html;
        CCountingSink sink;
        for (std::size_t from = 0; from < page.size(); from += CHUNK_SIZE) {
            const std::size_t length = std::min(CHUNK_SIZE, page.size() - from);
            html.Feed(page.data() + from, length, &sink);
        }
        benchmark::DoNotOptimize(sink.m_nValueBytes);
        reports = sink.m_nReports;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_ScanPage)->Unit(benchmark::kMillisecond);

// The floor for any one-pass scanner: one compare per byte and nothing else, same chunks.
void BM_CountTagOpenings(benchmark::State& state) {
    const std::string& page = Page();
    for (auto _ : state) {
        std::uint64_t count = 0;
        for (std::size_t from = 0; from < page.size(); from += CHUNK_SIZE) {
            const std::size_t end = std::min(from + CHUNK_SIZE, page.size());
            for (std::size_t i = from; i < end; ++i) {
                count += page[i] == '<';
            }
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CountTagOpenings)->Unit(benchmark::kMillisecond);

// Per qualifying attribute of a page: a relative link against the default kind of base.
void BM_ResolveRelativeLink(benchmark::State& state) {
    const std::string base = "http://host.example/maps/map.cgi?x={x}&y={y}";
    const std::string link = "../tiles/a/../image.cgi?x=17&y=42&layer=roads";
    for (auto _ : state) {
        benchmark::DoNotOptimize(ResolveUrl(link, base));
    }
}
BENCHMARK(BM_ResolveRelativeLink);

// Per tile with POST: a form of four fields with spaces and unsafe characters.
void BM_EncodeFormBody(benchmark::State& state) {
    const std::string text = JoinFormFields({{"layers", "roads rivers towns"},
                                             {"bbox", "12.5 48.1 12.6 48.2"},
                                             {"style", "{default}|[grey]"},
                                             {"zoom", "14"}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(EncodeFormBody(text));
    }
}
BENCHMARK(BM_EncodeFormBody);

}  // namespace

BENCHMARK_MAIN();
