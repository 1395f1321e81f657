#include "net/MetatileCut.h"

#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/TileJob.h"
#include "image/Metatile.h"

namespace {

// A cutter holds about 3 MiB at 8 x 8 tiles; workers on threads of their own share this many,
// so 32 of them do not hold 32.
constexpr int THREAD_CUTTERS = 4;

// A body larger than this is not kept between metatiles.
constexpr std::size_t KEPT_BODY = 4u << 20;

class CCutterPool {
public:
    std::unique_ptr<vimage::CMetatileCutter> Take() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_ready.wait(lock, [this] { return !m_free.empty() || m_nMade < THREAD_CUTTERS; });
        if (!m_free.empty()) {
            auto cutter = std::move(m_free.back());
            m_free.pop_back();
            return cutter;
        }
        ++m_nMade;
        lock.unlock();
        return std::make_unique<vimage::CMetatileCutter>();
    }
    void Give(std::unique_ptr<vimage::CMetatileCutter> cutter) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_free.push_back(std::move(cutter));
        }
        m_ready.notify_one();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<std::unique_ptr<vimage::CMetatileCutter>> m_free;
    int m_nMade = 0;
};

CCutterPool& ThreadCutters() {
    static CCutterPool pool;
    return pool;
}

bool CutAndWrite(vimage::CMetatileCutter& cutter, const CTileJob& job, const std::string& body,
                 CTileWriter& writer, std::string& error) {
    vimage::MetatileShape shape;
    shape.m_nTiles = job.m_nMetaTiles;
    shape.m_nBuffer = job.m_nMetaBuffer;
    std::string cutError;
    if (!cutter.Cut(body, shape, job.m_nMetaWanted, cutError)) {
        error = "Can't cut the metatile into tiles\n - " + cutError;
        return false;
    }
    const auto tiles = cutter.Tiles();
    for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
        const MetatileCell& cell = job.m_meta[i];
        const std::string& tile = tiles[static_cast<std::size_t>(std::countr_zero(cell.m_nBit))];
        if (!writer.Begin(cell.m_key) || !writer.Write(tile.data(), tile.size()) ||
            !writer.Commit()) {
            error = writer.ErrorText();
            writer.Abandon(false);
            return false;
        }
    }
    return true;
}

}  // namespace

bool CMemoryWriter::Begin(const TileKey& /*key*/) {
    m_strBody.clear();
    return true;
}

bool CMemoryWriter::Write(const char* data, std::size_t length) {
    m_strBody.append(data, length);
    return true;
}

void CMemoryWriter::Abandon(bool /*keepPartial*/) {
    m_strBody.clear();
}

void CMemoryWriter::Trim() {
    if (m_strBody.capacity() > KEPT_BODY) {
        std::string().swap(m_strBody);
    } else {
        m_strBody.clear();
    }
}

bool StoreMetatile(const CTileJob& job, const std::string& body, CTileWriter& writer, bool fiber,
                   std::string& error) {
    if (fiber) {
        // The fibers of a loop run one at a time and none yields inside a cut.
        thread_local vimage::CMetatileCutter cutter;
        return CutAndWrite(cutter, job, body, writer, error);
    }
    CCutterPool& pool = ThreadCutters();
    std::unique_ptr<vimage::CMetatileCutter> cutter = pool.Take();
    const bool ok = CutAndWrite(*cutter, job, body, writer, error);
    pool.Give(std::move(cutter));
    return ok;
}
