/*
 * Turns the text I/N into a checked shard, and a shard into its range of tile numbers. ParseShard
 * writes to its output only once both numbers have passed, so a failed parse leaves the caller's
 * shard unchanged. ShardTiles relies on the index being below the count and does not test it.
 */
#include "geo/Shard.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "geo/GeoText.h"

namespace {

constexpr const char* SHARD_FORM =
    "Shard needs the form I/N, for example 0/4 (shards count from 0)";

// Digits only, no sign. Out of range reads as a failure with `tooLarge` set.
bool ReadCount(std::string_view text, std::uint32_t& value, bool& tooLarge) {
    text = TrimBlanks(text);
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ec == std::errc::result_out_of_range) {
        tooLarge = true;
        return false;
    }
    // from_chars stops at the first byte that is no digit, so "4x" yields 4 but is refused because
    // the end was not reached.
    return result.ec == std::errc() && result.ptr == end;
}

// floor(total * part / count) for part <= count, in 64 bits: with total = q * count + r it is
// q * part + floor(r * part / count), and r * part < count^2 < 2^64.
std::uint64_t Cut(std::uint64_t total, std::uint64_t part, std::uint64_t count) {
    const std::uint64_t q = total / count;
    const std::uint64_t r = total % count;
    // For 10 tiles, part 3 of 4: q = 2, r = 2, so 6 + 6 / 4 = 7.
    return q * part + r * part / count;
}

}  // namespace

std::string ParseShard(std::string_view text, Shard& shard) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return SHARD_FORM;
    }
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    bool tooLarge = false;
    if (!ReadCount(text.substr(0, slash), index, tooLarge) ||
        !ReadCount(text.substr(slash + 1), count, tooLarge)) {
        if (tooLarge) {
            return "Shard: at most " + std::to_string(std::numeric_limits<std::uint32_t>::max()) +
                   " shards";
        }
        return SHARD_FORM;
    }
    // Must precede the index test, whose message computes count - 1 and would wrap at 0.
    if (count == 0) {
        return "Shard: the number of shards must be at least 1";
    }
    if (index >= count) {
        return "Shard: the index must lie between 0 and " + std::to_string(count - 1) +
               " (shards count from 0)";
    }
    shard.m_nIndex = index;
    shard.m_nCount = count;
    return "";
}

std::pair<std::uint64_t, std::uint64_t> ShardTiles(std::uint64_t total, const Shard& shard) {
    if (shard.m_nCount <= 1) {
        return {0, total};
    }
    // One shard's end is the next one's start: 10 tiles in 4 shards cut at 0, 2, 5, 7, 10.
    return {Cut(total, shard.m_nIndex, shard.m_nCount),
            Cut(total, std::uint64_t{shard.m_nIndex} + 1, shard.m_nCount)};
}
