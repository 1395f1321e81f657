#pragma once
// Reads the images of finished tiles from disk on a thread of its own, at a low priority and a
// bounded cost, and hands them scaled to the tile map's picture and to the preview window.
// The UI thread polls the display's list of finished tiles and keeps each tile's file name
// for the job (for the preview and the map's cell tips); the thread only decodes.

#include <QImage>
#include <QSize>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/ProgressDisplay.h"

// A second picture that wants every tile's image at its own cell size: the preview. Called
// on the decoder's thread.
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

    // UI thread: takes the tiles the display has listed and queues their images.
    void Poll();
    // While a job runs the thread leaves most of a core to the workers.
    void SetJobRunning(bool running);
    // Off, no images are read (the map shows state colours only), and the display lists no
    // finished tiles; for comparing the cost of the picture.
    void SetEnabled(bool on);
    // The file of a finished tile of the current job; empty when it has none yet.
    std::string FileOf(int x, int y) const;
    // UI thread: the preview (null: none). Setting one queues every finished tile for it;
    // unsetting waits until the thread no longer uses the old one.
    void SetSink(CTileImageSink* sink);
    // Nothing queued and nothing being decoded (for tests and the benchmark).
    bool IsIdle() const;
    std::uint64_t Decoded() const;

private:
    struct Work {
        std::uint64_t m_nJob = 0;
        int m_nX = 0;
        int m_nY = 0;
        std::string m_strFile;
        bool m_bMap = true;      // for the tile map
        bool m_bPreview = true;  // for the sink
    };
    void Run();
    void Decode(const Work& work);
    void Queue(Work work, bool first);

    CProgressDisplay& m_display;

    // UI thread only: the job's finished tiles.
    bool m_bEnabled = true;
    std::uint64_t m_nJob = 0;
    std::vector<CProgressDisplay::FinishedTile> m_taken;
    std::unordered_map<std::int32_t, std::string> m_files;  // x * 512 + y
    std::vector<std::uint8_t> m_sampled;  // mean mode: the map's pixels with a tile queued

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Work> m_first;  // decoded before the rest: a pixel's first sample
    std::deque<Work> m_rest;
    bool m_bBusy = false;
    bool m_bStop = false;
    bool m_bJobRunning = false;
    std::uint64_t m_nDecoded = 0;

    std::mutex m_sinkLock;  // held while the thread uses the sink
    CTileImageSink* m_pSink = nullptr;

    std::thread m_thread;
};
