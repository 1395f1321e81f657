#pragma once
// One layer of the map's tiles: images read on a thread of the layer's own (from the job's
// source, from a store) and kept decoded for the UI thread. The UI thread asks for the tiles it
// paints; what it has not got yet is queued, newest first, and the queue keeps only what the
// view still shows, so that panning never waits for tiles that scrolled away.

#include <QImage>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

// A tile's place: zoom and XYZ column and row.
struct MapPlace {
    std::int32_t m_nZoom = 0;
    std::int64_t m_nColumn = 0;
    std::int64_t m_nRow = 0;

    bool operator==(const MapPlace&) const = default;
    std::uint64_t Key() const {
        return (static_cast<std::uint64_t>(m_nZoom) << 56) |
               (static_cast<std::uint64_t>(m_nColumn) << 28) | static_cast<std::uint64_t>(m_nRow);
    }
};

// The deepest zoom the map shows (a key holds 28 bits of column and of row).
inline constexpr std::int32_t MAP_MAX_ZOOM = 24;

class CMapTiles : public QObject {
    Q_OBJECT
public:
    // Reads a tile's encoded image on the layer's thread: 1 read, 0 no tile there, -1 error
    // (`error`). `stop` turns true when the layer goes away: a long read should end then.
    using Reader = std::function<int(const MapPlace& place, std::string& bytes,
                                     std::string& error)>;
    // Called once, on the layer's thread, before its first read: a reader may hold what
    // belongs to one thread (a download handle).
    using ReaderFactory = std::function<Reader(const std::atomic<bool>& stop)>;

    explicit CMapTiles(ReaderFactory factory, QObject* parent = nullptr);
    ~CMapTiles() override;
    CMapTiles(const CMapTiles&) = delete;
    CMapTiles& operator=(const CMapTiles&) = delete;

    // Vector: a vector tile (MVT), which the map does not draw.
    enum class State { Pending, Image, None, Error, Vector };
    // UI thread: the tile as far as it is known; an unknown one is queued, and so is one whose
    // read failed a while ago.
    State Get(const MapPlace& place, QImage& image);
    // UI thread: the state without queuing anything.
    State Peek(const MapPlace& place, QImage* image = nullptr, std::size_t* bytes = nullptr) const;
    // UI thread: only tiles at `zoom` in columns x1..x2 and rows y1..y2 stay queued (beside
    // the ones asked for with Fetch).
    void KeepOnly(std::int32_t zoom, std::int64_t x1, std::int64_t y1, std::int64_t x2,
                  std::int64_t y2);
    // UI thread: queues a tile whatever the view (a sample for the size estimate).
    void Fetch(const MapPlace& place);
    // The text of the last failed read ("" after a read that worked).
    QString LastError() const;
    // Tiles queued or being read.
    int Busy() const;
    // Whether any tile read so far was a vector tile.
    bool SawVectorTiles() const { return m_bSawVector.load(); }
    // A vector tile's layers, as "water, roads" ("" for any other tile).
    QString VectorLayers(const MapPlace& place) const;
    // Reads that went to the reader, in all (for tests: a cached tile is not read twice).
    std::uint64_t Reads() const { return m_nReads.load(); }

signals:
    // Some tiles came in (a queued call on the UI thread).
    void Arrived();

private:
    struct Entry {
        State m_state = State::Pending;
        QImage m_image;
        std::size_t m_nBytes = 0;
        QString m_strLayers;  // a vector tile's layer names
        std::list<std::uint64_t>::iterator m_age;
        std::chrono::steady_clock::time_point m_when;  // when it was read
    };
    struct Work {
        MapPlace m_place;
        bool m_bPinned = false;
    };
    void Run();
    void Queue(const MapPlace& place, bool pinned);
    void Store(const MapPlace& place, Entry entry);

    ReaderFactory m_factory;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Work> m_queue;
    std::unordered_map<std::uint64_t, Entry> m_entries;
    std::list<std::uint64_t> m_ages;  // least recently stored first
    QString m_strError;
    int m_nReading = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_nReads{0};
    std::atomic<bool> m_bSawVector{false};
    std::thread m_thread;
};
