#pragma once
// The dot-dot pass of link resolution as plainly written, in place and quadratic: the oracle
// that the unit tests and the fuzzer hold the linear pass to.

#include <string>

namespace vesktest {

// A "/" is a path slash unless it is the slash right after a ":" or the one after that "//".
inline std::string DotDotReference(std::string r) {
    auto isPathSlash = [&r](std::size_t i) {
        return r[i] == '/' && !(i >= 1 && r[i - 1] == ':') &&
               !(i >= 2 && r[i - 2] == ':' && r[i - 1] == '/');
    };
    std::size_t root = 0;
    while (root < r.size() && !isPathSlash(root)) {
        ++root;
    }
    std::size_t q = root;
    for (std::size_t i = root; i < r.size(); ++i) {
        if (r.compare(i, 3, "/..") == 0 && (i + 3 == r.size() || r[i + 3] == '/')) {
            r = r.substr(0, q + 1) + r.substr(i + 3 == r.size() ? r.size() : i + 4);
        }
        if (i < r.size() && r[i] == '/') {
            q = i;
        }
    }
    return r;
}

}  // namespace vesktest
