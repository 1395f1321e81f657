/*
 * Judges a set of MBTiles files against each other, to tell which shards of one job are done,
 * missing or to be run again. InspectShardFile reads one file and leaves the verdict open when
 * that succeeds: an empty reason means readable but not yet judged. SortShards needs the whole
 * set, since it first settles which job and split the files belong to and then gives each readable
 * file its state. Complete, Rerun and Problems only read the report it returns.
 */
#include "output/ShardCheck.h"

#include <algorithm>
#include <map>

#include "geo/Shard.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesLock.h"

namespace {

std::string ShardName(const ShardRecord& record) {
    return "shard " + std::to_string(record.m_nShardIndex) + "/" +
           std::to_string(record.m_nShardCount);
}

// The value most often seen, the first seen of those on a tie.
template <typename T>
T MostCommon(const std::vector<T>& values) {
    // Counts first and then walks the values in their given order, so the strict comparison lets
    // the first of equals win: of A, B, B, A both count 2 and A is returned. No values give T's
    // empty value, 0 or an empty string here.
    std::map<T, std::size_t> counts;
    for (const T& value : values) {
        ++counts[value];
    }
    T best{};
    std::size_t most = 0;
    for (const T& value : values) {
        if (counts[value] > most) {
            most = counts[value];
            best = value;
        }
    }
    return best;
}

}  // namespace

const char* ShardStateName(ShardState state) {
    switch (state) {
        case ShardState::DONE:
            return "done";
        case ShardState::INCOMPLETE:
            return "incomplete";
        case ShardState::FOREIGN:
            return "foreign";
        case ShardState::DUPLICATE:
            return "duplicate";
        case ShardState::BUSY:
            return "busy";
        case ShardState::UNREADABLE:
            break;
    }
    return "unreadable";
}

bool ReadShardFile(CMbtilesDb& db, ShardFile& file) {
    std::string error;
    const int read = db.GetShardRecord(file.m_record, error);
    // A readable file without a record is no failure: it only leaves m_bRecord false. The count is
    // skipped when the record failed, so the error keeps the first cause.
    if (read < 0 || !db.CountTiles(file.m_nTiles, error)) {
        file.m_nState = ShardState::UNREADABLE;
        file.m_strReason = error;
        return false;
    }
    file.m_bRecord = read == 1;
    return true;
}

ShardFile InspectShardFile(const std::string& path) {
    ShardFile file;
    file.m_strPath = path;
    // Declared before the database so that it is destroyed after it: the lock outlasts the open
    // file.
    CMbtilesLock lock;
    CMbtilesDb db;
    std::string error;
    if (!lock.Acquire(path, false, false, error)) {
        file.m_nState = lock.InUse() ? ShardState::BUSY : ShardState::UNREADABLE;
        file.m_strReason = error;
        return file;
    }
    if (!db.OpenForReading(path, error)) {
        file.m_strReason = error;
        return file;
    }
    ReadShardFile(db, file);
    return file;
}

ShardReport SortShards(std::vector<ShardFile> files, const std::string& expected) {
    ShardReport report;
    std::vector<std::string> prints;
    for (const ShardFile& file : files) {
        if (file.m_strReason.empty() && file.m_bRecord) {
            prints.push_back(file.m_record.m_strFingerprint);
        }
    }
    // A given fingerprint overrules the vote, even when no file matches it; the counts below then
    // stay empty and m_nCount is 0.
    report.m_strFingerprint = !expected.empty() ? expected : MostCommon(prints);
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> totals;
    for (const ShardFile& file : files) {
        if (file.m_strReason.empty() && file.m_bRecord &&
            file.m_record.m_strFingerprint == report.m_strFingerprint) {
            counts.push_back(file.m_record.m_nShardCount);
            totals.push_back(file.m_record.m_nJobTiles);
            if (report.m_strPlan.empty()) {
                report.m_strPlan = file.m_record.m_strPlan;
            }
        }
    }
    report.m_nCount = MostCommon(counts);
    report.m_nJobTiles = MostCommon(totals);

    std::map<std::uint32_t, std::string> held;  // shard -> the first file that holds it
    for (ShardFile& file : files) {
        if (!file.m_strReason.empty()) {
            continue;  // busy or unreadable, said already
        }
        const ShardRecord& r = file.m_record;
        const auto [first, end] = ShardTiles(r.m_nJobTiles, {r.m_nShardIndex, r.m_nShardCount});
        // Holds for the four branches that follow; the later ones replace it. None of the four
        // enters its file in held, so the shard can still be found missing or supplied by a later
        // file.
        file.m_nState = ShardState::FOREIGN;
        if (!file.m_bRecord) {
            file.m_strReason = "no shard record (not written by a job of this program)";
        } else if (r.m_strFingerprint != report.m_strFingerprint) {
            file.m_strReason = "another job (" + r.m_strPlan + ")";
            if (!report.m_strPlan.empty() || !expected.empty()) {
                file.m_strReason += expected.empty() ? " than the others (" + report.m_strPlan + ")"
                                                     : " than the one given";
            }
        } else if (r.m_nShardCount != report.m_nCount || r.m_nJobTiles != report.m_nJobTiles) {
            file.m_strReason = ShardName(r) + " of " + std::to_string(r.m_nJobTiles) +
                               " tiles, the others of " + std::to_string(report.m_nCount) +
                               " shards of " + std::to_string(report.m_nJobTiles);
        } else if (r.m_nPlanned != end - first) {
            file.m_strReason = ShardName(r) + " planned " + std::to_string(r.m_nPlanned) +
                               " tiles where the job's split gives it " +
                               std::to_string(end - first);
        } else if (const auto it = held.find(r.m_nShardIndex); it != held.end()) {
            // The order of the files decides: the first to hold a shard keeps it, even unfinished,
            // and a finished second copy is still a DUPLICATE.
            file.m_nState = ShardState::DUPLICATE;
            file.m_strReason = ShardName(r) + " again (also in " + it->second + ")";
        } else if (!r.m_bComplete) {
            // Held though not finished, so the shard stays out of m_missing; Rerun finds it by its
            // state.
            held.emplace(r.m_nShardIndex, file.m_strPath);
            file.m_nState = ShardState::INCOMPLETE;
            // A killed job's record still has the counts of its start: the file says more.
            file.m_strReason = ShardName(r) + " did not finish (" + std::to_string(file.m_nTiles) +
                               " of " + std::to_string(r.m_nPlanned) +
                               " planned tiles in the file, " + std::to_string(r.m_nMissing) +
                               " missing, " + std::to_string(r.m_nFailed) + " failed)";
        } else if (file.m_nTiles != r.m_nStored) {
            held.emplace(r.m_nShardIndex, file.m_strPath);
            // With 100 tiles in the record, 98 in the file make the shard INCOMPLETE and so one to
            // run again, while 103 make it FOREIGN, since the record does not account for the
            // surplus.
            file.m_nState =
                file.m_nTiles < r.m_nStored ? ShardState::INCOMPLETE : ShardState::FOREIGN;
            file.m_strReason = ShardName(r) + " holds " + std::to_string(file.m_nTiles) +
                               " tiles where its record says " + std::to_string(r.m_nStored);
        } else {
            held.emplace(r.m_nShardIndex, file.m_strPath);
            file.m_nState = ShardState::DONE;
        }
    }
    for (std::uint32_t i = 0; i < report.m_nCount; ++i) {
        if (held.count(i) == 0) {
            report.m_missing.push_back(i);
            // A long list of missing shards is said by number, never by the tile.
            if (report.m_missing.size() >= 100000) {
                // From here on m_missing has only the lowest 100000 numbers, and its size is no
                // longer sure to be the full count.
                break;
            }
        }
    }
    report.m_files = std::move(files);
    return report;
}

bool ShardReport::Complete() const {
    // all_of is true for an empty list, hence the separate test for files. One extra file is
    // enough to fail: four done shards and a duplicate of one are not complete.
    return m_nCount > 0 && m_missing.empty() && !m_files.empty() &&
           std::all_of(m_files.begin(), m_files.end(),
                       [](const ShardFile& f) { return f.m_nState == ShardState::DONE; });
}

std::vector<std::uint32_t> ShardReport::Rerun() const {
    std::vector<std::uint32_t> shards = m_missing;
    for (const ShardFile& file : m_files) {
        if (file.m_nState == ShardState::INCOMPLETE) {
            shards.push_back(file.m_record.m_nShardIndex);
        }
    }
    // unique drops only equal neighbours, so the sort has to come first. Missing 1 and 4 with 2
    // incomplete give 1, 2, 4.
    std::sort(shards.begin(), shards.end());
    shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
    return shards;
}

std::string ShardReport::Problems() const {
    std::string text;
    for (const ShardFile& file : m_files) {
        if (file.m_nState != ShardState::DONE) {
            text += file.m_strPath + ": " + ShardStateName(file.m_nState) + ": " +
                    file.m_strReason + "\n";
        }
    }
    if (!m_missing.empty()) {
        text += "missing: shard";
        text += m_missing.size() == 1 ? " " : "s ";
        for (std::size_t i = 0; i < m_missing.size() && i < 50; ++i) {
            text += (i > 0 ? ", " : "") + std::to_string(m_missing[i]);
        }
        if (m_missing.size() > 50) {
            text += ", ...";
        }
        text += " of " + std::to_string(m_nCount) + "\n";
    }
    // Without files there is nothing to list, and an empty text would read as no problem at all.
    if (m_nCount == 0 && text.empty()) {
        text = "no file has a shard record\n";
    }
    return text;
}
