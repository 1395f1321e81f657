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

// Cuts `body` and moves the claimed tiles' bodies into `tiles`, in claim order. Nothing in it
// yields a fiber.
bool Cut(vimage::CMetatileCutter& cutter, const CTileJob& job, const std::string& body,
         std::vector<std::string>& tiles, std::string& error) {
    vimage::MetatileShape shape;
    shape.m_nTiles = job.m_nMetaTiles;
    shape.m_nBuffer = job.m_nMetaBuffer;
    std::string cutError;
    if (!cutter.Cut(body, shape, job.m_nMetaWanted, cutError)) {
        error = "Can't cut the metatile into tiles\n - " + cutError;
        return false;
    }
    const auto cut = cutter.Tiles();
    tiles.resize(job.m_nMetaCount);
    for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
        tiles[i] = std::move(cut[static_cast<std::size_t>(std::countr_zero(job.m_meta[i].m_nBit))]);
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
    // The cutter is held for the cut alone: a store's Commit may park the fiber, and another
    // fiber of the loop may cut meanwhile.
    std::vector<std::string> tiles;
    bool ok = false;
    if (fiber) {
        // The fibers of a loop run one at a time and none yields inside a cut.
        thread_local vimage::CMetatileCutter cutter;
        ok = Cut(cutter, job, body, tiles, error);
    } else {
        CCutterPool& pool = ThreadCutters();
        std::unique_ptr<vimage::CMetatileCutter> cutter = pool.Take();
        ok = Cut(*cutter, job, body, tiles, error);
        pool.Give(std::move(cutter));
    }
    if (!ok) {
        return false;
    }
    for (std::size_t i = 0; i < job.m_nMetaCount; ++i) {
        if (!writer.Begin(job.m_meta[i].m_key) || !writer.Write(tiles[i].data(), tiles[i].size()) ||
            !writer.Commit()) {
            error = writer.ErrorText();
            writer.Abandon(false);
            return false;
        }
    }
    return true;
}
