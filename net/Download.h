#pragma once
// One HTTP download from request to file over libcurl. One easy handle per object, kept
// across tiles, so that requests to the same server reuse one connection.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/RequestTemplate.h"
#include "html/Html.h"

// The owner's side of a download: the worker.
class CDownloadOwner {
public:
    virtual ~CDownloadOwner() = default;
    virtual void OnTag(const std::string& /*tag*/, const std::string& /*attribute*/,
                       const std::string& /*value*/) {}
    // Returns non-zero to go on, 0 to abort.
    virtual int OnProgress(std::int32_t done, std::int32_t total) = 0;
};

class CDownload : public CHtmlSink {
public:
    explicit CDownload(CDownloadOwner* owner);
    ~CDownload() override;
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;

    // 0 on success, 1 on failure (see GetErrorText). Time-outs in milliseconds.
    int OpenSession(const std::string& proxy, std::int32_t retries, std::int32_t timeoutConnect,
                    std::int32_t timeoutReceive, std::int32_t timeoutSend);
    // 0 success, 1 failure (see GetErrorText), 2 aborted by the owner.
    int Download(const CRequestTemplate& request);
    std::string GetErrorText() const { return m_strError; }
    void Close();

    // CHtmlSink: passes the report on to the owner.
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
    std::string m_strError;
    CDownloadOwner* m_pOwner;
};
