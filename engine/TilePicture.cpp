/*
 * Paints a grid of tiles into a pixel buffer: a cell per tile, coloured by its state and mark or
 * filled with its image. When the picture has fewer than two pixels per tile on an axis, it turns
 * to mean mode, where a pixel shows the average colour of the tiles lying on it. Setup takes the
 * picture's size and Reset the grid's; both rebuild the tables that link tiles to pixels and then
 * redraw everything. Changes of a tile and new images then repaint just that tile's pixels. Of an
 * image only its mean colour is remembered outside the picture, so a full redraw shows a flat
 * colour until the image is set again.
 */
#include "engine/TilePicture.h"

#include <algorithm>
#include <climits>

#include "engine/TilePlan.h"

namespace {

// Indexed by the tile state, so the entries must stay in the order of the TILE_ values; DrawCell
// and DrawPixel compare the state with TILE_DONE before they index.
constexpr std::uint32_t STATE_COLOURS[] = {MAP_FREE, MAP_BUSY, MAP_PAGE_DONE, MAP_DONE};

// What m_hasImage holds for a tile.
enum : std::uint8_t {
    IMAGE_NONE = 0,
    IMAGE_MEAN = 1,    // its mean colour is known, its pixels are not in the picture
    IMAGE_PIXELS = 2,  // its pixels are in the picture
};

// A cell this small in either direction holds no cross.
constexpr int CROSS_MIN = 5;

// Colours are ARGB words: shift 16 gives red, 8 green and 0 blue.
std::uint32_t Channel(std::uint32_t colour, int shift) {
    return (colour >> shift) & 0xFFu;
}

// The pixel over the background, as an opaque colour.
std::uint32_t OverBackground(std::uint32_t argb) {
    const std::uint32_t alpha = argb >> 24;
    if (alpha == 0xFF) {
        return argb;
    }
    std::uint32_t out = 0xFF000000u;
    for (const int shift : {16, 8, 0}) {
        const std::uint32_t c = Channel(argb, shift);
        const std::uint32_t bg = Channel(MAP_BACKGROUND, shift);
        // Adding 127 rounds to the nearest value: 255 at alpha 128 over a background of 0 gives
        // (32640 + 127) / 255 = 128. Alpha 0 yields exactly the background.
        out |= ((c * alpha + bg * (255 - alpha) + 127) / 255) << shift;
    }
    return out;
}

}  // namespace

void CTilePicture::Setup(int width, int height) {
    // A negative size counts as 0 and makes an empty picture.
    m_picture.m_nWidth = std::max(width, 0);
    m_picture.m_nHeight = std::max(height, 0);
    m_picture.m_pixels.assign(static_cast<std::size_t>(m_picture.m_nWidth) *
                                  static_cast<std::size_t>(m_picture.m_nHeight),
                              MAP_BACKGROUND);
    // The images' pixels are gone with the old picture; their means remain.
    for (std::uint8_t& image : m_hasImage) {
        if (image == IMAGE_PIXELS) {
            image = IMAGE_MEAN;
        }
    }
    // The axes come first, since DrawAll reads both their tables and the mode they choose.
    SetupAxes();
    DrawAll();
}

void CTilePicture::Reset(int tilesX, int tilesY) {
    m_nTilesX = std::clamp(tilesX, 0, TILE_GRID_SIZE);
    m_nTilesY = std::clamp(tilesY, 0, TILE_GRID_SIZE);
    const std::size_t tiles =
        static_cast<std::size_t>(m_nTilesX) * static_cast<std::size_t>(m_nTilesY);
    // The four vectors share one index and must keep the same length.
    m_state.assign(tiles, TILE_FREE);
    m_mark.assign(tiles, MARK_NONE);
    m_hasImage.assign(tiles, IMAGE_NONE);
    m_mean.assign(tiles, MAP_DONE);
    SetupAxes();
    DrawAll();
}

namespace {

// The pixels [a, b) of tile j of `tiles` on an axis of `pixels`; in mean mode a tile always
// lies on one pixel at least.
void AxisSpan(int pixels, int tiles, int j, bool meanMode, int& a, int& b) {
    // 64 bits keep the product from overflowing. A tile ends where the next begins, so rounding
    // leaves no gaps: 3 tiles on 10 pixels get [0, 3), [3, 6) and [6, 10).
    const auto p = static_cast<std::int64_t>(pixels);
    a = static_cast<int>(p * j / tiles);
    b = static_cast<int>(p * (j + 1) / tiles);
    if (meanMode) {
        // Widens an empty span to one pixel, so tiles may share it: of 5 tiles on 3 pixels, tiles
        // 0 and 1 both get [0, 1). On an axis of 0 pixels the span stays empty.
        b = std::min(std::max(b, a + 1), pixels);
        a = std::min(a, b);
    }
}

}  // namespace

// One crowded axis is enough to switch the whole picture. Two pixels per tile is the least that
// leaves one for the background line and one for the colour: 100 tiles need 200 pixels, and 199
// mean mode.
bool CTilePicture::IsMeanMode(int width, int height, int tilesX, int tilesY) {
    return tilesX > 0 && tilesY > 0 && (width < 2 * tilesX || height < 2 * tilesY);
}

// Works from the sizes alone, with the same AxisSpan as SetupAxes, so it agrees with CellRect for
// a picture of that size.
PictureRect CTilePicture::LayoutCell(int width, int height, int tilesX, int tilesY, int x, int y) {
    if (x < 0 || y < 0 || x >= tilesX || y >= tilesY) {
        return {};
    }
    const bool mean = IsMeanMode(width, height, tilesX, tilesY);
    PictureRect rect;
    AxisSpan(width, tilesX, x, mean, rect.m_nLeft, rect.m_nRight);
    AxisSpan(height, tilesY, y, mean, rect.m_nTop, rect.m_nBottom);
    return rect;
}

// Builds the mapping both ways: each tile's pixel span, and for each pixel the first and last tile
// on it. With 5 tiles on 3 pixels, pixel 0 holds tiles 0 to 1, pixel 1 tiles 2 to 3, pixel 2 tile
// 4.
void CTilePicture::SetupAxes() {
    const int w = m_picture.m_nWidth;
    const int h = m_picture.m_nHeight;
    m_bMeanMode = IsMeanMode(w, h, m_nTilesX, m_nTilesY);
    const auto axis = [this](int pixels, int tiles, std::vector<int>& begin, std::vector<int>& end,
                             std::vector<int>& first, std::vector<int>& last) {
        begin.assign(static_cast<std::size_t>(tiles), 0);
        end.assign(static_cast<std::size_t>(tiles), 0);
        // A pixel that no tile covers keeps first > last, which DrawPixel takes as background.
        first.assign(static_cast<std::size_t>(pixels), INT_MAX);
        last.assign(static_cast<std::size_t>(pixels), -1);
        for (int j = 0; j < tiles; ++j) {
            int a = 0;
            int b = 0;
            AxisSpan(pixels, tiles, j, m_bMeanMode, a, b);
            begin[static_cast<std::size_t>(j)] = a;
            end[static_cast<std::size_t>(j)] = b;
            for (int q = a; q < b; ++q) {
                first[static_cast<std::size_t>(q)] =
                    std::min(first[static_cast<std::size_t>(q)], j);
                last[static_cast<std::size_t>(q)] = std::max(last[static_cast<std::size_t>(q)], j);
            }
        }
    };
    axis(w, m_nTilesX, m_tileLeft, m_tileRight, m_pixelFirstX, m_pixelLastX);
    axis(h, m_nTilesY, m_tileTop, m_tileBottom, m_pixelFirstY, m_pixelLastY);
}

// Records the change without drawing it; the picture is out of date until the cell is drawn, as
// SetCell does right after.
void CTilePicture::StoreCell(int x, int y, std::uint8_t state, std::uint8_t mark) {
    if (!InPlan(x, y)) {
        return;
    }
    const std::size_t i = Index(x, y);
    if ((state != m_state[i] || mark != m_mark[i]) && m_hasImage[i] == IMAGE_PIXELS) {
        m_hasImage[i] = IMAGE_MEAN;  // drawn over below
    }
    m_state[i] = state;
    m_mark[i] = mark;
}

void CTilePicture::SetCell(int x, int y, std::uint8_t state, std::uint8_t mark) {
    if (!InPlan(x, y)) {
        return;
    }
    const std::size_t i = Index(x, y);
    // Returning here also spares an image already in the picture, which a redraw could only
    // replace by its mean colour.
    if (state == m_state[i] && mark == m_mark[i]) {
        return;
    }
    StoreCell(x, y, state, mark);
    if (m_bMeanMode) {
        DrawPixelsOf(x, y);
    } else {
        DrawCell(x, y);
    }
}

// A tile still at IMAGE_PIXELS would be left as background here, because DrawCell does not touch
// such a cell. Setup and Reset therefore take that value away before they call this.
void CTilePicture::DrawAll() {
    std::fill(m_picture.m_pixels.begin(), m_picture.m_pixels.end(), MAP_BACKGROUND);
    if (m_nTilesX <= 0 || m_nTilesY <= 0) {
        return;
    }
    if (m_bMeanMode) {
        for (int py = 0; py < m_picture.m_nHeight; ++py) {
            for (int px = 0; px < m_picture.m_nWidth; ++px) {
                DrawPixel(px, py);
            }
        }
        return;
    }
    for (int y = 0; y < m_nTilesY; ++y) {
        for (int x = 0; x < m_nTilesX; ++x) {
            // A free cell is background, as the picture already is.
            const std::size_t i = Index(x, y);
            if (m_state[i] != TILE_FREE || m_mark[i] != MARK_NONE || m_hasImage[i] != IMAGE_NONE) {
                DrawCell(x, y);
            }
        }
    }
}

// An image may be set before its tile is done; its mean then waits unseen until the state becomes
// TILE_DONE with no mark.
bool CTilePicture::ShowsImage(std::size_t index) const {
    return m_state[index] == TILE_DONE && m_mark[index] == MARK_NONE &&
           m_hasImage[index] != IMAGE_NONE;
}

PictureRect CTilePicture::CellRect(int x, int y) const {
    if (!InPlan(x, y)) {
        return {};
    }
    return {m_tileLeft[static_cast<std::size_t>(x)], m_tileTop[static_cast<std::size_t>(y)],
            m_tileRight[static_cast<std::size_t>(x)], m_tileBottom[static_cast<std::size_t>(y)]};
}

bool CTilePicture::CellAt(int px, int py, int& x, int& y) const {
    if (px < 0 || py < 0 || px >= m_picture.m_nWidth || py >= m_picture.m_nHeight ||
        m_nTilesX <= 0 || m_nTilesY <= 0) {
        return false;
    }
    // In mean mode several tiles can share the pixel, and the lowest column and row win: with 5
    // tiles on 3 pixels, pixel 1 gives tile 2.
    x = m_pixelFirstX[static_cast<std::size_t>(px)];
    y = m_pixelFirstY[static_cast<std::size_t>(py)];
    return InPlan(x, y);
}

void CTilePicture::Fill(const PictureRect& rect, std::uint32_t colour) {
    const int left = std::max(rect.m_nLeft, 0);
    const int top = std::max(rect.m_nTop, 0);
    const int right = std::min(rect.m_nRight, m_picture.m_nWidth);
    const int bottom = std::min(rect.m_nBottom, m_picture.m_nHeight);
    for (int row = top; row < bottom; ++row) {
        auto begin =
            m_picture.m_pixels.begin() + static_cast<std::ptrdiff_t>(row) * m_picture.m_nWidth;
        std::fill(begin + left, begin + right, colour);
    }
}

void CTilePicture::DrawCell(int x, int y) {
    const std::size_t i = Index(x, y);
    const PictureRect cell = CellRect(x, y);
    if (ShowsImage(i)) {
        if (m_hasImage[i] == IMAGE_MEAN) {
            // The image itself is not at hand any more: its colour stands in for it.
            Fill(cell, m_mean[i]);
        }
        return;
    }
    // The cell's own line of background at its left and top, then its colour.
    Fill(cell, MAP_BACKGROUND);
    const PictureRect inner{cell.m_nLeft + 1, cell.m_nTop + 1, cell.m_nRight, cell.m_nBottom};
    if (inner.Width() <= 0 || inner.Height() <= 0) {
        return;
    }
    const std::uint8_t mark = m_mark[i];
    const std::uint8_t state = m_state[i];
    // A mark outranks the state, here as in DrawPixel.
    if (mark == MARK_MISSING) {
        Fill(inner, MAP_MISSING);
    } else if (mark == MARK_FAILED) {
        Fill(inner, MAP_FAILED);
        const int w = inner.Width();
        const int h = inner.Height();
        if (w >= CROSS_MIN && h >= CROSS_MIN) {
            // Stepping along the longer side leaves no gaps in the diagonals. For 9 by 5 pixels,
            // step 3 lands on row 3 * 4 / 8 = 1, column 3, and step 8 on the far corner. CROSS_MIN
            // also keeps steps - 1 above zero.
            const int steps = std::max(w, h);
            for (int k = 0; k < steps; ++k) {
                const int row = inner.m_nTop + k * (h - 1) / (steps - 1);
                const int col = k * (w - 1) / (steps - 1);
                const std::size_t line = static_cast<std::size_t>(row) * m_picture.m_nWidth;
                m_picture.m_pixels[line + static_cast<std::size_t>(inner.m_nLeft + col)] =
                    MAP_FAILED_CROSS;
                m_picture.m_pixels[line + static_cast<std::size_t>(inner.m_nRight - 1 - col)] =
                    MAP_FAILED_CROSS;
            }
        }
    } else if (state <= TILE_DONE) {
        // A state beyond TILE_DONE has no entry in the table and leaves the cell as background.
        Fill(inner, STATE_COLOURS[state]);
    }
}

void CTilePicture::Opaque(std::uint32_t* pixels, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        pixels[n] = OverBackground(pixels[n]);
    }
}

// Ignores alpha, so the pixels should have gone through Opaque first. Each channel is rounded to
// nearest: a total of 5 over 2 pixels gives 3.
std::uint32_t CTilePicture::Mean(const std::uint32_t* pixels, std::size_t count) {
    if (count == 0) {
        return MAP_DONE;
    }
    std::uint64_t sum[3] = {0, 0, 0};
    for (std::size_t n = 0; n < count; ++n) {
        sum[0] += Channel(pixels[n], 16);
        sum[1] += Channel(pixels[n], 8);
        sum[2] += Channel(pixels[n], 0);
    }
    const auto mean = [count](std::uint64_t total) {
        return static_cast<std::uint32_t>((total + count / 2) / count);
    };
    return 0xFF000000u | mean(sum[0]) << 16 | mean(sum[1]) << 8 | mean(sum[2]);
}

bool CTilePicture::SetImage(int x, int y, const std::uint32_t* pixels, int width, int height) {
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    // Blending works in place, so it is done on a copy and the caller's pixels stay as they are.
    std::vector<std::uint32_t> opaque(
        pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    Opaque(opaque.data(), opaque.size());
    return SetOpaqueImage(x, y, opaque.data(), width, height, Mean(opaque.data(), opaque.size()));
}

// False means a tile outside the plan or an empty image; true does not promise that anything was
// drawn. The caller vouches that the pixels are opaque and that `mean` belongs to them.
bool CTilePicture::SetOpaqueImage(int x, int y, const std::uint32_t* pixels, int width, int height,
                                  std::uint32_t mean) {
    if (!InPlan(x, y) || pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    const std::size_t i = Index(x, y);
    m_mean[i] = mean;
    // Must be set before ShowsImage is asked, as that tests it.
    m_hasImage[i] = IMAGE_MEAN;
    // The tile is not done or carries a mark: its mean is kept, the pixels are not.
    if (!ShowsImage(i)) {
        return true;
    }
    if (m_bMeanMode) {
        DrawPixelsOf(x, y);
        return true;
    }
    // Scaled into the whole cell, its line of background included, so that neighbouring
    // images meet without a seam.
    const PictureRect cell = CellRect(x, y);
    const int w = cell.Width();
    const int h = cell.Height();
    for (int row = 0; row < h; ++row) {
        // Nearest-neighbour scaling: for 256 source rows on 100, row 1 reads source row 2 and row
        // 99 reads 253. Rounding down keeps the index below the height.
        const std::uint32_t* source =
            pixels + static_cast<std::size_t>(row * height / h) * static_cast<std::size_t>(width);
        std::uint32_t* out = &m_picture.m_pixels[static_cast<std::size_t>(cell.m_nTop + row) *
                                                     static_cast<std::size_t>(m_picture.m_nWidth) +
                                                 static_cast<std::size_t>(cell.m_nLeft)];
        if (w == width) {
            std::copy(source, source + w, out);
        } else {
            for (int col = 0; col < w; ++col) {
                out[col] = source[static_cast<std::size_t>(col * width / w)];
            }
        }
    }
    // From now on DrawCell leaves this cell alone, until StoreCell changes the tile or Setup makes
    // a new picture.
    m_hasImage[i] = IMAGE_PIXELS;
    return true;
}

// A pixel's mean mixes several tiles and one tile's share cannot be taken out of it, so each pixel
// is computed anew from all its tiles.
void CTilePicture::DrawPixelsOf(int x, int y) {
    const PictureRect cell = CellRect(x, y);
    for (int py = cell.m_nTop; py < cell.m_nBottom; ++py) {
        for (int px = cell.m_nLeft; px < cell.m_nRight; ++px) {
            DrawPixel(px, py);
        }
    }
}

void CTilePicture::DrawPixel(int px, int py) {
    const int x0 = m_pixelFirstX[static_cast<std::size_t>(px)];
    const int x1 = m_pixelLastX[static_cast<std::size_t>(px)];
    const int y0 = m_pixelFirstY[static_cast<std::size_t>(py)];
    const int y1 = m_pixelLastY[static_cast<std::size_t>(py)];
    std::uint32_t& out = m_picture.m_pixels[static_cast<std::size_t>(py) * m_picture.m_nWidth +
                                            static_cast<std::size_t>(px)];
    if (x0 > x1 || y0 > y1) {
        out = MAP_BACKGROUND;
        return;
    }
    // The mean of the tiles' colours; a done tile whose image is not read yet takes the mean
    // of the images on this pixel that are (a sample), and navy while there is none.
    std::uint64_t sum[3] = {0, 0, 0};
    std::uint64_t imageSum[3] = {0, 0, 0};
    std::uint64_t tiles = 0;
    std::uint64_t images = 0;
    std::uint64_t pending = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const std::size_t i = Index(x, y);
            std::uint32_t colour = MAP_BACKGROUND;
            ++tiles;
            if (m_mark[i] == MARK_FAILED) {
                colour = MAP_FAILED;
            } else if (m_mark[i] == MARK_MISSING) {
                colour = MAP_MISSING;
            } else if (ShowsImage(i)) {
                colour = m_mean[i];
                ++images;
                imageSum[0] += Channel(colour, 16);
                imageSum[1] += Channel(colour, 8);
                imageSum[2] += Channel(colour, 0);
            } else if (m_state[i] == TILE_DONE) {
                // Counted in `tiles` but not yet in `sum`; its share is added once all images on
                // this pixel are known.
                ++pending;
                continue;
            } else if (m_state[i] < TILE_DONE) {
                colour = STATE_COLOURS[m_state[i]];
            }
            sum[0] += Channel(colour, 16);
            sum[1] += Channel(colour, 8);
            sum[2] += Channel(colour, 0);
        }
    }
    // Adds the pending tiles at the images' mean, so they do not shift it: images of 100 and 200
    // with two pending tiles give 300 + 2 * 150 = 600, and 600 / 4 = 150.
    for (int c = 0; c < 3; ++c) {
        const int shift = 16 - 8 * c;
        sum[c] +=
            pending * (images > 0 ? (imageSum[c] + images / 2) / images : Channel(MAP_DONE, shift));
    }
    std::uint32_t colour = 0xFF000000u;
    for (int c = 0; c < 3; ++c) {
        // The check for an uncovered pixel above ensures at least one tile, so the division is
        // defined.
        colour |= static_cast<std::uint32_t>((sum[c] + tiles / 2) / tiles) << (16 - 8 * c);
    }
    out = colour;
}
