// ResolveUrl on any link and base (the input split at a place the first byte chooses): it must
// not crash, give "" exactly for the links it refuses, stay within the length of its inputs,
// keep the host of an "http://host/..." base for every relative link, and resolve ".." in an
// absolute link exactly as the plain in-place pass does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "html/ResolveUrl.h"
#include "tests/support/DotDotReference.h"

namespace {

bool IsRefused(const std::string& link) {
    return link.find("mailto:") != std::string::npos ||
           link.find("javascript:") != std::string::npos ||
           link.find("gopher:") != std::string::npos;
}

bool IsHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// "http://" and a host of letters, digits, "." and "-" with an optional ":" and port digits,
// ending at a "/" or the end of the base; "" when the base is not of that form.
std::string PlainHttpAuthority(const std::string& base) {
    const std::string scheme = "http://";
    if (base.compare(0, scheme.size(), scheme) != 0) {
        return std::string();
    }
    std::size_t i = scheme.size();
    while (i < base.size() && IsHostByte(base[i])) {
        ++i;
    }
    if (i == scheme.size()) {
        return std::string();
    }
    if (i < base.size() && base[i] == ':') {
        const std::size_t digits = ++i;
        while (i < base.size() && base[i] >= '0' && base[i] <= '9') {
            ++i;
        }
        if (i == digits) {
            return std::string();
        }
    }
    if (i < base.size() && base[i] != '/') {
        return std::string();
    }
    return base.substr(0, i);
}

using vesktest::DotDotReference;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = data[0] % (input.size() + 1);
    const std::string link = input.substr(0, cut);
    const std::string base = input.substr(cut);

    const std::string result = ResolveUrl(link, base);

    if (result.empty() != IsRefused(link)) {
        std::abort();
    }
    if (result.size() > link.size() + base.size() + 2) {
        std::abort();
    }
    const std::string authority = PlainHttpAuthority(base);
    if (!result.empty() && !authority.empty() && link.find("://") == std::string::npos &&
        result.compare(0, authority.size(), authority) != 0) {
        std::abort();
    }
    // An absolute link is only passed through the dot-dot pass.
    if (!IsRefused(link) && link.find("://") != std::string::npos &&
        result != DotDotReference(link)) {
        std::abort();
    }
    return 0;
}
