#pragma once
// A property a fuzz target holds: its failure is a finding (libFuzzer keeps the input).

#include <cstdlib>

namespace vfuzz {

inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace vfuzz
