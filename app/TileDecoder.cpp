#include "app/TileDecoder.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <chrono>

#include "engine/TilePicture.h"
#include "output/MbtilesFormat.h"

namespace {

// In mean mode a tile's mean is taken from a picture this small, smoothly scaled.
constexpr int MEAN_SAMPLE = 8;
// The lowest nice value: everything else on the machine comes first. Not the idle policy: a
// thread that may not run for a long time must not hold a lock (the allocator's, Qt's event
// queue) that the UI thread waits for.
constexpr int NICE = 19;
// While a job runs the thread works at most this share of the time, so that its cost stays
// bounded however many tiles arrive; after the job it works without pause.
constexpr double JOB_DUTY = 0.1;
// While a job runs, the tiles that were not readable yet are asked for again this often.
constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(250);

std::int32_t Key(int x, int y) {
    return x * 512 + y;
}

// The image scaled to `size` as 0xAARRGGBB pixels without padding.
QImage Scaled(const QImage& image, QSize size) {
    const QImage scaled = image.size() == size
                              ? image
                              : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return scaled.convertToFormat(QImage::Format_ARGB32);
}

// Per thread on Linux; failing to lower it only costs the workers a little.
void LowerPriority() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), NICE);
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

void CTileDecoder::SetJobRunning(bool running) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bJobRunning = running;
    }
    m_wake.notify_all();
    if (!running) {
        // The store has all its tiles now: the last try for those that were not there yet.
        RequeueRetries(true);
    }
}

void CTileDecoder::Poll() {
    std::size_t count = 0;
    const std::uint64_t job = m_display.TakeFinished(m_taken, count);
    if (job != m_nJob) {
        // A new job: what was queued for the old one is worthless.
        m_nJob = job;
        m_keys.clear();
        m_sampled.clear();
        std::lock_guard<std::mutex> lock(m_lock);
        m_first.clear();
        m_rest.clear();
        m_retry.clear();
        m_results.clear();
    }
    RequeueRetries(false);
    if (count == 0 || !m_bEnabled) {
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
    for (std::size_t n = 0; n < count; ++n) {
        const CProgressDisplay::FinishedTile& tile = m_taken[n];
        m_keys[Key(tile.m_nX, tile.m_nY)] = tile.m_key;
        Work work{job, tile.m_nX, tile.m_nY, tile.m_key, QSize(), true};
        bool sample = true;
        if (laidOut && tile.m_nX < tilesX && tile.m_nY < tilesY) {
            const PictureRect cell =
                CTilePicture::LayoutCell(width, height, tilesX, tilesY, tile.m_nX, tile.m_nY);
            if (meanMode) {
                // Where many tiles share a pixel, one image per pixel first, the others later.
                work.m_mapSize = QSize(MEAN_SAMPLE, MEAN_SAMPLE);
                const std::size_t pixel =
                    static_cast<std::size_t>(cell.m_nTop) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(cell.m_nLeft);
                sample = m_sampled[pixel] == 0;
                m_sampled[pixel] = 1;
            } else {
                work.m_mapSize = QSize(cell.Width(), cell.Height());
            }
        }
        (sample ? first : rest).push_back(std::move(work));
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

void CTileDecoder::ApplyDecoded() {
    m_bNotified = false;
    std::vector<Result> results;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        results.swap(m_results);
    }
    for (const Result& result : results) {
        m_display.SetTileImage(result.m_nJob, result.m_nX, result.m_nY,
                               reinterpret_cast<const std::uint32_t*>(result.m_image.constBits()),
                               result.m_image.width(), result.m_image.height());
    }
}

void CTileDecoder::SetEnabled(bool on) {
    m_bEnabled = on;
    m_display.EnableFinishedTiles(on);
}

std::string CTileDecoder::NameOf(int x, int y) const {
    const auto it = m_keys.find(Key(x, y));
    return it == m_keys.end() ? std::string() : it->second.m_strName;
}

void CTileDecoder::SetSource(SourceOpener open) {
    std::lock_guard<std::recursive_mutex> source(m_sourceLock);
    m_pSource.reset();
    m_openSource = std::move(open);
}

void CTileDecoder::WithoutSource(const std::function<void()>& work) {
    std::lock_guard<std::recursive_mutex> source(m_sourceLock);
    m_pSource.reset();
    work();
}

void CTileDecoder::RequeueRetries(bool now) {
    const auto time = std::chrono::steady_clock::now();
    if (!now && time - m_lastRetry < RETRY_INTERVAL) {
        return;
    }
    m_lastRetry = time;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_retry.empty()) {
            return;
        }
        for (Work& work : m_retry) {
            if (work.m_nJob == m_nJob) {
                m_rest.push_back(std::move(work));
            }
        }
        m_retry.clear();
    }
    m_wake.notify_one();
}

void CTileDecoder::SetSink(CTileImageSink* sink) {
    {
        std::lock_guard<std::mutex> sinkLock(m_sinkLock);
        m_pSink = sink;
    }
    if (sink == nullptr || m_keys.empty()) {
        return;
    }
    // The sink has seen none of the tiles so far.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [place, key] : m_keys) {
            m_rest.push_back({m_nJob, place / 512, place % 512, key, QSize(), true});
        }
    }
    m_wake.notify_one();
}

bool CTileDecoder::IsIdle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_first.empty() && m_rest.empty() && m_results.empty() && m_nBusy == 0 &&
           (m_retry.empty() || m_bJobRunning);
}

std::uint64_t CTileDecoder::Decoded() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nDecoded;
}

void CTileDecoder::Run() {
    LowerPriority();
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
            ++m_nBusy;
            running = m_bJobRunning;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool read = Decode(work);
        const auto spent = std::chrono::steady_clock::now() - start;
        std::unique_lock<std::mutex> lock(m_lock);
        --m_nBusy;
        ++m_nDecoded;
        if (!read && m_bJobRunning) {
            m_retry.push_back(std::move(work));
        } else if (!read && running) {
            // Read before the job's end made its store whole: once more, now.
            m_rest.push_back(std::move(work));
        }
        if (!m_bJobRunning && m_first.empty() && m_rest.empty()) {
            // Nothing more to read for now: no file stays open for nothing.
            lock.unlock();
            {
                std::lock_guard<std::recursive_mutex> source(m_sourceLock);
                m_pSource.reset();
            }
            lock.lock();
        }
        if (running) {
            // The pause that keeps the share; the job's end or the decoder's ends it early.
            m_wake.wait_for(lock, spent * ((1.0 - JOB_DUTY) / JOB_DUTY),
                            [this] { return m_bStop || !m_bJobRunning; });
        }
    }
}

bool CTileDecoder::ReadTile(const TileKey& key, std::string& bytes) {
    std::lock_guard<std::recursive_mutex> source(m_sourceLock);
    std::string error;
    if (m_pSource == nullptr && m_openSource) {
        m_pSource = m_openSource(error);
    }
    // An error reads as a tile not there: the cell keeps its colour.
    return m_pSource != nullptr && m_pSource->Read(key, bytes, error) > 0;
}

bool CTileDecoder::Decode(const Work& work) {
    QSize sinkSize;
    CTileImageSink* sink = nullptr;
    if (work.m_bSink) {
        std::lock_guard<std::mutex> sinkLock(m_sinkLock);
        if (m_pSink != nullptr && m_pSink->CellSize(work.m_nJob, work.m_nX, work.m_nY, sinkSize) &&
            !sinkSize.isEmpty()) {
            sink = m_pSink;
        }
    }
    const bool forSink = sink != nullptr;
    const bool forMap = !work.m_mapSize.isEmpty();
    if (!forMap && !forSink) {
        return true;
    }
    if (!ReadTile(work.m_key, m_bytes)) {
        return false;
    }
    QByteArray data =
        QByteArray::fromRawData(m_bytes.data(), static_cast<qsizetype>(m_bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A picture of more pixels than a map tile has is not decoded (a hostile file's 4096 x
    // 4096 tiles of 16 bits would take 128 MiB each).
    if (!reader.size().isValid() || reader.size().width() > MAX_TILE_SIDE ||
        reader.size().height() > MAX_TILE_SIDE) {
        return true;  // the cell keeps its colour
    }
    // Formats that can decode smaller (JPEG) do so; the others are scaled afterwards.
    const QSize wanted = work.m_mapSize.expandedTo(forSink ? sinkSize : QSize());
    if (reader.supportsOption(QImageIOHandler::ScaledSize) && reader.size().isValid() &&
        reader.size().width() > 2 * wanted.width() &&
        reader.size().height() > 2 * wanted.height()) {
        reader.setScaledSize(wanted * 2);
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        return true;  // not an image: the cell keeps its colour
    }
    if (forSink) {
        const QImage scaled = Scaled(image, sinkSize);
        // Only to the sink that asked, if it is still there.
        std::lock_guard<std::mutex> sinkLock(m_sinkLock);
        if (m_pSink == sink) {
            sink->TileImage(work.m_nJob, work.m_nX, work.m_nY, scaled);
        }
    }
    if (!forMap) {
        return true;
    }
    Result result{work.m_nJob, work.m_nX, work.m_nY, Scaled(image, work.m_mapSize)};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_results.push_back(std::move(result));
    }
    // One call until the UI thread has taken the results.
    if (!m_bNotified.exchange(true) && m_onDecoded) {
        m_onDecoded();
    }
    return true;
}
