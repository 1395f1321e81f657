// ParseUrl on any text: it must not crash; a URL it accepts gives a server without blanks,
// control bytes or URL delimiters, an object that starts with "/" and holds no blank or
// control byte before its query, and splitting the URL put back together from those parts
// gives the same parts again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/RequestTemplate.h"

namespace {

bool IsControlOrBlank(unsigned char c) {
    return c <= 0x20 || c == 0x7F;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    CRequestTemplate request;
    if (!request.ParseUrl(url)) {
        Check(request.m_strServer.empty() && request.m_strObject.empty());
        return 0;
    }
    Check(!request.m_strServer.empty());
    for (const char c : request.m_strServer) {
        Check(!IsControlOrBlank(static_cast<unsigned char>(c)) && c != '/' && c != '?' &&
              c != '#' && c != '@');
    }
    Check(!request.m_strScheme.empty());
    for (const char c : request.m_strScheme) {
        Check(!(c >= 'A' && c <= 'Z'));
    }
    const std::string& object = request.m_strObject;
    Check(!object.empty() && object.front() == '/');
    Check(object.find('#') == std::string::npos);
    const std::size_t query = object.find('?');
    for (std::size_t i = 0; i < object.size() && i < query; ++i) {
        Check(!IsControlOrBlank(static_cast<unsigned char>(object[i])) &&
              static_cast<unsigned char>(object[i]) < 0x80);
    }
    // The object grows only by escapes (three bytes for one) and a leading "/".
    Check(object.size() <= 3 * size + 1);

    // Put together again with an explicit port, the URL splits into the same parts.
    if (request.m_nPort != 0) {
        const std::string again = request.m_strScheme + "://" + request.m_strServer + ":" +
                                  std::to_string(request.m_nPort) + object;
        CRequestTemplate second;
        Check(second.ParseUrl(again));
        Check(second.m_strServer == request.m_strServer);
        Check(second.m_strObject == object);
        Check(second.m_nPort == request.m_nPort);
        Check(second.m_strScheme == request.m_strScheme);
    }
    return 0;
}
