// A source's document (WMS or WMTS capabilities, TileJSON) from any bytes: reading must not
// crash or grow beyond its limits, and every layer it accepts makes either a clear refusal or
// a job whose URL is http(s), whose only variables are {z}, {x}, {y} and {bbox}, whose area
// --area takes, and whose file mask extension is plain.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "geo/GeoArea.h"
#include "source/SourceDocument.h"
#include "source/SourceJob.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool OnlyKnownVariables(const std::string& url) {
    for (std::size_t at = url.find('{'); at != std::string::npos; at = url.find('{', at + 1)) {
        const std::string rest = url.substr(at);
        if (rest.rfind("{z}", 0) != 0 && rest.rfind("{x}", 0) != 0 && rest.rfind("{y}", 0) != 0 &&
            rest.rfind("{bbox}", 0) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SourceDocument document;
    std::string error;
    if (!ReadSourceDocument(text, document, error)) {
        Check(!error.empty());
        return 0;
    }
    (void)FormatSourceLayers(document);
    std::size_t tried = 0;
    for (const SourceLayer& layer : document.m_layers) {
        if (++tried > 20) {
            break;
        }
        SourceChoice choice;
        choice.m_strLayer = layer.m_strName;
        CSourceJob job;
        if (!job.Make(document, choice, error)) {
            Check(!error.empty());
            continue;
        }
        std::string url;
        const std::int32_t zoom = job.HasZoom() ? job.Zoom1() : 0;
        if (!job.UrlFor(zoom, zoom, url, error)) {
            Check(!error.empty());
            continue;
        }
        std::string scheme = url.substr(0, 8);
        for (char& c : scheme) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        Check(scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0);
        Check(OnlyKnownVariables(url));
        Check(url.find('}') == std::string::npos || url.find('{') != std::string::npos);
        GeoArea area;
        Check(ParseArea(job.Area(), area).empty());
        for (const char c : job.Extension()) {
            Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        }
        Check(!job.HasZoom() ||
              (job.Zoom1() >= 0 && job.Zoom1() <= job.Zoom2() && job.Zoom2() <= 30));
    }
    return 0;
}
