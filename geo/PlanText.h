#pragma once
// The plan as text, for a look before a large job: per zoom level the tile ranges (the
// scheme's numbering), the tiles and blocks, then the total; with a shard, the shard's part.

#include <cstdint>
#include <string>

class CAreaPlan;

// 1234567 as "1,234,567", whatever the locale.
std::string FormatCount(std::uint64_t value);

// One line per zoom level and a total line, each ending in "\n". Costs O(zoom levels).
std::string FormatPlan(const CAreaPlan& plan);
