#include "app/TileDecoder.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QImageReader>
#include <algorithm>
#include <chrono>

namespace {

// The decoder's share of one core while a job runs: it sleeps as long again as it worked.
constexpr double JOB_DUTY = 0.5;
// In mean mode a tile's mean is taken from a picture this small, smoothly scaled.
constexpr int MEAN_SAMPLE = 8;
// Linux's nice value for the thread: the workers come first.
constexpr int NICE = 10;

std::int32_t Key(int x, int y) {
    return x * 512 + y;
}

// The image scaled to `size` as 0xAARRGGBB pixels without padding.
QImage Scaled(const QImage& image, QSize size) {
    QImage scaled = image.size() == size
                        ? image
                        : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return scaled.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

CTileDecoder::CTileDecoder(CProgressDisplay& display) : m_display(display) {
    m_display.EnableFinishedTiles(true);
    m_thread = std::thread([this] { Run(); });
}

CTileDecoder::~CTileDecoder() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    m_display.EnableFinishedTiles(false);
}

void CTileDecoder::Poll() {
    const std::uint64_t job = m_display.TakeFinished(m_taken);
    if (job != m_nJob) {
        // A new job: what was queued for the old one is worthless.
        m_nJob = job;
        m_files.clear();
        m_sampled.clear();
        std::lock_guard<std::mutex> lock(m_lock);
        m_first.clear();
        m_rest.clear();
    }
    if (m_taken.empty() || !m_bEnabled) {
        return;
    }
    int tilesX = 0;
    int tilesY = 0;
    int width = 0;
    int height = 0;
    bool meanMode = false;
    const bool laidOut = m_display.PictureLayout(job, tilesX, tilesY, width, height, meanMode);
    if (laidOut && meanMode) {
        m_sampled.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    }
    std::vector<Work> first;
    std::vector<Work> rest;
    for (const CProgressDisplay::FinishedTile& tile : m_taken) {
        m_files[Key(tile.m_nX, tile.m_nY)] = tile.m_strFile;
        // Where many tiles share a pixel, one image per pixel first, the others later.
        bool sample = true;
        if (laidOut && meanMode && tile.m_nX < tilesX && tile.m_nY < tilesY) {
            const std::size_t pixel =
                static_cast<std::size_t>(static_cast<std::int64_t>(height) * tile.m_nY / tilesY) *
                    static_cast<std::size_t>(width) +
                static_cast<std::size_t>(static_cast<std::int64_t>(width) * tile.m_nX / tilesX);
            sample = m_sampled[pixel] == 0;
            m_sampled[pixel] = 1;
        }
        (sample ? first : rest).push_back({job, tile.m_nX, tile.m_nY, tile.m_strFile, true, true});
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Work& work : first) {
            m_first.push_back(std::move(work));
        }
        for (Work& work : rest) {
            m_rest.push_back(std::move(work));
        }
    }
    m_wake.notify_one();
}

void CTileDecoder::SetEnabled(bool on) {
    m_bEnabled = on;
    m_display.EnableFinishedTiles(on);
}

void CTileDecoder::Queue(Work work, bool first) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        (first ? m_first : m_rest).push_back(std::move(work));
    }
    m_wake.notify_one();
}

void CTileDecoder::SetJobRunning(bool running) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bJobRunning = running;
}

std::string CTileDecoder::FileOf(int x, int y) const {
    const auto it = m_files.find(Key(x, y));
    return it == m_files.end() ? std::string() : it->second;
}

void CTileDecoder::SetSink(CTileImageSink* sink) {
    {
        std::lock_guard<std::mutex> sinkLock(m_sinkLock);
        m_pSink = sink;
    }
    if (sink == nullptr) {
        return;
    }
    // The sink has seen none of the tiles so far.
    for (const auto& [key, file] : m_files) {
        Queue({m_nJob, key / 512, key % 512, file, false, true}, false);
    }
}

bool CTileDecoder::IsIdle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_first.empty() && m_rest.empty() && !m_bBusy;
}

std::uint64_t CTileDecoder::Decoded() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nDecoded;
}

void CTileDecoder::Run() {
    // Per thread on Linux; failing to lower it only costs the workers a little.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), NICE);
    for (;;) {
        Work work;
        bool running = false;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] { return m_bStop || !m_first.empty() || !m_rest.empty(); });
            if (m_bStop) {
                return;
            }
            std::deque<Work>& queue = m_first.empty() ? m_rest : m_first;
            work = std::move(queue.front());
            queue.pop_front();
            m_bBusy = true;
            running = m_bJobRunning;
        }
        const auto start = std::chrono::steady_clock::now();
        Decode(work);
        const auto spent = std::chrono::steady_clock::now() - start;
        std::unique_lock<std::mutex> lock(m_lock);
        m_bBusy = false;
        ++m_nDecoded;
        if (running) {
            // Bounded cost while the workers need the machine; woken early to stop.
            m_wake.wait_for(lock, spent * (1.0 - JOB_DUTY) / JOB_DUTY, [this] { return m_bStop; });
        }
    }
}

void CTileDecoder::Decode(const Work& work) {
    PictureRect rect;
    bool meanMode = false;
    const bool forMap =
        work.m_bMap && m_display.TileRect(work.m_nJob, work.m_nX, work.m_nY, rect, meanMode);
    QSize mapSize;
    if (forMap) {
        mapSize = meanMode ? QSize(MEAN_SAMPLE, MEAN_SAMPLE) : QSize(rect.Width(), rect.Height());
    }
    std::unique_lock<std::mutex> sinkLock(m_sinkLock);
    QSize sinkSize;
    const bool forSink = work.m_bPreview && m_pSink != nullptr &&
                         m_pSink->CellSize(work.m_nJob, work.m_nX, work.m_nY, sinkSize) &&
                         !sinkSize.isEmpty();
    if (!forSink) {
        sinkLock.unlock();
    }
    if ((!forMap || mapSize.isEmpty()) && !forSink) {
        return;
    }
    QImageReader reader(QFile::decodeName(QByteArray::fromStdString(work.m_strFile)));
    // Formats that can decode smaller (JPEG) do so; the others are scaled afterwards.
    const QSize wanted = mapSize.expandedTo(forSink ? sinkSize : QSize());
    if (reader.supportsOption(QImageIOHandler::ScaledSize) && reader.size().isValid() &&
        reader.size().width() > 2 * wanted.width() &&
        reader.size().height() > 2 * wanted.height()) {
        reader.setScaledSize(wanted * 2);
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        return;  // not an image: the cell keeps its colour
    }
    if (forSink) {
        m_pSink->TileImage(work.m_nJob, work.m_nX, work.m_nY, Scaled(image, sinkSize));
        sinkLock.unlock();
    }
    if (forMap && !mapSize.isEmpty()) {
        const QImage scaled = Scaled(image, mapSize);
        m_display.SetTileImage(work.m_nJob, work.m_nX, work.m_nY,
                               reinterpret_cast<const std::uint32_t*>(scaled.constBits()),
                               scaled.width(), scaled.height());
    }
}
