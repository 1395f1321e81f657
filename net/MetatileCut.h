#pragma once
// A worker's side of a metatile job: the answer is kept in memory, cut into its tiles and
// each wanted tile written through the store's writer.

#include <string>

#include "engine/TileStore.h"

class CTileJob;

// A tile writer that keeps the body in memory; reused from request to request.
class CMemoryWriter : public CTileWriter {
public:
    bool Begin(const TileKey& key) override;
    bool Write(const char* data, std::size_t length) override;
    bool Commit() override { return true; }
    void Abandon(bool keepPartial) override;
    const std::string& ErrorText() const override { return m_strError; }

    const std::string& Body() const { return m_strBody; }
    // Lets a large body's memory go between metatiles.
    void Trim();

private:
    std::string m_strBody;
    std::string m_strError;
};

// Cuts the metatile in `body` for the tiles `job` claimed and writes each through `writer`.
// `fiber`: the caller runs on a fiber loop's thread, whose fibers share one cutter (a cut does
// not yield); threads share a few cutters. False with `error` set when the body is no picture
// of the metatile's size or a tile cannot be stored.
bool StoreMetatile(const CTileJob& job, const std::string& body, CTileWriter& writer, bool fiber,
                   std::string& error);
