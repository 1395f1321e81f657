#pragma once
// The skip-existing test of a whole job. Asking the file system about every tile while the
// host lock is held makes every worker queue behind directory lookups that wait on the other
// workers' file creations. Instead each directory is listed once, the first time a tile in it
// is tested: a name that was not there is not tested further, and a name that was there is
// confirmed with FileExists, so the result stays "the file can be opened for reading".

#include <string>
#include <unordered_map>
#include <unordered_set>

class CExistingFiles {
public:
    // Forgets every listing; the next test lists afresh.
    void Clear() { m_directories.clear(); }

    // True when the file at `path` can be opened for reading, asking the file system only
    // for names that were in the directory's listing or were tested before in this job: the
    // job writes no name it has not tested first. Only a file that another program creates
    // during the job goes unnoticed.
    bool Exists(const std::string& path);

private:
    std::unordered_map<std::string, std::unordered_set<std::string>> m_directories;
};
