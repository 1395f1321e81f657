#include "engine/NameCheck.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/Expand.h"
#include "engine/JobSettings.h"
#include "engine/TilePlan.h"

namespace {

std::string TileText(std::int32_t x, std::int32_t y) {
    return "the tile at column " + std::to_string(x) + ", row " + std::to_string(y);
}

std::string OutsideMessage(const std::string& name, std::int32_t x, std::int32_t y) {
    return "The file name \"" + name + "\" of " + TileText(x, y) +
           " cannot be written: a file name must not be empty, absolute, end with \"/\" or "
           "contain a \"..\" folder, so that every tile stays inside the target directory.";
}

std::string ClashMessage(const std::string& name, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                         std::int32_t y2) {
    return "The file mask gives two tiles the same file name: " + TileText(x1, y1) + " and " +
           TileText(x2, y2) + " of the block would both be stored as \"" + name +
           "\", and one of them would be lost.\nMake the names unique with a larger "
           "\"Minimal width of {tilex}, {tiley}\" (or of {x}, {y}) or with a separator in the "
           "file mask, such as {tilex}_{tiley}.gif.";
}

}  // namespace

bool IsNameBeneath(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string_view NamePrefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
}

std::string CheckFileNames(const JobSettings& settings, const CTilePlan& plan) {
    const std::string& mask = settings.Filemask;
    const std::string_view prefix = NamePrefix(settings.Path);
    const bool timed =
        ExpandVariables(mask, settings, 0, 0, 1) != ExpandVariables(mask, settings, 0, 0, 2);
    // A hash and the row-order index of every name: a few MiB for the largest plan, where a set
    // of the names themselves would take several times that.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes;
    if (!timed) {
        hashes.reserve(static_cast<std::size_t>(plan.TileCount()));
    }
    const std::hash<std::string> hash;
    std::string relative(prefix);
    for (std::int32_t y = 0; y < plan.m_nTilesY; ++y) {
        for (std::int32_t x = 0; x < plan.m_nTilesX; ++x) {
            const std::string name = ExpandVariables(mask, settings, x, y, 0);
            if (prefix.empty()
                    ? !IsNameBeneath(name)
                    : !IsNameBeneath(relative.replace(prefix.size(), std::string::npos, name))) {
                return OutsideMessage(name, x, y);
            }
            if (!timed) {
                hashes.emplace_back(hash(name), static_cast<std::uint32_t>(y * plan.m_nTilesX + x));
            }
        }
    }
    std::sort(hashes.begin(), hashes.end());
    // Among the tiles whose names equal an earlier tile's, the first in row order is reported,
    // with the earliest tile of that name. Equal hashes are compared by their names.
    std::uint32_t bestFirst = 0;
    std::uint32_t bestSecond = UINT32_MAX;
    std::string bestName;
    auto place = [&plan](std::uint32_t index, std::int32_t& x, std::int32_t& y) {
        x = static_cast<std::int32_t>(index % static_cast<std::uint32_t>(plan.m_nTilesX));
        y = static_cast<std::int32_t>(index / static_cast<std::uint32_t>(plan.m_nTilesX));
    };
    for (std::size_t i = 0; i < hashes.size();) {
        std::size_t end = i + 1;
        while (end < hashes.size() && hashes[end].first == hashes[i].first) {
            ++end;
        }
        if (end - i > 1) {
            // Sorted by index within the run, so the first index of each name comes first.
            std::unordered_map<std::string, std::uint32_t> first;
            for (std::size_t k = i; k < end; ++k) {
                std::int32_t x = 0;
                std::int32_t y = 0;
                place(hashes[k].second, x, y);
                std::string name = ExpandVariables(mask, settings, x, y, 0);
                const auto [it, added] = first.emplace(name, hashes[k].second);
                if (!added && hashes[k].second < bestSecond) {
                    bestFirst = it->second;
                    bestSecond = hashes[k].second;
                    bestName = std::move(name);
                }
            }
        }
        i = end;
    }
    if (bestSecond == UINT32_MAX) {
        return "";
    }
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
    place(bestFirst, x1, y1);
    place(bestSecond, x2, y2);
    return ClashMessage(bestName, x1, y1, x2, y2);
}
