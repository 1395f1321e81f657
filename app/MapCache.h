#pragma once
// The map's disk cache of the tiles it fetched from a source: one file a tile below the cache
// folder, whose modification time is the moment the tile goes stale (what the server's
// Cache-Control or Expires said, else a default age). The folder is bounded in bytes: past
// the limit the tiles that go stale first are removed first.

#include <QString>
#include <cstdint>
#include <string>

struct MapCacheLimits {
    std::int64_t m_nMaxBytes = std::int64_t{200} << 20;
    std::int64_t m_nDefaultAge = 7 * 86400;   // seconds, when the server says nothing
    std::int64_t m_nLongestAge = 365 * 86400;  // seconds, whatever the server says
};

class CMapCache {
public:
    // `root` is the folder of all sources' tiles: the size limit holds for all of them.
    explicit CMapCache(QString root, MapCacheLimits limits = {});

    // The bytes of a kept tile that is still fresh at `now` (Unix seconds); a stale one is
    // removed and false returned, as for one not kept.
    bool Read(const QString& file, std::string& bytes, std::int64_t now);
    // Keeps a fetched tile for `maxAge` seconds (-1: the server did not say; 0: not kept).
    // The cache is a convenience: a tile that cannot be kept is not an error.
    void Write(const QString& file, const std::string& bytes, std::int64_t maxAge,
               std::int64_t now);
    // Removes the stale tiles and, past the limit, the ones that go stale first until the
    // cache holds at most nine tenths of it.
    void Trim(std::int64_t now);
    // The bytes in the cache as last counted and written since.
    std::int64_t Bytes() const { return m_nBytes; }

private:
    QString m_strRoot;
    MapCacheLimits m_limits;
    std::int64_t m_nBytes = -1;  // -1: not counted yet
};
