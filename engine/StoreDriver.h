#pragma once
// The kinds of store a job can write into, each described by a driver: which outputs it
// takes, how it is shown and picked in a file dialog, how its writer side is made and how its
// tiles are read back. The front ends and the engine go through the registry and never name a
// kind; output/ registers every kind it has.

#include <memory>
#include <string>
#include <vector>

#include "engine/TileSource.h"
#include "engine/TileStore.h"

struct JobSettings;

class CStoreDriver {
public:
    virtual ~CStoreDriver() = default;
    // A short name for messages and options ("folder", "mbtiles").
    virtual const char* Name() const = 0;
    // What the GUI's output choice shows ("Folder", "MBTiles file").
    virtual std::string Label() const = 0;
    // The file dialog's filter ("MBTiles files (*.mbtiles)") and the suffix that a chosen name
    // gets when it lacks it ("mbtiles"); both empty for a store that is a folder.
    virtual std::string FileFilter() const = 0;
    virtual std::string Suffix() const = 0;
    // How a refusal names a file of this kind: "an MBTiles file (…/name.mbtiles)".
    virtual std::string Described() const = 0;
    // Whether the store's tiles live in one file named by the job's Output (else in a folder
    // under its Path, Output empty).
    bool IsFile() const { return !Suffix().empty(); }
    // Whether `path` (an Output, or the place a reader is pointed at) is one of this kind's.
    virtual bool Identify(const std::string& path) const = 0;
    // A new store, not yet opened.
    virtual std::unique_ptr<CTileStore> Make() const = 0;
    // The tiles that a job with `settings` stored, read back by key. Null with `error` when
    // they cannot be read (no such file yet is an error; no tile there is not).
    virtual std::unique_ptr<CTileSource> OpenSource(const JobSettings& settings,
                                                    std::string& error) const = 0;
};

class CStoreRegistry {
public:
    // Drivers are asked in the order added; the first that identifies a path takes it.
    void Add(std::unique_ptr<CStoreDriver> driver) { m_drivers.push_back(std::move(driver)); }
    const std::vector<std::unique_ptr<CStoreDriver>>& Drivers() const { return m_drivers; }

    // The driver of a job: its Output's kind, or the folder's for an empty Output. Null with
    // the text that refuses the start when no kind takes it.
    const CStoreDriver* ForJob(const JobSettings& settings, std::string& error) const;
    // The driver whose files `path` names, or the folder's (the place of a folder of tiles).
    const CStoreDriver* ForPath(const std::string& path) const;
    // Where a job's tiles are: its Output file, or its Path.
    static const std::string& Place(const JobSettings& settings);

private:
    const CStoreDriver* Folder() const;

    std::vector<std::unique_ptr<CStoreDriver>> m_drivers;
};
