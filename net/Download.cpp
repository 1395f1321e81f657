#include "net/Download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/Clock.h"
#include "engine/OpenFiles.h"
#include "engine/RateLimiter.h"
#include "engine/TileSignature.h"
#include "net/ConnectionShare.h"
#include "net/FiberLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK_SIZE = 8192;
// libcurl's receive buffer: a tile of up to about 64 KiB with its head comes in one read (a
// 16 KiB tile took three reads and three polls with a buffer of one block). The body still
// goes on in blocks of BLOCK_SIZE, each with its progress.
constexpr std::size_t RECEIVE_SIZE = 64 * 1024;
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

// The length that a Content-Length text frames: digits with optional blanks around them and
// an optional "+", or a list of the same such number (the repeated header some servers send).
// False with the reason for any other text, a list of differing numbers, or a number that
// does not fit 63 bits: libcurl would frame such a body by a prefix or another value, and a
// cut tile would be stored as if it were whole.
bool ParseContentLength(const char* text, std::int64_t& length, std::string& why) {
    bool first = true;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '+') {
            ++p;
        }
        const char* digits = p;
        std::int64_t value = 0;
        bool tooLarge = false;
        while (*p >= '0' && *p <= '9') {
            const int digit = *p - '0';
            tooLarge = tooLarge || value > (INT64_MAX - digit) / 10;
            if (!tooLarge) {
                value = value * 10 + digit;
            }
            ++p;
        }
        const bool none = p == digits;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (none || (*p != ',' && *p != '\0')) {
            why = "Invalid Content-Length: " + std::string(text).substr(0, 100);
            return false;
        }
        if (tooLarge) {
            why = "Content-Length too large: " + std::string(text).substr(0, 100);
            return false;
        }
        if (first) {
            length = value;
            first = false;
        } else if (value != length) {
            why = "Conflicting Content-Length values: " + std::string(text).substr(0, 100);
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

long MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A size limit as the user gave it: whole MiB, else bytes.
std::string SizeText(std::int64_t bytes) {
    constexpr std::int64_t MIB = std::int64_t{1} << 20;
    return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB"
                            : std::to_string(bytes) + " bytes";
}

// How often a pause asked for by the server looks at the stop flag.
constexpr auto WAIT_POLL = std::chrono::milliseconds(20);

std::once_flag g_curlGlobal;

// Whether this libcurl keeps an HTTP/2 connection without TLS usable for a second request.
bool PriorKnowledgeReuses() {
    return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
}

}  // namespace

struct CDownload::Impl final : CSharedTransfer {
    CDownload* pSelf = nullptr;
    // HTTP/2: the connection shared with other downloads of the loop thread.
    std::shared_ptr<CConnectionShare> pShare;
    CConnectionShare::Lane lane;
    CURL* pEasy = nullptr;    // the session: options that hold for every request
    CURLM* pMulti = nullptr;  // the connection: its cache keeps the open connection
    CClock* pClock = &SteadyClock();
    std::int32_t nRetries = 0;
    std::string strServer;  // the server of the open connection
    long nReceiveMs = 0;    // 0: no limit
    long nSendMs = 0;
    bool bProxy = false;
    // libcurl's error text, given to the session once; emptied at each attempt's start.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Reused from request to request.
    std::string strUrl;
    // What strUrl was made of: the request's scheme as given, and its port; the scheme in
    // lower case and the host as the URL writes it.
    std::string strUrlScheme;
    int nUrlPort = -1;
    std::string strScheme;
    std::string strHost;
    std::string strTarget;
    std::string strBody;
    std::string strHeaderText;
    bool bHeadersSet = false;
    curl_slist* pHeaders = nullptr;
    CHtml html;

    // This request's tile: a page's body goes to the HTML reader, a tile's to the writer as
    // the key.
    bool bLinkMode = false;
    CTileWriter* pWriter = nullptr;
    const TileKey* pKey = nullptr;
    // The writer has begun the tile. Not the attempt's: only Commit or Abandon ends it.
    bool bWriting = false;

    // One attempt's state; every attempt starts from a fresh one. Nothing in it allocates
    // until a failure needs a text, or a body's first bytes are held back.
    struct Attempt {
        Clock::time_point start;
        Clock::time_point lastActivity;  // any byte out or in: the send and receive limits
        // The request on its way out.
        bool bConnected = false;
        bool bHeaderSent = false;
        std::size_t nBodyOut = 0;
        // The answer.
        bool bHeadersDone = false;
        long nStatus = 0;
        std::int32_t nTotal = 0;
        std::int64_t nLength = 0;  // the announced length, when there is one
        std::int64_t nDone = 0;
        int nRetryAfter = -1;  // the pause a 429 or 503 asked for, -1 for none
        bool bUnchanged = false;    // a 304 to a conditional request: the stored tile holds
        TileValidators validators;  // the answer's, where the job keeps them
        // What becomes of the body.
        bool bStatusError = false;
        bool bAborted = false;
        bool bFileError = false;
        bool bNotTile = false;      // a checked answer that is an HTML page; its body is dropped
        bool bTooLarge = false;     // the body went past the size limit
        bool bCheckHead = false;    // the first bytes must show an image before any is written
        bool bNotImage = false;     // they did not; the body is dropped
        std::int64_t nDropped = 0;  // bytes of a body that is not stored
        std::string strHead;        // first bytes held back until they decide
        std::string strRefused;     // the start of a refused body
        // How the transfer ended.
        CURLcode result = CURLE_OK;
        std::string strStall;        // a limit of ours ended it
        std::string strFileError;    // the writer's
        std::string strAnswerError;  // a response head that cannot frame its body
        const char* szMultiError = nullptr;  // the shared multi handle's failure
        int nSocketError = 0;                // errno of a socket() that failed
    };
    Attempt attempt;
    // This request is conditional (a re-check), and the header list carries its conditions.
    bool bConditional = false;
    bool bConditionsSet = false;
    // HTTP/2 on this request's connection; off once the server has refused it (then the
    // attempt that found out is made again, uncounted).
    bool bHttp2 = false;
    bool bRefused = false;
    bool bSpoken = false;
    bool bRetryOnce = false;
    bool Spoken() const { return bSpoken || (pShare && pShare->Spoken()); }

    ~Impl() { curl_slist_free_all(pHeaders); }

    bool RequestSent() const { return attempt.bHeaderSent && attempt.nBodyOut >= strBody.size(); }

    std::int32_t Done() const {
        return static_cast<std::int32_t>(std::min<std::int64_t>(attempt.nDone, INT32_MAX));
    }

    CDownloadOwner* Owner() const { return pSelf->m_pOwner; }
    bool KeepOnStop() const { return Owner() == nullptr || Owner()->KeepPartialOnStop(); }
    const DownloadOptions& Options() const { return pSelf->m_options; }

    // Sets the error text of a failure of this request and returns the result.
    DownloadResult Fail(const CRequestTemplate& request, const std::string& why) {
        pSelf->m_strError = "Error downloading " + request.m_strObject + "\n\n" + why;
        return DownloadResult::Failed;
    }

    // Choosing the connection. The server, scheme and port of the last request, checked and
    // made into a URL then, hold for every tile of a job: only a change is checked again.
    // False with the error text when the request cannot be sent.
    bool ChooseConnection(const CRequestTemplate& request) {
        if (pMulti != nullptr && request.m_strServer == strServer && request.m_nPort == nUrlPort &&
            request.m_strScheme == strUrlScheme) {
            return true;
        }
        nUrlPort = -1;  // no URL until this request's parts have passed
        // A different server name closes the old connection first.
        if (request.m_strServer != strServer && pMulti != nullptr && !pShare) {
            curl_multi_cleanup(pMulti);
            pMulti = nullptr;
        }
        strServer = request.m_strServer;
        std::string& scheme = strScheme;
        scheme = request.m_strScheme.empty() ? "http" : request.m_strScheme;
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (scheme != "http" && scheme != "https") {
            Fail(request,
                 "Protocol \"" + scheme + "\" not supported: only http and https are fetched");
            return false;
        }
        std::string& host = strHost;
        host = request.m_strServer;
        if (host.find(':') != std::string::npos && host.front() != '[') {
            host = "[" + host + "]";
        }
        const std::string url = scheme + "://" + host + ":" + std::to_string(request.m_nPort) + "/";
        if (pMulti == nullptr) {
            // Opening the connection: the server name must make a URL, and the handle must exist.
            CURLU* check = curl_url();
            const CURLUcode uc = check != nullptr
                                     ? curl_url_set(check, CURLUPART_URL, url.c_str(), 0)
                                     : CURLUE_OUT_OF_MEMORY;
            curl_url_cleanup(check);
            if (uc == CURLUE_OK) {
                errno = 0;
                pMulti = pShare ? pShare->Multi() : curl_multi_init();
                if (pMulti != nullptr && !pShare) {
                    ForgetSockets();
                    curl_multi_setopt(pMulti, CURLMOPT_SOCKETFUNCTION, &Impl::SocketCallback);
                    curl_multi_setopt(pMulti, CURLMOPT_SOCKETDATA, this);
                    curl_multi_setopt(pMulti, CURLMOPT_TIMERFUNCTION, &Impl::TimerCallback);
                    curl_multi_setopt(pMulti, CURLMOPT_TIMERDATA, this);
                }
            }
            if (pMulti == nullptr) {
                // The multi handle's wake-up pair is the first descriptor a worker needs.
                const bool noDescriptors = uc == CURLUE_OK && IsOutOfDescriptors(errno);
                pSelf->m_strError = std::string("Error opening connection :\n") +
                                    (uc != CURLUE_OK ? curl_url_strerror(uc)
                                     : noDescriptors ? OutOfDescriptorsText().c_str()
                                                     : "out of memory");
                pSelf->Close();
                return false;
            }
        }
        if (url != strUrl) {
            strUrl = url;
            curl_easy_setopt(pEasy, CURLOPT_URL, strUrl.c_str());
        }
        strUrlScheme = request.m_strScheme;
        nUrlPort = request.m_nPort;
        ChooseVersion();
        return true;
    }

    // The HTTP version of the connection's requests: HTTP/2 over TLS where the server agrees
    // to it (ALPN), without TLS by prior knowledge unless the server has refused it or a proxy
    // is in the way.
    void ChooseVersion() {
        long version = CURL_HTTP_VERSION_1_0;
        bHttp2 = false;
        switch (Options().m_protocol) {
            case HttpProtocol::HTTP_1_0:
                break;
            case HttpProtocol::HTTP_1_1:
                version = CURL_HTTP_VERSION_1_1;
                break;
            case HttpProtocol::HTTP_2:
                version = CURL_HTTP_VERSION_1_1;
                if (strScheme == "https") {
                    version = CURL_HTTP_VERSION_2TLS;
                    bHttp2 = true;
                } else if (!PriorKnowledgeReuses()) {
                    // libcurl before 8.0 breaks a reused HTTP/2 connection without TLS (the
                    // second request on it fails in the framing layer).
                    if (Owner() != nullptr) {
                        Owner()->OnNote(std::string("HTTP/2 without TLS needs libcurl 8.0 or later (this is ") +
                                        curl_version_info(CURLVERSION_NOW)->version +
                                        "): http:// servers are asked in HTTP/1.1 instead");
                    }
                } else if (!bProxy && !bRefused && !(pShare && pShare->Refused())) {
                    version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
                    bHttp2 = true;
                }
                break;
        }
        curl_easy_setopt(pEasy, CURLOPT_HTTP_VERSION, version);
        curl_easy_setopt(pEasy, CURLOPT_PIPEWAIT, bHttp2 ? 1L : 0L);
    }

    // Building the request: the same one serves every attempt.
    void BuildRequest(const CRequestTemplate& request) {
        strTarget.clear();
        if (bProxy && strScheme == "http") {
            // Without a tunnel the proxy is given the absolute URL, its authority as in Host.
            strTarget = strScheme + "://" + strHost;
            if (request.m_nPort != 80) {
                strTarget += ':';
                strTarget += std::to_string(request.m_nPort);
            }
        }
        AppendTarget(strTarget, request.m_strObject);
        strBody.clear();
        bool post = false;
        if (request.m_nMethod == 1) {
            const std::string fields = JoinFormFields(request.m_fields);
            strTarget += FieldSeparator(request.m_strObject, fields);
            AppendTarget(strTarget, fields);
        } else if (request.m_nMethod == 2) {
            strBody = EncodeFormBody(JoinFormFields(request.m_fields));
            post = true;
        }
        curl_easy_setopt(pEasy, CURLOPT_REQUEST_TARGET, strTarget.c_str());
        // libcurl's own stall bound: a body that trickles in below the speed for that long.
        const std::int32_t lowSpeed = Options().m_nLowSpeedSeconds;
        curl_easy_setopt(pEasy, CURLOPT_LOW_SPEED_LIMIT, lowSpeed > 0 ? LOW_SPEED_BYTES : 0L);
        curl_easy_setopt(pEasy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeed));
        if (post) {
            curl_easy_setopt(pEasy, CURLOPT_POST, 1L);
            curl_easy_setopt(pEasy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(strBody.size()));
            curl_easy_setopt(pEasy, CURLOPT_POSTFIELDS, strBody.c_str());
        } else {
            curl_easy_setopt(pEasy, CURLOPT_HTTPGET, 1L);
        }
        bConditional = request.IsConditional();
        if (!bHeadersSet || request.m_strHeaders != strHeaderText || bConditional ||
            bConditionsSet) {
            SetHeaders(request);
        }
    }

    // The extra headers, one line per CR/LF-separated piece; a line naming a header that
    // libcurl would send itself replaces libcurl's.
    void SetHeaders(const CRequestTemplate& request) {
        const std::string& text = request.m_strHeaders;
        curl_slist_free_all(pHeaders);
        pHeaders = nullptr;
        bool connection = false;
        bool accept = false;
        bool acceptEncoding = false;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            if (!line.empty()) {
                connection = connection || StartsWithNoCase(line, "connection:");
                accept = accept || StartsWithNoCase(line, "accept:");
                acceptEncoding = acceptEncoding || StartsWithNoCase(line, "accept-encoding:");
                pHeaders = curl_slist_append(pHeaders, line.c_str());
            }
            start = end + 1;
        }
        if (!connection && Options().m_protocol == HttpProtocol::HTTP_1_0) {
            // HTTP/1.0 closes after each response unless keep-alive is asked for, in this
            // spelling (some servers compare it exactly). Later versions keep it by default.
            pHeaders = curl_slist_append(pHeaders, "Connection: Keep-Alive");
        }
        // A re-check: the stored tile's validators, checked as safe for a header by the
        // dispatcher.
        if (!request.m_strIfNoneMatch.empty()) {
            pHeaders = curl_slist_append(pHeaders,
                                         ("If-None-Match: " + request.m_strIfNoneMatch).c_str());
        }
        if (!request.m_strIfModifiedSince.empty()) {
            pHeaders = curl_slist_append(
                pHeaders, ("If-Modified-Since: " + request.m_strIfModifiedSince).c_str());
        }
        bConditionsSet = request.IsConditional();
        // Nothing the user did not ask for: an empty line takes out the header that libcurl
        // would add by itself, and decoding of a compressed answer stays on.
        if (!accept) {
            pHeaders = curl_slist_append(pHeaders, "Accept:");
        }
        if (!acceptEncoding) {
            pHeaders = curl_slist_append(pHeaders, "Accept-Encoding:");
        }
        curl_easy_setopt(pEasy, CURLOPT_HTTPHEADER, pHeaders);
        strHeaderText = text;
        bHeadersSet = true;
    }

    // A fresh attempt: the owner's go and, with a request rate, the request's slot. False
    // when the owner stops the download meanwhile.
    bool StartAttempt() {
        attempt = Attempt{};
        errorBuffer[0] = '\0';
        CDownloadOwner* owner = Owner();
        if (owner != nullptr && owner->OnProgress(0, 1) == 0) {
            return false;
        }
        if (CRateLimiter* limiter = Options().m_pRateLimiter) {
            if (owner != nullptr) {
                owner->OnWaitForSlot();
            }
            if (!limiter->Wait([owner] { return owner != nullptr && owner->StopRequested(); })) {
                return false;
            }
            // The slot has come: the request goes out now.
            if (owner != nullptr && owner->OnProgress(0, 1) == 0) {
                return false;
            }
        }
        attempt.start = pClock->Now();
        attempt.lastActivity = attempt.start;
        return true;
    }

    // The transfer of one attempt, to its end or until a time limit of ours ends it.
    void Transfer() {
        if (pShare) {
            // The shared connection's driver runs it with the others.
            pShare->Run(lane, pEasy, *this, attempt.szMultiError);
            if (attempt.szMultiError != nullptr && attempt.result == CURLE_OK) {
                attempt.result = CURLE_RECV_ERROR;
            }
            if (attempt.szMultiError != nullptr) {
                std::snprintf(errorBuffer, sizeof(errorBuffer), "%s", attempt.szMultiError);
            }
            return;
        }
        curl_multi_add_handle(pMulti, pEasy);
        // libcurl is told which of its sockets are ready, so that it need not poll them again
        // itself (curl_multi_perform looks at every socket with a poll of its own).
        pollfd ready[MAX_SOCKETS];
        std::size_t readyCount = 0;
        for (;;) {
            int running = 0;
            CURLMcode mc = CURLM_OK;
            if (readyCount == 0) {
                // libcurl's timer fires once: it sets a new one where it needs one.
                if (bTimer && Clock::now() >= timerAt) {
                    bTimer = false;
                }
                mc = curl_multi_socket_action(pMulti, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            for (std::size_t i = 0; i < readyCount && mc == CURLM_OK; ++i) {
                mc = curl_multi_socket_action(pMulti, ready[i].fd, SelectBits(ready[i].revents),
                                              &running);
            }
            if (mc != CURLM_OK) {
                attempt.result = CURLE_RECV_ERROR;
                std::snprintf(errorBuffer, sizeof(errorBuffer), "%s", curl_multi_strerror(mc));
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(pMulti, &queued)) {
                    if (message->msg == CURLMSG_DONE) {
                        attempt.result = message->data.result;
                    }
                }
                break;
            }
            // A stop is seen within the wait below, not only when the next bytes come: a
            // server that stalls would hold an Abort until its receive time-out.
            if (Owner() != nullptr && Owner()->StopRequested()) {
                attempt.bAborted = true;
                break;
            }
            long waitMs = 1000;
            if (!WithinLimits(waitMs)) {
                break;
            }
            readyCount = WaitOnSockets(ready, waitMs);
        }
        curl_multi_remove_handle(pMulti, pEasy);
    }

    // The sockets of this download's own connection, as libcurl asks for them, and its timer.
    static constexpr std::size_t MAX_SOCKETS = 8;  // a connection's attempts and resolver
    pollfd sockets[MAX_SOCKETS] = {};
    std::size_t nSockets = 0;
    bool bTimer = false;
    Clock::time_point timerAt{};

    void ForgetSockets() {
        nSockets = 0;
        bTimer = false;
    }

    static int SocketCallback(CURL*, curl_socket_t socket, int what, void* user, void*) {
        Impl* self = static_cast<Impl*>(user);
        std::size_t i = 0;
        while (i < self->nSockets && self->sockets[i].fd != socket) {
            ++i;
        }
        if (what == CURL_POLL_REMOVE) {
            if (i < self->nSockets) {
                self->sockets[i] = self->sockets[--self->nSockets];
            }
            return 0;
        }
        if (i == self->nSockets) {
            if (i == MAX_SOCKETS) {
                return -1;  // more than any connection opens at once
            }
            ++self->nSockets;
        }
        const short events = static_cast<short>(
            ((what & CURL_POLL_IN) != 0 ? POLLIN : 0) | ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
        self->sockets[i] = pollfd{socket, events, 0};
        return 0;
    }

    static int TimerCallback(CURLM*, long milliseconds, void* user) {
        Impl* self = static_cast<Impl*>(user);
        self->bTimer = milliseconds >= 0;
        self->timerAt = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0L));
        return 0;
    }

    static int SelectBits(short revents) {
        return ((revents & (POLLIN | POLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
               ((revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
               ((revents & (POLLERR | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
    }

    // Waits up to `waitMs`, or until libcurl's timer is due, for what libcurl waits for on its
    // sockets; on a fiber the thread serves the other workers meanwhile. Returns how many
    // sockets are ready, copied to `ready`: none when the wait timed out.
    std::size_t WaitOnSockets(pollfd* ready, long waitMs) {
        if (bTimer) {
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(timerAt - Clock::now());
            waitMs = std::clamp<long>(static_cast<long>(due.count()), 0, waitMs);
        }
        if (waitMs <= 0) {
            return 0;  // the timer is due
        }
        const std::size_t count = nSockets;
        std::copy(sockets, sockets + count, ready);
        if (!CFiberLoop::WaitOnFds(ready, count, static_cast<int>(waitMs)) &&
            ::poll(ready, count, static_cast<int>(waitMs)) <= 0) {
            return 0;
        }
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (ready[i].revents != 0) {
                ready[n++] = ready[i];
            }
        }
        return n;
    }

    // The time limits of ours of an attempt under way: false with the stall's text once one
    // has ended it; otherwise `waitMs` is lowered to the time until the next one.
    bool WithinLimits(long& waitMs) {
        const Clock::time_point now = pClock->Now();
        const std::int32_t maxSeconds = Options().m_nMaxSeconds;
        if (maxSeconds > 0) {
            // The whole tile: a server that sends a byte now and then is within the
            // receive time-out for ever.
            const long limit = maxSeconds * 1000L;
            const long spent = MillisecondsBetween(attempt.start, now);
            if (spent >= limit) {
                attempt.strStall = "Not complete after " + std::to_string(maxSeconds) +
                                   " s, the limit of one tile: operation timed out";
                return false;
            }
            waitMs = std::min(waitMs, limit - spent);
        }
        if (attempt.bConnected) {
            const bool sent = RequestSent();
            const long limit = sent ? nReceiveMs : nSendMs;
            if (limit > 0) {
                const long idle = MillisecondsBetween(attempt.lastActivity, now);
                if (idle >= limit) {
                    attempt.strStall = std::string(sent ? "No data received" : "No data sent") +
                                       " for " + std::to_string(limit) +
                                       " ms: operation timed out";
                    return false;
                }
                waitMs = std::min(waitMs, limit - idle);
            }
        }
        return true;
    }

    // CSharedTransfer
    void OnTransferDone(CURLcode result) override { attempt.result = result; }
    bool StillWithinLimits(Clock::time_point, long& waitMs) override {
        // A parked worker's stop is seen here: no callback of its own may come for a while.
        if (Owner() != nullptr && Owner()->StopRequested()) {
            attempt.bAborted = true;
            return false;
        }
        return WithinLimits(waitMs);
    }

    // What the ended attempt makes of the download; none: the next attempt, if there is one.
    std::optional<DownloadResult> Outcome(const CRequestTemplate& request, bool lastAttempt) {
        const DownloadOptions& options = Options();
        if (attempt.bAborted) {
            Abandon(KeepOnStop());  // the user's stop leaves the partial "$" file
            return DownloadResult::Aborted;
        }
        if (attempt.bUnchanged) {
            // The stored tile holds: its age starts again.
            if (!pWriter->Renew(*pKey, attempt.validators)) {
                pSelf->m_strError = pWriter->ErrorText();
                return DownloadResult::Failed;
            }
            return DownloadResult::Unchanged;
        }
        if (bHttp2 && strScheme == "http" && !attempt.bHeadersDone && attempt.strStall.empty() &&
            attempt.result != CURLE_OK && !Spoken()) {
            // No answer at all to the first HTTP/2 request without TLS: a server that does not
            // speak it. Asked again in HTTP/1.1, and the user told.
            if (pShare) {
                pShare->SetRefused();
            }
            bRefused = true;
            ChooseVersion();
            Abandon(false);
            bRetryOnce = true;
            if (Owner() != nullptr) {
                Owner()->OnNote("The server " + strHost + " refused HTTP/2 without TLS (" +
                                PlatformText(errorBuffer, attempt.result) +
                                "): HTTP/1.1 on the same connections instead");
            }
            return std::nullopt;
        }
        if (attempt.bStatusError) {
            if (std::find(options.m_missing.begin(), options.m_missing.end(), attempt.nStatus) !=
                options.m_missing.end()) {
                // No tile here, as the job was told to expect: nothing stored, not an error.
                return DownloadResult::Missing;
            }
            Fail(request, "HTTP status code : " + std::to_string(attempt.nStatus) + " " +
                              StatusWords(attempt.nStatus));
            // A server that says when to come back is asked again then, within the attempts.
            if (attempt.nRetryAfter >= 0 && !lastAttempt) {
                if (!pSelf->WaitForRetry(attempt.nRetryAfter)) {
                    return DownloadResult::Aborted;
                }
                return std::nullopt;
            }
            return DownloadResult::Failed;
        }
        if (attempt.bNotTile) {
            return Fail(request, "The server sent an HTML page instead of a tile");
        }
        if (attempt.bTooLarge) {
            // However often it is asked for, the answer is as large: no retry.
            Abandon(false);
            return Fail(request, std::string(bLinkMode ? "Page" : "Tile") +
                                     " larger than the limit of " +
                                     SizeText(options.m_nMaxBodyBytes));
        }
        if (attempt.bFileError) {
            Abandon(true);
            pSelf->m_strError = attempt.strFileError;
            return DownloadResult::Failed;
        }
        if (!attempt.strStall.empty() || attempt.result != CURLE_OK || !attempt.bHeadersDone) {
            // The next attempt writes afresh; the last one leaves what it got as "$" file.
            Abandon(lastAttempt);
            Fail(request, !attempt.strAnswerError.empty() ? attempt.strAnswerError
                          : !attempt.strStall.empty()     ? attempt.strStall
                          : IsOutOfDescriptors(attempt.nSocketError)
                              ? OutOfDescriptorsText()
                              : PlatformText(errorBuffer, attempt.result));
            return std::nullopt;
        }
        // A body shorter than the longest signature is decided at its end.
        if (attempt.bCheckHead && !attempt.strHead.empty() && !WriteHead()) {
            Abandon(!attempt.bAborted || KeepOnStop());
            if (attempt.bAborted) {
                return DownloadResult::Aborted;
            }
            pSelf->m_strError = attempt.strFileError;
            return DownloadResult::Failed;
        }
        if (attempt.bNotImage) {
            Abandon(false);
            const std::string line =
                DocumentFirstLine(attempt.strRefused.data(), attempt.strRefused.size());
            return Fail(request, "The server sent no image" + (line.empty() ? "" : ": " + line));
        }
        // The end of the body: the final empty read.
        if (Owner() != nullptr && Owner()->OnProgress(Done(), attempt.nTotal) == 0) {
            Abandon(KeepOnStop());
            return DownloadResult::Aborted;
        }
        if (bLinkMode) {
            return DownloadResult::Done;
        }
        if (options.m_bCheckTiles && attempt.nDone == 0) {
            Abandon(false);
            return Fail(request, "The server sent an empty answer instead of a tile");
        }
        if (options.m_bKeepValidators) {
            pWriter->SetValidators(attempt.validators);
        }
        // The writer makes the body the tile, whole or not at all.
        bWriting = false;
        if (!pWriter->Commit()) {
            pSelf->m_strError = pWriter->ErrorText();
            return DownloadResult::Failed;
        }
        return DownloadResult::Done;
    }

    // Ends the attempt's tile: with `keepPartial` what was written stays where the user can
    // find it (the folder store's "$" file), as an abort, a write error or the last failed
    // attempt leave it.
    void Abandon(bool keepPartial) {
        if (bWriting) {
            bWriting = false;
            pWriter->Abandon(keepPartial);
        }
    }

    bool WriteAll(const char* data, std::size_t length) {
        if (!pWriter->Write(data, length)) {
            attempt.bFileError = true;
            attempt.strFileError = pWriter->ErrorText();
            return false;
        }
        return true;
    }

    // The end of the response head: the status decides what becomes of the body.
    bool OnHeadersDone() {
        long& status = attempt.nStatus;
        curl_easy_getinfo(pEasy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            return true;  // an interim response; the real head follows
        }
        attempt.bHeadersDone = true;
        if (bHttp2) {
            long version = 0;
            curl_easy_getinfo(pEasy, CURLINFO_HTTP_VERSION, &version);
            if (version == CURL_HTTP_VERSION_2_0) {
                bSpoken = true;
                if (pShare) {
                    pShare->SetSpoken();
                }
            } else if (!bRefused) {
                // Over TLS the server chose HTTP/1.1: the requests take turns on the connection.
                bRefused = true;
                if (Owner() != nullptr) {
                    Owner()->OnNote("The server " + strHost +
                                    " did not agree to HTTP/2 (ALPN): HTTP/1.1 on the same "
                                    "connections instead, one request at a time on each");
                }
            }
        }
        if ((status == 200 || status == 304) && Options().m_bKeepValidators) {
            KeepValidators();
        }
        if (status == 304 && bConditional) {
            attempt.bUnchanged = true;
            attempt.bStatusError = true;  // nothing of a body is stored
            return true;
        }
        if (status != 200) {
            // The body is read and dropped so that the connection stays usable.
            attempt.bStatusError = true;
            if (Options().m_bWaitRetry && (status == 429 || status == 503)) {
                curl_header* retry = nullptr;
                if (curl_easy_header(pEasy, "Retry-After", 0, CURLH_HEADER, -1, &retry) ==
                    CURLHE_OK) {
                    attempt.nRetryAfter = RetryAfterSeconds(retry->value, std::time(nullptr));
                }
            }
            return true;
        }
        curl_header* header = nullptr;
        attempt.nTotal = 0;
        for (std::size_t i = 0;
             curl_easy_header(pEasy, "Content-Length", i, CURLH_HEADER, -1, &header) == CURLHE_OK;
             ++i) {
            std::int64_t length = 0;
            if (!ParseContentLength(header->value, length, attempt.strAnswerError)) {
                return false;
            }
            if (i == 0) {
                attempt.nTotal =
                    static_cast<std::int32_t>(std::min<std::int64_t>(length, INT32_MAX));
            } else if (length != attempt.nLength) {
                // Our count would follow one header and libcurl's framing another.
                attempt.strAnswerError =
                    "Conflicting Content-Length headers: " + std::to_string(attempt.nLength) +
                    " and " + std::to_string(length);
                return false;
            }
            attempt.nLength = length;
            if (i + 1 >= header->amount) {
                break;
            }
        }
        if (bLinkMode) {
            html.Reset();
            return true;
        }
        if (Options().m_bCheckTiles) {
            curl_header* type = nullptr;
            if (curl_easy_header(pEasy, "Content-Type", 0, CURLH_HEADER, -1, &type) == CURLHE_OK &&
                IsHtmlType(type->value)) {
                attempt.bNotTile = true;
                return true;
            }
            attempt.bCheckHead = true;
        }
        Abandon(false);
        if (!pWriter->Begin(*pKey)) {
            attempt.bFileError = true;
            attempt.strFileError = pWriter->ErrorText();
            return false;
        }
        bWriting = true;
        return true;
    }

    // The answer's ETag and Last-Modified, for the store to keep with the tile.
    void KeepValidators() {
        TileValidators& kept = attempt.validators;
        curl_header* header = nullptr;
        if (curl_easy_header(pEasy, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
            IsHeaderSafe(header->value)) {
            kept.m_strEtag = header->value;
        }
        if (curl_easy_header(pEasy, "Last-Modified", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
            IsHeaderSafe(header->value)) {
            kept.m_strLastModified = header->value;
        }
        const char* fresh[3] = {nullptr, nullptr, nullptr};
        const char* names[3] = {"Cache-Control", "Expires", "Date"};
        for (int i = 0; i < 3; ++i) {
            if (curl_easy_header(pEasy, names[i], 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
                fresh[i] = header->value;
            }
        }
        kept.m_nMaxAge = FreshSeconds(fresh[0], fresh[1], fresh[2], std::time(nullptr));
    }

    bool OnBody(const char* data, std::size_t length) {
        const std::int64_t limit = Options().m_nMaxBodyBytes;
        if (attempt.bStatusError || attempt.bNotTile) {
            // Read and dropped to keep the connection, but not without end.
            attempt.nDropped += static_cast<std::int64_t>(length);
            return limit <= 0 || attempt.nDropped <= limit;
        }
        const std::int64_t held = static_cast<std::int64_t>(attempt.strHead.size());
        if (limit > 0 && attempt.nDone + held + static_cast<std::int64_t>(length) > limit) {
            attempt.bTooLarge = true;
            return false;
        }
        if (attempt.bNotImage) {
            KeepRefused(data, length);
            return true;
        }
        if (attempt.bCheckHead) {
            // Nothing reaches the file before the first bytes have shown an image; a first
            // block that holds them all is decided on as it is.
            if (attempt.strHead.empty() && length >= SIGNATURE_BYTES) {
                return !IsImageHead(data, length) || WriteBlocks(data, length);
            }
            attempt.strHead.append(data, length);
            if (attempt.strHead.size() < SIGNATURE_BYTES) {
                return true;
            }
            return WriteHead();
        }
        return WriteBlocks(data, length);
    }

    // The held first bytes, once they are all there or the body has ended: written when they
    // are an image's. False on a write error or an abort.
    bool WriteHead() {
        std::string head;
        head.swap(attempt.strHead);
        return !IsImageHead(head.data(), head.size()) || WriteBlocks(head.data(), head.size());
    }

    // True when the head is an image's; otherwise the body is refused from here on: it is
    // read to its end (within the size limit) and dropped.
    bool IsImageHead(const char* data, std::size_t length) {
        attempt.bCheckHead = false;
        if (IsImageSignature(data, length)) {
            return true;
        }
        attempt.bNotImage = true;
        KeepRefused(data, length);
        return false;
    }

    // The start of a refused body, for the first line of its text.
    void KeepRefused(const char* data, std::size_t length) {
        constexpr std::size_t KEPT = 4096;
        std::string& kept = attempt.strRefused;
        kept.append(data, std::min(length, KEPT - std::min(KEPT, kept.size())));
    }

    bool WriteBlocks(const char* data, std::size_t length) {
        while (length > 0) {
            const std::size_t n = std::min(length, BLOCK_SIZE);
            if (bLinkMode) {
                html.Feed(data, n, pSelf);
            } else if (!WriteAll(data, n)) {
                return false;
            }
            attempt.nDone += static_cast<std::int64_t>(n);
            data += n;
            length -= n;
            if (Owner() != nullptr && Owner()->OnProgress(Done(), attempt.nTotal) == 0) {
                attempt.bAborted = true;
                return false;
            }
        }
        return true;
    }

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->attempt.lastActivity = self->pClock->Now();
        if ((length == 2 && data[0] == '\r' && data[1] == '\n') ||
            (length == 1 && data[0] == '\n')) {
            return self->OnHeadersDone() ? length : 0;
        }
        return length;
    }

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
        Impl* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->attempt.lastActivity = self->pClock->Now();
        return self->OnBody(data, length) ? length : 0;
    }

    // Sees every byte that goes out or comes in: the clock of the send and receive limits.
    static int DebugCallback(CURL*, curl_infotype type, char*, size_t size, void* user) {
        Impl* self = static_cast<Impl*>(user);
        Attempt& attempt = self->attempt;
        switch (type) {
            case CURLINFO_HEADER_OUT:
                attempt.bHeaderSent = true;
                attempt.lastActivity = self->pClock->Now();
                break;
            case CURLINFO_DATA_OUT:
                attempt.nBodyOut += size;
                attempt.lastActivity = self->pClock->Now();
                break;
            case CURLINFO_HEADER_IN:
            case CURLINFO_DATA_IN:
            case CURLINFO_SSL_DATA_IN:
            case CURLINFO_SSL_DATA_OUT:
                attempt.lastActivity = self->pClock->Now();
                break;
            default:
                break;
        }
        return 0;
    }

    // Called once the connection stands (new or reused), before the request goes out.
    static int PrereqCallback(void* user, char*, char*, int, int) {
        Impl* self = static_cast<Impl*>(user);
        self->attempt.bConnected = true;
        self->attempt.lastActivity = self->pClock->Now();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl's socket, made here so that a socket() refused for want of descriptors is told
    // as such: libcurl itself reports it as "Couldn't connect to server".
    static curl_socket_t OpenSocketCallback(void* user, curlsocktype, curl_sockaddr* address) {
        Impl* self = static_cast<Impl*>(user);
        const curl_socket_t fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        self->attempt.nSocketError = fd == CURL_SOCKET_BAD ? errno : 0;
        return fd;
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

std::int64_t FreshSeconds(const char* cacheControl, const char* expires, const char* date,
                          std::time_t now) {
    if (cacheControl != nullptr) {
        std::string text = cacheControl;
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::int64_t maxAge = -1;
        std::size_t at = 0;
        while (at <= text.size()) {
            const std::size_t comma = std::min(text.find(',', at), text.size());
            std::string directive = text.substr(at, comma - at);
            at = comma + 1;
            directive.erase(0, directive.find_first_not_of(" \t"));
            directive.erase(directive.find_last_not_of(" \t") + 1);
            if (directive == "no-store" || directive == "no-cache") {
                return 0;
            }
            if (directive.rfind("max-age=", 0) == 0) {
                std::string value = directive.substr(8);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                if (!value.empty() && value.size() <= 12 &&
                    value.find_first_not_of("0123456789") == std::string::npos) {
                    maxAge = std::stoll(value);
                }
            }
        }
        if (maxAge >= 0) {
            return maxAge;
        }
    }
    if (expires != nullptr) {
        const std::time_t when = curl_getdate(expires, nullptr);
        if (when == -1) {
            return 0;
        }
        std::time_t base = date != nullptr ? curl_getdate(date, nullptr) : -1;
        if (base == -1) {
            base = now;
        }
        return std::max<std::int64_t>(0, static_cast<std::int64_t>(when) - base);
    }
    return -1;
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
    impl.bRefused = false;
    impl.bSpoken = false;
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
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(RECEIVE_SIZE)) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::HeaderCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::WriteCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Impl::DebugCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::PrereqCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &impl) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::OpenSocketCallback) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &impl) == CURLE_OK &&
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
        // Retries are counted by Download; the data limits are kept by its transfer loop. A
        // negative time-out is no limit of ours: that one is left at libcurl's default.
        if (timeoutConnect >= 0 &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutConnect)) !=
                CURLE_OK) {
            m_strError = "Error opening session [SetOption()]";
            Close();
            return 1;
        }
        impl.nSendMs = std::max<long>(timeoutSend, 0);
        impl.nReceiveMs = std::max<long>(timeoutReceive, 0);
        // The debug callback, the clock of the two limits, is only called in verbose mode;
        // without limits the transfers are spared its cost.
        if (impl.nSendMs > 0 || impl.nReceiveMs > 0) {
            curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        }
    }
    return 0;
}

void CDownload::Close() {
    Impl& impl = *m_pImpl;
    if (impl.pMulti != nullptr) {
        if (!impl.pShare) {
            curl_multi_cleanup(impl.pMulti);
        }
        impl.pMulti = nullptr;
    }
    if (impl.pEasy != nullptr) {
        curl_easy_cleanup(impl.pEasy);
        impl.pEasy = nullptr;
    }
    impl.Abandon(true);
}

void CDownload::SetConnectionShare(std::shared_ptr<CConnectionShare> share) {
    m_pImpl->pShare = std::move(share);
}

void CDownload::SetClock(CClock& clock) {
    m_pImpl->pClock = &clock;
}

bool CDownload::IsOpen() const {
    return m_pImpl->pEasy != nullptr;
}

long CDownload::StatusCode() const {
    // The worker asks from inside the transfer's progress, on the download's own thread.
    return m_pImpl->attempt.nStatus;
}

bool CDownload::WaitForRetry(int seconds) {
    CClock& clock = *m_pImpl->pClock;
    const Clock::time_point end = clock.Now() + std::chrono::seconds(seconds);
    long shown = -1;
    for (;;) {
        if (m_pOwner != nullptr && m_pOwner->StopRequested()) {
            return false;
        }
        const Clock::time_point now = clock.Now();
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
        clock.SleepFor(std::min<Clock::duration>(end - now, WAIT_POLL));
    }
}

void CDownload::OnTag(const std::string& tag, const std::string& attribute,
                      const std::string& value) {
    if (m_pOwner != nullptr) {
        m_pOwner->OnTag(tag, attribute, value);
    }
}

DownloadResult CDownload::Download(const CRequestTemplate& request, const TileKey& key) {
    Impl& impl = *m_pImpl;
    if (impl.pEasy == nullptr) {
        return DownloadResult::Failed;
    }
    if (m_pWriter == nullptr && !request.m_bLinkMode) {
        // The owner sets a writer before the first tile; without one nothing is sent.
        return impl.Fail(request, "No tile writer: the tile has nowhere to go");
    }
    if (!impl.ChooseConnection(request)) {
        return DownloadResult::Failed;
    }
    if (impl.bHttp2 && impl.pShare && impl.pShare->Refused()) {
        impl.bRefused = true;  // found out by another request on the connection
        impl.ChooseVersion();
    }
    impl.BuildRequest(request);
    impl.bLinkMode = request.m_bLinkMode;
    impl.pKey = &key;
    impl.pWriter = m_pWriter;
    const int attempts = std::max(impl.nRetries, 1);
    for (int n = 1; n <= attempts; ++n) {
        if (!impl.StartAttempt()) {
            return DownloadResult::Aborted;
        }
        impl.Transfer();
        impl.bRetryOnce = false;
        if (const std::optional<DownloadResult> result = impl.Outcome(request, n == attempts)) {
            return *result;
        }
        if (impl.bRetryOnce) {
            --n;  // the version changed: the same attempt once more
        }
    }
    return DownloadResult::Failed;
}
