#include "output/MosaicRunner.h"
#include "output/TileStores.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

extern char** environ;

std::string MosaicProgram() {
    // An explicit choice wins (tests, or a copy installed elsewhere).
    if (const char* chosen = std::getenv("VESK_MOSAIC"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    std::error_code ignored;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (!self.empty()) {
        // Installed side by side, or in the build tree's output/ beside cli/.
        for (const auto& candidate :
             {self.parent_path() / "vesk-mosaic",
              self.parent_path().parent_path() / "output" / "vesk-mosaic"}) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
    }
    return "vesk-mosaic";
}

int RunMosaic(const std::vector<std::string>& args, std::string& error) {
    const std::string program = MosaicProgram();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        error = "cannot run " + program + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "lost " + program + ": " + std::strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    error = program + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

std::int32_t MosaicZoom(const JobSettings& settings) {
    return settings.Area.empty() ? settings.Zoom1 : settings.Zoom2;
}

std::vector<std::string> MosaicArguments(const JobSettings& settings, const std::string& from,
                                         const std::string& picture) {
    std::vector<std::string> args = {"--from", from, "--zoom",
                                     std::to_string(MosaicZoom(settings))};
    if (!settings.Area.empty()) {
        args.insert(args.end(), {"--area", settings.Area});
    }
    // A folder's tiles are found by the job's file mask and scheme; a file knows its own.
    // The mask goes along whatever it holds ({q}.png as much as {z}/{x}/{y}.png): the
    // picture's default mask names no other job's files, and a mask that the picture cannot
    // read is refused there with its reason.
    if (!TileStores().ForPath(from)->IsFile()) {
        if (!settings.Filemask.empty()) {
            args.insert(args.end(), {"--mask", settings.Filemask});
        }
        // vesk-mosaic reads a folder as XYZ unless told otherwise.
        if (IsGridScheme(settings.Scheme) && settings.Scheme != SCHEME_XYZ) {
            args.insert(args.end(), {"--scheme", FindScheme(settings.Scheme)->m_szName});
        }
    }
    args.push_back(picture);
    return args;
}
