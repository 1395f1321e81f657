// ExpandVariables with any widths and values read from the input (huge and negative ones
// included): it must not crash, a width beyond the bound must not make the result grow with
// it, and a width within the bound must give exactly what the C library's "%0*d" and "%.*f"
// give. Input: 6 numbers of 4 bytes (X1, Stepx, Y1, Stepy, Minxy, Mintile), two of 2 bytes
// (the tile's column and row), then the text to expand.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/Expand.h"
#include "engine/JobSettings.h"

namespace {

// The widest fill the expansion produces; wider stored widths are treated as this.
constexpr std::int32_t MAX_FILL = 255;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::int32_t Take32(const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) {
        value |= std::uint32_t{*data} << (8 * i);
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t Take16(const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t value = 0;
    for (int i = 0; i < 2 && size > 0; ++i, ++data, --size) {
        value |= std::uint32_t{*data} << (8 * i);
    }
    return static_cast<std::int32_t>(value);
}

std::string Printf(const char* format, int width, double a) {
    char buffer[600];
    std::snprintf(buffer, sizeof buffer, format, width, a);
    return buffer;
}

std::string ZeroFill(std::int32_t value, std::int32_t width) {
    char buffer[600];
    std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
    return buffer;
}

std::int32_t Wrapped(std::int32_t first, std::int32_t step, std::int32_t index) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(first) +
                                     static_cast<std::uint32_t>(step) *
                                         static_cast<std::uint32_t>(index));
}

bool WithinBound(std::int32_t width) {
    return width >= -MAX_FILL && width <= MAX_FILL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JobSettings settings;
    settings.X1 = Take32(data, size);
    settings.Stepx = Take32(data, size);
    settings.Y1 = Take32(data, size);
    settings.Stepy = Take32(data, size);
    settings.Minxy = Take32(data, size);
    settings.Mintile = Take32(data, size);
    const std::int32_t tileX = Take16(data, size);
    const std::int32_t tileY = Take16(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint64_t time = 1234567890123ull;

    const std::string result = ExpandVariables(text, settings, tileX, tileY, time);
    // Every variable is at least 3 bytes and becomes at most max(fill, 21) bytes; a value that
    // a later step completes is again such a variable.
    Check(result.size() <= (text.size() + 1) * (MAX_FILL + 24));

    const std::int32_t x = Wrapped(settings.X1, settings.Stepx, tileX);
    const std::int32_t y = Wrapped(settings.Y1, settings.Stepy, tileY);
    const auto expand = [&](const char* variable) {
        return ExpandVariables(variable, settings, tileX, tileY, time);
    };
    // Widths beyond the bound act as the bound itself.
    const std::int32_t minxy =
        WithinBound(settings.Minxy) ? settings.Minxy : (settings.Minxy < 0 ? -MAX_FILL : MAX_FILL);
    const std::int32_t mintile = WithinBound(settings.Mintile)
                                     ? settings.Mintile
                                     : (settings.Mintile < 0 ? -MAX_FILL : MAX_FILL);
    Check(expand("{x}") == ZeroFill(x, minxy));
    Check(expand("%7By%7D") == ZeroFill(y, minxy));
    Check(expand("{tilex}") == ZeroFill(tileX, mintile));
    Check(expand("%7Btiley%7D") == ZeroFill(tileY, mintile));
    const int k = 1 + static_cast<int>(static_cast<std::uint32_t>(settings.X1) % 9);
    const std::string digit(1, static_cast<char>('0' + k));
    Check(expand(("{x." + digit + "}").c_str()) == Printf("%.*f", k, x / std::pow(10.0, k)));
    Check(expand(("%7Btiley." + digit + "%7D").c_str()) ==
          Printf("%.*f", k, tileY / std::pow(10.0, k)));
    Check(expand("{time}") == "1234567890123");
    return 0;
}
