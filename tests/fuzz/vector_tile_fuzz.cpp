// The vector tile reader fed any bytes: it reads them or says why not, and what it read makes
// a JSON member that starts and ends as one. The same bytes as a file's `json`: the layers
// put into it make a JSON object with one `vector_layers`.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/JsonValue.h"
#include "output/VectorTile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<VectorLayer> layers;
    std::string error;
    VectorLayer roads;
    roads.m_strName = "roads";
    roads.m_fields = {{"name", VECTOR_STRING}};
    CVectorLayers known;
    known.Add(1, {roads});
    JsonValue merged;
    if (!ReadJson(TileJsonWithLayers(bytes, known), merged, error) ||
        merged.m_kind != JsonValue::Kind::OBJECT) {
        std::abort();
    }
    int layerMembers = 0;
    for (const JsonMember& member : merged.m_members) {
        layerMembers += member.m_strName == "vector_layers";
    }
    if (layerMembers != 1) {
        std::abort();
    }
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
