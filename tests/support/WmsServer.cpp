#include "tests/support/WmsServer.h"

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

namespace {

// A port the kernel considers free right now; lighttpd binds it a moment later.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool Connects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

WmsServer::WmsServer() {
    char pattern[] = "/tmp/vesk-wms-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        m_strError = "no temporary directory";
        return;
    }
    m_strDir = pattern;
    m_nPort = FreePort();
    const std::string script = std::string(VESK_SOURCE_DIR) + "/tools/wms/wms-server.sh";
    const std::string port = std::to_string(m_nPort);
    const std::string log = m_strDir + "/server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group, so that the stop reaches lighttpd and any CGI child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"bash", script.c_str(), m_strDir.c_str(), port.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "bash", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        m_strError = "cannot start " + script;
        return;
    }
    m_nPid = pid;
    // Preparing the data with ogr2ogr takes a second or two on a loaded machine.
    for (int i = 0; i < 600; ++i) {
        if (Connects(m_nPort)) {
            return;
        }
        int status = 0;
        if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
            m_nPid = -1;
            m_strError = "the WMS server ended at start; see " + log;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_strError = "the WMS server did not listen within 30 s; see " + log;
}

WmsServer::~WmsServer() {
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
