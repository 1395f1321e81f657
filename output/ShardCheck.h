#pragma once
// Which shards of a job a set of MBTiles files holds: each file's record (output/ShardRecord.h)
// read and compared with the others', so that a merge joins only the complete, disjoint
// shards of one job and a scheduler can re-run only the shards that are not done.

#include <cstdint>
#include <string>
#include <vector>

#include "output/ShardRecord.h"

class CMbtilesDb;

enum class ShardState {
    DONE,        // complete, and the file holds exactly the tiles its record says
    INCOMPLETE,  // a shard of the job that did not end with every tile done
    FOREIGN,     // of another job or another split, without a record, or holding other tiles
    DUPLICATE,   // a shard that an earlier file holds already
    BUSY,        // a job is writing it now
    UNREADABLE,  // no such file, or no MBTiles file
};

const char* ShardStateName(ShardState state);

struct ShardFile {
    std::string m_strPath;
    ShardState m_nState = ShardState::UNREADABLE;
    bool m_bRecord = false;
    ShardRecord m_record;
    std::uint64_t m_nTiles = 0;  // in the file
    std::string m_strReason;     // why it is not done
};

struct ShardReport {
    std::vector<ShardFile> m_files;
    // The job that most files are of (or the expected one) and its number of shards; 0 when
    // no file has a record.
    std::string m_strFingerprint;
    std::string m_strPlan;
    std::uint32_t m_nCount = 0;
    std::uint64_t m_nJobTiles = 0;
    // Shards of 0..N-1 that no file holds, done or not.
    std::vector<std::uint32_t> m_missing;

    // Every shard 0..N-1 once, each done, and no other file.
    bool Complete() const;
    // The shards to run again: those incomplete and those missing, in order.
    std::vector<std::uint32_t> Rerun() const;
    // One line per file that is not done and one for the missing shards.
    std::string Problems() const;
};

// Reads `path`'s record and tile count from an open file. False with the reason in the
// file's state and reason.
bool ReadShardFile(CMbtilesDb& db, ShardFile& file);
// Opens `path` (a reader's lock: a file being written is BUSY) and reads it.
ShardFile InspectShardFile(const std::string& path);
// Sorts the files into states. `expected`: the fingerprint of the job they must be of; empty:
// the one most of them are of.
ShardReport SortShards(std::vector<ShardFile> files, const std::string& expected = "");
