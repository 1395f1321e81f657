#pragma once
// MapProxy (Debian's mapproxy) for tests: `mapproxy-util serve-develop` on 127.0.0.1 in a
// private directory, serving one WMS as a WMS, a WMTS (KVP and RESTful) and a TMS, started
// with the object and stopped (by its process id) with it.
//
// Layers: "world" on the web-mercator grid GLOBAL_WEBMERCATOR and on "geodetic_nw" (EPSG:4326
// tiles from the top-left corner, one tile at level 0); "geodetic" on "geodetic_nw" and on
// "WorldCRS84Quad" (two tiles at level 0, zooms 0-11). Nothing is cached.

#include <string>

namespace vesktest {

class MapProxyServer {
public:
    // `wmsUrl`: the source WMS, e.g. "http://127.0.0.1:PORT/wms?"; `wmsLayers` its layers.
    MapProxyServer(const std::string& wmsUrl, const std::string& wmsLayers);
    ~MapProxyServer();
    MapProxyServer(const MapProxyServer&) = delete;
    MapProxyServer& operator=(const MapProxyServer&) = delete;

    bool Running() const { return m_nPid > 0 && m_strError.empty(); }
    const std::string& Error() const { return m_strError; }
    // "http://127.0.0.1:PORT"
    std::string BaseUrl() const;

private:
    std::string m_strDir;
    std::string m_strError;
    int m_nPort = 0;
    int m_nPid = -1;
};

}  // namespace vesktest
