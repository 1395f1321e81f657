/*
 * Splits a typed URL into scheme, server, object and port, and carries them with the method,
 * headers and file mask from a job's template to each worker's request. ParseUrl works on local
 * strings and writes the members only after its last check, so a refused URL leaves the object as
 * it was. SetOptions does not touch the URL parts, so the two can be called in either order before
 * CopyFrom hands the result on.
 */
#include "engine/RequestTemplate.h"

namespace {

bool IsSchemeChar(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) {
        return letter;
    }
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The port a scheme uses when the URL names none; 0 where there is no obvious one.
std::uint16_t DefaultPort(const std::string& scheme) {
    static const struct {
        const char* m_szScheme;
        std::uint16_t m_nPort;
    } PORTS[] = {{"http", 80}, {"https", 443}, {"ftp", 21},   {"gopher", 70},
                 {"ws", 80},   {"wss", 443},   {"telnet", 23}};
    for (const auto& entry : PORTS) {
        if (scheme == entry.m_szScheme) {
            return entry.m_nPort;
        }
    }
    return 0;
}

// Bytes that cannot stand in a request line: spaces, control bytes and bytes above 127.
// Braces are kept so that variables stay recognisable; '%' is kept so that escapes typed by
// the user are not escaped twice.
bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c >= 0x7F;
}

}  // namespace

bool CRequestTemplate::ParseUrl(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) {
        return false;
    }
    std::string scheme;
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        const char c = url[i];
        if (!IsSchemeChar(c, i == 0)) {
            return false;
        }
        // DefaultPort compares with lower-case names, so "HTTPS" still gets 443.
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }

    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) {
        authorityEnd = url.size();
    }
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // User name and password are not part of the request; drop them as a browser would.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        // Cutting at the last '@' keeps a password's own '@' out of the host: "u:p@q@host" gives
        // "host".
        authority.erase(0, at + 1);
    }

    std::string host = authority;
    std::string portText;
    const std::size_t bracketEnd = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // Only a colon after the bracket starts a port: "[::1]:8080" splits into "[::1]" and "8080",
    // while the colons of a bare "[::1]" belong to the address.
    if (colon != std::string::npos && (bracketEnd == std::string::npos || colon > bracketEnd)) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        // Blanks and control bytes refuse the host; bytes from 0x80 up pass unchanged.
        if (NeedsEscape(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            return false;
        }
    }
    if (host.front() == '[' && host.back() != ']') {
        return false;
    }

    std::uint16_t port = DefaultPort(scheme);
    // An empty port text, as in "host:", keeps the scheme's default.
    if (!portText.empty()) {
        // Five digits hold the value to 99999 at most, so it cannot overflow before the range
        // check.
        if (portText.size() > 5) {
            return false;
        }
        std::uint32_t value = 0;
        for (const char c : portText) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value == 0 || value > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(value);
    }

    // The object: path and query. The fragment never reaches the server, so it is dropped.
    std::string rest = url.substr(authorityEnd);
    if (const std::size_t hash = rest.find('#'); hash != std::string::npos) {
        rest.erase(hash);
    }
    std::string object;
    if (rest.empty() || rest.front() != '/') {
        object = "/";
    }
    const std::size_t queryStart = rest.find('?');
    static const char HEX[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Unsigned, so that byte 0xE9 gives the indices 14 and 9 and becomes "%E9"; a negative
        // char would index outside HEX.
        const unsigned char c = static_cast<unsigned char>(rest[i]);
        if (i < queryStart && NeedsEscape(c)) {
            object.push_back('%');
            object.push_back(HEX[c >> 4]);
            object.push_back(HEX[c & 0x0F]);
        } else {
            object.push_back(static_cast<char>(c));
        }
    }

    m_strServer = host;
    m_strObject = object;
    m_nPort = port;
    m_strScheme = scheme;
    return true;
}

void CRequestTemplate::SetOptions(std::int32_t method, const std::string& headers,
                                  const std::string& filemask, const std::string& path) {
    m_nMethod = method;
    m_strHeaders = headers;
    m_strFilemask = filemask;
    m_strPath = path;
}

void CRequestTemplate::CopyFrom(const CRequestTemplate& other) {
    if (&other == this) {
        return;
    }
    m_strServer = other.m_strServer;
    m_strObject = other.m_strObject;
    m_strHeaders = other.m_strHeaders;
    m_strPath = other.m_strPath;
    m_strFilemask = other.m_strFilemask;
    m_nPort = other.m_nPort;
    m_nMethod = other.m_nMethod;
    m_bLinkMode = other.m_bLinkMode;
    m_strScheme = other.m_strScheme;
    // A template's empty validators clear the conditions that the previous tile left in a worker's
    // request.
    m_strIfNoneMatch = other.m_strIfNoneMatch;
    m_strIfModifiedSince = other.m_strIfModifiedSince;
}
