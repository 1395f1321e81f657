#include "engine/OpenFiles.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>

long RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);  // where refused, the old limit stays: not fatal
    }
    return OpenFileLimit();
}

long OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(LONG_MAX)) {
        return LONG_MAX;
    }
    return static_cast<long>(limit.rlim_cur);
}

bool IsOutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

std::string OutOfDescriptorsText() {
    return "too many open files (limit " + std::to_string(OpenFileLimit()) + ")";
}

std::size_t KeptDescriptors(std::size_t wanted) {
    // The rest goes to the sockets (up to three for each worker), the file threads' and the
    // program's own descriptors.
    constexpr std::size_t FEWEST = 4;
    const long quarter = OpenFileLimit() / 4;
    return std::max(FEWEST, std::min(wanted, static_cast<std::size_t>(std::max(0L, quarter))));
}
