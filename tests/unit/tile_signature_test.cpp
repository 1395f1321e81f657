// Image signatures of tile bodies, and the first line of text of a body that is none.

#include "engine/TileSignature.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TileSignatureTest, EachFormatByItsFirstBytes) {
    // A plain literal ends at its first zero byte, so heads that must carry zeros are built with a
    // length. The near misses fail by little: the PNG one lacks its eighth byte, the JPEG one its
    // third, and the 11-byte RIFF one stops just before the P of WEBP.
    const struct {
        std::string m_strHead;
        TileFormat m_nFormat;
    } rows[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), TILE_FORMAT_PNG},
        {"\xff\xd8\xff\xe0", TILE_FORMAT_JPEG},
        {"\xff\xd8\xff", TILE_FORMAT_JPEG},
        {"GIF87a", TILE_FORMAT_GIF},
        {"GIF89a\x01", TILE_FORMAT_GIF},
        {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), TILE_FORMAT_WEBP},
        {std::string("II*\0\x08\0\0\0", 8), TILE_FORMAT_TIFF},
        {std::string("MM\0*\0\0\0\x08", 8), TILE_FORMAT_TIFF},
        // A vector tile's first layer: its name first, or its version (field 15), and gzip.
        {"\x1a\x22\x0a\x05roads", TILE_FORMAT_MVT},
        {"\x1a\x82\x01\x78\x02", TILE_FORMAT_MVT},
        {std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), TILE_FORMAT_MVT},
        // Near misses and documents.
        {"\x89PNG\r\n\x1a", TILE_FORMAT_NONE},
        {"\xff\xd8", TILE_FORMAT_NONE},
        {"GIF88a", TILE_FORMAT_NONE},
        {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), TILE_FORMAT_NONE},
        {std::string("RIFF\x24\0\0\0WEB", 11), TILE_FORMAT_NONE},
        {"II+\0", TILE_FORMAT_NONE},
        {"\x1a\x22\x30", TILE_FORMAT_NONE},  // no field of a layer
        {std::string("\x1a\0\x0a", 3), TILE_FORMAT_NONE},
        {std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10), TILE_FORMAT_NONE},
        {"<?xml version='1.0'?>", TILE_FORMAT_NONE},
        {"<html>", TILE_FORMAT_NONE},
        {"", TILE_FORMAT_NONE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.m_nFormat, ImageSignature(row.m_strHead.data(), row.m_strHead.size()))
            << row.m_strHead;
        // The yes-or-no form must agree with the format on each row, so a vector tile or gzip body
        // passes as well, though it is no picture.
        EXPECT_EQ(row.m_nFormat != TILE_FORMAT_NONE,
                  IsImageSignature(row.m_strHead.data(), row.m_strHead.size()));
    }
    EXPECT_STREQ("png", TileFormatName(TILE_FORMAT_PNG));
    EXPECT_STREQ("jpg", TileFormatName(TILE_FORMAT_JPEG));
    EXPECT_STREQ("gif", TileFormatName(TILE_FORMAT_GIF));
    EXPECT_STREQ("webp", TileFormatName(TILE_FORMAT_WEBP));
    EXPECT_STREQ("tiff", TileFormatName(TILE_FORMAT_TIFF));
    EXPECT_STREQ("pbf", TileFormatName(TILE_FORMAT_MVT));
    // No format gives an empty string rather than a null pointer, so the name can be printed
    // without a test.
    EXPECT_STREQ("", TileFormatName(TILE_FORMAT_NONE));
}

TEST(TileSignatureTest, FirstLineOfTheTextOfADocument) {
    // Tags are dropped and the first line with text left is the result, which is why the report's
    // opening lines of pure markup are passed over. A run of tags and blanks between words becomes
    // one blank, and the ends are trimmed. Five entities are decoded, while &nbsp; stays as
    // written. A body with a zero, escape or similar control byte counts as binary and gives
    // nothing, even when readable text comes first, as in "text\0more".
    const struct {
        std::string m_strBody;
        std::string m_strLine;
    } rows[] = {
        {"<?xml version='1.0' encoding=\"UTF-8\"?>\n<ServiceExceptionReport version=\"1.1.1\">\n"
         "<ServiceException code=\"InvalidSRS\">\nmsWMSLoadGetMapParams(): Invalid SRS\n"
         "</ServiceException>\n</ServiceExceptionReport>\n",
         "msWMSLoadGetMapParams(): Invalid SRS"},
        {"<html><head><title>Too many requests</title></head><body><h1>Slow down</h1>",
         "Too many requests Slow down"},
        {"  Tile not found \r\nsecond line", "Tile not found"},
        {"<p>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &nbsp;</p>", "a <b> & \"c\" 'd' &nbsp;"},
        {"\n\n\t<b>x</b>\t\t y", "x y"},
        {"<only><markup/></only>", ""},
        {std::string("PK\x03\x04 zip", 8), ""},
        {std::string("text\0more", 9), ""},
        {"\x1b[2J cleared", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        // Pointer and size go in together, so the zero byte inside a body is seen instead of
        // ending it.
        EXPECT_EQ(row.m_strLine, DocumentFirstLine(row.m_strBody.data(), row.m_strBody.size()))
            << row.m_strBody;
    }
    // A line without an end is cut at 200 characters, which keeps a long body from filling a
    // message.
    const std::string longLine(1000, 'a');
    EXPECT_EQ(std::string(200, 'a'), DocumentFirstLine(longLine.data(), longLine.size()));
}

}  // namespace
