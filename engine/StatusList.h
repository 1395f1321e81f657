#pragma once
// The list of HTTP statuses that a job takes as "no tile here", as the user types it.

#include <string>
#include <vector>

// The statuses of a text such as "204,404" (commas, blanks or both between them), each a
// whole number from 201 to 599: 200 is a tile and 1xx never end an answer. "" gives none.
// False, with `codes` untouched, for any other text.
bool ParseStatusList(const std::string& text, std::vector<long>& codes);
