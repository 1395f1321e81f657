/*
 * Builds the wording that lists the tile schemes by walking the table behind TileSchemes() on each
 * call, so the texts follow its rows and their order. The functions differ in which rows they take
 * and which field they print; all but the legend join their items through OrList.
 */
#include "geo/TileScheme.h"

#include <vector>

namespace {

// "a", "a or b", "a, b or c".
std::string OrList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            // The last item gets " or ", earlier ones a comma; a single item gets neither.
            out += i + 1 == items.size() ? " or " : ", ";
        }
        out += items[i];
    }
    return out;
}

// How running text names a scheme: a grid scheme by its label (an acronym such as XYZ), the
// plain block by its name ("none").
std::string Word(const TileScheme& scheme) {
    return scheme.m_bGrid ? scheme.m_szLabel : scheme.m_szName;
}

}  // namespace

std::string SchemeNamesText() {
    std::vector<std::string> names;
    // Two passes put the grid schemes first and keep table order within each group; one pass would
    // start with "none", the table's first row.
    for (const bool grid : {true, false}) {
        for (const TileScheme& scheme : TileSchemes()) {
            if (scheme.m_bGrid == grid) {
                names.emplace_back(scheme.m_szName);
            }
        }
    }
    return OrList(names);
}

std::string GridSchemeNamesText() {
    std::vector<std::string> names;
    for (const TileScheme& scheme : TileSchemes()) {
        if (scheme.m_bGrid) {
            names.emplace_back(scheme.m_szName);
        }
    }
    return OrList(names);
}

std::string GridSchemeLabelsText() {
    std::vector<std::string> labels;
    for (const TileScheme& scheme : TileSchemes()) {
        if (scheme.m_bGrid) {
            labels.emplace_back(scheme.m_szLabel);
        }
    }
    return OrList(labels);
}

std::string SchemeIdsText() {
    std::vector<std::string> ids;
    for (const TileScheme& scheme : TileSchemes()) {
        ids.push_back(std::to_string(scheme.m_nId) + " (" + Word(scheme) + ")");
    }
    return OrList(ids);
}

std::string SchemeIdsLegend() {
    std::string out;
    for (const TileScheme& scheme : TileSchemes()) {
        // The text is still empty only at the first scheme, so no comma leads the legend.
        out += (out.empty() ? "" : ", ") + std::to_string(scheme.m_nId) + " " + Word(scheme);
    }
    return out;
}
