// The vector tile reader fed any bytes: it reads them or says why not, and what it read makes
// a JSON member that starts and ends as one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "output/VectorTile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<VectorLayer> layers;
    std::string error;
    if (!ReadVectorTile(bytes, layers, error, 1 << 20)) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (layers.size() > MAX_VECTOR_LAYERS) {
        std::abort();
    }
    CVectorLayers all;
    all.Add(3, layers);
    const std::string json = all.JsonMember();
    if (json.rfind("\"vector_layers\":[", 0) != 0 || json.back() != ']') {
        std::abort();
    }
    return 0;
}
