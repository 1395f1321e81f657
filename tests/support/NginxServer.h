#pragma once
// Debian's nginx for tests: a private configuration in a temporary directory, serving the
// files of Root() on 127.0.0.1 as a static file server does (Last-Modified, ETag, 304 for
// If-Modified-Since and If-None-Match), started with the object and stopped by its process id.
//
// Ports: Port() plain HTTP/1.x; TlsPort() TLS with HTTP/2 offered by ALPN; Tls11Port() TLS
// without HTTP/2; H2cPort() HTTP/2 without TLS (prior knowledge). The certificate is made
// for 127.0.0.1 at start; CertificateFile() is the one to trust (SSL_CERT_FILE). With the echo
// module (libnginx-mod-http-echo), /slow/NAME answers /tiles/NAME after `delayMs`. /busy/
// answers 429 with Retry-After: 1.

#include <string>

namespace vesktest {

class NginxServer {
public:
    explicit NginxServer(int delayMs = 50);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool Running() const { return m_nPid > 0 && m_strError.empty(); }
    const std::string& Error() const { return m_strError; }
    bool HasDelay() const { return m_bDelay; }
    // The served folder, ending with "/"; /tiles/ of the server is its "tiles/".
    std::string Root() const { return m_strDir + "/www/"; }
    int Port() const { return m_nPort; }
    int TlsPort() const { return m_nTlsPort; }
    int Tls11Port() const { return m_nTls11Port; }
    int H2cPort() const { return m_nH2cPort; }
    std::string CertificateFile() const { return m_strDir + "/cert.pem"; }
    // The access log: one line per request, "METHOD URI PROTOCOL STATUS BYTES CONNECTION
    // [If-None-Match] [If-Modified-Since]". If-Modified-Since answers 304 for any date from
    // the file's time on ("before"), as most servers do. Holds every request answered before
    // the call.
    std::string AccessLog() const;

private:
    std::string m_strDir;
    std::string m_strError;
    bool m_bDelay = false;
    int m_nPort = 0;
    int m_nTlsPort = 0;
    int m_nTls11Port = 0;
    int m_nH2cPort = 0;
    int m_nPid = -1;
};

}  // namespace vesktest
