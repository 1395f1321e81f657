/*
 * Runs a throwaway nginx as a child process for as long as the object lives. The constructor goes
 * step by step: directory, certificate from the openssl tool, four ports, configuration, spawn,
 * then polling until the four ports accept. A step that fails leaves its reason in m_strError and
 * returns early, so callers check Running() or Error() first. The destructor ends the process and
 * then removes the directory, so the logs named in an error text exist only while the object does.
 */
#include "tests/support/NginxServer.h"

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
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace vesktest {

namespace {

const char* const ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
const char* const LOG_MARK = "/.log-mark";

// One request for LOG_MARK, answered before the call returns. nginx's single worker logs a
// request right after its last byte is sent; a client can see that byte and exit first, so a
// later request answered means every earlier one is in the log.
bool AskMark(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    // Ten seconds without data end a recv with -1, so a server that hangs makes the call return
    // false instead of blocking the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // HTTP/1.0 without keep-alive: nginx closes the connection after its answer, and that close is
    // what ends the reading loop below.
    const std::string request = std::string("GET ") + LOG_MARK + " HTTP/1.0\r\n\r\n";
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size());
    char buffer[512];
    ssize_t got = 0;
    while (ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    ::close(fd);
    // Both tests are needed: after a failed connect or send the loop never ran and `got` is still
    // 0, while a timeout or a reset leaves it at -1.
    return ok && got == 0;
}

// Runs `argv` with its output into `log`; the process id, or -1.
pid_t Spawn(const char* const argv[], const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending matters because openssl and nginx are given the same log, one after the other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The child carries out the actions in the order added, so descriptor 1 must be the log before
    // 2 becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Looks argv[0] up in PATH; a failure comes back as an error number, not as -1 with errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

NginxServer::NginxServer(int delayMs) {
    // mkdtemp writes the final name into this array. If it fails, m_strDir stays empty and the
    // destructor removes nothing.
    char pattern[] = "/tmp/vesk-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        m_strError = "no temporary directory";
        return;
    }
    m_strDir = pattern;
    std::error_code ignored;
    std::filesystem::create_directories(m_strDir + "/www/tiles", ignored);
    // nginx's workers may run as another user: they must be able to read the tiles.
    std::filesystem::permissions(m_strDir, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec,
                                 ignored);
    const std::string log = m_strDir + "/start.log";
    const std::string key = m_strDir + "/key.pem";
    const std::string cert = CertificateFile();
    // The key is left without a passphrase so that nginx can load it unattended. The address
    // stands in subjectAltName because that is where clients look for an IP address. `key` and
    // `cert` are named strings, as the array only borrows their characters.
    const char* openssl[] = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                             "-keyout", key.c_str(), "-out", cert.c_str(), "-days", "2",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                             nullptr};
    const pid_t made = Spawn(openssl, log);
    int status = 0;
    if (made < 0 || ::waitpid(made, &status, 0) != made || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        m_strError = "openssl could not make a test certificate; see " + log;
        return;
    }
    // Without the module its directives are unknown to nginx, which would refuse the whole
    // configuration; so load_module and /slow/ are both written only when the file is readable.
    m_bDelay = ::access(ECHO_MODULE, R_OK) == 0;
    m_nPort = FreeLoopbackPort();
    m_nTlsPort = FreeLoopbackPort();
    m_nTls11Port = FreeLoopbackPort();
    m_nH2cPort = FreeLoopbackPort();
    const std::string config = m_strDir + "/nginx.conf";
    {
        // The stream lives in a block of its own, so the file is flushed and closed before nginx
        // reads it.
        std::ofstream out(config);
        if (m_bDelay) {
            out << "load_module " << ECHO_MODULE << ";\n";
        }
        const std::string& d = m_strDir;
        // "daemon off" keeps nginx the direct child, so the id from Spawn is the one to signal and
        // wait for. The single worker is what AskMark's ordering rests on.
        out << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
            << "error_log " << d << "/error.log warn;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n"
            << "  log_format tiles '$request_method $request_uri $server_protocol $status "
               "$body_bytes_sent $connection [$http_if_none_match] [$http_if_modified_since]';\n"
            // As most servers and caches answer: unchanged since any later date too.
            << "  if_modified_since before;\n"
            << "  access_log " << d << "/access.log tiles;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
            << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d
            << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
            << "  keepalive_requests 100000;\n  http2_max_concurrent_streams 256;\n"
            << "  ssl_certificate " << cert << ";\n  ssl_certificate_key " << key << ";\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << m_nPort << ";\n"
            << "    listen 127.0.0.1:" << m_nTlsPort << " ssl http2;\n"
            << "    listen 127.0.0.1:" << m_nH2cPort << " http2;\n"
            << "    root " << d << "/www;\n";
        if (m_bDelay) {
            // echo_sleep takes seconds: a delayMs of 50 is written as 0.05. The part after /slow/
            // is carried over, so /slow/a/1.png is answered from /tiles/a/1.png.
            out << "    location ~ ^/slow/(?<uri_tail>.*)$ { echo_sleep " << delayMs / 1000.0
                << "; echo_exec /tiles/$uri_tail; }\n";
        }
        // A server that is busy for ever and says when to come back.
        out << "    location /busy/ { add_header Retry-After 1 always; return 429; }\n";
        out << "    location = " << LOG_MARK << " { return 204; }\n";
        // The second server's port is opened without http2, so HTTP/2 is not offered there. It
        // serves files only: /slow/, /busy/ and the log mark belong to the first server.
        out << "  }\n"
            << "  server {\n    listen 127.0.0.1:" << m_nTls11Port << " ssl;\n    root " << d
            << "/www;\n  }\n}\n";
        if (!out) {
            m_strError = "cannot write " + config;
            return;
        }
    }
    const char* nginx[] = {"nginx", "-p", m_strDir.c_str(), "-c", config.c_str(), nullptr};
    m_nPid = Spawn(nginx, log);
    if (m_nPid < 0) {
        m_strError = "cannot start nginx (tools/install-deps.sh installs it)";
        return;
    }
    // 200 rounds of 50 ms make the 10 s of the message below.
    for (int i = 0; i < 200; ++i) {
        if (LoopbackConnects(m_nPort) && LoopbackConnects(m_nTlsPort) &&
            LoopbackConnects(m_nTls11Port) && LoopbackConnects(m_nH2cPort)) {
            return;
        }
        // With WNOHANG this gives 0 while nginx runs, so an early end is noticed at once. The
        // process is reaped by this call, and m_nPid is cleared so that the destructor does not
        // signal an id that may be in use again.
        if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
            m_nPid = -1;
            m_strError = "nginx ended at start; see " + log + " and " + m_strDir + "/error.log";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // m_nPid is kept: the error text alone makes Running() false, and the destructor still has a
    // process to stop.
    m_strError = "nginx did not listen within 10 s; see " + log;
}

NginxServer::~NginxServer() {
    if (m_nPid > 0) {
        ::kill(m_nPid, SIGTERM);
        // Waiting comes before the removal below, as a running nginx still writes into the
        // directory.
        int status = 0;
        ::waitpid(m_nPid, &status, 0);
    }
    if (!m_strDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_strDir, ignored);
    }
}

std::string NginxServer::AccessLog() const {
    if (!AskMark(m_nPort)) {
        return "(nginx did not answer the log mark)\n";
    }
    std::istringstream in(ReadFile(m_strDir + "/access.log"));
    std::string log;
    for (std::string line; std::getline(in, line);) {
        // Drops the marks of this call and of earlier ones. The URI is the second field of a log
        // line, hence the space on either side.
        if (line.find(std::string(" ") + LOG_MARK + " ") == std::string::npos) {
            log += line + "\n";
        }
    }
    return log;
}

}  // namespace vesktest
