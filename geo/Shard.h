#pragma once
// One of N disjoint parts of a job, so that N processes (on one machine or many) share a large
// area without talking to each other. Shards count from 0, like a Kubernetes Indexed Job's
// JOB_COMPLETION_INDEX and a Slurm array's SLURM_ARRAY_TASK_ID by default.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct Shard {
    std::uint32_t m_nIndex = 0;  // 0 .. m_nCount - 1
    std::uint32_t m_nCount = 1;  // 1: the whole job
};

// Reads "I/N" (spaces allowed around both numbers). Returns "" and fills `shard`, or the
// message to show.
std::string ParseShard(std::string_view text, Shard& shard);

// The shard's part of `total` tiles in the job's global order: [first, end). Shard I takes
// [floor(total * I / N), floor(total * (I + 1) / N)), so the parts are disjoint, cover every
// tile, and differ in size by at most one tile; computed without overflow for any total.
std::pair<std::uint64_t, std::uint64_t> ShardTiles(std::uint64_t total, const Shard& shard);
