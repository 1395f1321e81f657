#include "html/Html.h"

namespace {

// Names are upper-cased for the ASCII letters only, by clearing bit 5; every other byte
// (bytes above 127 included) stays as it is, so no locale can change what a tag is called.
inline char UpperByte(unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c & ~0x20u : c);
}

// The scanner's state lives in a local while a chunk is scanned; it is stored before a report
// so that the sink sees the scanner as it stands after the byte.
inline void Report(CHtml& h, int state) {
    if (h.m_nCut != 0) {
        return;
    }
    h.m_nScanState = state;
    h.m_pSink->OnTag(h.m_strTag, h.m_strAttribute, h.m_strValue);
}

inline void Append(CHtml& h, std::string& text, unsigned cut, char c) {
    if (text.size() < HTML_MAX_TEXT) {
        text.push_back(c);
    } else {
        h.m_nCut |= cut;
    }
}

// One step per byte. Only the space (32) separates; tab and line breaks are ordinary bytes.
// A report hands the three texts to the sink and empties none of them: each is emptied or
// replaced only by the byte that starts its next use. Forced inline so that Feed's loop costs
// one switch per byte and no call.
[[gnu::always_inline]] inline void ScanStep(CHtml& h, int& state, unsigned char c) {
    switch (state) {
        case SCAN_TEXT:
            if (c == '<') {
                h.m_strTag.clear();
                h.m_nCut &= ~HTML_CUT_TAG;
                state = SCAN_TAG;
            }
            break;
        case SCAN_TAG:
            if (c == ' ') {
                state = SCAN_GAP;
            } else if (c == '!') {
                state = SCAN_BANG;
            } else if (c == '>') {
                state = SCAN_TEXT;
            } else {
                Append(h, h.m_strTag, HTML_CUT_TAG, UpperByte(c));
            }
            break;
        case SCAN_GAP:
            if (c == '>') {
                state = SCAN_TEXT;
            } else if (c != ' ') {
                h.m_strAttribute.assign(1, UpperByte(c));
                h.m_nCut &= ~HTML_CUT_ATTRIBUTE;
                state = SCAN_ATTR;
            }
            break;
        case SCAN_ATTR:
            if (c == '=') {
                h.m_strValue.clear();
                h.m_nCut &= ~HTML_CUT_VALUE;
                state = SCAN_VALUE;
            } else if (c == ' ') {
                state = SCAN_GAP;
            } else if (c == '>') {
                state = SCAN_TEXT;
            } else {
                Append(h, h.m_strAttribute, HTML_CUT_ATTRIBUTE, UpperByte(c));
            }
            break;
        case SCAN_VALUE:
            if (c == ' ') {
                state = SCAN_GAP;
                Report(h, state);
            } else if (c == '>') {
                state = SCAN_TEXT;
                Report(h, state);
            } else if (c == '"') {
                // What was collected before the quote stays part of the value.
                state = SCAN_QUOTED;
            } else {
                Append(h, h.m_strValue, HTML_CUT_VALUE, static_cast<char>(c));
            }
            break;
        case SCAN_QUOTED:
            if (c == '"') {
                state = SCAN_GAP;
                Report(h, state);
            } else {
                Append(h, h.m_strValue, HTML_CUT_VALUE, static_cast<char>(c));
            }
            break;
        case SCAN_COMMENT:
            if (c == '-') {
                state = SCAN_DASH;
            }
            break;
        case SCAN_DASH:
            state = c == '-' ? SCAN_DASHDASH : SCAN_COMMENT;
            break;
        case SCAN_DASHDASH:
            // A third dash does not keep the count at two: "--->" leaves the comment open.
            state = c == '>' ? SCAN_TEXT : SCAN_COMMENT;
            break;
        case SCAN_BANG:
            // "<!-" opens a comment with that first dash; any other byte is dropped and the
            // rest reads as attributes of the tag named so far.
            state = c == '-' ? SCAN_COMMENT : SCAN_GAP;
            break;
        default:
            // Only reachable when a caller stored a foreign value in the public state.
            state = SCAN_TEXT;
            break;
    }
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
    m_nCut = 0;
}

[[gnu::flatten]] void CHtml::Feed(const char* data, std::size_t length, CHtmlSink* sink) {
    m_pSink = sink;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    int state = m_nScanState;
    for (std::size_t i = 0; i < length; ++i) {
        ScanStep(*this, state, p[i]);
    }
    m_nScanState = state;
}

void CHtml::ScanChar(unsigned char c) {
    int state = m_nScanState;
    ScanStep(*this, state, c);
    m_nScanState = state;
}
