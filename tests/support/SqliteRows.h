#pragma once
// Reading an SQLite file directly in tests, past the code under test.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

namespace vesktest {

// The rows of a query, every value as text ("NULL" for none); a failure to open or prepare
// fails the test.
inline std::vector<std::vector<std::string>> SqlRows(const std::string& path,
                                                     const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// The first column of each row mapped to its second.
inline std::map<std::string, std::string> SqlPairs(const std::string& path,
                                                   const std::string& sql) {
    std::map<std::string, std::string> pairs;
    for (const auto& row : SqlRows(path, sql)) {
        if (row.size() >= 2) {
            pairs[row[0]] = row[1];
        }
    }
    return pairs;
}

// Bytes as upper-case hexadecimal, as SQLite's hex() writes them.
inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace vesktest
