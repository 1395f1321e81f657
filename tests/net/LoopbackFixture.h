#pragma once
// The fixture of the download tests: an in-process map server on 127.0.0.1, a private target
// directory, and a request for one object of that server into "tile.png" there.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/RequestTemplate.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

class CLoopbackFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // `port` 0: the map server's own port.
    CRequestTemplate Request(const std::string& object, int port = 0) const {
        CRequestTemplate request;
        request.m_strScheme = "http";
        request.m_strServer = "127.0.0.1";
        request.m_nPort = static_cast<std::uint16_t>(port != 0 ? port : m_server.Port());
        request.m_strObject = object;
        request.m_strPath = m_dir.Path();
        request.m_strFilemask = "tile.png";
        return request;
    }

    CMapServer m_server;
    vesktest::TempDir m_dir;
};
