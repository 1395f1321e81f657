/*
 * Chooses the driver for a job or a path by asking the registered ones in order. ForJob refuses a
 * non-empty Output that no file driver identifies, while ForPath falls back to the folder. The
 * registry owns the drivers it returns, so callers must not delete them.
 */
#include "engine/StoreDriver.h"

#include "engine/JobSettings.h"

const CStoreDriver* CStoreRegistry::Folder() const {
    for (const auto& driver : m_drivers) {
        // An empty suffix marks a folder store; the first one added wins.
        if (!driver->IsFile()) {
            return driver.get();
        }
    }
    return nullptr;
}

const CStoreDriver* CStoreRegistry::ForJob(const JobSettings& settings, std::string& error) const {
    if (settings.Output.empty()) {
        if (const CStoreDriver* folder = Folder()) {
            return folder;
        }
        error = "No store can hold the tiles of this job";
        return nullptr;
    }
    for (const auto& driver : m_drivers) {
        if (driver->IsFile() && driver->Identify(settings.Output)) {
            return driver.get();
        }
    }
    // The refusal lists each file kind, joined by " or ", or says "a folder" when there is none.
    std::string kinds;
    for (const auto& driver : m_drivers) {
        if (driver->IsFile()) {
            kinds += (kinds.empty() ? "" : " or ") + driver->Described();
        }
    }
    error = "Output must name " + (kinds.empty() ? std::string("a folder") : kinds) + ", not \"" +
            settings.Output + "\"";
    return nullptr;
}
const CStoreDriver* CStoreRegistry::ForPath(const std::string& path) const {
    for (const auto& driver : m_drivers) {
        if (driver->IsFile() && driver->Identify(path)) {
            return driver.get();
        }
    }
    return Folder();
}

const std::string& CStoreRegistry::Place(const JobSettings& settings) {
    // The result refers into `settings` and must not outlive it.
    return settings.Output.empty() ? settings.Path : settings.Output;
}
