#pragma once
// The record of the job that wrote an MBTiles file, in a table of its own (`vesk_shard`, one
// row) that map readers do not look at: which job (a fingerprint of the settings that decide
// its tiles, the shape file's bytes included), which shard of it, how many tiles the shard
// planned, and how it ended. A file is marked complete only by a job that ended with every
// planned tile done.

#include <cstdint>
#include <string>

struct JobSettings;

struct ShardRecord {
    std::string m_strFingerprint;  // 64 hex digits
    std::string m_strPlan;         // JobPlanSummary, for messages
    std::string m_strVersion;      // the program's that wrote it
    std::uint32_t m_nShardIndex = 0;
    std::uint32_t m_nShardCount = 1;
    std::uint64_t m_nJobTiles = 0;  // the whole job's
    std::uint64_t m_nPlanned = 0;   // this shard's
    std::uint64_t m_nStored = 0;    // of the planned, in the file (fetched now or before)
    std::uint64_t m_nMissing = 0;
    std::uint64_t m_nFailed = 0;
    bool m_bComplete = false;
};

// The SHA-256 of the job's identity (engine/JobRecord.h), with the bytes of its shape file
// when it has one, as 64 hex digits. False with `error` when the shape file cannot be read.
bool JobFingerprint(const JobSettings& settings, std::string& fingerprint, std::string& error);

// The version written into records.
const char* RecordVersion();
