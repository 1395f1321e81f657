/*
 * Keeps tiles as plain files and judges freshness by comparing a file's modification time with the
 * time the caller passes in. Write sets that time after the bytes are committed; Read and Trim
 * compare it. A running byte count links them: it starts as not counted, Write has Trim walk the
 * folder before its first file goes in, and later calls adjust the number instead of walking
 * again.
 */
#include "app/MapCache.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <vector>

namespace {

std::int64_t StaleAt(const QFileInfo& info) {
    return info.lastModified().toSecsSinceEpoch();
}

}  // namespace

CMapCache::CMapCache(QString root, MapCacheLimits limits)
    : m_strRoot(std::move(root)), m_limits(limits) {}

bool CMapCache::Read(const QString& file, std::string& bytes, std::int64_t now) {
    const QFileInfo info(file);
    if (!info.isFile()) {
        return false;
    }
    if (StaleAt(info) <= now) {
        // The count is adjusted only once it exists and never goes below 0, because a negative
        // value means not counted yet.
        if (QFile::remove(file) && m_nBytes >= 0) {
            m_nBytes = std::max<std::int64_t>(0, m_nBytes - info.size());
        }
        return false;
    }
    QFile cached(file);
    if (!cached.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray data = cached.readAll();
    bytes.assign(data.constData(), static_cast<std::size_t>(data.size()));
    return true;
}

void CMapCache::Write(const QString& file, const std::string& bytes, std::int64_t maxAge,
                      std::int64_t now) {
    if (maxAge < 0) {
        maxAge = m_limits.m_nDefaultAge;
    }
    // With the default limits, -1 has become 604800 seconds by now, and a server's ten years are
    // cut to 365 days.
    maxAge = std::min(maxAge, m_limits.m_nLongestAge);
    if (maxAge == 0 || static_cast<std::int64_t>(bytes.size()) > m_limits.m_nMaxBytes) {
        return;
    }
    // The count has to exist before the new file does; taken afterwards, it would include these
    // bytes and they would be added a second time below.
    if (m_nBytes < 0) {
        Trim(now);
    }
    if (!QDir().mkpath(QFileInfo(file).path())) {
        return;
    }
    // The size of the file about to be replaced, 0 when there is none: 15000 bytes written over
    // 20000 change the count by -5000.
    const std::int64_t before = QFileInfo(file).size();
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !out.commit()) {
        return;
    }
    QFile kept(file);
    if (!kept.open(QIODevice::ReadWrite) ||
        !kept.setFileTime(QDateTime::fromSecsSinceEpoch(now + maxAge),
                          QFileDevice::FileModificationTime)) {
        // A file whose age cannot be set would look fresh or stale at random.
        kept.close();
        QFile::remove(file);
        return;
    }
    m_nBytes += static_cast<std::int64_t>(bytes.size()) - before;
    if (m_nBytes > m_limits.m_nMaxBytes) {
        Trim(now);
    }
}

void CMapCache::Trim(std::int64_t now) {
    struct Kept {
        QString m_strPath;
        std::int64_t m_nStaleAt;
        std::int64_t m_nSize;
    };
    std::vector<Kept> kept;
    std::int64_t total = 0;
    QDirIterator it(m_strRoot, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const Kept k{info.filePath(), StaleAt(info), info.size()};
        // A stale file that cannot be removed still takes up space, so it falls through and is
        // counted.
        if (k.m_nStaleAt <= now) {
            if (QFile::remove(k.m_strPath)) {
                continue;
            }
        }
        total += k.m_nSize;
        kept.push_back(k);
    }
    if (total > m_limits.m_nMaxBytes) {
        std::sort(kept.begin(), kept.end(),
                  [](const Kept& a, const Kept& b) { return a.m_nStaleAt < b.m_nStaleAt; });
        // With the default 200 MiB the goal is 180 MiB, which leaves room for more writes before
        // the folder must be walked again.
        const std::int64_t goal = m_limits.m_nMaxBytes / 10 * 9;
        for (const Kept& k : kept) {
            if (total <= goal) {
                break;
            }
            if (QFile::remove(k.m_strPath)) {
                total -= k.m_nSize;
            }
        }
    }
    m_nBytes = total;
}
