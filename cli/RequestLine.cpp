/*
 * Turns a tile's request into one line of tab-separated columns. FormatRequestLine gets the URL
 * from RequestUrl and sends each column after the method through EscapeControls, so the only raw
 * tabs left are the separators. Form fields go into the URL for method 1 and into a fourth column
 * for method 2.
 */
#include "cli/RequestLine.h"

#include "engine/RequestTemplate.h"
#include "html/FormFields.h"

std::string EscapeControls(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            result += "\\t";
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\\') {
            // Doubled so that a backslash followed by t in the text cannot be mistaken for an
            // escaped tab.
            result += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            result += "\\x";
            // Byte 0x1B becomes \x1B: the high half picks 1, the low half B.
            result += HEX[byte >> 4];
            result += HEX[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result;
}

std::string RequestUrl(const CRequestTemplate& request) {
    const std::string scheme = request.m_strScheme.empty() ? "http" : request.m_strScheme;
    std::string url = scheme + "://";
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, a false positive inside
    // std::string) on "literal" + std::string.
    // An IPv6 address needs its brackets back in a URL.
    if (request.m_strServer.find(':') != std::string::npos && request.m_strServer.front() != '[') {
        url += '[';
        url += request.m_strServer;
        url += ']';
    } else {
        url += request.m_strServer;
    }
    const unsigned defaultPort = scheme == "https" ? 443 : 80;
    // Port 0 is left out like the default one: https with 0 or 443 shows no port, https with 80
    // shows :80.
    if (request.m_nPort != 0 && request.m_nPort != defaultPort) {
        url += ':';
        url += std::to_string(request.m_nPort);
    }
    url += request.m_strObject;
    if (request.m_nMethod == 1) {
        const std::string fields = JoinFormFields(request.m_fields);
        url += FieldSeparator(request.m_strObject, fields);
        url += fields;
    }
    return url;
}

std::string FormatRequestLine(const CRequestTemplate& request, const std::string& target) {
    std::string line = request.m_nMethod == 2 ? "POST" : "GET";
    line += '\t';
    line += EscapeControls(RequestUrl(request));
    line += '\t';
    line += EscapeControls(target.empty() ? request.m_strPath + request.m_strFilemask : target);
    if (request.m_nMethod == 2) {
        // Added for each POST, even when the body is empty, so the number of columns depends on
        // the method alone.
        line += '\t';
        line += EscapeControls(EncodeFormBody(JoinFormFields(request.m_fields)));
    }
    return line;
}
