/*
 * Turns one grid place into the request a job would send for it and the key it would store it
 * under. Both paths first cut a copy of the job's settings down to a one-tile block and then
 * expand the job's templates against that copy, so the caller's settings stay as they are.
 */
#include "engine/PlaceRequest.h"

#include "engine/Expand.h"
#include "geo/TileScheme.h"

JobSettings PlaceSettings(const JobSettings& settings, std::int32_t zoom, std::int64_t column,
                          std::int64_t xyzRow) {
    JobSettings s = settings;
    s.X1 = s.X2 = static_cast<std::int32_t>(column);
    s.Y1 = s.Y2 = static_cast<std::int32_t>(SchemeRow(settings.Scheme, zoom, xyzRow));
    s.Stepx = s.Stepy = 1;
    s.Zoom1 = s.Zoom2 = zoom;
    s.Metatile = 1;
    s.Metabuffer = 0;
    return s;
}

TileKey PlaceKey(const JobSettings& settings, std::int32_t zoom, std::int64_t column,
                 std::int64_t xyzRow) {
    const JobSettings s = PlaceSettings(settings, zoom, column, xyzRow);
    TileKey key;
    key.m_nZoom = zoom;
    key.m_nColumn = column;
    key.m_nRow = xyzRow;
    key.m_strName = ExpandVariables(s.Filemask, s, 0, 0, 0, zoom);
    return key;
}

bool PlaceRequest(const JobSettings& settings, std::int32_t zoom, std::int64_t column,
                  std::int64_t xyzRow, CRequestTemplate& request) {
    if (!IsGridScheme(settings.Scheme) || settings.Alternative != 0 || zoom < 0 ||
        zoom > MAX_ZOOM) {
        return false;
    }
    // Starts from a fresh request, because the fields below are appended: a reused one would
    // otherwise carry the last tile's form fields along.
    request = CRequestTemplate();
    if (!request.ParseUrl(settings.Url)) {
        return false;
    }
    const JobSettings s = PlaceSettings(settings, zoom, column, xyzRow);
    // Read once, so that the file name, the URL and the form fields carry the same time. It has to
    // come before m_strObject is expanded below, while the variables are still in it.
    const std::uint64_t time = JobUsesTime(s, request.m_strObject) ? CurrentTimeMs() : 0;
    request.SetOptions(s.Method, s.Headers, ExpandVariables(s.Filemask, s, 0, 0, time, zoom),
                       s.Path);
    request.m_strObject = ExpandVariables(request.m_strObject, s, 0, 0, time, zoom);
    for (const FormField& field : s.Variables) {
        request.m_fields.push_back({ExpandVariables(field.m_strName, s, 0, 0, time, zoom),
                                    ExpandVariables(field.m_strValue, s, 0, 0, time, zoom)});
    }
    return true;
}
