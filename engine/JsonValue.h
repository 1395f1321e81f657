#pragma once
// A small JSON reader with firm limits, for TileJSON documents (hostile input like any answer
// of a server, or a file's metadata): the size of the document, the nesting and the number of
// values are bounded, and nothing is read recursively deeper than the nesting limit.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct JsonLimits {
    std::size_t m_nMaxBytes = 4u << 20;
    std::size_t m_nMaxDepth = 32;
    std::size_t m_nMaxValues = 200000;
};

struct JsonMember;

struct JsonValue {
    enum class Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    Kind m_kind = Kind::NUL;
    bool m_bValue = false;
    double m_dValue = 0;
    std::string m_strValue;             // a string, UTF-8
    std::vector<JsonValue> m_items;     // an array
    std::vector<JsonMember> m_members;  // an object, in order

    // The first member of that name, or null (also when this is no object).
    const JsonValue* Member(std::string_view name) const;
    bool IsNumber() const { return m_kind == Kind::NUMBER; }
    bool IsString() const { return m_kind == Kind::STRING; }
};

struct JsonMember {
    std::string m_strName;
    JsonValue m_value;
    // Where the value's text lies in the document read, so that it can be kept as it was.
    std::size_t m_nValueBegin = 0;
    std::size_t m_nValueEnd = 0;
};

// Reads `document` (one value, blanks around it). False with `error` set.
bool ReadJson(std::string_view document, JsonValue& value, std::string& error,
              const JsonLimits& limits = JsonLimits{});
