/*
 * Answers HTTP requests with generated PNG tiles, link pages, echoes and patterned blobs, and can
 * spoil an answer on request to exercise a client's error handling. Handle logs each request
 * through Record, takes a fault from the query or else the plan, and passes both to Serve, which
 * builds the body and decides how it is delivered. Handlers run on pool threads, so the log,
 * counters, plan and stop flag share m_mutex, and waits go through Sleep so that Stop can cut them
 * short. CRawServer stands apart: a single thread takes connections in turn and sends whatever
 * bytes its script returns.
 */
#include "tools/mapserver/MapServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "tools/mapserver/TestCertificate.h"

namespace {

// Enough threads for every worker of the largest job plus a few short-lived connections.
constexpr std::size_t MAPSERVER_THREADS = 48;

bool EqualsNoCase(const std::string& a, const std::string& b) {
    // The sizes must match first, because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char l, unsigned char r) {
               // The lambda takes unsigned char because std::tolower is undefined for negative
               // values, which a plain char above 127 may have.
               return std::tolower(l) == std::tolower(r);
           });
}

// 3 x 5 glyphs, one row per 3 bits, for the characters of "X,Y".
const char* Glyph(char c) {
    // Each string holds 15 cells, top row first, so the cell at row r and column c is character r
    // * 3 + c. '7' is a full top row followed by four rows with just the right cell set.
    switch (c) {
        case '0':
            return "111101101101111";
        case '1':
            return "010110010010111";
        case '2':
            return "111001111100111";
        case '3':
            return "111001111001111";
        case '4':
            return "101101111001001";
        case '5':
            return "111100111001111";
        case '6':
            return "111100111101111";
        case '7':
            return "111001001001001";
        case '8':
            return "111101111101111";
        case '9':
            return "111101111001111";
        case '-':
            return "000000111000000";
        default:
            return "000000000010100";  // ','
    }
}

// Writes the high byte first, the order PNG uses for its integers: 256 becomes 00 00 01 00.
void PutU32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
    // The length field counts the data alone, without the type, the checksum or itself.
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    // The checksum covers type and data but not the length, so it starts at the position noted
    // after the length was written.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                            static_cast<uInt>(out.size() - start));
    PutU32(out, static_cast<std::uint32_t>(crc));
}

long ParamLong(const httplib::Request& req, const char* name, long fallback) {
    if (!req.has_param(name)) {
        return fallback;
    }
    // The fallback serves only for an absent parameter. Text without a leading number yields 0,
    // and "12abc" yields 12.
    return std::strtol(req.get_param_value(name).c_str(), nullptr, 10);
}

MapFault FaultFromQuery(const httplib::Request& req) {
    MapFault fault;
    if (!req.has_param("fault")) {
        return fault;
    }
    const std::string kind = req.get_param_value("fault");
    static const std::pair<const char*, int> KINDS[] = {
        {"status", FAULT_STATUS}, {"stall", FAULT_STALL},       {"stallbody", FAULT_STALLBODY},
        {"drop", FAULT_DROP},     {"nolength", FAULT_NOLENGTH}, {"gzip", FAULT_GZIP},
        {"slow", FAULT_SLOW},     {"empty", FAULT_EMPTY},       {"html", FAULT_HTML},
        {"bomb", FAULT_BOMB},     {"endless", FAULT_ENDLESS},   {"xml", FAULT_XML},
    };
    for (const auto& [name, value] : KINDS) {
        if (kind == name) {
            // An unknown kind matches no entry and leaves FAULT_NONE, so Handle then asks the
            // fault plan.
            fault.m_nKind = value;
        }
    }
    fault.m_nCode = static_cast<int>(ParamLong(req, "code", 500));
    // "interval" is a second name for the same delay; when both are given, "ms" wins.
    fault.m_nMs = static_cast<int>(ParamLong(req, "ms", ParamLong(req, "interval", 0)));
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned offset.
    fault.m_nAfter = static_cast<std::size_t>(std::max(0L, ParamLong(req, "after", 0)));
    if (req.has_param("retryafter")) {
        fault.m_strRetryAfter = req.get_param_value("retryafter");
    }
    return fault;
}

}  // namespace

std::string MapRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : m_headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    // An absent header and one with an empty value look the same here; HasHeader tells them apart.
    return {};
}

bool MapRequest::HasHeader(const std::string& name) const {
    return std::any_of(m_headers.begin(), m_headers.end(),
                       [&](const auto& header) { return EqualsNoCase(header.first, name); });
}

MapFaultPlan MakeRandomFaultPlan(double probability, unsigned seed, int stallMs) {
    // The generator and its mutex are shared through pointers because Handle copies the plan for
    // each request. All copies thus advance one sequence instead of each replaying the first draw.
    // The same seed gives the same sequence, but which request receives which draw depends on the
    // order of arrival.
    auto engine = std::make_shared<std::mt19937>(seed);
    auto mutex = std::make_shared<std::mutex>();
    return [=](const MapRequest&) {
        std::lock_guard<std::mutex> lock(*mutex);
        MapFault fault;
        // Draws lie in [0, 1), so a probability of 0 gives no faults and 1 gives every request
        // one.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(*engine) >= probability) {
            return fault;
        }
        static const int KINDS[] = {FAULT_DROP, FAULT_STALLBODY, FAULT_NOLENGTH, FAULT_STATUS};
        fault.m_nKind = KINDS[std::uniform_int_distribution<int>(0, 3)(*engine)];
        // All parameters are filled in whatever the kind; Serve reads the ones its fault uses,
        // such as the code for FAULT_STATUS.
        fault.m_nCode = 503;
        fault.m_nMs = stallMs;
        fault.m_nAfter = std::uniform_int_distribution<std::size_t>(0, 100)(*engine);
        return fault;
    };
}

namespace {

// IHDR, a comment, the compressed rows and padding up to `size`, then IEND.
std::string EncodePng(int width, int height, char colourType, const std::string& raw, long x,
                      long y, std::size_t size) {
    // compressBound gives the worst-case size, so the buffer cannot be too small. packedSize goes
    // in as the capacity and comes back as the bytes used, to which the string is then cut.
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf packedSize = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutU32(header, static_cast<std::uint32_t>(width));
    PutU32(header, static_cast<std::uint32_t>(height));
    header.push_back(8);  // bit depth
    header.push_back(colourType);
    // The explicit length is needed because the bytes are zeros: without it the string would be
    // empty and the header 10 bytes long instead of 13.
    header += std::string("\x00\x00\x00", 3);  // deflate, adaptive filters, no interlace
    PutChunk(png, "IHDR", header);
    // The zero byte separates the keyword from its text. Since the text names the tile, two tiles
    // with equal pixels still differ in their bytes.
    PutChunk(png, "tEXt",
             std::string("Comment") + '\0' + "x=" + std::to_string(x) + " y=" + std::to_string(y));
    PutChunk(png, "IDAT", packed);
    const std::size_t end = 12;  // the IEND chunk
    // The second 12 is the padding chunk's own length, type and checksum. With 300 bytes written
    // and size 1000, pad is 1000 - 300 - 12 - 12 = 676, and the file ends at exactly 1000. The
    // test adds rather than subtracts so that a small size cannot wrap around. If the remaining
    // gap is under 12 bytes, no chunk fits and the picture stays unpadded.
    if (size >= png.size() + end + 12) {
        // An ancillary, private chunk that decoders skip.
        const std::size_t pad = size - png.size() - end - 12;
        std::string filler(pad, '\0');
        for (std::size_t i = 0; i < pad; ++i) {
            // The letters shift with the tile's coordinates, so the padding varies between tiles
            // too. For negative coordinates the remainder can be negative, which gives characters
            // before 'a'; any byte is allowed here.
            filler[i] = static_cast<char>('a' + (x * 7 + y * 13 + static_cast<long>(i)) % 26);
        }
        // The case of the letters carries meaning in PNG: the lower-case first one lets a decoder
        // that does not know the chunk ignore it.
        PutChunk(png, "vePd", filler);
    }
    PutChunk(png, "IEND", "");
    return png;
}

}  // namespace

// Gives an opaque colour as 0xAARRGGBB. Tile 1,0 has red 40 + 37 = 77, green 90 + 7 = 97 and blue
// 160 + 29 = 189, hence 0xFF4D61BD.
std::uint32_t CMapServer::TileColour(long x, long y) {
    // Steps that are prime to 256 walk every value, and no two neighbours share a channel.
    const auto channel = [](long value) {
        // The remainder of a negative number is negative in C++, so 256 is added and the remainder
        // taken again: -34 becomes 222.
        return static_cast<std::uint32_t>(((value % 256) + 256) % 256);
    };
    const std::uint32_t r = channel(40 + x * 37 + y * 11);
    const std::uint32_t g = channel(90 + y * 53 + x * 7);
    const std::uint32_t b = channel(160 + (x + y) * 29);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

std::string CMapServer::SolidPng(long x, long y, std::size_t size) {
    const int side = 256;
    const std::uint32_t colour = TileColour(x, y);
    // A row is one filter byte and three bytes for each pixel, 769 in total, which is why the
    // pixel offsets below start at 1.
    std::string row(1 + 3 * side, '\0');  // filter byte: none
    for (int col = 0; col < side; ++col) {
        row[static_cast<std::size_t>(1 + 3 * col)] = static_cast<char>(colour >> 16);
        row[static_cast<std::size_t>(2 + 3 * col)] = static_cast<char>(colour >> 8);
        row[static_cast<std::size_t>(3 + 3 * col)] = static_cast<char>(colour);
    }
    std::string raw;
    raw.reserve(row.size() * side);
    for (int i = 0; i < side; ++i) {
        // Every row of a solid tile is the same, so one row is built and repeated.
        raw += row;
    }
    return EncodePng(side, side, 2, raw, x, y, size);  // 8-bit RGB
}

std::string CMapServer::TilePng(long x, long y, std::size_t size) {
    const std::string text = std::to_string(x) + "," + std::to_string(y);
    const int scale = 2;
    // A character takes four units, three for the glyph and one for the gap, with a margin of one
    // unit on each side. "3,5" is 3 * 4 * 2 + 2 * 2 = 28 pixels wide.
    const int width = static_cast<int>(text.size()) * 4 * scale + 2 * scale;
    const int height = 7 * scale;
    std::string raw;
    raw.reserve(static_cast<std::size_t>((width + 1) * height));
    for (int row = 0; row < height; ++row) {
        raw.push_back(0);  // filter: none
        for (int col = 0; col < width; ++col) {
            unsigned char pixel = 0xff;
            // Turns pixel rows into glyph rows: rows 0 and 1 give -1, the top margin, rows 2 to 11
            // give 0 to 4, and the last two give 5, the bottom margin.
            const int gy = row / scale - 1;
            const int cell = (col / scale - 1) / 4;
            const int gx = (col / scale - 1) % 4;
            // The tests must come before the lookup. In the left margin gx is -1 while cell is 0,
            // since division rounds towards zero, so the column test prevents a negative index. A
            // gx of 3 is the gap between characters, and in the right margin cell equals the text
            // length.
            if (col >= scale && gy >= 0 && gy < 5 && gx < 3 &&
                cell < static_cast<int>(text.size()) && Glyph(text[cell])[gy * 3 + gx] == '1') {
                pixel = 0;
            }
            raw.push_back(static_cast<char>(pixel));
        }
    }
    return EncodePng(width, height, 0, raw, x, y, size);  // 8-bit grey
}

std::string CMapServer::Gzip(const std::string& bytes) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call is enough to finish because the whole input is present and the buffer was sized
    // from deflateBound.
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Opens no socket. The certificate is kept as a bare pointer that Start reads, so it must still
// exist by then.
CMapServer::CMapServer(MapServerOptions options) : m_options(std::move(options)) {}

CMapServer::~CMapServer() {
    // Destroying a thread object that is still joinable would end the program, so the server is
    // stopped first.
    Stop();
}

std::string CMapServer::BaseUrl() const {
    // The port is known only once Start has bound it, so call this after Start has returned true.
    return std::string(m_options.m_pCertificate != nullptr ? "https" : "http") + "://" +
           m_options.m_strHost + ":" + std::to_string(m_nPort);
}

void CMapServer::SetFaultPlan(MapFaultPlan plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Affects requests that have not yet fetched their plan; an empty function turns planned
    // faults off.
    m_plan = std::move(plan);
}

int CMapServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Requests answered with 404 or turned away in proxy mode count too, because Record runs
    // before either decision.
    return static_cast<int>(m_log.size());
}

int CMapServer::Requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Paths are stored without their query, so look up "/echo" rather than "/echo?x=1".
    const auto it = m_requestsByPath.find(path);
    return it == m_requestsByPath.end() ? 0 : it->second;
}

int CMapServer::Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A kept connection counts once however many requests it carries, and one that never delivers
    // a request is not counted.
    return static_cast<int>(m_connections.size());
}

std::vector<MapRequest> CMapServer::Log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
    return m_log;
}

void CMapServer::ResetCounters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestsByPath.clear();
    m_connections.clear();
    m_log.clear();
}

bool CMapServer::Sleep(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate's value, so true here means the full time passed without a
    // stop. The mutex is released while waiting, so other requests go on. With 0 or less it does
    // not wait and merely reports whether the server is still running.
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                              [this] { return m_bStopping; });
}

bool CMapServer::Start() {
    if (m_options.m_pCertificate != nullptr) {
        if (!m_options.m_pCertificate->IsValid()) {
            return false;
        }
        m_pServer = std::make_unique<httplib::SSLServer>(m_options.m_pCertificate->Cert(),
                                                         m_options.m_pCertificate->Key());
    } else {
        m_pServer = std::make_unique<httplib::Server>();
    }
    if (!m_pServer->is_valid()) {
        return false;
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res);
    };
    // The pattern accepts every path, so Handle sees unknown ones too and Serve answers them with
    // its own 404.
    m_pServer->Get(".*", handler);
    m_pServer->Post(".*", handler);
    // One thread per kept connection: jobs run up to 32 workers, each holding its connection
    // for the whole job, and the library's default pool (cores - 1, at least 8) would leave
    // the rest waiting in the accept queue.
    m_pServer->new_task_queue = [] { return new httplib::ThreadPool(MAPSERVER_THREADS); };
    // The library closes a connection after this many requests; a high limit lets a client keep
    // one connection through a long run.
    m_pServer->set_keep_alive_max_count(1000000);
    m_pServer->set_tcp_nodelay(true);  // head and body go out in separate writes
    m_pServer->set_payload_max_length(64 * 1024 * 1024);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the serving thread exists, so that after an earlier Stop the new run's
        // Sleep calls do not return at once.
        m_bStopping = false;
    }
    if (m_options.m_nPort == 0) {
        m_nPort = m_pServer->bind_to_any_port(m_options.m_strHost);
        if (m_nPort <= 0) {
            return false;
        }
    } else {
        if (!m_pServer->bind_to_port(m_options.m_strHost, m_options.m_nPort)) {
            return false;
        }
        m_nPort = m_options.m_nPort;
    }
    m_thread = std::thread([this] { m_pServer->listen_after_bind(); });
    // The socket already listens; wait until the accept loop runs so that Stop cannot race it.
    for (int i = 0; i < 400 && !m_pServer->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool CMapServer::Run() {
    if (!Start()) {
        return false;
    }
    // Serving still happens on the thread made by Start; the caller just waits for it to end.
    // Afterwards the thread is no longer joinable, so the destructor's Stop skips its own join.
    m_thread.join();
    return true;
}

void CMapServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a handler between testing the flag and going to sleep cannot
        // miss the notification.
        m_bStopping = true;
    }
    // Sleeping handlers are woken before the join below, which would otherwise last as long as
    // their remaining delays.
    m_stopCv.notify_all();
    if (m_pServer) {
        m_pServer->stop();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Released after the join because the serving thread works through this pointer. A second Stop
    // finds nothing left to do.
    m_pServer.reset();
}

MapRequest CMapServer::Record(const httplib::Request& req) {
    MapRequest request;
    request.m_received = std::chrono::steady_clock::now();
    request.m_strMethod = req.method;
    request.m_strTarget = req.target;
    request.m_strVersion = req.version;
    for (const auto& header : req.headers) {
        // The library may add these four entries to the headers itself; leaving them out keeps the
        // log and /echo to what the client sent.
        if (header.first != "REMOTE_ADDR" && header.first != "REMOTE_PORT" &&
            header.first != "LOCAL_ADDR" && header.first != "LOCAL_PORT") {
            request.m_headers.emplace_back(header.first, header.second);
        }
    }
    request.m_strBody = req.body;
    request.m_strRemoteAddr = req.remote_addr;
    request.m_nRemotePort = req.remote_port;
    std::string target = req.target;
    for (const char* scheme : {"http://", "https://"}) {
        if (target.rfind(scheme, 0) == 0) {
            request.m_bProxied = true;
            const std::size_t slash = target.find('/', std::strlen(scheme));
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
    }
    request.m_strPath = target.substr(0, target.find('?'));
    // Taken only now, since everything above works on local data. The three updates share one
    // lock, so readers find the counters and the log in step.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requestsByPath[request.m_strPath];
    m_connections.emplace(request.m_strRemoteAddr, request.m_nRemotePort);
    m_log.push_back(request);
    return request;
}

void CMapServer::Handle(const httplib::Request& req, httplib::Response& res) {
    const MapRequest request = Record(req);
    MapFault fault = FaultFromQuery(req);
    if (fault.m_nKind == FAULT_NONE) {
        MapFaultPlan plan;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The plan is copied under the lock and called outside it, so a slow plan does not
            // hold up other requests and SetFaultPlan may replace it meanwhile.
            plan = m_plan;
        }
        if (plan) {
            fault = plan(request);
        }
    }
    // Proxy mode: the target must be the absolute URL of the host that Host names.
    if (m_options.m_bProxy || request.m_bProxied) {
        std::string expected;
        if (request.m_bProxied) {
            const std::size_t start = req.target.find("//") + 2;
            const std::size_t end = req.target.find('/', start);
            expected = req.target.substr(start, end == std::string::npos ? end : end - start);
        }
        // Refuses a plain path in proxy mode, an absolute URL outside it, and a host that differs
        // from the Host header in any character, port included. The plan has already been asked,
        // so a refused request still uses up a random draw.
        if (!m_options.m_bProxy || !request.m_bProxied || expected != request.Header("Host")) {
            res.status = 400;
            res.set_content("bad proxy request\n", "text/plain");
            return;
        }
    }
    Serve(request, fault, req, res);
}

// Works in three stages: faults that need no body, then the endpoint's body, then the faults that
// change how the body is sent. /blob and the 404 answers return in the second stage, so the later
// faults and the cache headers do not touch them.
void CMapServer::Serve(const MapRequest& request, const MapFault& fault,
                       const httplib::Request& req, httplib::Response& res) {
    if (fault.m_nKind == FAULT_STATUS) {
        res.status = fault.m_nCode;
        if (!fault.m_strRetryAfter.empty()) {
            res.set_header("Retry-After", fault.m_strRetryAfter);
        }
        // HTTP allows no body with 1xx, 204 and 304, so those go out with the status alone.
        if (fault.m_nCode != 204 && fault.m_nCode != 304 && fault.m_nCode >= 200) {
            res.set_content("status " + std::to_string(fault.m_nCode) + "\n", "text/plain");
        }
        return;
    }
    // After a full wait the request carries on and gets its normal answer; 503 appears only when
    // the server stops during the wait.
    if (fault.m_nKind == FAULT_STALL && !Sleep(fault.m_nMs)) {
        res.status = 503;
        return;
    }
    const long x = ParamLong(req, "x", 0);
    const long y = ParamLong(req, "y", 0);
    // One value with several uses: the padded tile size, the length of /blob and the unpacked
    // length for FAULT_BOMB. Negative input counts as 0.
    const std::size_t size = static_cast<std::size_t>(
        std::max(0L, ParamLong(req, "size", static_cast<long>(m_options.m_nTileSize))));
    std::string body;
    std::string type = "image/png";
    if (request.m_strPath == "/directory/mapscript.cgi" || request.m_strPath == "/image.cgi") {
        body = req.has_param("solid") ? SolidPng(x, y, size) : TilePng(x, y, size);
    } else if (request.m_strPath.rfind("/lp/rel/", 0) == 0) {
        // /lp/rel/X/page.html links "img.png" beside it; /lp/rel/X/img.png is tile X,0.
        const std::string rest = request.m_strPath.substr(8);
        // For "/lp/rel/12/img.png" the rest is "12/img.png", which splits into column "12" and
        // file "img.png". Without a slash the file is empty and the answer is 404.
        const std::size_t slash = rest.find('/');
        const std::string column = rest.substr(0, slash);
        const std::string file = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (file == "page.html") {
            body = "<html><body><img src=\"img.png\"></body></html>\n";
            type = "text/html";
        } else if (file == "img.png" && !column.empty() && column.size() <= 9 &&
                   column.find_first_not_of("0123456789") == std::string::npos) {
            // The check above allows one to nine digits, so std::stol can neither fail on the text
            // nor overflow, even where long has 32 bits.
            body = TilePng(std::stol(column), 0, size);
        } else {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
    } else if (request.m_strPath == "/directory/page.cgi") {
        const std::string query = "image.cgi?x=" + std::to_string(x) + "&y=" + std::to_string(y);
        const std::string kind = req.has_param("link") ? req.get_param_value("link") : "rel";
        // Seen from /directory/page.cgi, "../image.cgi" resolves to /image.cgi. An unknown link
        // kind keeps this form.
        std::string link = "../" + query;
        if (kind == "abs") {
            link = BaseUrl() + "/" + query;
        } else if (kind == "file") {
            // This is merely text in the page; the server opens no such file.
            link = "file:///etc/passwd?" + query;
        }
        body = "<html><head><title>Tile " + std::to_string(x) + "," + std::to_string(y) +
               "</title></head><body>\n<a href=\"/index.html\">Home</a>\n<img src=\"" + link +
               "\" width=\"64\" height=\"64\">\n</body></html>\n";
        type = "text/html";
    } else if (request.m_strPath == "/blob") {
        // A large body made while it is sent, so that the server holds none of it.
        const std::size_t total = size;
        // The library calls the provider again with a growing offset until the total is reached:
        // 100000 bytes go out as 65536 and then 34464.
        res.set_content_provider(
            total, "application/octet-stream",
            [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char block[65536];
                const std::size_t n = std::min(length, sizeof(block));
                for (std::size_t i = 0; i < n; ++i) {
                    // Each byte depends on its position alone, so a client can check the content
                    // however it was split: positions 0, 1 and 9 hold 7, 38 and 30.
                    block[i] = static_cast<char>(((offset + i) * 31 + 7) & 0xff);
                }
                return sink.write(block, n);
            });
        return;
    } else if (request.m_strPath == "/echo") {
        body = "method: " + request.m_strMethod + "\ntarget: " + request.m_strTarget +
               "\nversion: " + request.m_strVersion + "\n";
        for (const auto& [name, value] : request.m_headers) {
            body += "header: " + name + ": " + value + "\n";
        }
        body += "body: " + request.m_strBody + "\n";
        type = "text/plain";
    } else {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }

    // How long a cache may keep the answer, as the query asks.
    if (req.has_param("cachecontrol")) {
        res.set_header("Cache-Control", req.get_param_value("cachecontrol"));
    }
    if (req.has_param("expires")) {
        res.set_header("Expires", req.get_param_value("expires"));
    }
    // FAULT_NONE and a FAULT_STALL that has done its waiting both reach the default case, the
    // plain answer.
    switch (fault.m_nKind) {
        case FAULT_EMPTY:
            // Keeps status 200 and the tile's content type, so only the missing bytes give it
            // away.
            res.set_content("", type);
            return;
        case FAULT_HTML:
            res.set_content(
                "<html><head><title>Too many requests</title></head><body>"
                "<h1>Please slow down</h1></body></html>\n",
                "text/html; charset=utf-8");
            return;
        case FAULT_GZIP:
            res.set_header("Content-Encoding", "gzip");
            res.set_content(Gzip(body), type);
            return;
        case FAULT_BOMB:
            res.set_header("Content-Encoding", "gzip");
            // The endpoint's body is dropped for `size` zero bytes. Deflate shrinks such a run
            // about a thousandfold, so ten million become roughly ten kilobytes.
            res.set_content(Gzip(std::string(size, '\0')), type);
            return;
        case FAULT_XML:
            // What a WMS server sends for a bad request, with the status and type of a tile.
            res.set_content(
                "<?xml version='1.0' encoding=\"UTF-8\" standalone=\"no\" ?>\n"
                "<ServiceExceptionReport version=\"1.1.1\">\n"
                "<ServiceException code=\"InvalidSRS\">\n"
                "msWMSLoadGetMapParams(): WMS server error. Invalid SRS given\n"
                "</ServiceException>\n</ServiceExceptionReport>\n",
                type);
            return;
        case FAULT_ENDLESS: {
            res.set_header("Connection", "close");
            res.set_content_provider(type, [this](std::size_t offset, httplib::DataSink& sink) {
                constexpr std::size_t MAX_BYTES = std::size_t{1} << 30;
                char block[65536];
                for (std::size_t i = 0; i < sizeof(block); ++i) {
                    block[i] = static_cast<char>(((offset + i) * 31 + 7) & 0xff);
                }
                // Ends after 1 GiB, which is 16384 blocks, when the client goes away, or when the
                // server stops. Sleep(0) adds no delay; it is there to notice the stop.
                return offset < MAX_BYTES && Sleep(0) && sink.write(block, sizeof(block));
            });
            return;
        }
        case FAULT_NOLENGTH: {
            // The end of the body is the end of the connection: once everything is written,
            // the provider fails, and the server closes the socket at once.
            res.set_header("Connection", "close");
            // The provider runs after Serve has returned, so it must own the body; the shared
            // pointer lets the library copy the provider without copying the bytes.
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_content_provider(type, [shared](std::size_t offset, httplib::DataSink& sink) {
                // The first call writes everything; the next finds the offset at the end and
                // returns false, which is what closes the connection.
                return offset < shared->size() &&
                       sink.write(shared->data() + offset, shared->size() - offset);
            });
            return;
        }
        case FAULT_DROP:
        case FAULT_STALLBODY:
        case FAULT_SLOW: {
            auto shared = std::make_shared<std::string>(std::move(body));
            // The full length is announced before any byte is sent. With a body of 500 bytes and
            // `after` 100, the first call sends 100; the second then either fails, leaving 400
            // owed, or waits and sends those 400. If `after` reaches the body's length, the whole
            // body arrives undisturbed. The fault is captured by value because Handle's copy is
            // gone by then.
            res.set_content_provider(shared->size(), type,
                                     [this, shared, fault](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) {
                                         std::size_t count = length;
                                         if (fault.m_nKind == FAULT_SLOW) {
                                             // No wait before the first byte, so 500 bytes at 10
                                             // ms take 499 waits, about five seconds.
                                             if (offset > 0 && !Sleep(fault.m_nMs)) {
                                                 return false;
                                             }
                                             count = 1;
                                         } else if (offset < fault.m_nAfter) {
                                             count = std::min(length, fault.m_nAfter - offset);
                                         } else if (fault.m_nKind == FAULT_DROP) {
                                             return false;  // closes the connection inside the body
                                         } else if (!Sleep(fault.m_nMs)) {
                                             return false;
                                         }
                                         return sink.write(shared->data() + offset, count);
                                     });
            return;
        }
        default:
            res.set_content(body, type);
    }
}

// The script is called on the listener's own thread, so state it shares with the caller needs its
// own protection.
CRawServer::CRawServer(Script script) : m_script(std::move(script)) {}

CRawServer::~CRawServer() {
    Stop();
}

bool CRawServer::Start() {
    m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0) {
        return false;
    }
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_nListen, 64) != 0 ||
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_nListen);
        m_nListen = -1;
        return false;
    }
    m_nPort = ntohs(address.sin_port);
    m_bStop = false;
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void CRawServer::Stop() {
    m_bStop = true;
    if (m_thread.joinable()) {
        // The thread must be gone before the socket is closed, or it could poll a descriptor
        // number that has since been reused. It sees the flag within about 20 ms when idle.
        m_thread.join();
    }
    if (m_nListen >= 0) {
        ::close(m_nListen);
        m_nListen = -1;
    }
}

// Serves one connection at a time; others wait in the listen queue until the current one is
// closed.
void CRawServer::Loop() {
    while (!m_bStop) {
        pollfd listen{m_nListen, POLLIN, 0};
        // The short timeout lets the loop look at m_bStop again; a timeout and a failed poll are
        // both simply retried.
        if (::poll(&listen, 1, 20) <= 0) {
            continue;
        }
        const int client = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        ++m_nConnections;
        std::string head;
        char buffer[4096];
        // Limits how long a client that never completes its head can occupy the only thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (head.find("\r\n\r\n") == std::string::npos && !m_bStop &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd in{client, POLLIN, 0};
            if (::poll(&in, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            // Reads whole buffers, so body bytes that arrive together with the head are passed to
            // the script as well.
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Runs even when the head is incomplete or empty, after a timeout, an early close or a
        // stop.
        const std::string reply = m_script(head);
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n =
                ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }
}
