// The tag scanner fed one input whole, split in two at a place the first byte chooses, and
// byte by byte through ScanChar must report the same; names never hold a-z or a space.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "html/Html.h"

namespace {

using Reports = std::vector<std::tuple<std::string, std::string, std::string>>;

// Three scanners read the same page bytes, each reporting to a sink of its own, and their reports
// and end states are then compared. The sink keeps the calls in arrival order, so comparing the
// vectors catches a lost, repeated or reordered report as well as a changed text.
class CRecordingSink : public CHtmlSink {
public:
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override {
        m_reports.emplace_back(tag, attribute, value);
    }
    Reports m_reports;
};

bool HasLowerCaseOrSpace(const std::string& name) {
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || c == ' ') {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const char* page = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    // Dividing by length + 1 lets the cut fall at the very end too: with 4 page bytes, a first
    // byte of 9 gives 9 % 5 = 4, and the second Feed gets no bytes.
    const std::size_t cut = length == 0 ? 0 : data[0] % (length + 1);

    CHtml whole;
    CRecordingSink wholeSink;
    whole.Feed(page, length, &wholeSink);

    CHtml split;
    CRecordingSink splitSink;
    split.Feed(page, cut, &splitSink);
    split.Feed(page + cut, length - cut, &splitSink);

    CHtml single;
    CRecordingSink singleSink;
    // ScanChar takes no sink, unlike Feed, so it is set before the first byte.
    single.m_pSink = &singleSink;
    for (std::size_t i = 0; i < length; ++i) {
        single.ScanChar(static_cast<unsigned char>(page[i]));
    }

    // The end states count too, since input that stops inside a tag can leave a difference no
    // report shows.
    if (splitSink.m_reports != wholeSink.m_reports || singleSink.m_reports != wholeSink.m_reports ||
        split.m_nScanState != whole.m_nScanState || single.m_nScanState != whole.m_nScanState) {
        std::abort();
    }
    if (whole.m_nScanState < SCAN_TEXT || whole.m_nScanState > SCAN_BANG) {
        std::abort();
    }
    for (const auto& [tag, attribute, value] : wholeSink.m_reports) {
        if (HasLowerCaseOrSpace(tag) || HasLowerCaseOrSpace(attribute) || attribute.empty()) {
            std::abort();
        }
    }
    return 0;
}
