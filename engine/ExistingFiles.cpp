#include "engine/ExistingFiles.h"

#include <dirent.h>

#include "engine/TilePlan.h"

bool CExistingFiles::Exists(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto it = m_directories.find(directory);
    if (it == m_directories.end()) {
        it = m_directories.emplace(directory, std::unordered_set<std::string>()).first;
        if (DIR* dir = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                it->second.emplace(entry->d_name);
            }
            ::closedir(dir);
        }
    }
    // A name seen before, in the listing or tested earlier in this job (a file mask can give
    // two tiles the same name), is asked of the file system; a new name cannot exist yet.
    if (it->second.insert(name).second) {
        return false;
    }
    return FileExists(path);
}
