/*
 * Runs a MapProxy development server for the tests, fed by a WMS that the caller names. The
 * constructor makes a temporary directory, writes the configuration there, starts the server on a
 * loopback port and waits until it listens. It does not throw: a step that fails leaves its reason
 * in m_strError and skips the rest. The destructor stops the server.
 */
#include "tests/support/MapProxyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace vesktest {

MapProxyServer::MapProxyServer(const std::string& wmsUrl, const std::string& wmsLayers) {
    // A writable array, because mkdtemp() replaces the X's in place with the name it made.
    char pattern[] = "/tmp/vesk-mapproxy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        m_strError = "no temporary directory";
        return;
    }
    m_strDir = pattern;
    m_nPort = FreeLoopbackPort();
    const std::string config = m_strDir + "/mapproxy.yaml";
    {
        // The inner block closes the file before the server is started and reads it.
        std::ofstream out(config);
        // Storage is disabled for both caches, so tiles are not kept between requests. In
        // WorldCRS84Quad, 360 degrees at 0.703125 per pixel are 512 pixels and 180 degrees are
        // 256, so level 0 is two tiles of 256 pixels wide and one high.
        out << "services:\n"
               "  wms:\n"
               "    srs: ['EPSG:3857', 'EPSG:4326']\n"
               "    md:\n"
               "      title: Test\n"
               "  wmts:\n"
               "    restful: true\n"
               "    kvp: true\n"
               "  tms:\n"
               "layers:\n"
               "  - name: world\n"
               "    title: World map\n"
               "    sources: [world_cache]\n"
               "  - name: geodetic\n"
               "    title: World in degrees\n"
               "    sources: [geodetic_cache]\n"
               "caches:\n"
               "  world_cache:\n"
               "    grids: [GLOBAL_WEBMERCATOR, geodetic_nw]\n"
               "    sources: [source_wms]\n"
               "    disable_storage: true\n"
               "  geodetic_cache:\n"
               "    grids: [geodetic_nw, WorldCRS84Quad]\n"
               "    sources: [source_wms]\n"
               "    disable_storage: true\n"
               "grids:\n"
               "  geodetic_nw:\n"
               "    base: GLOBAL_GEODETIC\n"
               "    origin: nw\n"
               "  WorldCRS84Quad:\n"
               "    srs: 'EPSG:4326'\n"
               "    bbox: [-180, -90, 180, 90]\n"
               "    origin: nw\n"
               "    min_res: 0.703125\n"
               "    num_levels: 12\n"
               "sources:\n"
               "  source_wms:\n"
               "    type: wms\n"
               "    req:\n"
               "      url: "
            << wmsUrl << "\n      layers: " << wmsLayers << "\n";
        if (!out) {
            m_strError = "cannot write " + config;
            return;
        }
    }
    const std::string log = m_strDir + "/server.log";
    const std::string bind = "127.0.0.1:" + std::to_string(m_nPort);
    // The array points into bind and config, which must live until the server is spawned; the null
    // ends the list.
    const char* argv[] = {"mapproxy-util", "serve-develop", "-b",
                          bind.c_str(),    config.c_str(),  nullptr};
    m_nPid = SpawnServerGroup(argv, log);
    if (m_nPid < 0) {
        m_strError = "cannot start mapproxy-util (is mapproxy installed?)";
        return;
    }
    m_strError = AwaitListening(m_nPid, m_nPort, "mapproxy-util", log);
}

MapProxyServer::~MapProxyServer() {
    // Also reached when the constructor gave up early, so m_nPid may be the negative value of a
    // failed start.
    StopServerGroup(m_nPid, m_strDir);
}

std::string MapProxyServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_nPort);
}

}  // namespace vesktest
