/*
 * Keeps tile bodies in a temporary file without a name: Append gathers small ones in a buffer,
 * Flush moves the buffer to the file's end, and Read fetches a stretch by the offset that Append
 * gave out. Offsets run through the file and on into the buffer as one sequence, with m_nWritten
 * as the border. Open comes before Append, and Clear empties the spool for another round in the
 * same file.
 */
#include "output/TileSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Bodies go to the file in pieces of this size: one system call for many small tiles.
constexpr std::size_t BUFFER_BYTES = 256 * 1024;

}  // namespace

CTileSpool::~CTileSpool() {
    Close();
}

std::string CTileSpool::Failure(const char* what, int code) const {
    return std::string("Cannot ") + what + " " + m_strName + ": " + std::strerror(code);
}

bool CTileSpool::Open(const std::string& folder, const std::string& name, std::string& error) {
    Close();
    m_strName = name;
    const std::string dir = folder.empty() ? "." : folder;
    m_nFile = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // EISDIR is the answer of a kernel that does not know O_TMPFILE.
    if (m_nFile < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, gone from the folder at once.
        std::string pattern = dir + "/.vesk-spool-XXXXXX";
        m_nFile = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_nFile >= 0) {
            ::unlink(pattern.c_str());
        }
    }
    if (m_nFile < 0) {
        error = Failure("write beside", errno);
        return false;
    }
    m_buffer.reserve(BUFFER_BYTES);
    m_nWritten = 0;
    return true;
}

void CTileSpool::Close() {
    if (m_nFile >= 0) {
        ::close(m_nFile);
        m_nFile = -1;
    }
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_nWritten = 0;
}

bool CTileSpool::WriteAll(const char* data, std::size_t length, std::string& error) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(m_nFile, data + done, length - done,
                                   static_cast<off_t>(m_nWritten + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk.
            error = Failure("write", n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The border moves only once the whole piece is in the file.
    m_nWritten += done;
    return true;
}

bool CTileSpool::Flush(std::string& error) {
    const bool ok = WriteAll(m_buffer.data(), m_buffer.size(), error);
    m_buffer.clear();
    return ok;
}

bool CTileSpool::Append(std::string_view data, std::uint64_t& offset, std::string& error) {
    if (m_nFile < 0) {
        error = "Cannot write " + m_strName + ": it is not open";
        return false;
    }
    // Flushing moves bytes across the border but keeps the sum: with 1000 bytes in the file and
    // 200 in the buffer, this body starts at 1200 either way.
    offset = Size();
    if (m_buffer.size() + data.size() > BUFFER_BYTES && !Flush(error)) {
        return false;
    }
    // The buffer is empty by now, flushed above if it held anything, so the body lands at its
    // offset.
    if (data.size() >= BUFFER_BYTES) {
        return WriteAll(data.data(), data.size(), error);  // a large body goes straight in
    }
    m_buffer.append(data);
    return true;
}

bool CTileSpool::Read(std::uint64_t offset, std::size_t length, std::string& data,
                      std::string& error) {
    // pread sees the file only, so bodies still in the buffer must go there first.
    if (!m_buffer.empty() && !Flush(error)) {
        return false;
    }
    data.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(m_nFile, data.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = Failure("read back the tiles of", n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CTileSpool::Clear(std::string& error) {
    m_buffer.clear();
    m_nWritten = 0;
    if (m_nFile >= 0 && ::ftruncate(m_nFile, 0) != 0) {
        error = Failure("write", errno);
        return false;
    }
    return true;
}
