// vesk-mapserver: the loopback map server as a program, for the demo and the benchmarks.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "tools/mapserver/MapServer.h"
#include "tools/mapserver/TestCertificate.h"

namespace {

// Set in main before the handlers are installed; OnSignal only tests it for null.
CMapServer* g_pServer = nullptr;

// Ends the process at once with status 0. No destructors run and stdio is not flushed, so the
// certificate file stays on disk.
void OnSignal(int) {
    // Stop only closes sockets and wakes waiters; the main thread does the rest.
    if (g_pServer != nullptr) {
        std::_Exit(0);
    }
}

void Usage(FILE* out) {
    std::fputs(
        "Usage: vesk-mapserver [--port N] [--host ADDR] [--tile-size BYTES] [--proxy]\n"
        "                      [--tls CERT.pem]\n"
        "Serves map tiles on 127.0.0.1 for tests, benchmarks and the demo.\n"
        "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
        "  --host ADDR        address to listen on (default 127.0.0.1)\n"
        "  --tile-size BYTES  pad every tile to this size (default: no padding)\n"
        "  --proxy            act as an HTTP proxy: accept only absolute request targets\n"
        "  --tls CERT.pem     speak TLS with a fresh self-signed certificate, written to\n"
        "                     CERT.pem for clients to trust\n"
        "Endpoints: /directory/mapscript.cgi?x=X&y=Y, /image.cgi?x=X&y=Y,\n"
        "  /directory/page.cgi?x=X&y=Y[&link=rel|abs|file], /echo, /blob?size=N; all but\n"
        "  /blob take\n"
        "  fault=status&code=N | stall&ms=N | stallbody&after=B&ms=N | drop&after=B |\n"
        "  nolength | gzip | slow&interval=N | empty\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    MapServerOptions options;
    options.m_nPort = 8080;
    std::string certPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to the error branch: a
        // trailing "--port" exits with 2. Otherwise the next argument is taken as it stands, so
        // "--tls --proxy" writes to a file named "--proxy".
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--port" && hasValue) {
            options.m_nPort = std::atoi(argv[++i]);
        } else if (arg == "--host" && hasValue) {
            options.m_strHost = argv[++i];
        } else if (arg == "--tile-size" && hasValue) {
            options.m_nTileSize = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--proxy") {
            options.m_bProxy = true;
        } else if (arg == "--tls" && hasValue) {
            certPath = argv[++i];
        } else {
            std::fprintf(stderr, "vesk-mapserver: unknown or incomplete option %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    // Declared before the server so that it is destroyed after it, since the options carry a
    // pointer to it. It is built even without --tls, but a failure to build it matters only when a
    // path was given.
    CTestCertificate certificate;
    if (!certPath.empty()) {
        if (!certificate.IsValid() || !certificate.WriteCertificatePem(certPath)) {
            std::fprintf(stderr, "vesk-mapserver: cannot write the certificate to %s\n",
                         certPath.c_str());
            return 1;
        }
        // Set only once the PEM file is written, so clients can load it before the server starts
        // listening.
        options.m_pCertificate = &certificate;
    }
    CMapServer server(options);
    // The pointer must be set before the handlers go in, because OnSignal does nothing while it is
    // null.
    g_pServer = &server;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (!server.Start()) {
        std::fprintf(stderr, "vesk-mapserver: cannot listen on %s:%d\n", options.m_strHost.c_str(),
                     options.m_nPort);
        return 1;
    }
    std::printf("vesk-mapserver: serving %s\n", server.BaseUrl().c_str());
    // Piped stdout is usually block-buffered and main never returns from the loop below, so
    // without this flush a script waiting for the URL might never see it.
    std::fflush(stdout);
    // Keeps main alive, and with it the server and certificate on its stack. pause returns after a
    // handled signal, hence the loop.
    for (;;) {
        pause();
    }
}
