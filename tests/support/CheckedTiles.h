#pragma once
// Checked tiles of a store in one file against what a reader of the file sees in it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "engine/TileStore.h"
#include "tests/support/SqliteRows.h"

namespace vesktest {

// For every place of `zooms` (rows from the north), whether the store's HasImage says what
// `sql` shows: a place that it lists (zoom, column, row, hex of the first bytes), named as
// `name` names it, is an image when those bytes begin as a PNG's, else no image; a place it
// does not list is not stored. Returns how many it shows that are no image.
inline int ExpectCheckedAsTheFileShows(
    CTileStore& store, const std::string& path, const std::string& sql,
    std::initializer_list<int> zooms,
    const std::function<std::string(int, std::int64_t, std::int64_t)>& name) {
    std::map<std::string, std::string> heads;
    for (const auto& row : SqlRows(path, sql)) {
        heads[row[0] + "/" + row[1] + "/" + row[2]] = row[3];
    }
    int notImages = 0;
    for (const int zoom : zooms) {
        for (std::int64_t y = 0; y < (std::int64_t{1} << zoom); ++y) {
            for (std::int64_t x = 0; x < (std::int64_t{1} << zoom); ++x) {
                const auto it = heads.find(name(zoom, x, y));
                const CTileStore::Stored expected =
                    it == heads.end()                       ? CTileStore::Stored::NONE
                    : it->second.rfind("89504E47", 0) == 0 ? CTileStore::Stored::IMAGE
                                                            : CTileStore::Stored::NOT_IMAGE;
                notImages += expected == CTileStore::Stored::NOT_IMAGE;
                TileKey key;
                key.m_nZoom = zoom;
                key.m_nColumn = x;
                key.m_nRow = y;
                EXPECT_EQ(store.HasImage(key), expected) << name(zoom, x, y);
            }
        }
    }
    return notImages;
}

}  // namespace vesktest
