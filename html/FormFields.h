#pragma once
// Form fields: one name and value pair each, joined into a query or encoded into a POST body.

#include <string>
#include <vector>

struct FormField {
    std::string m_strName;
    std::string m_strValue;

    bool operator==(const FormField&) const = default;
};

using FormFieldList = std::vector<FormField>;

// name=value pairs in order, joined by "&", nothing escaped; no fields give "".
std::string JoinFormFields(const FormFieldList& fields);

// The POST body for a form text: the text percent-encoded as a URL path would be (up to
// the first "?" or "#"), then "%20" turned into "+" and "%26" back into "&".
std::string EncodeFormBody(const std::string& formText);
