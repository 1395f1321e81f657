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
    char pattern[] = "/tmp/vesk-mapproxy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        m_strError = "no temporary directory";
        return;
    }
    m_strDir = pattern;
    m_nPort = FreeLoopbackPort();
    const std::string config = m_strDir + "/mapproxy.yaml";
    {
        std::ofstream out(config);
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group, so that the stop reaches the server's reloader child too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"mapproxy-util", "serve-develop", "-b",
                          bind.c_str(),    config.c_str(),  nullptr};
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, "mapproxy-util", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        m_strError = "cannot start mapproxy-util (is mapproxy installed?)";
        return;
    }
    m_nPid = pid;
    for (int i = 0; i < 600; ++i) {
        if (LoopbackConnects(m_nPort)) {
            return;
        }
        int status = 0;
        if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
            m_nPid = -1;
            m_strError = "mapproxy-util ended at start; see " + log;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_strError = "mapproxy-util did not listen within 30 s; see " + log;
}

MapProxyServer::~MapProxyServer() {
    if (m_nPid > 0) {
        ::kill(-m_nPid, SIGTERM);
        int status = 0;
        ::waitpid(m_nPid, &status, 0);
    }
    if (!m_strDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_strDir, ignored);
    }
}

std::string MapProxyServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_nPort);
}

}  // namespace vesktest
