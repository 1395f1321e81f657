/*
 * Builds a JSON string literal in one pass over the bytes. JsonString escapes quotes, backslashes
 * and control characters itself and asks Utf8Length about each byte from 0x80 up: a complete
 * sequence is copied whole, a stray byte becomes an escape of its own.
 */
#include "cli/JsonText.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at `i` (2 to 4), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    // C0 and C1 could only start overlong forms, and F5 and above would exceed 0x10FFFF, so none
    // of them counts as a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, min = 0x80, code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, min = 0x800, code = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, min = 0x10000, code = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // For C3 A9 the lead byte leaves 3, and 3 * 64 + 0x29 makes 0xE9.
        code = (code << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 for 0, and the surrogates, which UTF-8 may not
    // encode.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string result = "\"";
    result.reserve(text.size() + 2);
    char escape[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
                result += "\\\"";
                continue;
            case '\\':
                result += "\\\\";
                continue;
            case '\n':
                result += "\\n";
                continue;
            case '\r':
                result += "\\r";
                continue;
            case '\t':
                result += "\\t";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            result += escape;
        } else if (byte < 0x80) {
            result += static_cast<char>(byte);
        } else if (const std::size_t length = Utf8Length(text, i); length > 0) {
            result.append(text, i, length);
            // One less than the length, because the loop's ++i takes the last step.
            i += length - 1;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            result += escape;
        }
    }
    result += '"';
    return result;
}
