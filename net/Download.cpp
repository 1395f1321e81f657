#include "net/Download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "engine/RateLimiter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK_SIZE = 8192;
constexpr std::size_t PLATFORM_TEXT_MAX = 254;
const char* const AGENT = "Map Vesker";

std::string PlatformText(const char* buffer, CURLcode code) {
    std::string text = (buffer != nullptr && buffer[0] != '\0') ? buffer : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.size() > PLATFORM_TEXT_MAX) {
        text.resize(PLATFORM_TEXT_MAX);
    }
    return text;
}

std::string ErrnoText(int error) {
    std::string text = std::strerror(error);
    if (text.size() > PLATFORM_TEXT_MAX) {
        text.resize(PLATFORM_TEXT_MAX);
    }
    return text;
}

const char* StatusWords(long status) {
    switch (status) {
        case 204:
            return "(No content)";
        case 301:
        case 302:
            return "(Object moved)";
        case 401:
            return "(Access denied)";
        case 403:
            return "(Forbidden)";
        case 404:
            return "(Object not found)";
        case 408:
            return "(Request timeout)";
        case 500:
            return "(Internal server error)";
        case 503:
            return "(Temporarily overloaded)";
        default:
            return "";
    }
}

// The C library's decimal conversion: leading blanks, an optional sign, digits; 0 when no
// number. Clamped to the 32-bit range.
std::int32_t ContentLengthValue(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// A Content-Length that frames a body: digits with optional blanks around them, or a list
// of the same such number (the repeated header some servers send). A sign is left to libcurl,
// which refuses a negative length and reads "+10" as 10.
bool IsDecimalLength(const char* text) {
    std::string first;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        const char* start = p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        std::string number(start, p);
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (number.empty() || number == "+" || number == "-" || (*p != ',' && *p != '\0')) {
            return false;
        }
        if (first.empty()) {
            first = number;
        } else if (number != first) {
            return false;
        }
        if (*p == '\0') {
            return true;
        }
        ++p;
    }
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (line.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Request-line bytes that may not appear raw (controls, space, 8-bit) are percent-encoded;
// everything else goes out exactly as given. This keeps a link from a page from splitting
// the request.
void AppendTarget(std::string& out, const std::string& object) {
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char c : object) {
        if (c <= 0x20 || c >= 0x7f) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// A Content-Type whose media type is text/html, in any case, parameters ignored.
bool IsHtmlType(const char* value) {
    std::string type = value;
    type = type.substr(0, type.find(';'));
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    if (first == std::string::npos) {
        return false;
    }
    type = type.substr(first, last - first + 1);
    return type.size() == 9 && StartsWithNoCase(type, "text/html");
}

// How often a pause asked for by the server looks at the stop flag.
constexpr auto WAIT_POLL = std::chrono::milliseconds(20);

std::once_flag g_curlGlobal;

// Unnamed files are linked through /proc/self/fd; without /proc they cannot be named, and
// every temporary file is a named one.
bool UnnamedFilesWork() {
    static const bool works = ::access("/proc/self/fd", X_OK) == 0;
    return works;
}

}  // namespace

struct CDownload::Impl {
    CDownload* pSelf = nullptr;
    CURL* pEasy = nullptr;    // the session: options that hold for every request
    CURLM* pMulti = nullptr;  // the connection: its cache keeps the open connection
    std::int32_t nRetries = 0;
    std::string strServer;  // the server of the open connection
    long nReceiveMs = 0;    // 0: no limit
    long nSendMs = 0;
    bool bProxy = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Reused from request to request.
    std::string strUrl;
    std::string strTarget;
    std::string strBody;
    std::string strHeaderText;
    bool bHeadersSet = false;
    curl_slist* pHeaders = nullptr;
    std::string strTemp;
    std::string strDirectory;    // the directory of both names, when they share one
    bool bUnnamedFiles = false;  // this request may write an unnamed temporary file
    std::string strFinal;
    CHtml html;

    // One attempt's state.
    bool bLinkMode = false;
    int nFile = -1;
    bool bUnnamed = false;  // nFile is an unnamed file, not yet linked anywhere
    bool bHeadersDone = false;
    bool bStatusError = false;
    bool bAborted = false;
    bool bFileError = false;
    bool bNotTile = false;  // a checked answer that is an HTML page; its body is dropped
    int nRetryAfter = -1;   // the pause a 429 or 503 asked for, -1 for none
    bool bConnected = false;
    bool bHeaderSent = false;
    long nStatus = 0;
    std::int32_t nTotal = 0;
    std::int64_t nDone = 0;
    std::size_t nBodyOut = 0;
    std::string strFileError;
    std::string strAnswerError;  // a response head that cannot frame its body
    Clock::time_point lastActivity;

    ~Impl() { curl_slist_free_all(pHeaders); }

    bool RequestSent() const { return bHeaderSent && nBodyOut >= strBody.size(); }

    std::int32_t Done() const {
        return static_cast<std::int32_t>(std::min<std::int64_t>(nDone, INT32_MAX));
    }

    void CloseFile() {
        if (nFile >= 0) {
            ::close(nFile);
            nFile = -1;
        }
        bUnnamed = false;
    }

    // The attempt's temporary file. Where it can be, it is an unnamed file in the target
    // directory: linking it under the final name at the end changes the directory once,
    // where creating "$" + name and renaming it changes it twice, and with many workers
    // writing into one directory those changes are what the job waits on.
    int OpenTemporary() {
        bUnnamed = false;
        if (bUnnamedFiles) {
            const int fd = ::open(strDirectory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd >= 0) {
                bUnnamed = true;
                return fd;
            }
        }
        return ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }

    bool LinkUnnamed(const std::string& name) const {
        char self[40];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", nFile);
        return ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }

    // Where a download leaves its partial or refused body behind, it does so under the
    // temporary name, as a named temporary file would be left; an older "$" file of that
    // name gives way.
    bool NameTemporary() {
        if (!bUnnamed) {
            return true;
        }
        if (!LinkUnnamed(strTemp)) {
            if (errno != EEXIST || ::unlink(strTemp.c_str()) != 0 || !LinkUnnamed(strTemp)) {
                return false;
            }
        }
        bUnnamed = false;
        return true;
    }

    void KeepTemporary() {
        NameTemporary();
        CloseFile();
    }

    void SetFileError(int error) {
        bFileError = true;
        strFileError = "Error writing file " + strTemp + " :\n" + ErrnoText(error);
    }

    bool WriteAll(const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t n = ::write(nFile, data, length);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                SetFileError(errno);
                return false;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The end of the response head: the status decides what becomes of the body.
    bool OnHeadersDone() {
        curl_easy_getinfo(pEasy, CURLINFO_RESPONSE_CODE, &nStatus);
        if (nStatus >= 100 && nStatus < 200) {
            return true;  // an interim response; the real head follows
        }
        bHeadersDone = true;
        if (nStatus != 200) {
            // The body is read and dropped so that the connection stays usable.
            bStatusError = true;
            if (pSelf->m_bWaitRetry && (nStatus == 429 || nStatus == 503)) {
                curl_header* retry = nullptr;
                if (curl_easy_header(pEasy, "Retry-After", 0, CURLH_HEADER, -1, &retry) ==
                    CURLHE_OK) {
                    nRetryAfter = RetryAfterSeconds(retry->value, std::time(nullptr));
                }
            }
            return true;
        }
        curl_header* header = nullptr;
        nTotal = 0;
        if (curl_easy_header(pEasy, "Content-Length", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
            if (!IsDecimalLength(header->value)) {
                // libcurl frames the body by the decimal prefix of such a text ("0x0a" is 0),
                // which would store a cut tile as if it were whole.
                strAnswerError =
                    "Invalid Content-Length: " + std::string(header->value).substr(0, 100);
                return false;
            }
            nTotal = ContentLengthValue(header->value);
        }
        if (bLinkMode) {
            html.Reset();
            return true;
        }
        if (pSelf->m_bCheckTiles) {
            curl_header* type = nullptr;
            if (curl_easy_header(pEasy, "Content-Type", 0, CURLH_HEADER, -1, &type) == CURLHE_OK &&
                IsHtmlType(type->value)) {
                bNotTile = true;
                return true;
            }
        }
        nFile = OpenTemporary();
        if (nFile < 0) {
            bFileError = true;
            strFileError = "Error downloading file:\n" + ErrnoText(errno);
            return false;
        }
        return true;
    }

    bool OnBody(const char* data, std::size_t length) {
        if (bStatusError || bNotTile) {
            return true;
        }
        while (length > 0) {
            const std::size_t n = std::min(length, BLOCK_SIZE);
            if (bLinkMode) {
                html.Feed(data, n, pSelf);
            } else if (!WriteAll(data, n)) {
                return false;
            }
            nDone += static_cast<std::int64_t>(n);
            data += n;
            length -= n;
            if (pSelf->m_pOwner != nullptr && pSelf->m_pOwner->OnProgress(Done(), nTotal) == 0) {
                bAborted = true;
                return false;
            }
        }
        return true;
    }

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->lastActivity = Clock::now();
        if ((length == 2 && data[0] == '\r' && data[1] == '\n') ||
            (length == 1 && data[0] == '\n')) {
            return self->OnHeadersDone() ? length : 0;
        }
        return length;
    }

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->lastActivity = Clock::now();
        return self->OnBody(data, length) ? length : 0;
    }

    // Sees every byte that goes out or comes in: the clock of the send and receive limits.
    static int DebugCallback(CURL*, curl_infotype type, char*, size_t size, void* user) {
        Impl* self = static_cast<Impl*>(user);
        switch (type) {
            case CURLINFO_HEADER_OUT:
                self->bHeaderSent = true;
                self->lastActivity = Clock::now();
                break;
            case CURLINFO_DATA_OUT:
                self->nBodyOut += size;
                self->lastActivity = Clock::now();
                break;
            case CURLINFO_HEADER_IN:
            case CURLINFO_DATA_IN:
            case CURLINFO_SSL_DATA_IN:
            case CURLINFO_SSL_DATA_OUT:
                self->lastActivity = Clock::now();
                break;
            default:
                break;
        }
        return 0;
    }

    // Called once the connection stands (new or reused), before the request goes out.
    static int PrereqCallback(void* user, char*, char*, int, int) {
        Impl* self = static_cast<Impl*>(user);
        self->bConnected = true;
        self->lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }
};

CDownload::CDownload(CDownloadOwner* owner) : m_pImpl(std::make_unique<Impl>()), m_pOwner(owner) {
    m_pImpl->pSelf = this;
}

CDownload::~CDownload() {
    Close();
}

int RetryAfterSeconds(const char* value, std::time_t now, int cap) {
    if (value == nullptr) {
        return -1;
    }
    std::string text = value;
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return -1;
    }
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More digits than any cap needs are simply the cap.
        if (text.size() > 9) {
            return cap;
        }
        return static_cast<int>(std::min<long long>(std::stoll(text), cap));
    }
    const std::time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) {
        return -1;
    }
    if (when <= now) {
        return 0;
    }
    return static_cast<int>(std::min<long long>(static_cast<long long>(when - now), cap));
}

int CDownload::OpenSession(const std::string& proxy, std::int32_t retries,
                           std::int32_t timeoutConnect, std::int32_t timeoutReceive,
                           std::int32_t timeoutSend) {
    Close();
    Impl& impl = *m_pImpl;
    impl.nRetries = retries;
    // A new handle has none of the options that the last requests of an old one set.
    impl.strUrl.clear();
    impl.strServer.clear();
    impl.bHeadersSet = false;
    std::call_once(g_curlGlobal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl.pEasy = curl_easy_init();
    if (impl.pEasy == nullptr) {
        m_strError = "Error opening session\n - " + PlatformText(nullptr, CURLE_FAILED_INIT);
        Close();
        return 1;
    }
    CURL* easy = impl.pEasy;
    impl.errorBuffer[0] = '\0';
    // The fixed part of every request. Any option refused here means this libcurl cannot
    // make the session the program needs.
    const char* caFile = std::getenv("SSL_CERT_FILE");
    bool ok =
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl.errorBuffer) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_USERAGENT, AGENT) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(BLOCK_SIZE)) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::HeaderCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::WriteCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Impl::DebugCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::PrereqCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &impl) == CURLE_OK &&
        // An empty proxy also keeps libcurl from taking one from the environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK &&
        (caFile == nullptr || caFile[0] == '\0' ||
         curl_easy_setopt(easy, CURLOPT_CAINFO, caFile) == CURLE_OK);
    if (!ok) {
        m_strError =
            "Error opening session\n - " + PlatformText(impl.errorBuffer, CURLE_FAILED_INIT);
        Close();
        return 1;
    }
    impl.bProxy = !proxy.empty();
    impl.nReceiveMs = 0;
    impl.nSendMs = 0;
    if (timeoutSend != 0) {
        // Retries are counted by Download; the data limits are kept by its transfer loop.
        // A negative time-out is a value that no option can take.
        ok = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutConnect)) ==
                 CURLE_OK &&
             timeoutConnect >= 0 && timeoutSend > 0 && timeoutReceive >= 0;
        if (!ok) {
            m_strError = "Error opening session [SetOption()]";
            Close();
            return 1;
        }
        impl.nSendMs = timeoutSend;
        impl.nReceiveMs = timeoutReceive;
        // The debug callback, the clock of the two limits, is only called in verbose mode;
        // without limits the transfers are spared its cost.
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }
    return 0;
}

void CDownload::Close() {
    Impl& impl = *m_pImpl;
    if (impl.pMulti != nullptr) {
        curl_multi_cleanup(impl.pMulti);
        impl.pMulti = nullptr;
    }
    if (impl.pEasy != nullptr) {
        curl_easy_cleanup(impl.pEasy);
        impl.pEasy = nullptr;
    }
    impl.CloseFile();
}

bool CDownload::IsOpen() const {
    return m_pImpl->pEasy != nullptr;
}

bool CDownload::WaitForRetry(int seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    long shown = -1;
    for (;;) {
        if (m_pOwner != nullptr && m_pOwner->StopRequested()) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            return true;
        }
        // Whole seconds left, rounded up, each shown once.
        const long left =
            static_cast<long>(std::chrono::ceil<std::chrono::seconds>(end - now).count());
        if (left != shown) {
            shown = left;
            if (m_pOwner != nullptr && !m_pOwner->OnWait(static_cast<int>(left))) {
                return false;
            }
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, WAIT_POLL));
    }
}

void CDownload::OnTag(const std::string& tag, const std::string& attribute,
                      const std::string& value) {
    if (m_pOwner != nullptr) {
        m_pOwner->OnTag(tag, attribute, value);
    }
}

int CDownload::Download(const CRequestTemplate& request) {
    Impl& impl = *m_pImpl;
    if (impl.pEasy == nullptr) {
        return 1;
    }
    CURL* easy = impl.pEasy;

    // Choosing the connection: a different server name closes the old one first.
    if (request.m_strServer != impl.strServer && impl.pMulti != nullptr) {
        curl_multi_cleanup(impl.pMulti);
        impl.pMulti = nullptr;
    }
    impl.strServer = request.m_strServer;
    std::string scheme = request.m_strScheme.empty() ? "http" : request.m_strScheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
        m_strError = "Error downloading " + request.m_strObject + "\n\nProtocol \"" + scheme +
                     "\" not supported: only http and https are fetched";
        return 1;
    }
    std::string host = request.m_strServer;
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    std::string url = scheme + "://" + host + ":" + std::to_string(request.m_nPort) + "/";
    if (impl.pMulti == nullptr) {
        // Opening the connection: the server name must make a URL, and the handle must exist.
        CURLU* check = curl_url();
        const CURLUcode uc = check != nullptr ? curl_url_set(check, CURLUPART_URL, url.c_str(), 0)
                                              : CURLUE_OUT_OF_MEMORY;
        curl_url_cleanup(check);
        if (uc == CURLUE_OK) {
            impl.pMulti = curl_multi_init();
        }
        if (impl.pMulti == nullptr) {
            m_strError = std::string("Error opening connection :\n") +
                         (uc != CURLUE_OK ? curl_url_strerror(uc) : "out of memory");
            Close();
            return 1;
        }
    }
    if (url != impl.strUrl) {
        impl.strUrl = url;
        curl_easy_setopt(easy, CURLOPT_URL, impl.strUrl.c_str());
    }

    // Building the request: the same one serves every attempt.
    impl.strTarget.clear();
    if (impl.bProxy && scheme == "http") {
        // Without a tunnel the proxy is given the absolute URL, its authority as in Host.
        impl.strTarget = scheme + "://" + host;
        if (request.m_nPort != 80) {
            impl.strTarget += ":" + std::to_string(request.m_nPort);
        }
    }
    AppendTarget(impl.strTarget, request.m_strObject);
    impl.strBody.clear();
    bool post = false;
    if (request.m_nMethod == 1) {
        impl.strTarget += '?';
        AppendTarget(impl.strTarget, JoinFormFields(request.m_fields));
    } else if (request.m_nMethod == 2) {
        impl.strBody = EncodeFormBody(JoinFormFields(request.m_fields));
        post = true;
    }
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, impl.strTarget.c_str());
    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(impl.strBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, impl.strBody.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (!impl.bHeadersSet || request.m_strHeaders != impl.strHeaderText) {
        // The extra headers, one line per CR/LF-separated piece; a line naming a header
        // that libcurl would send itself replaces libcurl's.
        curl_slist_free_all(impl.pHeaders);
        impl.pHeaders = nullptr;
        bool connection = false;
        std::size_t start = 0;
        const std::string& text = request.m_strHeaders;
        while (start <= text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            if (!line.empty()) {
                connection = connection || StartsWithNoCase(line, "connection:");
                impl.pHeaders = curl_slist_append(impl.pHeaders, line.c_str());
            }
            start = end + 1;
        }
        if (!connection) {
            // HTTP/1.0 closes after each response unless keep-alive is asked for, in this
            // spelling (some servers compare it exactly).
            impl.pHeaders = curl_slist_append(impl.pHeaders, "Connection: Keep-Alive");
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl.pHeaders);
        impl.strHeaderText = request.m_strHeaders;
        impl.bHeadersSet = true;
    }
    impl.bLinkMode = request.m_bLinkMode;
    impl.strFinal.assign(request.m_strPath).append(request.m_strFilemask);
    impl.strTemp.assign(request.m_strPath).append("$").append(request.m_strFilemask);
    // An unnamed file can only be linked in its own directory: both names must share it.
    const std::size_t slash = impl.strFinal.rfind('/');
    const bool sameDirectory = request.m_strFilemask.find('/') == std::string::npos;
    impl.bUnnamedFiles = sameDirectory && UnnamedFilesWork();
    if (impl.bUnnamedFiles) {
        impl.strDirectory =
            slash == std::string::npos ? std::string(".") : impl.strFinal.substr(0, slash + 1);
    }

    const int attempts = std::max(impl.nRetries, 1);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        impl.bHeadersDone = impl.bStatusError = impl.bAborted = impl.bFileError = false;
        impl.bNotTile = false;
        impl.nRetryAfter = -1;
        impl.bConnected = impl.bHeaderSent = false;
        impl.strAnswerError.clear();
        impl.nStatus = 0;
        impl.nTotal = 0;
        impl.nDone = 0;
        impl.nBodyOut = 0;
        impl.errorBuffer[0] = '\0';
        if (m_pOwner != nullptr && m_pOwner->OnProgress(0, 1) == 0) {
            return 2;
        }
        if (m_pRateLimiter != nullptr) {
            if (m_pOwner != nullptr) {
                m_pOwner->OnWaitForSlot();
            }
            if (!m_pRateLimiter->Wait(
                    [this] { return m_pOwner != nullptr && m_pOwner->StopRequested(); })) {
                return 2;
            }
            // The slot has come: the request goes out now.
            if (m_pOwner != nullptr && m_pOwner->OnProgress(0, 1) == 0) {
                return 2;
            }
        }
        impl.lastActivity = Clock::now();
        CURLcode result = CURLE_OK;
        std::string stallText;
        curl_multi_add_handle(impl.pMulti, easy);
        for (;;) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(impl.pMulti, &running);
            if (mc != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                std::snprintf(impl.errorBuffer, sizeof(impl.errorBuffer), "%s",
                              curl_multi_strerror(mc));
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(impl.pMulti, &queued)) {
                    if (message->msg == CURLMSG_DONE) {
                        result = message->data.result;
                    }
                }
                break;
            }
            int waitMs = 1000;
            if (impl.bConnected) {
                const bool sent = impl.RequestSent();
                const long limit = sent ? impl.nReceiveMs : impl.nSendMs;
                if (limit > 0) {
                    const long idle =
                        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - impl.lastActivity)
                                              .count());
                    if (idle >= limit) {
                        stallText = std::string(sent ? "No data received" : "No data sent") +
                                    " for " + std::to_string(limit) + " ms: operation timed out";
                        break;
                    }
                    waitMs = static_cast<int>(std::min<long>(waitMs, limit - idle));
                }
            }
            curl_multi_poll(impl.pMulti, nullptr, 0, waitMs, nullptr);
        }
        curl_multi_remove_handle(impl.pMulti, easy);

        if (impl.bAborted) {
            impl.KeepTemporary();  // the partial "$" file stays
            return 2;
        }
        if (impl.bStatusError) {
            m_strError = "Error downloading " + request.m_strObject +
                         "\n\nHTTP status code : " + std::to_string(impl.nStatus) + " " +
                         StatusWords(impl.nStatus);
            // A server that says when to come back is asked again then, within the attempts.
            if (impl.nRetryAfter >= 0 && attempt < attempts) {
                if (!WaitForRetry(impl.nRetryAfter)) {
                    return 2;
                }
                continue;
            }
            return 1;
        }
        if (impl.bNotTile) {
            m_strError = "Error downloading " + request.m_strObject +
                         "\n\nThe server sent an HTML page instead of a tile";
            return 1;
        }
        if (impl.bFileError) {
            impl.KeepTemporary();
            m_strError = impl.strFileError;
            return 1;
        }
        if (!stallText.empty() || result != CURLE_OK || !impl.bHeadersDone) {
            // The next attempt writes afresh; the last one leaves what it got as "$" file.
            if (attempt == attempts) {
                impl.KeepTemporary();
            } else {
                impl.CloseFile();
            }
            const std::string& why = !impl.strAnswerError.empty() ? impl.strAnswerError
                                     : !stallText.empty()         ? stallText
                                                          : PlatformText(impl.errorBuffer, result);
            m_strError = "Error downloading " + request.m_strObject + "\n\n" + why;
            continue;
        }
        // The end of the body: the final empty read.
        if (m_pOwner != nullptr && m_pOwner->OnProgress(impl.Done(), impl.nTotal) == 0) {
            impl.KeepTemporary();
            return 2;
        }
        if (impl.bLinkMode) {
            return 0;
        }
        if (m_bCheckTiles && impl.nDone == 0) {
            if (!impl.bUnnamed) {
                ::unlink(impl.strTemp.c_str());
            }
            impl.CloseFile();
            m_strError = "Error downloading " + request.m_strObject +
                         "\n\nThe server sent an empty answer instead of a tile";
            return 1;
        }
        if (impl.bUnnamed) {
            // Linked under the final name in one step when no file has it yet; a file that
            // is there is replaced by a rename, as below.
            if (impl.LinkUnnamed(impl.strFinal)) {
                const int closed = ::close(impl.nFile);
                const int closeError = errno;
                impl.nFile = -1;
                impl.bUnnamed = false;
                if (closed != 0) {
                    ::unlink(impl.strFinal.c_str());  // linked by us a moment ago, not whole
                    impl.SetFileError(closeError);
                    m_strError = impl.strFileError;
                    return 1;
                }
                return 0;
            }
            if (!impl.NameTemporary()) {
                impl.SetFileError(errno);
                impl.CloseFile();
                m_strError = impl.strFileError;
                return 1;
            }
        }
        const int closed = ::close(impl.nFile);
        const int closeError = errno;
        impl.nFile = -1;
        if (closed != 0) {
            impl.SetFileError(closeError);
            m_strError = impl.strFileError;
            return 1;
        }
        // One atomic step: the final name never names a partial file, nor goes missing.
        if (::rename(impl.strTemp.c_str(), impl.strFinal.c_str()) != 0) {
            m_strError = "Error renaming " + impl.strTemp + " to " + impl.strFinal + " :\n" +
                         ErrnoText(errno);
            return 1;
        }
        return 0;
    }
    return 1;
}
