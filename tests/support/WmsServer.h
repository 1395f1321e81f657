#pragma once
// A real WMS for tests: MapServer's CGI program behind lighttpd on 127.0.0.1, started by
// tools/wms/wms-server.sh in a private directory and stopped with the object.

#include <string>

namespace vesktest {

class WmsServer {
public:
    WmsServer();
    ~WmsServer();
    WmsServer(const WmsServer&) = delete;
    WmsServer& operator=(const WmsServer&) = delete;

    // False (with Error()) when lighttpd or MapServer could not be started.
    bool Running() const { return m_nPid > 0 && m_strError.empty(); }
    const std::string& Error() const { return m_strError; }
    int Port() const { return m_nPort; }
    // "http://127.0.0.1:PORT/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&..." up to BBOX=,
    // for square PNG tiles of `size` pixels in EPSG:3857.
    std::string GetMapPrefix(int size = 256) const;
    // The same with WIDTH={width}&HEIGHT={height}, for metatile jobs.
    std::string GetMapTemplate() const;
    // The GetMap requests the server has received so far (each is logged before it is
    // answered).
    int GetMapCount() const;

private:
    std::string m_strDir;
    std::string m_strError;
    int m_nPort = 0;
    int m_nPid = -1;
};

}  // namespace vesktest
