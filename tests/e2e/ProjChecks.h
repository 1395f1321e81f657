#pragma once
// Outside tools the map tests check against: a shell command's output, a URL fetched by curl,
// and tile corners by PROJ (gdaltransform), so that no check uses our own formulas.

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace vesktest {

// The command's standard output; its exit status as pclose gives it.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    const int rc = ::pclose(pipe);
    if (status) {
        *status = rc;
    }
    return out;
}

inline std::string Get(const std::string& url) {
    return Shell("curl -s --max-time 30 '" + url + "'");
}

// The EPSG:3857 west, south, east, north of the XYZ tiles from (x1, y1) to (x2, y2), by PROJ:
// the corner longitudes and latitudes (the inverse of the grid's definition, in degrees)
// through gdaltransform.
inline std::vector<double> EdgesByProj(int z, int x1, int y1, int x2, int y2) {
    const double n = std::ldexp(1.0, z);
    auto lon = [n](double column) { return column / n * 360.0 - 180.0; };
    auto lat = [n](double row) {
        return std::atan(std::sinh(M_PI * (1.0 - 2.0 * row / n))) * 180.0 / M_PI;
    };
    std::ostringstream in;
    in.precision(17);
    in << lon(x1) << ' ' << lat(y2 + 1) << '\n' << lon(x2 + 1) << ' ' << lat(y1) << '\n';
    const std::string out = Shell("printf '%s' '" + in.str() +
                                  "' | gdaltransform -s_srs EPSG:4326 -t_srs EPSG:3857 -output_xy");
    std::istringstream values(out);
    std::vector<double> v(4, NAN);
    values >> v[0] >> v[1] >> v[2] >> v[3];
    return v;
}

inline std::vector<double> BoundsByProj(int z, int x, int y) {
    return EdgesByProj(z, x, y, x, y);
}

// The four numbers after "BBOX=" in a request line; fewer when it has none.
inline std::vector<double> ParseBbox(const std::string& line) {
    const std::size_t at = line.find("BBOX=");
    std::vector<double> v;
    if (at == std::string::npos) {
        return v;
    }
    std::istringstream in(line.substr(at + 5));
    double d = 0;
    char comma = 0;
    while (v.size() < 4 && in >> d) {
        v.push_back(d);
        in >> comma;
    }
    return v;
}

}  // namespace vesktest
