#pragma once
// A download whose session and requests are a script, so that the real worker loop (CWorker)
// runs without a network: each Download call asks the script for its result.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/RequestTemplate.h"
#include "engine/TileStore.h"
#include "net/Download.h"
#include "net/DownloadBase.h"
#include "net/Worker.h"

namespace vesktest {

class CScriptedDownload : public CDownloadBase {
public:
    // Returns the result and may set the error text; the owner is the worker, whose
    // OnProgress a script calls as a real download would.
    using Script = std::function<DownloadResult(
        CDownloadOwner& owner, const CRequestTemplate& request, std::string& error)>;

    CScriptedDownload(CDownloadOwner& owner, Script script)
        : m_owner(owner), m_script(std::move(script)) {}

    int OpenSession(const std::string&, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t) override {
        m_bOpen = m_strSessionError.empty();
        m_strError = m_strSessionError;
        return m_bOpen ? 0 : 1;
    }
    DownloadResult Download(const CRequestTemplate& request, const TileKey&) override {
        if (!m_bOpen) {
            return DownloadResult::Failed;
        }
        return m_script(m_owner, request, m_strError);
    }
    void SetTileWriter(CTileWriter*) override {}
    std::string GetErrorText() const override { return m_strError; }
    void Close() override { m_bOpen = false; }
    bool IsOpen() const override { return m_bOpen; }
    void SetOptions(const DownloadOptions& options) override { m_options = options; }

    // Set: OpenSession fails with this text.
    std::string m_strSessionError;
    DownloadOptions m_options;

private:
    CDownloadOwner& m_owner;
    Script m_script;
    std::string m_strError;
    bool m_bOpen = false;
};

// The real worker thread with a scripted download.
inline std::unique_ptr<CWorker> MakeScriptedWorker(std::function<void()> postFinished,
                                                   CScriptedDownload::Script script,
                                                   std::string sessionError = {}) {
    return std::make_unique<CWorker>(
        std::move(postFinished), [script = std::move(script),
                                  sessionError = std::move(sessionError)](CDownloadOwner& owner) {
            auto download = std::make_unique<CScriptedDownload>(owner, script);
            download->m_strSessionError = sessionError;
            return download;
        });
}

}  // namespace vesktest
