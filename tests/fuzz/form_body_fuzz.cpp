// EncodeFormBody on any form text: up to the first "?" or "#" the body holds only bytes a URL
// may carry and every "%" starts an escape; from there on it is the form text's own tail with
// only "%20" and "%26" turned into "+" and "&".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/Text.h"
#include "html/FormFields.h"

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsAllowedInHead(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) {
        return false;
    }
    static const std::string UNSAFE = "\"<>{}|\\^~[]`";
    return UNSAFE.find(static_cast<char>(c)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string body = EncodeFormBody(text);

    const std::size_t bodyTail = body.find_first_of("?#");
    const std::size_t head = bodyTail == std::string::npos ? body.size() : bodyTail;
    for (std::size_t i = 0; i < head; ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (!IsAllowedInHead(c)) {
            std::abort();
        }
        if (c == '%' && !(i + 2 < head && IsHexDigit(body[i + 1]) && IsHexDigit(body[i + 2]))) {
            std::abort();
        }
    }

    const std::size_t textTail = text.find_first_of("?#");
    if ((textTail == std::string::npos) != (bodyTail == std::string::npos)) {
        std::abort();
    }
    if (textTail != std::string::npos) {
        const std::string tail =
            ReplaceAll(ReplaceAll(text.substr(textTail), "%20", "+"), "%26", "&");
        if (body.compare(bodyTail, std::string::npos, tail) != 0) {
            std::abort();
        }
    }
    return 0;
}
