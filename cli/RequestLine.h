#pragma once
// One tile's request as a line of text: method, full URL, target file and (for POST) the body,
// tab-separated, with control characters and backslashes escaped so that a line stays a line.

#include <string>

class CRequestTemplate;

// The URL the request goes to: scheme, host, the port when it is not the scheme's default,
// the object, and for GET the form fields as a query.
std::string RequestUrl(const CRequestTemplate& request);

// `target` is what the third column names: the file for a tree (empty: the request's own path
// and file mask), or the tile's place for a store in a file.
std::string FormatRequestLine(const CRequestTemplate& request, const std::string& target = {});

// "\t", "\n", "\r" and "\\" spelt as escapes, other control bytes as "\xHH".
std::string EscapeControls(const std::string& text);
