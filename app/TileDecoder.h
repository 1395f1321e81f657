#pragma once
// Reads the images of finished tiles back from the job's store on a thread of its own and
// scales them for the tile map's picture and for the preview window. The thread runs at the
// lowest priority and, while a job runs, at most a tenth of the time, so that its cost stays
// bounded; it shares no lock with the workers: the UI thread polls the display's list of
// finished tiles (keeping each tile's key for the job, for the preview and the map's cell
// tips), the thread reads and decodes, and the UI thread hands the results to the display.
// A tile that the store cannot give back yet (a file store commits its tiles in batches) is
// asked for again while the job runs, and once more when it has ended.

#include <QImage>
#include <QSize>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/ProgressDisplay.h"
#include "engine/TileSource.h"

// A second picture that wants every tile's image at its own cell size: the preview. Called
// on the decoder's thread; it must not block.
class CTileImageSink {
public:
    virtual ~CTileImageSink() = default;
    // The size of the tile's cell, or false when the job is not the sink's.
    virtual bool CellSize(std::uint64_t job, int x, int y, QSize& size) = 0;
    virtual void TileImage(std::uint64_t job, int x, int y, const QImage& image) = 0;
};

class CTileDecoder {
public:
    explicit CTileDecoder(CProgressDisplay& display);
    ~CTileDecoder();
    CTileDecoder(const CTileDecoder&) = delete;
    CTileDecoder& operator=(const CTileDecoder&) = delete;

    // Called on the decoder's thread when images are ready; the owner then calls
    // ApplyDecoded on the UI thread (a queued call). Set before the first Poll.
    std::function<void()> m_onDecoded;

    // UI thread: takes the tiles the display has listed and queues their images.
    void Poll();
    // UI thread: hands the images read so far to the display.
    void ApplyDecoded();
    // While a job runs the thread keeps to its share of the time.
    void SetJobRunning(bool running);
    // Off, no images are read (the map shows state colours only) and the display lists no
    // finished tiles; for comparing the cost of the picture.
    void SetEnabled(bool on);
    // UI thread: how the job that starts reads its tiles back. The decoder's thread opens it
    // when it first reads and again after WithoutSource, and is the only one that uses it.
    using SourceOpener = std::function<std::unique_ptr<CTileSource>(std::string& error)>;
    void SetSource(SourceOpener open);
    // UI thread: runs `work` while the thread holds no source open (a store in a file closes
    // cleanly only when no reader of it is left); may nest.
    void WithoutSource(const std::function<void()>& work);
    // The name in its store of a finished tile of the current job; empty when it has none yet.
    std::string NameOf(int x, int y) const;
    // UI thread: the preview (null: none). Setting one queues every finished tile for it;
    // unsetting waits until the thread no longer uses the old one.
    void SetSink(CTileImageSink* sink);
    // Nothing queued, being decoded or waiting to be applied (for tests and the benchmark).
    bool IsIdle() const;
    std::uint64_t Decoded() const;

private:
    struct Work {
        std::uint64_t m_nJob = 0;
        int m_nX = 0;
        int m_nY = 0;
        TileKey m_key;
        QSize m_mapSize;  // for the tile map, or empty
        bool m_bSink = true;
    };
    struct Result {
        std::uint64_t m_nJob = 0;
        int m_nX = 0;
        int m_nY = 0;
        QImage m_image;  // ARGB32 at the map's cell size
    };
    void Run();
    // False when the store could not give the tile back (yet).
    bool Decode(const Work& work);
    // Reads the tile through the job's source, opening it when needed.
    bool ReadTile(const TileKey& key, std::string& bytes);
    // UI thread: the tiles to ask for again go back into the queue (`now`, or every while).
    void RequeueRetries(bool now);

    CProgressDisplay& m_display;

    // UI thread only: the job's finished tiles.
    bool m_bEnabled = true;
    std::uint64_t m_nJob = 0;
    std::vector<CProgressDisplay::FinishedTile> m_taken;
    std::unordered_map<std::int32_t, TileKey> m_keys;  // x * 512 + y
    std::chrono::steady_clock::time_point m_lastRetry;
    std::vector<std::uint8_t> m_sampled;  // mean mode: the map's pixels with a tile queued

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Work> m_first;  // decoded before the rest: a pixel's first sample
    std::deque<Work> m_rest;
    std::vector<Work> m_retry;  // not readable yet, while the job runs
    std::vector<Result> m_results;
    int m_nBusy = 0;
    bool m_bStop = false;
    bool m_bJobRunning = false;
    std::uint64_t m_nDecoded = 0;
    std::atomic<bool> m_bNotified{false};

    std::mutex m_sinkLock;  // held while the thread uses the sink
    CTileImageSink* m_pSink = nullptr;

    // Held while the thread uses the source, and by WithoutSource.
    std::recursive_mutex m_sourceLock;
    SourceOpener m_openSource;
    std::unique_ptr<CTileSource> m_pSource;
    std::string m_bytes;  // the thread's

    std::thread m_thread;
};
