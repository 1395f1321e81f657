#pragma once
// Where finished tiles go. The front end chooses a store for a job (the folder of files, an
// MBTiles file) as it chooses the worker factory; the dispatcher asks it what is already there,
// and each download streams one attempt's body into a writer of it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/Freshness.h"
#include "engine/JobRecord.h"

struct JobSettings;
class CTilePlan;
class CJobBlocks;

// A tile's identity: its place in the scheme's grid (zoom, XYZ column and row, meaningful with
// a scheme) and its expanded file name relative to the target directory.
struct TileKey {
    std::int32_t m_nZoom = 0;
    std::int64_t m_nColumn = 0;
    std::int64_t m_nRow = 0;  // XYZ numbering, from the north
    std::string m_strName;
    // The dispatcher's name for the tile, handed back by a store that commits it later.
    std::uint64_t m_nToken = 0;
};

// Told about tiles whose writer's Commit only queued them: from the store's writer thread,
// once the batch that holds them is in the file for good, or has failed.
class CCommitSink {
public:
    virtual ~CCommitSink() = default;
    virtual void TilesCommitted(const std::uint64_t* tokens, std::size_t count) = 0;
    virtual void TilesLost(const std::uint64_t* tokens, std::size_t count,
                           const std::string& error) = 0;
};

// One attempt's body on its way into the store. A writer is reused from tile to tile by its
// worker, so that no tile costs an allocation.
class CTileWriter {
public:
    virtual ~CTileWriter() = default;
    // Starts an attempt for `key`. False with ErrorText() when nothing can be written.
    virtual bool Begin(const TileKey& key) = 0;
    // False with ErrorText() (a write error, a full disk).
    virtual bool Write(const char* data, std::size_t length) = 0;
    // Makes the attempt's bytes the tile under its final name or key, whole or not at all.
    virtual bool Commit() = 0;
    // Drops the attempt. With `keepPartial` what was written stays where the user can find it
    // (the folder store's "$" file); otherwise nothing of it remains.
    virtual void Abandon(bool keepPartial) = 0;
    virtual const std::string& ErrorText() const = 0;
    // Refreshing: the validators of the answer that the next Commit stores; the store keeps
    // them with the tile where it can.
    virtual void SetValidators(const TileValidators& /*validators*/) {}
    // The server found the stored tile `key` unchanged: its age starts again now, and new
    // validators of the answer (where it sent any) replace the kept ones. Nothing is begun.
    // False with ErrorText().
    virtual bool Renew(const TileKey& /*key*/, const TileValidators& /*validators*/) {
        return true;
    }
};

class CTileStore {
public:
    virtual ~CTileStore() = default;
    // Before a job: prepares the store for `settings`. "" or the text that refuses the start.
    virtual std::string Open(const JobSettings& settings) = 0;
    // At the start, before Open: "" or the text that refuses a sized plan whose tiles this
    // store could not keep apart (the folder: file names that clash or leave the target).
    virtual std::string CheckPlan(const JobSettings& /*settings*/, const CTilePlan& /*plan*/) {
        return {};
    }
    // The same over a job of several blocks, before its first block is sized.
    virtual std::string CheckJob(const JobSettings& /*settings*/, const CJobBlocks& /*blocks*/) {
        return {};
    }
    // Skip-existing: whether the tile is already stored. Called by one worker at a time (the
    // dispatcher has a lock for it), outside the host lock; it should still be cheap (no
    // file-system call per tile where it can be helped), as the next Has waits for it.
    virtual bool Has(const TileKey& key) = 0;
    // Skip-existing with checked tiles: what is stored as `key`. A stored tile that is no image
    // by its first bytes (an error page of an earlier run) is fetched again. A store that
    // cannot tell takes what it has for images.
    enum class Stored { NONE, IMAGE, NOT_IMAGE };
    virtual Stored HasImage(const TileKey& key) { return Has(key) ? Stored::IMAGE : Stored::NONE; }
    // Skip-existing over a run of tiles that a worker has claimed together: `stored[i]` is
    // what HasImage (with `checkImage`) or Has (IMAGE or NONE) says of `keys[i]`. One worker
    // at a time unless ConcurrentHas; a store that reads its places in ranges reads a run's
    // at once.
    virtual void HasRun(const TileKey* keys, std::size_t count, bool checkImage, Stored* stored) {
        for (std::size_t i = 0; i < count; ++i) {
            stored[i] = checkImage ? HasImage(keys[i]) : Has(keys[i]) ? Stored::IMAGE : Stored::NONE;
        }
    }
    // Whether several workers may call HasRun at once (the dispatcher's lock is then not
    // taken around it).
    virtual bool ConcurrentHas() const { return false; }
    // Refreshing: what is stored as `key` (checked by its first bytes with `checkImage`, else
    // taken for an image), when it was stored or last found unchanged, and the server's
    // validators kept with it. A store that keeps no age leaves `fresh` at its start: old.
    virtual Stored Freshness(const TileKey& key, bool checkImage, TileFreshness& fresh) {
        fresh = TileFreshness{};
        return checkImage ? HasImage(key) : Has(key) ? Stored::IMAGE : Stored::NONE;
    }
    // A note for the user on how the store keeps ages ("" for none), once the job has run:
    // the folder where its file system keeps no extended attributes.
    virtual std::string Note() const { return {}; }
    // A writer for one worker; owned by the caller, used on one thread at a time.
    virtual CTileWriter* NewWriter() = 0;
    // Before Open: a store that commits its tiles in batches on a thread of its own may let
    // its writers' Commit return as soon as the tile is queued, and tell `sink` about each
    // such tile (by its key's m_nToken) once its batch is committed or lost. True when it
    // will; null (the default) has every Commit wait for its batch.
    virtual bool DeferCommits(CCommitSink* /*sink*/) { return false; }
    // Returns once the sink has been told about every tile queued so far.
    virtual void Settle() {}
    // Before Open: the job's shard and its planned tiles, for a store that records them.
    virtual void SetJobFacts(const JobFacts& /*facts*/) {}
    // After the job's last tile, before Close: how the job ended.
    virtual void SetOutcome(const JobOutcome& /*outcome*/) {}
    // "" or why the store takes no more tiles (its file's disk is full): every tile's writer
    // fails with it from now on. Any thread.
    virtual std::string FailureText() { return {}; }
    // After the job's last tile: flushes and releases. "" or an error text (what the tiles'
    // writers have not said already).
    virtual std::string Close() = 0;
};
