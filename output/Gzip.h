#pragma once
// gzip (RFC 1952) through zlib: what PMTiles readers take for directories and metadata, and
// what vector tiles are often served as.

#include <cstddef>
#include <string>
#include <string_view>

bool GzipBytes(std::string_view in, std::string& out, std::string& error);
// At most `limit` bytes come out; a stream that would give more is an error, as is one that
// ends early or has bytes after its end.
bool GunzipBytes(std::string_view in, std::size_t limit, std::string& out, std::string& error);
