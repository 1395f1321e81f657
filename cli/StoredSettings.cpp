#include "cli/StoredSettings.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#ifdef VESK_HAVE_STORE

namespace {

// This program's own path, or empty.
std::string OwnPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Where the module is: beside the installed program's library folder, or, for a program
// that runs from the build tree (and the tests), where the build made it. A program outside
// the build tree never loads a module from there.
std::vector<std::string> Candidates() {
    std::vector<std::string> paths;
    const std::string self = OwnPath();
    const std::size_t slash = self.rfind('/');
    if (slash != std::string::npos) {
        paths.push_back(self.substr(0, slash + 1) + VESK_STORED_RELATIVE);
    }
    const std::string root = std::string(VESK_BUILD_ROOT) + "/";
    if (self.compare(0, root.size(), root) == 0) {
        paths.push_back(VESK_STORED_BUILD);
    }
    return paths;
}

}  // namespace

bool LoadStoredSettings(JobSettings& settings, std::string& error) {
    void* module = nullptr;
    const std::vector<std::string> candidates = Candidates();
    // Appended piece by piece: GCC 12 at -O3 misreads a literal plus a string (-Wrestrict).
    std::string why = "no module";
    if (!candidates.empty()) {
        why += ' ';
        why += candidates.front();
    }
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), F_OK) != 0) {
            continue;
        }
        // Kept for the rest of the run: Qt is not made to be unloaded.
        module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) {
            break;
        }
        const char* text = ::dlerror();
        why = text != nullptr ? text : path;
    }
    if (module == nullptr) {
        error = "the settings store cannot be read (";
        error += why;
        error += ')';
        return false;
    }
    using Version = const char* (*)();
    using Size = std::size_t (*)();
    using Load = int (*)(JobSettings*);
    auto version = reinterpret_cast<Version>(::dlsym(module, "vesk_stored_version"));
    auto size = reinterpret_cast<Size>(::dlsym(module, "vesk_stored_object_size"));
    auto load = reinterpret_cast<Load>(::dlsym(module, "vesk_load_stored_settings"));
    if (version == nullptr || size == nullptr || load == nullptr ||
        std::strcmp(version(), VESK_VERSION) != 0 || size() != sizeof(JobSettings)) {
        error = "the settings store's module is not this program's";
        return false;
    }
    if (load(&settings) == 0) {
        error = "the settings store cannot be read";
        return false;
    }
    return true;
}

#else

bool LoadStoredSettings(JobSettings&, std::string& error) {
    error = "this vesk-cli was built without Qt";
    return false;
}

#endif
