#pragma once
// A text as a JSON string literal, quotes included. Valid UTF-8 passes through; any other
// byte is taken as Latin-1, so the result is always valid JSON.

#include <string>

std::string JsonString(const std::string& text);
