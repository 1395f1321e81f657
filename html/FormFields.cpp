#include "html/FormFields.h"

#include <string>

namespace {

// Any syntactically valid name does; the URL built with it is only split again, never sent.
constexpr char PLACEHOLDER_URL_PREFIX[] = "http://form.invalid";

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Bytes a URL may not carry as they are: control bytes, space, DEL, bytes above 127 and the
// characters RFC 1738 calls unsafe. "#" is not in the list because the first "#" ends the
// escaped part; "%" is decided by the caller.
bool IsUnsafe(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) {
        return true;
    }
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '{':
        case '}':
        case '|':
        case '\\':
        case '^':
        case '~':
        case '[':
        case ']':
        case '`':
            return true;
        default:
            return false;
    }
}

// Percent-encodes a URL the way a browser canonicalises one before sending it: upper-case hex,
// nothing changed from the first "?" or "#" on. A "%" that already starts an escape ("%20") is
// kept, so a form text may carry escapes of its own; any other "%" becomes "%25". Dot segments
// are left alone: the path here is form data, not a path.
std::string Canonicalize(const std::string& url) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size() + url.size() / 4);
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c == '?' || c == '#') {
            out.append(url, i, std::string::npos);
            break;
        }
        const bool escape =
            c == '%' ? !(i + 2 < url.size() && IsHexDigit(url[i + 1]) && IsHexDigit(url[i + 2]))
                     : IsUnsafe(c);
        if (escape) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// "%20" into "+", then "%26" into "&", as the two ReplaceAll calls would do it, in one linear
// pass: neither replacement can form or break an occurrence of either text, so one pass gives
// the same body, without moving the rest of a long text at every space.
std::string PlusAndAmpersand(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '2' &&
            (text[i + 2] == '0' || text[i + 2] == '6')) {
            out.push_back(text[i + 2] == '0' ? '+' : '&');
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string JoinFormFields(const FormFieldList& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) {
            text.push_back('&');
        }
        text += fields[i].m_strName;
        text.push_back('=');
        text += fields[i].m_strValue;
    }
    return text;
}

// The body is what a browser would send as the path of "http://<placeholder>/<form text>",
// without its leading "/", with every "%20" turned into "+" and then every "%26" into "&". No
// length limit is imposed on the text.
std::string EncodeFormBody(const std::string& formText) {
    const std::string prefix = PLACEHOLDER_URL_PREFIX;
    const std::string url = Canonicalize(prefix + "/" + formText);
    // The URL was built here, so its object starts right after the placeholder host.
    return PlusAndAmpersand(url.substr(prefix.size() + 1));
}

std::string_view FieldSeparator(std::string_view object, std::string_view joinedFields) {
    if (object.find('?') == std::string_view::npos) {
        return "?";
    }
    return joinedFields.empty() ? "" : "&";
}
