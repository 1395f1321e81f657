#include "tests/support/WmsServer.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

#ifndef VESK_SOURCE_DIR
#error "VESK_SOURCE_DIR must name the source tree"
#endif

namespace vesktest {

WmsServer::WmsServer() {
    char pattern[] = "/tmp/vesk-wms-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        m_strError = "no temporary directory";
        return;
    }
    m_strDir = pattern;
    m_nPort = FreeLoopbackPort();
    const std::string script = std::string(VESK_SOURCE_DIR) + "/tools/wms/wms-server.sh";
    const std::string port = std::to_string(m_nPort);
    const std::string log = m_strDir + "/server.log";
    const char* argv[] = {"bash", script.c_str(), m_strDir.c_str(), port.c_str(), nullptr};
    m_nPid = SpawnServerGroup(argv, log);
    if (m_nPid < 0) {
        m_strError = "cannot start " + script;
        return;
    }
    // Preparing the data with ogr2ogr takes a second or two on a loaded machine.
    m_strError = AwaitListening(m_nPid, m_nPort, "the WMS server", log);
}

WmsServer::~WmsServer() {
    StopServerGroup(m_nPid, m_strDir);
}

std::string WmsServer::GetMapPrefix(int size) const {
    const std::string s = std::to_string(size);
    return "http://127.0.0.1:" + std::to_string(m_nPort) +
           "/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=land,graticule,places&STYLES="
           "&SRS=EPSG:3857&FORMAT=image/png&WIDTH=" +
           s + "&HEIGHT=" + s + "&BBOX=";
}

std::string WmsServer::GetMapTemplate() const {
    std::string url = GetMapPrefix();
    url.replace(url.find("WIDTH=256&HEIGHT=256"), 20, "WIDTH={width}&HEIGHT={height}");
    return url + "{bbox}";
}

int WmsServer::GetMapCount() const {
    // The server's CGI program writes a line before it answers.
    std::ifstream log(m_strDir + "/requests.log");
    std::string line;
    int count = 0;
    while (std::getline(log, line)) {
        // Parameter names in any case, as clients write them (MapProxy: request=GetMap).
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (line.find("request=getmap") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace vesktest
