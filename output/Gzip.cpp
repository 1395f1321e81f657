/*
 * Packs bytes into a gzip stream and unpacks one again, wholly in memory, with zlib. Packing is a
 * single call into a buffer sized beforehand; unpacking goes piece by piece, because the final
 * size is unknown and must stay within the caller's limit. Both return false with the reason in
 * `error`, and share no state between calls.
 */
#include "output/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

bool GzipBytes(std::string_view in, std::string& out, std::string& error) {
    z_stream stream{};
    // 15 + 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        error = "Cannot start gzip";
        return false;
    }
    // deflateBound is the worst case for this input, so one Z_FINISH call has room to end the
    // stream; total_out then cuts the buffer to the real length.
    out.resize(deflateBound(&stream, static_cast<uLong>(in.size())) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        error = "Cannot gzip " + std::to_string(in.size()) + " bytes";
        return false;
    }
    return true;
}

bool GunzipBytes(std::string_view in, std::size_t limit, std::string& out, std::string& error) {
    out.clear();
    // zlib counts the input in a uInt, so a longer size would be cut short by the cast below.
    if (in.size() > UINT_MAX) {
        error = "A gzip stream too long";
        return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        error = "Cannot start gunzip";
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char buffer[16384];
    // Input that is empty or cut off makes inflate return Z_BUF_ERROR once it can make no
    // progress, which ends the loop.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = sizeof buffer - stream.avail_out;
        // Checked before appending, so `out` never outgrows `limit`; the min keeps the unsigned
        // subtraction from wrapping. With a limit of 20000 and 16384 bytes held, a piece over 3616
        // is refused.
        if (got > limit - std::min(limit, out.size())) {
            inflateEnd(&stream);
            error = "The gzip stream holds more than " + std::to_string(limit) + " bytes";
            return false;
        }
        out.append(buffer, got);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
            break;  // the input ended before the stream did
        }
    }
    // Input left after the stream's end counts as failure too, so a second gzip member is reported
    // and not silently dropped.
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) {
        error = rc == Z_STREAM_END ? "Bytes follow the gzip stream" : "A broken gzip stream";
        out.clear();
        return false;
    }
    return true;
}
