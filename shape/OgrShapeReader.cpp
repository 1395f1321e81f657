/*
 * Turns a vector file into one list of rings in degrees, in stages that must keep their order.
 * Read opens the file, picks the layers, and brings each geometry to flat WGS84 longitude and
 * latitude. Collect then sorts it into a Parts, which carries the polygons, the lines and points,
 * and the counters from stage to stage. BufferParts, if asked for, replaces all of these with
 * buffered polygons and sends them through Collect again. At the end the polygons are united and
 * written out as rings. Errors travel back as text, and an empty string means success.
 */
#include "shape/OgrShapeReader.h"

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// GDAL's messages go to the caller's error text, not to the terminal.
class CQuietErrors {
public:
    CQuietErrors() {
        // Pushed here and popped in the destructor, so that GDAL's handler stack is restored on
        // each of the many early returns of Read.
        CPLPushErrorHandler(CPLQuietErrorHandler);
        // Clears an error left by earlier GDAL work, which GdalMessage would otherwise add to an
        // unrelated failure.
        CPLErrorReset();
    }
    ~CQuietErrors() { CPLPopErrorHandler(); }
    CQuietErrors(const CQuietErrors&) = delete;
    CQuietErrors& operator=(const CQuietErrors&) = delete;
};

// Gives ": message", ready to be added to a sentence, or nothing when GDAL has recorded no
// message.
std::string GdalMessage() {
    const char* message = CPLGetLastErrorMsg();
    return message != nullptr && *message != '\0' ? std::string(": ") + message : std::string();
}

// Geometries created inside GDAL are also freed there, which matters where the library and the
// program have separate heaps.
struct GeometryDeleter {
    void operator()(OGRGeometry* g) const { OGRGeometryFactory::destroyGeometry(g); }
};
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

// What the features give: their polygons, and their lines and points for a buffer.
struct Parts {
    // In degrees, valid and within -180..180 once Collect has added them. BufferParts changes them
    // to metres in place before it replaces them.
    std::vector<GeometryPtr> m_polygons;
    // Only a buffer uses these; without one they give no area.
    std::vector<GeometryPtr> m_others;
    // A running total over the features read, compared with MAX_SHAPE_POINTS before a geometry is
    // copied.
    std::size_t m_nPoints = 0;
    int m_nRepaired = 0;
    int m_nDropped = 0;
    int m_nSplit = 0;      // polygons cut at the antimeridian
    int m_nRoundPole = 0;  // rings round a pole, not split at the antimeridian
};

// Counts stored points, so a square ring counts 5 with its closing point. Collections are added up
// recursively, and types not handled here count as 0.
std::size_t PointsOf(const OGRGeometry* g) {
    const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
    if (type == wkbPoint) {
        return 1;
    }
    if (type == wkbLineString || type == wkbLinearRing) {
        return static_cast<std::size_t>(g->toLineString()->getNumPoints());
    }
    if (type == wkbPolygon) {
        std::size_t n = 0;
        for (const OGRLinearRing* ring : *g->toPolygon()) {
            n += static_cast<std::size_t>(ring->getNumPoints());
        }
        return n;
    }
    if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        std::size_t n = 0;
        for (const OGRGeometry* part : *g->toGeometryCollection()) {
            n += PointsOf(part);
        }
        return n;
    }
    return 0;
}

// The longitude step from one point to the next the short way round: -180..180.
double Wrap(double step) {
    // A step of 350 becomes -10, and a longitude of 200 becomes -160.
    return step - 360.0 * std::round(step / 360.0);
}

// Rings with an edge longer than 180 degrees of longitude cross the antimeridian (a file that
// does not split them there, as KML files and many GeoJSON files do not): the points are
// moved by 360 degrees so that every edge goes the short way. False for a ring that goes round
// a pole, which only a ring split at the antimeridian can describe.
bool Unwrap(OGRPolygon& polygon, bool& moved) {
    moved = false;
    bool needed = false;
    for (const OGRLinearRing* ring : polygon) {
        for (int i = 0; i < ring->getNumPoints(); ++i) {
            const double x = ring->getX(i);
            // A longitude outside -180..180 also counts, because such a ring is already written
            // past the antimeridian, and its holes may be written on the other side.
            needed = needed || x < -180.0 || x > 180.0 ||
                     (i > 0 && std::fabs(x - ring->getX(i - 1)) > 180.0);
        }
    }
    if (!needed) {
        return true;
    }
    moved = true;
    double reference = 0;
    bool exterior = true;
    for (OGRLinearRing* ring : polygon) {
        const int n = ring->getNumPoints();
        if (n == 0) {
            continue;
        }
        // Each point moves by whole turns only, so that a closed ring stays exactly closed; a
        // hole starts next to its exterior ring.
        const double first = ring->getX(0);
        // With an exterior ring that starts at 179 and a hole that starts at -179, the difference
        // of 358 rounds to one turn, so the hole starts at 181. Without this the hole could lie a
        // whole turn away from the ring it belongs to.
        double x = exterior ? first : first + 360.0 * std::round((reference - first) / 360.0);
        ring->setPoint(0, x, ring->getY(0));
        for (int i = 1; i < n; ++i) {
            const double original = ring->getX(i);
            // After 170, an original -170 is 340 degrees away, which rounds to one turn and gives
            // 190. Each step compares with the moved previous point, so the turns carry on along
            // the ring.
            x = original + 360.0 * std::round((x - original) / 360.0);
            ring->setPoint(i, x, ring->getY(i));
        }
        // The longitudes 0, 120, -120, 0 become 0, 120, 240, 360: the ring ends a turn away from
        // its start, so it encloses a pole. The polygon is left partly moved, and the caller must
        // discard it.
        if (x != ring->getX(0)) {
            return false;
        }
        if (exterior) {
            reference = ring->getX(0);
            exterior = false;
        }
    }
    return true;
}

// Moves polygons only, also those inside collections. Lines and points in a piece stay where they
// are, because CollectPolygons leaves them out right afterwards.
void ShiftLongitudes(OGRGeometry* g, double by) {
    const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
    if (type == wkbPolygon) {
        for (OGRLinearRing* ring : *g->toPolygon()) {
            for (int i = 0; i < ring->getNumPoints(); ++i) {
                ring->setPoint(i, ring->getX(i) + by, ring->getY(i));
            }
        }
    } else if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        for (OGRGeometry* part : *g->toGeometryCollection()) {
            ShiftLongitudes(part, by);
        }
    }
}

// Clones what it keeps, so the source geometry can be freed while the list lives on.
void CollectPolygons(const OGRGeometry* g, std::vector<GeometryPtr>& out) {
    const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
    if (type == wkbPolygon && !g->IsEmpty()) {
        out.emplace_back(g->clone());
    } else if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        for (const OGRGeometry* part : *g->toGeometryCollection()) {
            CollectPolygons(part, out);
        }
    }
}

// A valid polygon, unwrapped, cut at the antimeridian into parts within -180..180.
void AddWithinWorld(GeometryPtr polygon, Parts& parts) {
    OGREnvelope e;
    polygon->getEnvelope(&e);
    if (e.MinX >= -180.0 && e.MaxX <= 180.0) {
        parts.m_polygons.push_back(std::move(polygon));
        return;
    }
    // Counts the polygon once, however many pieces it gives.
    ++parts.m_nSplit;
    // The three worlds span -540..540, the same range that InDegrees accepts. A polygon from 170
    // to 190 gives 170..180 for k = 0 and 180..190 for k = 1, which moves back to -180..-170.
    for (int k = -1; k <= 1; ++k) {
        OGRPolygon world;
        auto* ring = new OGRLinearRing();
        const double west = -180.0 + 360.0 * k;
        const double east = 180.0 + 360.0 * k;
        ring->addPoint(west, -90.0);
        ring->addPoint(east, -90.0);
        ring->addPoint(east, 90.0);
        ring->addPoint(west, 90.0);
        ring->addPoint(west, -90.0);
        // The polygon takes ownership of the ring, so the ring must not be deleted here.
        world.addRingDirectly(ring);
        GeometryPtr piece(polygon->Intersection(&world));
        if (piece == nullptr || piece->IsEmpty()) {
            continue;
        }
        ShiftLongitudes(piece.get(), -360.0 * k);
        // An intersection that only touches the border of a world gives lines or points, which are
        // left out here.
        CollectPolygons(piece.get(), parts.m_polygons);
    }
}

// Splits a (linear, 2D) geometry into polygons and the rest; polygons are unwrapped across the
// antimeridian, made valid where they are not, and cut into parts within -180..180.
void Collect(const OGRGeometry* g, Parts& parts) {
    const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
    if (type == wkbPolygon) {
        if (g->IsEmpty()) {
            return;
        }
        GeometryPtr polygon(g->clone());
        bool moved = false;
        // Has to run before the validity test: a ring that jumps from 170 to -170 would otherwise
        // be judged as one with an edge across the whole map.
        if (!Unwrap(*polygon->toPolygon(), moved)) {
            // Only counted here; Read turns the count into an error once all features are
            // collected.
            ++parts.m_nRoundPole;
            return;
        }
        if (polygon->IsValid()) {
            AddWithinWorld(std::move(polygon), parts);
            return;
        }
        GeometryPtr valid(polygon->MakeValid());
        if (valid == nullptr) {
            ++parts.m_nDropped;
            return;
        }
        ++parts.m_nRepaired;
        // Only the polygons of what the repair gives; its lines and points have no area.
        std::vector<GeometryPtr> repaired;
        // One polygon can become several: a ring in the shape of a figure eight is repaired into
        // two triangles that meet at the crossing.
        CollectPolygons(valid.get(), repaired);
        for (auto& p : repaired) {
            AddWithinWorld(std::move(p), parts);
        }
    } else if (type == wkbPoint) {
        if (!g->IsEmpty()) {
            parts.m_others.emplace_back(g->clone());
        }
    } else if (type == wkbLineString) {
        if (g->IsEmpty()) {
            return;
        }
        // Across the antimeridian the short way, so that the buffer's centre lies on the line.
        GeometryPtr line(g->clone());
        OGRLineString* points = line->toLineString();
        double x = points->getX(0);
        for (int i = 1; i < points->getNumPoints(); ++i) {
            const double original = points->getX(i);
            x = original + 360.0 * std::round((x - original) / 360.0);
            points->setPoint(i, x, points->getY(i));
        }
        parts.m_others.push_back(std::move(line));
    } else if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
        // Multi-part geometries are taken apart, so each part is repaired, cut and buffered on its
        // own.
        for (const OGRGeometry* part : *g->toGeometryCollection()) {
            Collect(part, parts);
        }
    }
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Longitudes may run past 180 degrees on either side (a ring across the antimeridian written
// without a jump), by at most one turn.
bool InDegrees(const OGREnvelope& e) {
    // Metres of a projected CRS, such as an x of 500000, fall outside these limits, which exposes
    // a file that does not declare its CRS.
    return e.MinX >= -540.0 && e.MaxX <= 540.0 && e.MinY >= -90.0 && e.MaxY <= 90.0;
}

// Every part buffered by `metres` in a projection centred on their middle, back in degrees.
std::string BufferParts(Parts& parts, double metres, const OGRSpatialReference& wgs84) {
    OGREnvelope all;
    for (const auto* list : {&parts.m_polygons, &parts.m_others}) {
        for (const auto& g : *list) {
            OGREnvelope e;
            g->getEnvelope(&e);
            all.Merge(e);
        }
    }
    char definition[200];
    // The centre is the middle of the common box: latitudes 40 to 50 give 45. Longitudes may run
    // past 180, so a line from 170 to 230 has its middle at 200, which Wrap turns into -160.
    std::snprintf(definition, sizeof(definition),
                  "+proj=aeqd +lat_0=%.9f +lon_0=%.9f +x_0=0 +y_0=0 +datum=WGS84 +units=m +no_defs",
                  (all.MinY + all.MaxY) / 2, Wrap((all.MinX + all.MaxX) / 2));
    OGRSpatialReference local;
    if (local.importFromProj4(definition) != OGRERR_NONE) {
        return "Shape: no local projection for the buffer" + GdalMessage();
    }
    local.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> there(
        OGRCreateCoordinateTransformation(&wgs84, &local));
    std::unique_ptr<OGRCoordinateTransformation> back(
        OGRCreateCoordinateTransformation(&local, &wgs84));
    if (there == nullptr || back == nullptr) {
        return "Shape: no transformation into the buffer's projection" + GdalMessage();
    }
    std::vector<GeometryPtr> buffered;
    std::size_t points = 0;
    for (auto* list : {&parts.m_polygons, &parts.m_others}) {
        for (auto& g : *list) {
            // Changes the geometry in place, from degrees to metres. After an error the lists hold
            // a mix of both, so the caller has to give up, as Read does.
            if (g->transform(there.get()) != OGRERR_NONE) {
                return "Shape: a feature does not go into the buffer's projection" + GdalMessage();
            }
            // The 8 is the number of segments in a quarter circle, so a single point becomes a
            // ring of 32 sides.
            GeometryPtr b(g->Buffer(metres, 8));
            if (b == nullptr || b->transform(back.get()) != OGRERR_NONE) {
                return "Shape: a feature cannot be buffered" + GdalMessage();
            }
            // Counted afresh from 0, because the buffer adds points of its own: a file of single
            // points grows to about 33 times its size.
            points += PointsOf(b.get());
            if (points > MAX_SHAPE_POINTS) {
                return "Shape: the buffered shape has more than " +
                       std::to_string(MAX_SHAPE_POINTS) + " points";
            }
            // A buffer can cross the antimeridian or reach round a pole even where its source did
            // not, so the result goes through Collect again. The repair count is not taken over,
            // which keeps the summary's figure to polygons of the file.
            Parts out;
            Collect(b.get(), out);
            parts.m_nSplit += out.m_nSplit;
            parts.m_nRoundPole += out.m_nRoundPole;
            for (auto& p : out.m_polygons) {
                buffered.push_back(std::move(p));
            }
        }
    }
    // The buffered polygons already contain the areas they came from, so the originals are
    // replaced. Overlaps between them stay until Read unites everything.
    parts.m_polygons = std::move(buffered);
    parts.m_others.clear();
    return "";
}

}  // namespace

std::string COgrShapeReader::Read(const ShapeQuery& query, GeoShape& shape) const {
    static std::once_flag registered;
    // Registers GDAL's drivers once in the process, even when several threads read shapes at the
    // same time.
    std::call_once(registered, [] { GDALAllRegister(); });
    CQuietErrors quiet;
    const std::string name = "\"" + query.m_strPath + "\"";
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined reads as missing.
    if (!std::filesystem::exists(query.m_strPath, ec)) {
        return "Shape: " + name + " does not exist";
    }
    // The dataset owns its layers, so it has to stay open until the last feature has been read. It
    // closes itself on every return.
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(GDALDataset::FromHandle(GDALOpenEx(
        query.m_strPath.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
    if (dataset == nullptr || dataset->GetLayerCount() == 0) {
        return "Shape: " + name + " is not a vector file that GDAL reads";
    }
    std::vector<OGRLayer*> layers;
    if (!query.m_strLayer.empty()) {
        OGRLayer* layer = dataset->GetLayerByName(query.m_strLayer.c_str());
        if (layer == nullptr) {
            std::string names;
            for (OGRLayer* l : dataset->GetLayers()) {
                names += (names.empty() ? "" : ", ") + std::string(l->GetName());
            }
            return "Shape: " + name + " has no layer \"" + query.m_strLayer +
                   "\"; its layers: " + names;
        }
        layers.push_back(layer);
    } else {
        const bool gpx = EQUAL(dataset->GetDriverName(), "GPX");
        for (OGRLayer* l : dataset->GetLayers()) {
            // A GPX file's track and route points repeat its tracks and routes point by point.
            const std::string layerName = l->GetName();
            if (!(gpx && (layerName == "track_points" || layerName == "route_points"))) {
                layers.push_back(l);
            }
        }
    }

    OGRSpatialReference wgs84;
    // Longitude first, latitude second, for this system and each source. GDAL otherwise follows
    // the order of the CRS authority, which is latitude first for many geographic systems, and x
    // and y would be swapped.
    wgs84.SetWellKnownGeogCS("WGS84");
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    Parts parts;
    std::size_t features = 0;
    for (OGRLayer* layer : layers) {
        // The filter must fit every chosen layer: one layer without the named field ends the read,
        // even if others have it.
        if (!query.m_strWhere.empty() &&
            layer->SetAttributeFilter(query.m_strWhere.c_str()) != OGRERR_NONE) {
            return "Shape: the filter \"" + query.m_strWhere + "\" does not apply to layer \"" +
                   layer->GetName() + "\"" + GdalMessage();
        }
        // Stays null when the layer is already in WGS84 or declares no CRS; its coordinates are
        // then taken as degrees.
        std::unique_ptr<OGRCoordinateTransformation> toDegrees;
        if (const OGRSpatialReference* srs = layer->GetSpatialRef(); srs != nullptr) {
            // A copy, so that the axis order is not changed in the layer's own object.
            OGRSpatialReference source(*srs);
            source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            if (!source.IsSame(&wgs84)) {
                toDegrees.reset(OGRCreateCoordinateTransformation(&source, &wgs84));
                if (toDegrees == nullptr) {
                    return "Shape: the CRS of layer \"" + std::string(layer->GetName()) +
                           "\" cannot be transformed to degrees" + GdalMessage();
                }
            }
        }
        layer->ResetReading();
        for (auto& feature : *layer) {
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (geometry == nullptr) {
                // Features without a geometry are not counted, so a file that holds nothing else
                // is reported as having no features.
                continue;
            }
            ++features;
            parts.m_nPoints += PointsOf(geometry);
            if (parts.m_nPoints > MAX_SHAPE_POINTS) {
                return "Shape: " + name + " has more than " + std::to_string(MAX_SHAPE_POINTS) +
                       " points; pick fewer features with a layer or a filter";
            }
            // Arcs are approximated by straight segments, because the later steps handle only
            // linear types. Both calls return a new object that g owns; the feature keeps its own.
            GeometryPtr g(geometry->hasCurveGeometry() ? geometry->getLinearGeometry()
                                                       : geometry->clone());
            g->flattenTo2D();
            if (toDegrees != nullptr && g->transform(toDegrees.get()) != OGRERR_NONE) {
                return "Shape: a feature of layer \"" + std::string(layer->GetName()) +
                       "\" cannot be transformed to degrees" + GdalMessage();
            }
            // Tested after the transformation, since only then are the numbers degrees.
            OGREnvelope e;
            g->getEnvelope(&e);
            if (!InDegrees(e)) {
                return "Shape: a feature of " + name +
                       " lies beyond 90 degrees of latitude or 540 of longitude (a CRS the file "
                       "does not declare?)";
            }
            Collect(g.get(), parts);
        }
    }
    if (features == 0) {
        return query.m_strWhere.empty() ? "Shape: " + name + " holds no features"
                                        : "Shape: no feature of " + name +
                                              " matches the filter \"" + query.m_strWhere + "\"";
    }
    std::string summary = Count(features, "feature", "features");
    // Has to come before the buffer. With the count known to be 0 here, the second test below can
    // only mean a ring that the buffer made.
    if (parts.m_nRoundPole > 0) {
        return "Shape: a ring of " + name +
               " goes round a pole; split it at the antimeridian, as RFC 7946 asks";
    }
    if (parts.m_nRepaired > 0) {
        summary += ", " +
                   Count(static_cast<std::size_t>(parts.m_nRepaired), "invalid polygon",
                         "invalid polygons") +
                   " made valid";
    }
    if (query.m_dBufferKm > 0) {
        const std::string error = BufferParts(parts, query.m_dBufferKm * 1000.0, wgs84);
        if (!error.empty()) {
            return error;
        }
        char km[32];
        std::snprintf(km, sizeof(km), "%g", query.m_dBufferKm);
        // Without a buffer, lines and points beside polygons are simply left out; they are an
        // error only when there is no polygon at all.
        summary += std::string(", buffered by ") + km + " km";
    } else if (!parts.m_others.empty() && parts.m_polygons.empty()) {
        return "Shape: " + name +
               " holds lines or points but no polygon; give a buffer (--buffer KM)";
    }
    if (parts.m_nRoundPole > 0) {
        return "Shape: the buffered shape goes round a pole; split it at the antimeridian";
    }
    if (parts.m_nSplit > 0) {
        summary += ", " + Count(static_cast<std::size_t>(parts.m_nSplit), "polygon", "polygons") +
                   " cut at the antimeridian";
    }
    if (parts.m_polygons.empty()) {
        return "Shape: " + name + " holds no polygon";
    }
    // One valid shape without overlaps, so that the cover's even-odd rule means "in any
    // polygon".
    OGRMultiPolygon all;
    for (auto& p : parts.m_polygons) {
        // The collection takes ownership, so the pointer is released to it and the entries of
        // m_polygons are null from here on.
        all.addGeometryDirectly(p.release());
    }
    // A single polygon needs no union and is cloned, because the collection still owns it. Both
    // branches therefore give an object that united may free.
    GeometryPtr united(all.getNumGeometries() == 1 ? all.getGeometryRef(0)->clone()
                                                   : all.UnionCascaded());
    if (united == nullptr) {
        return "Shape: the polygons of " + name + " cannot be united" + GdalMessage();
    }
    Parts result;
    // The union may be one polygon or a multipolygon; both come out as a plain list.
    CollectPolygons(united.get(), result.m_polygons);
    // Cleared only now, so the errors above leave the caller's shape as it was.
    shape.m_rings.clear();
    for (const auto& p : result.m_polygons) {
        // Exterior rings and holes go into the same flat list. A point in a hole lies inside two
        // rings, an even number, and so counts as outside.
        for (const OGRLinearRing* ring : *p->toPolygon()) {
            std::vector<GeoPoint> points;
            const int n = ring->getNumPoints();
            points.reserve(static_cast<std::size_t>(n));
            // A square stored as 5 points gives 4, and an empty ring runs no turn.
            for (int i = 0; i + 1 < n; ++i) {  // the closing point repeats the first
                points.push_back(GeoPoint{ring->getX(i), ring->getY(i)});
            }
            // Fewer than 3 distinct corners enclose no area, so such a ring is dropped.
            if (points.size() >= 3) {
                shape.m_rings.push_back(std::move(points));
            }
        }
    }
    if (shape.m_rings.empty()) {
        return "Shape: the polygons of " + name + " have no area";
    }
    // Counts the polygons after the union, so two overlapping features read as "2 features, 1
    // polygon of ...".
    summary += ", " + Count(result.m_polygons.size(), "polygon", "polygons") + " of " +
               Count(shape.PointCount(), "point", "points");
    shape.m_strSummary = summary;
    return "";
}
