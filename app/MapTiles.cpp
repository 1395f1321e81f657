/*
 * Reads and decodes tiles on one worker thread and hands them to the UI thread through a table of
 * entries. Get and Fetch queue a place that has no entry, Run takes it from the front, reads it
 * without holding the lock and stores the result, and the Arrived signal then makes the view ask
 * again. One mutex guards the queue, the entries, their age list and the error text; the stop flag
 * and the read counters are atomic. A place without an entry counts as pending, whether it is
 * queued, being read or unknown.
 */
#include "app/MapTiles.h"

#include <QMetaObject>
#include <algorithm>

#include "output/VectorTile.h"

namespace {

// Decoded tiles kept: a few screens' worth at 256 x 256 pixels (about 64 MiB at most).
constexpr std::size_t KEPT_TILES = 1024;
// Queued tiles beyond this are dropped, oldest first.
constexpr std::size_t QUEUED_TILES = 256;
// Without this pause each repaint would ask a failing server again.
constexpr std::chrono::seconds RETRY_AFTER(15);

}  // namespace

CMapTiles::CMapTiles(ReaderFactory factory, QObject* parent)
    : QObject(parent), m_factory(std::move(factory)) {
    // The thread starts in the constructor's body, when all other members exist, because Run uses
    // them at once.
    m_thread = std::thread([this] { Run(); });
}

CMapTiles::~CMapTiles() {
    {
        // The flag is set under the lock so that the worker cannot miss the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    // Waits for a read in progress, which can end early because the reader was given m_bStop.
    m_thread.join();
}

// For a tile that is known but not drawable, the image handed back is a null QImage; for a pending
// one the caller's variables stay untouched.
CMapTiles::State CMapTiles::Peek(const MapPlace& place, QImage* image, std::size_t* bytes) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_entries.find(place.Key());
    if (it == m_entries.end()) {
        return State::Pending;
    }
    if (image != nullptr) {
        *image = it->second.m_image;
    }
    if (bytes != nullptr) {
        *bytes = it->second.m_nBytes;
    }
    return it->second.m_state;
}

CMapTiles::State CMapTiles::Get(const MapPlace& place, QImage& image) {
    {
        // A failed read is tried again once the view shows it after a while (a server that
        // was down, a network that came back).
        std::lock_guard<std::mutex> lock(m_lock);
        // Dropping the entry makes the tile unknown, so the Peek below says Pending and it is
        // queued. A read that failed at second 10 still shows as an error at second 20 and is
        // asked for again at second 26.
        const auto it = m_entries.find(place.Key());
        if (it != m_entries.end() && it->second.m_state == State::Error &&
            std::chrono::steady_clock::now() - it->second.m_when > RETRY_AFTER) {
            // The age goes first, since the iterator to it lives in the entry.
            m_ages.erase(it->second.m_age);
            m_entries.erase(it);
        }
    }
    const State state = Peek(place, &image);
    if (state == State::Pending) {
        Queue(place, false);
    }
    return state;
}

void CMapTiles::Fetch(const MapPlace& place) {
    if (Peek(place) == State::Pending) {
        Queue(place, true);
    }
}

void CMapTiles::Queue(const MapPlace& place, bool pinned) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const Work& work : m_queue) {
            if (work.m_place == place) {
                return;
            }
        }
        // New work goes to the front and the worker takes from the front, so the oldest requests
        // sit at the back, where the limit cuts them off.
        m_queue.push_front({place, pinned});
        while (m_queue.size() > QUEUED_TILES) {
            m_queue.pop_back();
        }
    }
    m_wake.notify_one();
}

void CMapTiles::KeepOnly(std::int32_t zoom, std::int64_t x1, std::int64_t y1, std::int64_t x2,
                         std::int64_t y2) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::erase_if(m_queue, [&](const Work& work) {
        const MapPlace& p = work.m_place;
        return !work.m_bPinned && (p.m_nZoom != zoom || p.m_nColumn < x1 || p.m_nColumn > x2 ||
                                   p.m_nRow < y1 || p.m_nRow > y2);
    });
}

QString CMapTiles::VectorLayers(const MapPlace& place) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_entries.find(place.Key());
    return it == m_entries.end() ? QString() : it->second.m_strLayers;
}

QString CMapTiles::LastError() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strError;
}

// Tiles that were read but not yet stored still count, through m_nReading, so the number reaches 0
// only when their results can be seen.
int CMapTiles::Busy() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_queue.size()) + m_nReading;
}

// The caller must hold m_lock. Each entry has exactly one place in m_ages; a tile stored again
// moves to the end, but looking at a tile does not renew it.
void CMapTiles::Store(const MapPlace& place, Entry entry) {
    const std::uint64_t key = place.Key();
    const auto old = m_entries.find(key);
    if (old != m_entries.end()) {
        m_ages.erase(old->second.m_age);
        m_entries.erase(old);
    }
    m_ages.push_back(key);
    entry.m_age = std::prev(m_ages.end());
    m_entries.emplace(key, std::move(entry));
    // The 1025th tile pushes out the one stored longest ago.
    while (m_entries.size() > KEPT_TILES) {
        m_entries.erase(m_ages.front());
        m_ages.pop_front();
    }
}

void CMapTiles::Run() {
    Reader read;
    std::string bytes;
    std::string error;
    for (;;) {
        Work work;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
            if (m_bStop) {
                return;
            }
            work = m_queue.front();
            m_queue.pop_front();
            // A tile stays pending while it is being read, so a repaint may have queued it a
            // second time; by now the first read has answered.
            if (m_entries.count(work.m_place.Key()) != 0) {
                continue;
            }
            ++m_nReading;
        }
        // The reader is made on this thread, at the first tile, and outside the lock, as opening a
        // source may take long.
        if (!read) {
            read = m_factory(m_bStop);
        }
        bytes.clear();
        error.clear();
        const int result = read(work.m_place, bytes, error);
        m_nReads.fetch_add(1);
        Entry entry;
        entry.m_when = std::chrono::steady_clock::now();
        if (result > 0) {
            entry.m_nBytes = bytes.size();
            if (entry.m_image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                           static_cast<int>(bytes.size()))) {
                entry.m_state = State::Image;
                // QPainter draws this format fastest, and converting here spares the UI thread the
                // work at each repaint.
                if (entry.m_image.format() != QImage::Format_ARGB32_Premultiplied) {
                    entry.m_image =
                        entry.m_image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                }
            } else if (std::vector<VectorLayer> layers;
                       ReadVectorTile(bytes, layers, error) && !layers.empty()) {
                entry.m_state = State::Vector;
                m_bSawVector = true;
                QStringList names;
                for (const VectorLayer& layer : layers) {
                    names << QString::fromStdString(layer.m_strName);
                }
                entry.m_strLayers = names.join(QStringLiteral(", "));
                // The failed try as an image is no error for a vector tile, so LastError stays
                // empty.
                error.clear();
            } else {
                entry.m_state = State::Error;
                error = "The tile is no image";
            }
        } else {
            // No tile is an answer that is kept; an error is one that Get drops after a while.
            entry.m_state = result == 0 ? State::None : State::Error;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            --m_nReading;
            if (m_bStop) {
                return;
            }
            // A read that was stopped half way is no answer: asked for again when shown.
            Store(work.m_place, std::move(entry));
            m_strError = QString::fromStdString(error);
        }
        // Queued, so that the signal is emitted on the thread this object lives in, where widgets
        // may be touched.
        QMetaObject::invokeMethod(this, &CMapTiles::Arrived, Qt::QueuedConnection);
    }
}
