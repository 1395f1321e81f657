#pragma once
// A CDownload that stores each tile as the folder store does for a job: the request's expanded
// file mask in the request's path, taken as it is. The download tests read the files back.

#include <memory>
#include <ostream>
#include <string>

#include "engine/RequestTemplate.h"
#include "engine/TileStore.h"
#include "net/Download.h"
#include "output/FolderStore.h"

// Results by name in the tests' messages.
inline void PrintTo(DownloadResult result, std::ostream* out) {
    switch (result) {
        case DownloadResult::Done:
            *out << "Done";
            return;
        case DownloadResult::Failed:
            *out << "Failed";
            return;
        case DownloadResult::Aborted:
            *out << "Aborted";
            return;
        case DownloadResult::Missing:
            *out << "Missing";
            return;
        case DownloadResult::Unchanged:
            *out << "Unchanged";
            return;
    }
    *out << "DownloadResult(" << static_cast<int>(result) << ")";
}

namespace vesktest {

class CFolderDownload : public CDownload {
public:
    explicit CFolderDownload(CDownloadOwner* owner) : CDownload(owner) {}
    // The download lets go of the writer before it is gone.
    ~CFolderDownload() override { Close(); }

    using CDownload::Download;
    // The tile named by the request's file mask, into the folder of the request's path (made
    // anew when the path changes; a missing target directory is not made).
    DownloadResult Download(const CRequestTemplate& request) {
        if (!m_pWriter || request.m_strPath != m_strPath) {
            SetTileWriter(nullptr);
            m_pWriter.reset();
            m_store.SetTarget(request.m_strPath, false);
            m_strPath = request.m_strPath;
            m_pWriter.reset(m_store.NewWriter());
            SetTileWriter(m_pWriter.get());
        }
        m_key.m_strName = request.m_strFilemask;
        return Download(request, m_key);
    }

private:
    CFolderStore m_store;
    std::unique_ptr<CTileWriter> m_pWriter;
    std::string m_strPath;
    TileKey m_key;
};

}  // namespace vesktest
