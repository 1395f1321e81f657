/*
 * Walks the protobuf bytes of a vector tile with a small cursor and sums up each layer as its
 * name, feature count, geometry bits and field kinds. ReadVectorTile unpacks gzip, splits the tile
 * into layers and hands each to ReadLayer. CVectorLayers folds the layers of many tiles together
 * by name, widening zoom ranges and kind bits, and notes which ones grew until TakeChanged hands
 * them out. The text functions at the end turn the result into the JSON of a tileset. While a tile
 * is read, keys and features are views into its bytes; the finished layers own their text.
 */
#include "output/VectorTile.h"

#include <algorithm>

#include "engine/JsonValue.h"
#include "engine/TileSignature.h"
#include "output/Gzip.h"

namespace {

// The wire types of protobuf that a vector tile uses.
enum : std::uint32_t { WIRE_VARINT = 0, WIRE_FIXED64 = 1, WIRE_BYTES = 2, WIRE_FIXED32 = 5 };

// A cursor over one message's bytes.
class CProto {
public:
    explicit CProto(std::string_view bytes) : m_bytes(bytes) {}

    bool AtEnd() const { return m_nAt >= m_bytes.size(); }

    // Seven bits come from each byte, lowest first, and the top bit says that another byte
    // follows: 0xAC 0x02 gives 44 + (2 << 7) = 300. Input that ends too soon, or a tenth byte that
    // still asks for more, fails.
    bool Varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_nAt >= m_bytes.size()) {
                return false;
            }
            const auto byte = static_cast<unsigned char>(m_bytes[m_nAt++]);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }

    // The next field's number and wire type.
    bool Key(std::uint32_t& field, std::uint32_t& wire) {
        std::uint64_t key = 0;
        // The low three bits are the wire type and the rest is the field number: 0x1A is 26, so
        // field 3 with wire type 2. Field 0 and numbers above 2^29 - 1 do not exist in protobuf.
        if (!Varint(key) || key >> 3 == 0 || key >> 3 > 0x1fffffff) {
            return false;
        }
        field = static_cast<std::uint32_t>(key >> 3);
        wire = static_cast<std::uint32_t>(key & 7);
        return true;
    }

    bool Bytes(std::string_view& out) {
        std::uint64_t length = 0;
        // The length is compared with what is left, not added to m_nAt, so a huge one cannot wrap
        // around and pass. m_nAt never goes beyond the end, which keeps the subtraction from
        // wrapping too.
        if (!Varint(length) || length > m_bytes.size() - m_nAt) {
            return false;
        }
        out = m_bytes.substr(m_nAt, static_cast<std::size_t>(length));
        m_nAt += static_cast<std::size_t>(length);
        return true;
    }

    // Belongs right after Key, as it steps over the value that the key announced. A false result
    // leaves no way to find the next field, so the callers give the message up.
    bool Skip(std::uint32_t wire) {
        std::uint64_t ignored = 0;
        std::string_view bytes;
        switch (wire) {
            case WIRE_VARINT:
                return Varint(ignored);
            case WIRE_FIXED64:
                return Advance(8);
            case WIRE_BYTES:
                return Bytes(bytes);
            case WIRE_FIXED32:
                return Advance(4);
            default:
                return false;  // groups are not part of a vector tile
        }
    }

private:
    bool Advance(std::size_t n) {
        if (n > m_bytes.size() - m_nAt) {
            return false;
        }
        m_nAt += n;
        return true;
    }

    std::string_view m_bytes;
    std::size_t m_nAt = 0;
};

// The kind of a Value message: string 1, float 2, double 3, int 4, uint 5, sint 6, bool 7.
bool ValueKind(std::string_view bytes, std::uint8_t& kind) {
    CProto value(bytes);
    kind = 0;
    while (!value.AtEnd()) {
        std::uint32_t field = 0;
        std::uint32_t wire = 0;
        if (!value.Key(field, wire)) {
            return false;
        }
        if (field == 1) {
            kind = VECTOR_STRING;
        } else if (field >= 2 && field <= 6) {
            kind = VECTOR_NUMBER;
        } else if (field == 7) {
            kind = VECTOR_BOOLEAN;
        }
        // The field number alone tells the kind; the value itself is passed over.
        if (!value.Skip(wire)) {
            return false;
        }
    }
    return true;
}

bool ReadLayer(std::string_view bytes, VectorLayer& layer) {
    CProto proto(bytes);
    std::vector<std::string_view> keys;
    std::vector<std::uint8_t> kinds;
    // Features are only collected in the first loop and read after it: protobuf fields may come in
    // any order, and a feature's tags need the complete tables of keys and kinds.
    std::vector<std::string_view> features;
    bool named = false;
    while (!proto.AtEnd()) {
        std::uint32_t field = 0;
        std::uint32_t wire = 0;
        if (!proto.Key(field, wire)) {
            return false;
        }
        std::string_view part;
        // In a layer, field 1 is the name, 2 a feature, 3 a key and 4 a value. Other fields, such
        // as the version and the extent, are skipped.
        if ((field == 1 || field == 2 || field == 3 || field == 4) && wire == WIRE_BYTES) {
            if (!proto.Bytes(part)) {
                return false;
            }
            if (field == 1) {
                layer.m_strName.assign(part);
                named = true;
            } else if (field == 2) {
                features.push_back(part);
            } else if (field == 3) {
                keys.push_back(part);
            } else {
                std::uint8_t kind = 0;
                if (!ValueKind(part, kind)) {
                    return false;
                }
                // One entry for each value in the order of arrival, because tags refer to values
                // by position.
                kinds.push_back(kind);
            }
        } else if (!proto.Skip(wire)) {
            return false;
        }
    }
    if (!named) {
        return false;  // a layer must have its name
    }
    for (const std::string_view feature : features) {
        CProto f(feature);
        ++layer.m_nFeatures;
        while (!f.AtEnd()) {
            std::uint32_t field = 0;
            std::uint32_t wire = 0;
            if (!f.Key(field, wire)) {
                return false;
            }
            if (field == 3 && wire == WIRE_VARINT) {
                std::uint64_t type = 0;
                if (!f.Varint(type)) {
                    return false;
                }
                if (type >= 1 && type <= 3) {
                    // Types 1, 2 and 3 become the bits 1, 2 and 4, point, line and polygon; an
                    // unknown type adds none.
                    layer.m_nGeometries |= static_cast<std::uint8_t>(1u << (type - 1));
                }
            } else if (field == 2 && wire == WIRE_BYTES) {
                // Tags: pairs of indices into the layer's keys and values.
                std::string_view packed;
                if (!f.Bytes(packed)) {
                    return false;
                }
                CProto tags(packed);
                while (!tags.AtEnd()) {
                    std::uint64_t k = 0;
                    std::uint64_t v = 0;
                    // An odd number of indices fails at the second Varint, and an index past its
                    // table fails as well. With the keys "name" and "lanes" and the kinds string
                    // and number, the pair 1, 1 records "lanes" as a number.
                    if (!tags.Varint(k) || !tags.Varint(v) || k >= keys.size() ||
                        v >= kinds.size()) {
                        return false;
                    }
                    const std::string name(keys[static_cast<std::size_t>(k)]);
                    const auto it = layer.m_fields.find(name);
                    if (it != layer.m_fields.end()) {
                        // Kinds add up as bits: string 1 and number 2 make 3. A field known
                        // already still gathers kinds when the layer is full; only new names are
                        // dropped then.
                        it->second |= kinds[static_cast<std::size_t>(v)];
                    } else if (layer.m_fields.size() < MAX_VECTOR_FIELDS) {
                        layer.m_fields.emplace(name, kinds[static_cast<std::size_t>(v)]);
                    }
                }
            } else if (!f.Skip(wire)) {
                return false;
            }
        }
    }
    return true;
}

void AppendFields(std::string& out, const std::map<std::string, std::uint8_t>& fields) {
    out += "{";
    bool first = true;
    for (const auto& [name, kinds] : fields) {
        if (!first) {
            out += ",";
        }
        first = false;
        out += JsonQuoted(name) + ":\"" + VectorFieldKindName(kinds) + "\"";
    }
    out += "}";
}

}  // namespace

bool ReadVectorTile(std::string_view bytes, std::vector<VectorLayer>& layers, std::string& error,
                    std::size_t limit) {
    // After a failure `layers` may still hold those read before the broken place. Empty input
    // succeeds with no layers.
    layers.clear();
    std::string unpacked;
    if (IsGzipSignature(bytes.data(), bytes.size())) {
        if (!GunzipBytes(bytes, limit, unpacked, error)) {
            error = "not a vector tile (" + error + ")";
            return false;
        }
        // `bytes` now points into `unpacked`, which is declared outside this block so that it
        // lasts until the last layer is read.
        bytes = unpacked;
    }
    CProto tile(bytes);
    while (!tile.AtEnd()) {
        std::uint32_t field = 0;
        std::uint32_t wire = 0;
        if (!tile.Key(field, wire)) {
            error = "not a vector tile";
            return false;
        }
        if (field == 3 && wire == WIRE_BYTES) {
            std::string_view part;
            VectorLayer layer;
            if (!tile.Bytes(part) || !ReadLayer(part, layer)) {
                error = "not a vector tile (a broken layer)";
                return false;
            }
            // Layers beyond the bound have been parsed all the same, so a broken one among them
            // still fails the tile.
            if (layers.size() < MAX_VECTOR_LAYERS) {
                layers.push_back(std::move(layer));
            }
        } else if (!tile.Skip(wire)) {
            error = "not a vector tile";
            return false;
        }
    }
    return true;
}

const char* VectorFieldKindName(std::uint8_t kinds) {
    return kinds == VECTOR_STRING    ? "String"
           : kinds == VECTOR_NUMBER  ? "Number"
           : kinds == VECTOR_BOOLEAN ? "Boolean"
                                     : "Mixed";
}

bool CVectorLayers::Merge(Seen& seen, std::int32_t zoom, const VectorLayer& layer) {
    // Has to be asked before the next two lines widen the range: with zooms 5 to 8 seen, zoom 9
    // counts as growth now and would not afterwards.
    bool grew = zoom < seen.m_nMinZoom || zoom > seen.m_nMaxZoom;
    seen.m_nMinZoom = std::min(seen.m_nMinZoom, zoom);
    seen.m_nMaxZoom = std::max(seen.m_nMaxZoom, zoom);
    for (const auto& [name, kinds] : layer.m_fields) {
        const auto field = seen.m_fields.find(name);
        if (field != seen.m_fields.end()) {
            // Only a new bit counts: a field seen as 1 grows when 3 arrives, but one seen as 3
            // does not grow from 1.
            grew = grew || (field->second | kinds) != field->second;
            field->second |= kinds;
        } else if (seen.m_fields.size() < MAX_VECTOR_FIELDS) {
            // A name refused at the bound does not count as growth, or each further tile with it
            // would mark the layer as changed.
            seen.m_fields.emplace(name, kinds);
            grew = true;
        }
    }
    return grew;
}

void CVectorLayers::Add(std::int32_t zoom, const std::vector<VectorLayer>& layers) {
    for (const VectorLayer& layer : layers) {
        auto it = m_layers.find(layer.m_strName);
        bool grew = false;
        if (it == m_layers.end()) {
            // At the bound new layer names are passed over, while layers known already go on
            // growing.
            if (m_layers.size() >= MAX_VECTOR_LAYERS) {
                continue;
            }
            it = m_layers.emplace(layer.m_strName, Seen{{}, zoom, zoom}).first;
            // A new layer starts with this zoom as its whole range, so Merge finds nothing new in
            // one without fields; this flag still gets it recorded.
            grew = true;
        }
        // Merge stands first so that it runs for a new layer too; the other way round, the ||
        // would stop at `grew` and the layer's fields would be lost.
        if (Merge(it->second, zoom, layer) || grew) {
            m_changed[layer.m_strName] = true;
        }
    }
}

void CVectorLayers::Known(const std::string& name, const Seen& seen) {
    if (m_layers.size() < MAX_VECTOR_LAYERS || m_layers.count(name) != 0) {
        // This replaces the entry and merges nothing, so a call after Add drops what Add had
        // gathered under that name.
        m_layers[name] = seen;
    }
}

std::vector<std::pair<std::string, CVectorLayers::Seen>> CVectorLayers::TakeChanged() {
    std::vector<std::pair<std::string, Seen>> changed;
    for (const auto& entry : m_changed) {
        // The lookup finds its entry each time: Add puts a name into m_layers before it marks it,
        // and nothing takes names out of m_layers. What is handed out is the whole layer as it now
        // stands, not just the difference.
        changed.emplace_back(entry.first, m_layers.at(entry.first));
    }
    m_changed.clear();
    return changed;
}

std::string CVectorLayers::JsonMember() const {
    std::string out = "\"vector_layers\":[";
    bool first = true;
    for (const auto& [name, seen] : m_layers) {
        if (!first) {
            out += ",";
        }
        first = false;
        // One entry reads {"id":"roads","fields":{"name":"String"},"minzoom":5,"maxzoom":9}.
        // Layers and fields come sorted by name from their maps, so equal content gives equal
        // text.
        out += "{\"id\":" + JsonQuoted(name) + ",\"fields\":";
        AppendFields(out, seen.m_fields);
        out += ",\"minzoom\":" + std::to_string(seen.m_nMinZoom) +
               ",\"maxzoom\":" + std::to_string(seen.m_nMaxZoom) + "}";
    }
    out += "]";
    return out;
}

std::string TileJsonWithLayers(std::string_view existing, const CVectorLayers& layers) {
    // Built piece by piece: GCC 12's -Wrestrict misreads "literal" + std::string at -O3.
    std::string json = "{";
    JsonValue value;
    std::string error;
    bool placed = false;
    if (ReadJson(existing, value, error) && value.m_kind == JsonValue::Kind::OBJECT) {
        for (const JsonMember& member : value.m_members) {
            const bool layersMember = member.m_strName == "vector_layers";
            if (layersMember && placed) {
                continue;  // a second one would contradict the first
            }
            // More than the opening brace means that a member stands before this one, so a comma
            // is due.
            if (json.size() > 1) {
                json += ',';
            }
            if (layersMember) {
                json += layers.JsonMember();
                placed = true;
            } else {
                json += JsonQuoted(member.m_strName);
                json += ':';
                json += existing.substr(member.m_nValueBegin,
                                        member.m_nValueEnd - member.m_nValueBegin);
            }
        }
    }
    // Without a `vector_layers` to replace, the layers go last: {"a":1} becomes
    // {"a":1,"vector_layers":[...]}.
    if (!placed) {
        if (json.size() > 1) {
            json += ',';
        }
        json += layers.JsonMember();
    }
    json += '}';
    return json;
}

std::string JsonQuoted(std::string_view text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += HEX[u >> 4];
            out += HEX[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}
