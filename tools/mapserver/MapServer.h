#pragma once
// The loopback map server: tiles, link pages, a request echo, a proxy mode and scripted
// faults, on 127.0.0.1. Tests start it in-process on an ephemeral port; vesk-mapserver runs
// it as a program for the demo and the benchmarks.
//
// Endpoints (any method):
//   /directory/mapscript.cgi?x=X&y=Y[&size=N]  a PNG tile that draws "X,Y"
//   /image.cgi?x=X&y=Y[&size=N]                the same picture, the target of link pages
//   /directory/page.cgi?x=X&y=Y[&link=rel|abs|file]
//                                              an HTML page with one image.cgi link
//   /echo                                      method, target, version, headers and body
// Faults, by query on any endpoint, or by the fault plan:
//   fault=status&code=N          answer with status N and a short body
//   fault=stall&ms=N             wait N ms before the response starts
//   fault=stallbody&after=B&ms=N send B body bytes, then wait N ms, then the rest
//   fault=drop&after=B           announce the whole length, close after B bytes
//   fault=nolength               no Content-Length; the body ends when the connection closes
//   fault=gzip                   the body gzip-compressed, with Content-Encoding
//   fault=slow&interval=N        one body byte every N ms
//   fault=empty                  200 with an empty body

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class CTestCertificate;

// One request as the server saw it.
struct MapRequest {
    std::string m_strMethod;
    std::string m_strTarget;  // the request line's target, as sent
    std::string m_strPath;    // path without query; for proxy requests without scheme and host
    std::string m_strVersion;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_strBody;
    std::string m_strRemoteAddr;
    int m_nRemotePort = 0;
    bool m_bProxied = false;  // the target was an absolute URL

    // First value of a header, case-insensitive name; empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

enum {
    FAULT_NONE = 0,
    FAULT_STATUS,
    FAULT_STALL,
    FAULT_STALLBODY,
    FAULT_DROP,
    FAULT_NOLENGTH,
    FAULT_GZIP,
    FAULT_SLOW,
    FAULT_EMPTY,
};

struct MapFault {
    int m_nKind = FAULT_NONE;
    int m_nCode = 500;         // FAULT_STATUS
    int m_nMs = 0;             // FAULT_STALL, FAULT_STALLBODY; FAULT_SLOW: the interval
    std::size_t m_nAfter = 0;  // FAULT_STALLBODY, FAULT_DROP
};

// The fault for a request; a fault given in the request's query takes precedence.
using MapFaultPlan = std::function<MapFault(const MapRequest&)>;

// A plan that gives each request one of the transport faults (drop, stall in the body, no
// Content-Length, a 503) with the given probability, reproducibly from the seed.
MapFaultPlan MakeRandomFaultPlan(double probability, unsigned seed, int stallMs = 200);

struct MapServerOptions {
    std::string m_strHost = "127.0.0.1";
    int m_nPort = 0;              // 0: an ephemeral port
    std::size_t m_nTileSize = 0;  // pad tiles to this many bytes; 0: no padding
    bool m_bProxy = false;        // accept only absolute-form targets whose host is Host
    const CTestCertificate* m_pCertificate = nullptr;  // set: speak TLS with it
};

class CMapServer {
public:
    explicit CMapServer(MapServerOptions options = {});
    ~CMapServer();
    CMapServer(const CMapServer&) = delete;
    CMapServer& operator=(const CMapServer&) = delete;

    // Binds and starts serving on its own thread. False when the port cannot be bound.
    bool Start();
    void Stop();
    // Serves on the calling thread until Stop (the program's main loop).
    bool Run();

    int Port() const { return m_nPort; }
    // "http://127.0.0.1:PORT" (or https).
    std::string BaseUrl() const;

    void SetFaultPlan(MapFaultPlan plan);

    // Counters since start or the last ResetCounters.
    int Requests() const;
    int Requests(const std::string& path) const;
    // Distinct client connections seen (remote address and port pairs).
    int Connections() const;
    std::vector<MapRequest> Log() const;
    void ResetCounters();

    // Deterministic tile bytes: a PNG of the coordinates, padded to `size` bytes when that is
    // larger than the picture itself (an ancillary chunk carries the padding).
    static std::string TilePng(long x, long y, std::size_t size);
    static std::string Gzip(const std::string& bytes);

private:
    void Handle(const httplib::Request& req, httplib::Response& res);
    MapRequest Record(const httplib::Request& req);
    void Serve(const MapRequest& request, const MapFault& fault, const httplib::Request& req,
               httplib::Response& res);
    // Sleeps up to `ms`; returns early (false) when the server stops.
    bool Sleep(int ms);

    MapServerOptions m_options;
    std::unique_ptr<httplib::Server> m_pServer;
    std::thread m_thread;
    int m_nPort = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopCv;
    bool m_bStopping = false;
    MapFaultPlan m_plan;
    std::map<std::string, int> m_requestsByPath;
    std::set<std::pair<std::string, int>> m_connections;
    std::vector<MapRequest> m_log;
};

// A raw TCP listener for answers that HTTP libraries refuse to produce (odd Content-Length
// texts, non-HTTP status lines, bodies cut short). For every connection it reads the request
// head, hands it to the script, writes the script's bytes and closes the connection.
class CRawServer {
public:
    using Script = std::function<std::string(const std::string& requestHead)>;
    explicit CRawServer(Script script);
    ~CRawServer();
    CRawServer(const CRawServer&) = delete;
    CRawServer& operator=(const CRawServer&) = delete;

    bool Start();
    void Stop();
    int Port() const { return m_nPort; }
    int Connections() const { return m_nConnections.load(); }

private:
    void Loop();

    Script m_script;
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::thread m_thread;
};
