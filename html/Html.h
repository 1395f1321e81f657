#pragma once
// The tag scanner: fed a page in chunks of any size, it reports every tag attribute that has
// a value as (tag, attribute, value), tag and attribute upper-cased.

#include <cstddef>
#include <string>

class CHtmlSink {
public:
    virtual ~CHtmlSink() = default;
    virtual void OnTag(const std::string& tag, const std::string& attribute,
                       const std::string& value) = 0;
};

enum {
    SCAN_TEXT = 0,
    SCAN_TAG = 1,
    SCAN_GAP = 2,
    SCAN_ATTR = 3,
    SCAN_VALUE = 4,
    SCAN_QUOTED = 5,
    SCAN_COMMENT = 6,
    SCAN_DASH = 7,
    SCAN_DASHDASH = 8,
    SCAN_BANG = 9,
};

// No text of a tag is kept beyond this many bytes: a page cannot make the scanner hold an
// endless attribute, and no link that long could be requested anyway. A report whose tag,
// attribute or value was cut is dropped rather than passed on truncated.
inline constexpr std::size_t HTML_MAX_TEXT = 64 * 1024;

class CHtml {
public:
    CHtml();

    void Reset();
    // Scans `length` bytes; the state carries over to the next call. `sink` must not be null.
    void Feed(const char* data, std::size_t length, CHtmlSink* sink);
    void ScanChar(unsigned char c);

    int m_nScanState = SCAN_TEXT;
    std::string m_strValue;
    std::string m_strAttribute;
    std::string m_strTag;
    CHtmlSink* m_pSink = nullptr;
    unsigned m_nCut = 0;  // HTML_CUT_* bits: which of the three texts reached HTML_MAX_TEXT
};

enum : unsigned {
    HTML_CUT_TAG = 1,
    HTML_CUT_ATTRIBUTE = 2,
    HTML_CUT_VALUE = 4,
};
