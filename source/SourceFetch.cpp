/*
 * Fetches a source's document over HTTP with libcurl and passes its text to the document reader.
 * FetchSourceDocument makes one blocking request, gathers the body through the Write callback into
 * a Body on its own stack, and gives it to the caller only after a complete 200 answer.
 * FetchSource builds on it, trying the URL as given and then up to two GetCapabilities guesses.
 */
#include "source/SourceFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Beyond any time-out of the settings, a document that takes longer is not coming.
constexpr long MOST_SECONDS = 300;

struct Body {
    std::string m_strText;
    bool m_bTooLarge = false;
};

// libcurl calls this for each piece of the body. Returning anything but the number of bytes
// offered aborts the transfer, which is how 0 stops a body that would pass the limit; the flag
// then tells this case from other write errors.
std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
    Body& body = *static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    if (body.m_strText.size() + bytes > MOST_SOURCE_BYTES) {
        body.m_bTooLarge = true;
        return 0;
    }
    body.m_strText.append(data, bytes);
    return bytes;
}

std::once_flag g_curlGlobal;

}  // namespace

bool FetchSourceDocument(const std::string& url, const JobSettings& settings, std::string& body,
                         std::string& error, long* answered) {
    // curl_global_init has to come before the first handle, and call_once keeps threads that fetch
    // together from running it twice.
    std::call_once(g_curlGlobal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) {
        error = "cannot fetch " + url + ": libcurl did not start";
        return false;
    }
    CURL* handle = easy.get();
    Body received;
    char errorText[CURL_ERROR_SIZE] = {};
    // The honest agent of the "vesk" header set.
    std::string agent = HEADERS_VESK;
    // Takes the value of the first header line: up to the line break, then from two characters
    // after the colon. "Name: abc" gives "abc", so the set's first line must have that form.
    agent = agent.substr(0, agent.find("\r\n"));
    agent = agent.substr(agent.find(':') + 2);
    const std::string proxy = settings.Useproxy != 0 ? settings.Proxy : "";
    const char* caFile = std::getenv("SSL_CERT_FILE");
    // Receiving nothing for the receive time-out ends the transfer, as for a tile.
    const long stall = settings.Timeout_r > 0 ? std::max(1L, settings.Timeout_r / 1000L) : 0;
    // The first option refused stops the chain, so no request goes out with a rule left unset. The
    // stall limit is in whole seconds: 2500 ms gives 2, 400 ms gives 1, and 0 or less sets none.
    // MAXFILESIZE refuses a length the server announces; Write catches a body that comes without
    // one.
    bool ok =
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(MOST_SOURCE_BYTES)) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Write) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, MOST_SECONDS) == CURLE_OK &&
        (settings.Timeout_c < 0 ||
         curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(settings.Timeout_c)) == CURLE_OK) &&
        (stall == 0 || (curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall) == CURLE_OK)) &&
        (caFile == nullptr || caFile[0] == '\0' ||
         curl_easy_setopt(handle, CURLOPT_CAINFO, caFile) == CURLE_OK);
    if (!ok) {
        error = "cannot fetch " + url + ": " + (errorText[0] != '\0' ? errorText : "bad options");
        return false;
    }
    const CURLcode code = curl_easy_perform(handle);
    // Tested before the general error, because a transfer that Write stopped also ends with an
    // error code, whose text would hide the reason.
    if (received.m_bTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        error = "cannot fetch " + url + ": the document is larger than " +
                std::to_string(MOST_SOURCE_BYTES >> 20) + " MiB";
        return false;
    }
    if (code != CURLE_OK) {
        error = "cannot fetch " + url + ": " +
                (errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code));
        return false;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Reached only when the transfer itself succeeded. After a failed connection the caller's
    // variable keeps its value, and FetchSource relies on its 0 there.
    if (answered != nullptr) {
        *answered = status;
    }
    if (status != 200) {
        error = "cannot fetch " + url + ": the server answered " + std::to_string(status);
        char* location = nullptr;
        // The location string belongs to the handle, so it is copied into the message before the
        // handle is freed.
        if (status / 100 == 3 &&
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            error += " (redirects are not followed; its Location is " + std::string(location) + ")";
        }
        return false;
    }
    body = std::move(received.m_strText);
    return true;
}

namespace {

// Whether the URL's query names a REQUEST (any case), so that the user asked for one document.
bool NamesRequest(const std::string& url) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) {
        return false;
    }
    std::string lower = url.substr(query);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("?request=") != std::string::npos ||
           lower.find("&request=") != std::string::npos;
}

}  // namespace

bool FetchSource(const std::string& url, const JobSettings& settings, SourceDocument& document,
                 std::string& read, std::string& error) {
    std::string body;
    std::string firstError;
    long answered = 0;
    if (FetchSourceDocument(url, settings, body, firstError, &answered)) {
        if (ReadSourceDocument(body, document, firstError)) {
            read = url;
            return true;
        }
        firstError = url + ": " + firstError;
    }
    // A server that did not answer is not asked twice more.
    if (answered != 0 && !NamesRequest(url) && url.find('#') == std::string::npos) {
        // Any status counts as an answer, so a base address that gives 404 still gets the guesses.
        // A URL with a '#' gets none, as parameters added after it would land in the fragment,
        // which is not sent.
        const std::size_t query = url.find('?');
        // "/wms" is joined with "?", "/wms?map=a" with "&", and "/wms?" or "/wms?map=a&" with
        // nothing.
        const char* join = query == std::string::npos                     ? "?"
                           : query + 1 == url.size() || url.back() == '&' ? ""
                                                                          : "&";
        for (const char* service : {"WMS", "WMTS"}) {
            const std::string guess =
                url + join + "SERVICE=" + service + "&REQUEST=GetCapabilities";
            std::string ignored;
            if (FetchSourceDocument(guess, settings, body, ignored) &&
                ReadSourceDocument(body, document, ignored)) {
                read = guess;
                return true;
            }
        }
        firstError += "; nor with SERVICE=WMS&REQUEST=GetCapabilities or "
                      "SERVICE=WMTS&REQUEST=GetCapabilities added";
    }
    error = firstError;
    return false;
}
