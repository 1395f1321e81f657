/*
 * Parses a JSON document into a tree of JsonValue by recursive descent. ReadJson() checks the size
 * and clears the result, then a CJsonReader runs over the text with one cursor, m_nAt. Value()
 * picks the method by the first character, and Array() and Object() call Value() again for what
 * they hold. A parsing method that succeeds leaves the cursor just past what it read; the first
 * failure records its reason and ends the whole read.
 */
#include "engine/JsonValue.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace {

// Good for one document, as the cursor, the value count and the error are not reset. It holds a
// view of the text and a reference to the limits, so both must outlive it.
class CJsonReader {
public:
    CJsonReader(std::string_view text, const JsonLimits& limits) : m_text(text), m_limits(limits) {}

    bool Read(JsonValue& value, std::string& error) {
        SkipBlanks();
        if (!Value(value, 0)) {
            // The position is the cursor's, which may already be past the character at fault: "[1
            // 2]" reports byte 4, since the 2 at byte 3 was taken while looking for a comma.
            error = m_strError + " at byte " + std::to_string(m_nAt);
            return false;
        }
        SkipBlanks();
        if (m_nAt != m_text.size()) {
            error = "text after the value at byte " + std::to_string(m_nAt);
            return false;
        }
        return true;
    }

private:
    bool Fail(const char* why) {
        if (m_strError.empty()) {
            m_strError = why;
        }
        return false;
    }

    void SkipBlanks() {
        while (m_nAt < m_text.size() && (m_text[m_nAt] == ' ' || m_text[m_nAt] == '\t' ||
                                         m_text[m_nAt] == '\n' || m_text[m_nAt] == '\r')) {
            ++m_nAt;
        }
    }

    bool Literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" just compares unequal. What
        // follows the word is left to the caller: "truex" passes here and fails there on the x.
        if (m_text.substr(m_nAt, word.size()) != word) {
            return Fail("an unknown word");
        }
        m_nAt += word.size();
        return true;
    }

    bool Value(JsonValue& value, std::size_t depth) {
        // Containers count as well as their items, member names do not: [1,2] is three values.
        if (++m_nValues > m_limits.m_nMaxValues) {
            return Fail("too many values");
        }
        if (m_nAt >= m_text.size()) {
            return Fail("the document ends where a value should be");
        }
        const char c = m_text[m_nAt];
        if (c == '{' || c == '[') {
            // depth is the number of containers around this value. With a limit of 2, [[1]] is
            // read and [[[1]]] is refused. The limit also bounds the recursion and so the stack it
            // takes.
            if (depth + 1 > m_limits.m_nMaxDepth) {
                return Fail("values nested too deep");
            }
            return c == '{' ? Object(value, depth + 1) : Array(value, depth + 1);
        }
        if (c == '"') {
            value.m_kind = JsonValue::Kind::STRING;
            return String(value.m_strValue);
        }
        if (c == 't' || c == 'f') {
            value.m_kind = JsonValue::Kind::BOOLEAN;
            value.m_bValue = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value.m_kind = JsonValue::Kind::NUL;
            return Literal("null");
        }
        return Number(value);
    }

    // Checks the JSON grammar by hand before the conversion, since std::from_chars would also take
    // "1." or "01".
    bool Number(JsonValue& value) {
        const std::size_t begin = m_nAt;
        auto digits = [this] {
            const std::size_t from = m_nAt;
            while (m_nAt < m_text.size() && m_text[m_nAt] >= '0' && m_text[m_nAt] <= '9') {
                ++m_nAt;
            }
            return m_nAt > from;
        };
        if (m_nAt < m_text.size() && m_text[m_nAt] == '-') {
            ++m_nAt;
        }
        const std::size_t integer = m_nAt;
        if (!digits()) {
            return Fail("not a value");
        }
        // A leading zero must be the only digit before the point: "0" and "-0.5" pass, while
        // "-012" has three digits from integer on and is refused.
        if (m_text[integer] == '0' && m_nAt - integer > 1) {
            return Fail("a number with a leading zero");
        }
        if (m_nAt < m_text.size() && m_text[m_nAt] == '.') {
            ++m_nAt;
            if (!digits()) {
                return Fail("a number without digits after its point");
            }
        }
        if (m_nAt < m_text.size() && (m_text[m_nAt] == 'e' || m_text[m_nAt] == 'E')) {
            ++m_nAt;
            if (m_nAt < m_text.size() && (m_text[m_nAt] == '+' || m_text[m_nAt] == '-')) {
                ++m_nAt;
            }
            if (!digits()) {
                return Fail("a number without digits in its exponent");
            }
        }
        // from_chars keeps the decimal point whatever the locale.
        const char* first = m_text.data() + begin;
        const char* last = m_text.data() + m_nAt;
        double number = 0;
        const auto result = std::from_chars(first, last, number);
        if (result.ec == std::errc::result_out_of_range) {
            return Fail("a number out of range");
        }
        if (result.ec != std::errc() || result.ptr != last) {
            return Fail("not a number");
        }
        value.m_kind = JsonValue::Kind::NUMBER;
        // A double cannot hold every large whole number: 9007199254740993 is stored as
        // 9007199254740992.
        value.m_dValue = number;
        return true;
    }

    // Puts six bits in each trailing byte and the rest in the lead byte: U+00E9 becomes 0xC3 0xA9.
    // String() passes no surrogates and nothing above 0x10FFFF.
    static void AppendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Reads exactly four digits from the cursor, which is already past the u: "00e9" gives 14 * 16
    // + 9 = 233.
    bool Hex4(std::uint32_t& code) {
        if (m_nAt + 4 > m_text.size()) {
            return Fail("a short \\u escape");
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_nAt++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return Fail("a bad \\u escape");
            }
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Appends to out, so callers pass an empty string. The cursor must be on the opening quote and
    // ends past the closing one.
    bool String(std::string& out) {
        ++m_nAt;  // the opening quote
        while (m_nAt < m_text.size()) {
            const char c = m_text[m_nAt++];
            if (c == '"') {
                return true;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return Fail("a control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_nAt >= m_text.size()) {
                break;
            }
            const char e = m_text[m_nAt++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!Hex4(code)) {
                        return false;
                    }
                    if (code >= 0xD800 && code < 0xDC00 && m_text.substr(m_nAt, 2) == "\\u") {
                        m_nAt += 2;
                        std::uint32_t low = 0;
                        if (!Hex4(low)) {
                            return false;
                        }
                        if (low < 0xDC00 || low > 0xDFFF) {
                            return Fail("a bad surrogate pair");
                        }
                        // Each half carries ten bits above the first 0x10000 codes. For D83D DE00,
                        // 0x3D << 10 is 0xF400; with 0x200 and 0x10000 added that makes 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        return Fail("a lone surrogate");
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    return Fail("a bad escape in a string");
            }
        }
        return Fail("a string without its closing quote");
    }

    bool Array(JsonValue& value, std::size_t depth) {
        value.m_kind = JsonValue::Kind::ARRAY;
        ++m_nAt;
        SkipBlanks();
        // The empty array is settled before the loop, because the loop demands a value after the
        // bracket and after each comma. That is why "[1,]" fails.
        if (m_nAt < m_text.size() && m_text[m_nAt] == ']') {
            ++m_nAt;
            return true;
        }
        while (true) {
            SkipBlanks();
            // The item is read in place. The reference stays valid during the recursion, as deeper
            // calls add to the item's own lists and not to this one.
            value.m_items.emplace_back();
            if (!Value(value.m_items.back(), depth)) {
                return false;
            }
            SkipBlanks();
            if (m_nAt >= m_text.size()) {
                return Fail("an array without its closing bracket");
            }
            const char c = m_text[m_nAt++];
            if (c == ']') {
                return true;
            }
            if (c != ',') {
                return Fail("an array item not followed by \",\" or \"]\"");
            }
        }
    }

    bool Object(JsonValue& value, std::size_t depth) {
        value.m_kind = JsonValue::Kind::OBJECT;
        ++m_nAt;
        SkipBlanks();
        if (m_nAt < m_text.size() && m_text[m_nAt] == '}') {
            ++m_nAt;
            return true;
        }
        while (true) {
            SkipBlanks();
            if (m_nAt >= m_text.size() || m_text[m_nAt] != '"') {
                return Fail("an object member without a quoted name");
            }
            std::string name;
            if (!String(name)) {
                return false;
            }
            SkipBlanks();
            if (m_nAt >= m_text.size() || m_text[m_nAt] != ':') {
                return Fail("an object member's name not followed by \":\"");
            }
            ++m_nAt;
            SkipBlanks();
            // The two offsets mark the value's bytes in the document, with the end excluded and
            // filled in once the value is read. For {"a": 12} they become 6 and 8. A repeated name
            // adds another member.
            value.m_members.push_back(JsonMember{std::move(name), JsonValue{}, m_nAt, m_nAt});
            if (!Value(value.m_members.back().m_value, depth)) {
                return false;
            }
            value.m_members.back().m_nValueEnd = m_nAt;
            SkipBlanks();
            if (m_nAt >= m_text.size()) {
                return Fail("an object without its closing brace");
            }
            const char c = m_text[m_nAt++];
            if (c == '}') {
                return true;
            }
            if (c != ',') {
                return Fail("an object member not followed by \",\" or \"}\"");
            }
        }
    }

    std::string_view m_text;
    const JsonLimits& m_limits;
    std::size_t m_nAt = 0;
    std::size_t m_nValues = 0;
    std::string m_strError;
};

}  // namespace

// Returns the first match in document order: for {"a":1,"a":2} it finds the 1. The pointer leads
// into this value's own list, so it must not be used after that list changes.
const JsonValue* JsonValue::Member(std::string_view name) const {
    for (const JsonMember& member : m_members) {
        if (member.m_strName == name) {
            return &member.m_value;
        }
    }
    return nullptr;
}

// A document over the size limit is refused with value untouched; a later failure leaves in value
// what was read until then.
bool ReadJson(std::string_view document, JsonValue& value, std::string& error,
              const JsonLimits& limits) {
    if (document.size() > limits.m_nMaxBytes) {
        error = "the document is larger than " + std::to_string(limits.m_nMaxBytes >> 20) + " MiB";
        return false;
    }
    // The reader appends to strings, items and members, so leftovers from an earlier use would mix
    // with the new content.
    value = JsonValue{};
    CJsonReader reader(document, limits);
    return reader.Read(value, error);
}
