#pragma once
// Form fields: one name and value pair each, joined into a query or encoded into a POST body.

#include <string>
#include <string_view>
#include <vector>

struct FormField {
    std::string m_strName;
    std::string m_strValue;

    bool operator==(const FormField&) const = default;
};

using FormFieldList = std::vector<FormField>;

// name=value pairs in order, joined by "&", nothing escaped; no fields give "".
std::string JoinFormFields(const FormFieldList& fields);

// What goes between a GET request's object and its joined form fields: "?", or where the
// object already holds a query "&" (and nothing without fields), so that a URL with its own
// query keeps it intact.
std::string_view FieldSeparator(std::string_view object, std::string_view joinedFields);

// The POST body for a form text: the text percent-encoded as a URL path would be (up to
// the first "?" or "#"), then "%20" turned into "+" and "%26" back into "&".
std::string EncodeFormBody(const std::string& formText);
