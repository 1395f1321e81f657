#pragma once
// Makes a link found on a page absolute against the page's URL.

#include <string>

// The absolute URL for `link` found on the page at `base`, or "" for a link that cannot be
// downloaded (mailto:, javascript:, gopher:).
std::string ResolveUrl(std::string link, std::string base);
