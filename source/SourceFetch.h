#pragma once
// Fetches a source's document (capabilities or TileJSON) with one GET, under the rules of the
// job's own requests: http and https only, TLS verified, no redirect followed, the job's
// proxy and connect time-out, a receive time-out, and a size limit.

#include <cstddef>
#include <string>

#include "engine/JobSettings.h"

inline constexpr std::size_t MOST_SOURCE_BYTES = 16u << 20;

// The body of a 200 answer (decoded when it came compressed). False with a message that
// names the URL's problem: the library's error, the status (and Location of a redirect), or
// a body beyond MOST_SOURCE_BYTES.
bool FetchSourceDocument(const std::string& url, const JobSettings& settings, std::string& body,
                         std::string& error);
