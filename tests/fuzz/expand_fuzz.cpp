// ExpandVariables with any widths and values read from the input (huge and negative ones
// included): it must not crash, a width beyond the bound must not make the result grow with
// it, a width within the bound must give exactly what the C library's "%0*d" and "%.*f" give,
// and the whole result must equal the name-by-name reference (for inputs small enough for the
// reference's quadratic cost; larger ones, up to 1 MB, catch a return of that cost as a
// time-out). A text that TemplateUsesTime declares free of the time stamp must expand the same
// at another stamp. Input: 6 numbers of 4 bytes (X1, Stepx, Y1, Stepy, Minxy, Mintile), two of
// 2 bytes (the tile's column and row), one byte for the scheme (low two bits), the time stamp
// (the next two) and small values (bit 4: every number above brought to a few units), one for
// the zoom (-1 to 32), then the text to expand.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/Expand.h"
#include "engine/JobSettings.h"
#include "tests/support/ReferenceExpand.h"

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

std::int32_t Take8(const std::uint8_t*& data, std::size_t& size) {
    if (size == 0) {
        return 0;
    }
    --size;
    return *data++;
}

// About the bytes that the reference moves: the text's length for every replacement.
bool CheapForTheReference(const std::string& text) {
    std::size_t opens = 0;
    for (const char c : text) {
        opens += c == '{' || c == '%' ? 1 : 0;
    }
    return text.size() * (opens + 1) <= (std::size_t{1} << 25);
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
    std::int32_t tileX = Take16(data, size);
    std::int32_t tileY = Take16(data, size);
    const std::int32_t choices = Take8(data, size);
    if ((choices & 16) != 0) {
        // Small values: one-digit values complete names with the text around them, which the
        // expansion must handle exactly as the replacements one name after another do.
        const auto small = [](std::int32_t value, std::int32_t low, std::int32_t count) {
            return low + static_cast<std::int32_t>(static_cast<std::uint32_t>(value) %
                                                   static_cast<std::uint32_t>(count));
        };
        settings.X1 = small(settings.X1, -4, 16);
        settings.Stepx = small(settings.Stepx, -1, 3);
        settings.Y1 = small(settings.Y1, -4, 16);
        settings.Stepy = small(settings.Stepy, -1, 3);
        settings.Minxy = small(settings.Minxy, -2, 6);
        settings.Mintile = small(settings.Mintile, -2, 6);
        tileX = small(tileX, 0, 16);
        tileY = small(tileY, 0, 16);
    }
    settings.Scheme = choices & 3;
    static const std::uint64_t TIMES[4] = {1234567890123ull, 7, 3, 0};
    const std::uint64_t time = TIMES[(choices >> 2) & 3];
    const std::int32_t zoom = Take8(data, size) % 34 - 1;
    settings.Zoom1 = zoom;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string result = ExpandVariables(text, settings, tileX, tileY, time, zoom);
    // Every variable is at least 3 bytes and becomes at most max(fill, 21, a bbox's 80) bytes;
    // a value that a later step completes is again such a variable.
    Check(result.size() <= (text.size() + 1) * (MAX_FILL + 24));
    if (CheapForTheReference(text)) {
        Check(result == vesktest::ReferenceExpand(text, settings, tileX, tileY, time, zoom));
    }
    if (!TemplateUsesTime(text, settings)) {
        Check(ExpandVariables(text, settings, tileX, tileY, time == 7 ? 3 : 7, zoom) == result);
    }

    const std::int32_t x = Wrapped(settings.X1, settings.Stepx, tileX);
    const std::int32_t y = Wrapped(settings.Y1, settings.Stepy, tileY);
    const auto expand = [&](const char* variable) {
        return ExpandVariables(variable, settings, tileX, tileY, time, zoom);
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
    Check(expand("{time}") == std::to_string(time));
    return 0;
}
