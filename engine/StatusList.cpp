/*
 * Reads a typed list of status codes in one pass, so "204, 404 410" gives 204, 404 and 410 in that
 * order, duplicates kept. The codes gather in a local vector that replaces the caller's only once
 * the whole text is accepted.
 */
#include "engine/StatusList.h"

#include <utility>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool ParseStatusList(const std::string& text, std::vector<long>& codes) {
    std::vector<long> parsed;
    bool afterComma = false;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            break;
        }
        if (text[i] == ',') {
            // ",404", "204,,404": a comma stands only between two codes.
            if (parsed.empty() || afterComma) {
                return false;
            }
            afterComma = true;
            ++i;
            continue;
        }
        const std::size_t start = i;
        long value = 0;
        // Four digits are enough to see that a number is too long, and they keep the value from
        // overflowing: "2040" fails the range check.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        if (i == start || value < 201 || value > 599) {
            return false;
        }
        if (i < text.size() && !IsBlank(text[i]) && text[i] != ',') {
            return false;
        }
        parsed.push_back(value);
        afterComma = false;
    }
    // A comma at the end has no code after it: "204," is refused.
    if (afterComma) {
        return false;
    }
    codes = std::move(parsed);
    return true;
}
