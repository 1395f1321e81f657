#pragma once
// Where the rows of a square of places lie in their table. A square that one job wrote is one
// stretch of the table, which reads faster in the table's own order than through the places'
// index (each row of which may be on another page of the table).

#include <sqlite3.h>

#include <cstdint>

struct RowidStretch {
    // The columns to select over the square's places, and their answer.
    static constexpr const char* SELECT = "min(rowid), max(rowid), count(*)";
    void Read(sqlite3_stmt* row) {
        m_nFirst = sqlite3_column_int64(row, 0);
        m_nLast = sqlite3_column_int64(row, 1);
        m_nCount = sqlite3_column_int64(row, 2);
    }
    // Whether the stretch holds less than twice the square's rows.
    bool Compact() const { return m_nLast - m_nFirst < 2 * m_nCount; }

    std::int64_t m_nFirst = 0;
    std::int64_t m_nLast = 0;
    std::int64_t m_nCount = 0;
};
