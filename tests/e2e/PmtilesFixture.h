#pragma once
// What the PMTiles and vector tile tests share: the format's reference decoder (the
// `pmtiles` package under node, installed into the build's own folder), and a real static
// server of vector tiles (nginx) that GDAL's MVT driver filled.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace vesktest {

// The reference decoder, which tools/install-deps.sh installs into build/npm; a test never
// fetches it itself.
inline bool EnsurePmtilesPackage(std::string& out) {
    const std::string package = std::string(VESK_NPM_DIR) + "/node_modules/pmtiles/package.json";
    if (::access(package.c_str(), R_OK) == 0) {
        return true;
    }
    out = "the pmtiles package is not in " + std::string(VESK_NPM_DIR) +
          ": run tools/install-deps.sh (make deps)";
    return false;
}

struct NodeRead {
    std::string m_strHeader;                     // the first line: header and metadata
    std::map<std::string, std::string> m_tiles;  // "z/x/y" -> SHA-256 or "none"
};

// Asks the decoder for every place in `places` ("z x y" lines).
inline NodeRead ReadWithNode(const std::string& archive, const std::string& places,
                             const std::string& scratch, bool hex = false) {
    WriteFile(scratch, places);
    int status = -1;
    const std::string out =
        Run("NODE_PATH=" + Quote(std::string(VESK_NPM_DIR) + "/node_modules") + " node " +
                Quote(std::string(VESK_SOURCE_DIR) + "/tests/e2e/pmtiles/read_tiles.cjs") + " " +
                Quote(archive) + (hex ? " hex" : "") + " < " + Quote(scratch),
            &status);
    NodeRead read;
    std::istringstream lines(out);
    std::getline(lines, read.m_strHeader);
    if (status != 0) {
        read.m_strHeader = "failed: " + out;
        return read;
    }
    std::string place;
    std::string hash;
    while (lines >> place >> hash) {
        read.m_tiles[place] = hash;
    }
    return read;
}

// nginx serving the vector tiles that tests/e2e/pmtiles/vector-server.sh makes: "gz/" (gzip, as
// GDAL writes them by default) and "plain/", each {z}/{x}/{y}.pbf, zooms 0 to 7.
class VectorTileServer {
public:
    VectorTileServer() : m_strDir(m_dir.Path()) {
        m_nPort = FreeLoopbackPort();
        const std::string script =
            std::string(VESK_SOURCE_DIR) + "/tests/e2e/pmtiles/vector-server.sh";
        const std::string port = std::to_string(m_nPort);
        const std::string log = m_strDir + "server.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"bash", script.c_str(), m_strDir.c_str(), port.c_str(), nullptr};
        const int rc =
            posix_spawnp(&m_nPid, "bash", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_nPid = -1;
            m_strError = "cannot start " + script;
            return;
        }
        // ogr2ogr makes the tiles first: the server is up once its pid file is there and it
        // answers.
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
                m_nPid = -1;
                m_strError = "the vector tile server ended: " + ReadFile(log);
                return;
            }
            if (Exists(m_strDir + "nginx.pid") &&
                Run("curl -s -o /dev/null -w '%{http_code}' " + Url("plain/0/0/0.pbf")) == "200") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_strError = "the vector tile server did not answer: " + ReadFile(log);
    }
    ~VectorTileServer() {
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGTERM);  // nginx took the script's process over (exec)
            int status = 0;
            ::waitpid(m_nPid, &status, 0);
        }
    }
    VectorTileServer(const VectorTileServer&) = delete;
    VectorTileServer& operator=(const VectorTileServer&) = delete;

    const std::string& Error() const { return m_strError; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + "/" + path;
    }
    // The OGR data the tiles were made of (a GeoPackage of the two layers).
    std::string Data() const { return m_strDir + "data.gpkg"; }
    // The file that the server sends for `path`.
    std::string File(const std::string& path) const { return m_strDir + "www/" + path; }

private:
    TempDir m_dir;
    std::string m_strDir;
    std::string m_strError;
    int m_nPort = 0;
    pid_t m_nPid = -1;
};

}  // namespace vesktest
