// The tile map's picture: state colours, the tiles' own images, marks, and the mean of
// several tiles on one pixel.

#include "engine/TilePicture.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/TilePlan.h"

namespace {

std::uint32_t Pixel(const CTilePicture& picture, int x, int y) {
    const MapPicture& map = picture.Picture();
    return map.m_pixels[static_cast<std::size_t>(y * map.m_nWidth + x)];
}

std::vector<std::uint32_t> Solid(int w, int h, std::uint32_t colour) {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(w * h), colour);
}

// 40 x 20 pixels, 4 x 2 tiles: cells of 10 x 10.
class CellPictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_picture.Setup(40, 20);
        m_picture.Reset(4, 2);
    }
    CTilePicture m_picture;
};

TEST_F(CellPictureTest, ADoneTileShowsItsImageOverItsWholeCell) {
    ASSERT_FALSE(m_picture.MeanMode());
    const PictureRect cell = m_picture.CellRect(2, 1);
    EXPECT_EQ(cell.m_nLeft, 20);
    EXPECT_EQ(cell.m_nTop, 10);
    EXPECT_EQ(cell.Width(), 10);
    EXPECT_EQ(cell.Height(), 10);

    // Before the tile is done the image waits; the cell keeps its state colour.
    const auto image = Solid(10, 10, 0xFF123456);
    m_picture.SetCell(2, 1, TILE_BUSY, MARK_NONE);
    ASSERT_TRUE(m_picture.SetImage(2, 1, image.data(), 10, 10));
    EXPECT_EQ(Pixel(m_picture, 25, 15), MAP_BUSY);
    m_picture.SetCell(2, 1, TILE_DONE, MARK_NONE);
    EXPECT_EQ(Pixel(m_picture, 25, 15), 0xFF123456u);  // its mean stands in
    ASSERT_TRUE(m_picture.SetImage(2, 1, image.data(), 10, 10));
    // The whole cell, its left and top line included, and nothing beside it.
    for (int x = 20; x < 30; ++x) {
        EXPECT_EQ(Pixel(m_picture, x, 10), 0xFF123456u) << x;
    }
    EXPECT_EQ(Pixel(m_picture, 20, 19), 0xFF123456u);
    EXPECT_EQ(Pixel(m_picture, 19, 15), MAP_BACKGROUND);
    EXPECT_EQ(Pixel(m_picture, 30, 15), MAP_BACKGROUND);
    // A done neighbour without an image is navy with its own line.
    m_picture.SetCell(3, 1, TILE_DONE, MARK_NONE);
    EXPECT_EQ(Pixel(m_picture, 35, 15), MAP_DONE);
    EXPECT_EQ(Pixel(m_picture, 30, 15), MAP_BACKGROUND);
    EXPECT_FALSE(m_picture.SetImage(4, 1, image.data(), 10, 10));  // not in the plan
}

TEST_F(CellPictureTest, ImagesOfAnySizeAreScaledIntoTheCellAndTransparencyShowsTheBackground) {
    // 2 x 2 quadrants: red, green / blue, half-transparent black.
    const std::vector<std::uint32_t> image = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80000000};
    m_picture.SetCell(0, 0, TILE_DONE, MARK_NONE);
    ASSERT_TRUE(m_picture.SetImage(0, 0, image.data(), 2, 2));
    EXPECT_EQ(Pixel(m_picture, 2, 2), 0xFFFF0000u);
    EXPECT_EQ(Pixel(m_picture, 7, 2), 0xFF00FF00u);
    EXPECT_EQ(Pixel(m_picture, 2, 7), 0xFF0000FFu);
    // Black at alpha 128 over grey 192: 192 * 127 / 255, rounded.
    EXPECT_EQ(Pixel(m_picture, 7, 7), 0xFF606060u);
}

TEST_F(CellPictureTest, MarksWinOverStatesAndImages) {
    const auto image = Solid(10, 10, 0xFF00AA00);
    m_picture.SetCell(1, 0, TILE_DONE, MARK_NONE);
    m_picture.SetImage(1, 0, image.data(), 10, 10);
    m_picture.SetCell(1, 0, TILE_DONE, MARK_MISSING);
    EXPECT_EQ(Pixel(m_picture, 13, 5), MAP_MISSING);
    EXPECT_EQ(Pixel(m_picture, 10, 5), MAP_BACKGROUND);  // the cell's line is back
    m_picture.SetCell(0, 1, TILE_BUSY, MARK_FAILED);
    EXPECT_EQ(Pixel(m_picture, 3, 16), MAP_FAILED);
    // The cross runs corner to corner of the cell's inner 9 x 9 pixels.
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(Pixel(m_picture, 1 + k, 11 + k), MAP_FAILED_CROSS) << k;
        EXPECT_EQ(Pixel(m_picture, 9 - k, 11 + k), MAP_FAILED_CROSS) << k;
    }
    // Unmarked again, the image's colour comes back (its pixels were drawn over).
    m_picture.SetCell(1, 0, TILE_DONE, MARK_NONE);
    EXPECT_EQ(Pixel(m_picture, 13, 5), 0xFF00AA00u);
}

TEST_F(CellPictureTest, CellsAreFoundUnderThePixels) {
    const struct {
        int m_nPx, m_nPy, m_nX, m_nY;
        bool m_bFound;
    } cases[] = {
        {0, 0, 0, 0, true},   {9, 9, 0, 0, true},   {10, 0, 1, 0, true},
        {39, 19, 3, 1, true}, {40, 0, 0, 0, false}, {-1, 5, 0, 0, false},
    };
    for (const auto& c : cases) {
        int x = -1;
        int y = -1;
        EXPECT_EQ(m_picture.CellAt(c.m_nPx, c.m_nPy, x, y), c.m_bFound)
            << c.m_nPx << "," << c.m_nPy;
        if (c.m_bFound) {
            EXPECT_EQ(x, c.m_nX);
            EXPECT_EQ(y, c.m_nY);
        }
    }
}

TEST(MeanPictureTest, EachPixelIsTheMeanOfItsTilesAndUnreadImagesTakeTheirNeighboursMean) {
    // 4 x 1 pixels, 8 x 1 tiles: tiles 2k and 2k + 1 share pixel k.
    CTilePicture picture;
    picture.Setup(4, 1);
    picture.Reset(8, 1);
    ASSERT_TRUE(picture.MeanMode());
    const auto red = Solid(3, 3, 0xFFFF0000);
    const auto blue = Solid(2, 1, 0xFF0000FF);
    for (int x = 0; x < 8; ++x) {
        picture.SetCell(x, 0, TILE_DONE, MARK_NONE);
    }
    EXPECT_EQ(Pixel(picture, 0, 0), MAP_DONE);  // no image read yet
    picture.SetImage(0, 0, red.data(), 3, 3);
    EXPECT_EQ(Pixel(picture, 0, 0), 0xFFFF0000u);  // tile 1 is taken to look like tile 0
    picture.SetImage(1, 0, blue.data(), 2, 1);
    EXPECT_EQ(Pixel(picture, 0, 0), 0xFF800080u);
    picture.SetCell(3, 0, TILE_BUSY, MARK_NONE);
    picture.SetImage(2, 0, blue.data(), 2, 1);
    EXPECT_EQ(Pixel(picture, 1, 0), 0xFF800080u);  // busy red with blue
    picture.SetCell(4, 0, TILE_FREE, MARK_NONE);
    picture.SetCell(5, 0, TILE_BUSY, MARK_FAILED);
    EXPECT_EQ(Pixel(picture, 2, 0), 0xFFA06060u);  // grey with dark red
    EXPECT_EQ(picture.CellRect(5, 0).m_nLeft, 2);
    EXPECT_EQ(picture.CellRect(5, 0).Width(), 1);

    // A new size keeps what the tiles look like.
    picture.Setup(8, 1);
    EXPECT_EQ(Pixel(picture, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(Pixel(picture, 1, 0), 0xFF0000FFu);
    EXPECT_EQ(Pixel(picture, 3, 0), MAP_BUSY);
}

}  // namespace
