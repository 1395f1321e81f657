#pragma once
// Fetches a source's document (capabilities or TileJSON) with one GET, under the rules of the
// job's own requests: http and https only, TLS verified, no redirect followed, the job's
// proxy and connect time-out, a receive time-out, and a size limit.

#include <cstddef>
#include <string>

#include "engine/JobSettings.h"
#include "source/SourceDocument.h"

inline constexpr std::size_t MOST_SOURCE_BYTES = 16u << 20;

// The body of a 200 answer (decoded when it came compressed). False with a message that
// names the URL's problem: the library's error, the status (and Location of a redirect), or
// a body beyond MOST_SOURCE_BYTES. `answered` gets the HTTP status when the server answered.
bool FetchSourceDocument(const std::string& url, const JobSettings& settings, std::string& body,
                         std::string& error, long* answered = nullptr);

// The document of a source the user names: a capabilities or TileJSON URL, or a server's base
// address. An address whose query has no REQUEST is read as given first; when that is no
// source document but the server answered, the WMS's and then the WMTS's GetCapabilities
// request is added, as GIS programs do with a base address. `read` is the URL whose document came; the error is the
// address's own when no guess gave a document either.
bool FetchSource(const std::string& url, const JobSettings& settings, SourceDocument& document,
                 std::string& read, std::string& error);
