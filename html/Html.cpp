#include "html/Html.h"

namespace {

// Names are upper-cased for the ASCII letters only, by clearing bit 5; every other byte
// (bytes above 127 included) stays as it is, so no locale can change what a tag is called.
inline char UpperByte(unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c & ~0x20u : c);
}

}  // namespace

CHtml::CHtml() {
    Reset();
}

void CHtml::Reset() {
    m_nScanState = SCAN_TEXT;
    m_strTag.clear();
    m_strAttribute.clear();
    m_strValue.clear();
}

void CHtml::Feed(const char* data, std::size_t length, CHtmlSink* sink) {
    m_pSink = sink;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        ScanChar(p[i]);
    }
}

// One step per byte. Only the space (32) separates; tab and line breaks are ordinary bytes.
// A report hands the three texts to the sink and empties none of them: each is emptied or
// replaced only by the byte that starts its next use.
void CHtml::ScanChar(unsigned char c) {
    switch (m_nScanState) {
        case SCAN_TEXT:
            if (c == '<') {
                m_strTag.clear();
                m_nScanState = SCAN_TAG;
            }
            break;
        case SCAN_TAG:
            if (c == ' ') {
                m_nScanState = SCAN_GAP;
            } else if (c == '!') {
                m_nScanState = SCAN_BANG;
            } else if (c == '>') {
                m_nScanState = SCAN_TEXT;
            } else {
                m_strTag.push_back(UpperByte(c));
            }
            break;
        case SCAN_GAP:
            if (c == '>') {
                m_nScanState = SCAN_TEXT;
            } else if (c != ' ') {
                m_strAttribute.assign(1, UpperByte(c));
                m_nScanState = SCAN_ATTR;
            }
            break;
        case SCAN_ATTR:
            if (c == '=') {
                m_strValue.clear();
                m_nScanState = SCAN_VALUE;
            } else if (c == ' ') {
                m_nScanState = SCAN_GAP;
            } else if (c == '>') {
                m_nScanState = SCAN_TEXT;
            } else {
                m_strAttribute.push_back(UpperByte(c));
            }
            break;
        case SCAN_VALUE:
            if (c == ' ') {
                m_pSink->OnTag(m_strTag, m_strAttribute, m_strValue);
                m_nScanState = SCAN_GAP;
            } else if (c == '>') {
                m_pSink->OnTag(m_strTag, m_strAttribute, m_strValue);
                m_nScanState = SCAN_TEXT;
            } else if (c == '"') {
                // What was collected before the quote stays part of the value.
                m_nScanState = SCAN_QUOTED;
            } else {
                m_strValue.push_back(static_cast<char>(c));
            }
            break;
        case SCAN_QUOTED:
            if (c == '"') {
                m_pSink->OnTag(m_strTag, m_strAttribute, m_strValue);
                m_nScanState = SCAN_GAP;
            } else {
                m_strValue.push_back(static_cast<char>(c));
            }
            break;
        case SCAN_COMMENT:
            if (c == '-') {
                m_nScanState = SCAN_DASH;
            }
            break;
        case SCAN_DASH:
            m_nScanState = c == '-' ? SCAN_DASHDASH : SCAN_COMMENT;
            break;
        case SCAN_DASHDASH:
            // A third dash does not keep the count at two: "--->" leaves the comment open.
            m_nScanState = c == '>' ? SCAN_TEXT : SCAN_COMMENT;
            break;
        case SCAN_BANG:
            // "<!-" opens a comment with that first dash; any other byte is dropped and the
            // rest reads as attributes of the tag named so far.
            m_nScanState = c == '-' ? SCAN_COMMENT : SCAN_GAP;
            break;
        default:
            // Only reachable when a caller stored a foreign value in the public state.
            m_nScanState = SCAN_TEXT;
            break;
    }
}
