#pragma once
// What a Mapbox vector tile (MVT, protobuf; plain or gzip) holds, as far as a store needs it:
// its layers, each layer's attribute names with the kinds of their values and its kinds of
// geometry. A reader of our own, bounded by the bytes it is given: no recursion, no count
// taken from the input for an allocation, at most MAX_VECTOR_LAYERS layers and
// MAX_VECTOR_FIELDS names a layer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr std::size_t MAX_VECTOR_LAYERS = 1000;
constexpr std::size_t MAX_VECTOR_FIELDS = 1000;

// The kinds of value an attribute takes, as bits.
enum : std::uint8_t { VECTOR_STRING = 1, VECTOR_NUMBER = 2, VECTOR_BOOLEAN = 4 };
// The kinds of geometry a layer holds, as bits.
enum : std::uint8_t { VECTOR_POINT = 1, VECTOR_LINE = 2, VECTOR_POLYGON = 4 };

struct VectorLayer {
    std::string m_strName;
    std::map<std::string, std::uint8_t> m_fields;  // name -> VECTOR_STRING | ...
    std::uint8_t m_nGeometries = 0;                // VECTOR_POINT | ...
    std::uint64_t m_nFeatures = 0;
};

// Reads the tile's layers (a gzip tile is unpacked first, to at most `limit` bytes). False
// with `error` for bytes that are no well-formed vector tile.
bool ReadVectorTile(std::string_view bytes, std::vector<VectorLayer>& layers, std::string& error,
                    std::size_t limit = std::size_t{64} << 20);

// The layers of many tiles, with the zooms each layer was seen at: a tileset's
// `vector_layers` (TileJSON), as MBTiles' `json` metadata and PMTiles' metadata hold it, and
// the layer and field tables of a GeoPackage of vector tiles.
class CVectorLayers {
public:
    struct Seen {
        std::map<std::string, std::uint8_t> m_fields;  // name -> VECTOR_STRING | ...
        std::int32_t m_nMinZoom = 0;
        std::int32_t m_nMaxZoom = 0;
    };

    void Add(std::int32_t zoom, const std::vector<VectorLayer>& layers);
    // What a file says it holds already: known, so not among the changes.
    void Known(const std::string& name, const Seen& seen);
    bool Empty() const { return m_layers.empty(); }
    // `"vector_layers":[...]` without the braces around it.
    std::string JsonMember() const;
    // The layers that Add changed since the last call, each once, and no longer changed.
    std::vector<std::pair<std::string, Seen>> TakeChanged();

private:
    // Whether `layer` grew the layer `seen`.
    static bool Merge(Seen& seen, std::int32_t zoom, const VectorLayer& layer);

    std::map<std::string, Seen> m_layers;
    std::map<std::string, bool> m_changed;  // the names, as a set
};

// A tileset's JSON object (MBTiles' `json` metadata) with `layers` as its `vector_layers`:
// every other member of `existing` is kept, as its text was and in its place. An `existing`
// that is no JSON object gives way to the layers alone.
std::string TileJsonWithLayers(std::string_view existing, const CVectorLayers& layers);

// "String", "Number", "Boolean", or "Mixed" for a field seen with more than one kind.
const char* VectorFieldKindName(std::uint8_t kinds);

// A JSON string literal of `text` (quotes included).
std::string JsonQuoted(std::string_view text);
