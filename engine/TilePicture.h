#pragma once
// The tile map as a picture: every tile of the plan is a cell that shows its state's colour
// until the tile is done, and then the tile's own image scaled into the cell. Where a cell
// would be smaller than two pixels, every pixel instead shows the mean colour of the tiles
// that fall on it. Not thread-safe: its owner keeps it under a lock.

#include <cstdint>
#include <vector>

// Colours as 0xFFRRGGBB.
inline constexpr std::uint32_t MAP_BACKGROUND = 0xFFC0C0C0;
inline constexpr std::uint32_t MAP_FREE = 0xFFC0C0C0;
inline constexpr std::uint32_t MAP_BUSY = 0xFFFF0000;
inline constexpr std::uint32_t MAP_PAGE_DONE = 0xFFFFFF00;
inline constexpr std::uint32_t MAP_DONE = 0xFF000080;
// Marks of tiles that will not come, distinct from a busy tile's red: a failed tile is dark
// red with a white cross (where the cell is large enough to hold one), a tile the server has
// not got is white.
inline constexpr std::uint32_t MAP_FAILED = 0xFF800000;
inline constexpr std::uint32_t MAP_FAILED_CROSS = 0xFFFFFFFF;
inline constexpr std::uint32_t MAP_MISSING = 0xFFFFFFFF;

enum : std::uint8_t { MARK_NONE = 0, MARK_FAILED = 1, MARK_MISSING = 2 };

struct MapPicture {
    int m_nWidth = 0;
    int m_nHeight = 0;
    std::vector<std::uint32_t> m_pixels;  // row-major, m_nWidth * m_nHeight
};

// A rectangle of picture pixels, right and bottom excluded.
struct PictureRect {
    int m_nLeft = 0;
    int m_nTop = 0;
    int m_nRight = 0;
    int m_nBottom = 0;
    int Width() const { return m_nRight - m_nLeft; }
    int Height() const { return m_nBottom - m_nTop; }
};

class CTilePicture {
public:
    // The picture's size in pixels; it is then blank (background) until Reset.
    void Setup(int width, int height);
    // A plan of tilesX x tilesY tiles (each at most 512): every cell free, no images.
    void Reset(int tilesX, int tilesY);

    // A cell's state (TILE_*) and mark (MARK_*); the picture is redrawn where it changed.
    void SetCell(int x, int y, std::uint8_t state, std::uint8_t mark);
    // The same without drawing, for loading many cells before one DrawAll.
    void StoreCell(int x, int y, std::uint8_t state, std::uint8_t mark);
    void DrawAll();

    // The tile's own image, 0xAARRGGBB pixels row by row; transparent parts show the
    // background. Any size: it is scaled into the cell (CellRect gives the size that needs no
    // scaling). Shown while the cell is done and unmarked. False outside the plan.
    bool SetImage(int x, int y, const std::uint32_t* pixels, int width, int height);
    // The same for pixels already made opaque (Opaque) with their mean (Mean) worked out, so
    // that a caller can do that work before it takes its lock.
    bool SetOpaqueImage(int x, int y, const std::uint32_t* pixels, int width, int height,
                        std::uint32_t mean);
    static void Opaque(std::uint32_t* pixels, std::size_t count);
    static std::uint32_t Mean(const std::uint32_t* pixels, std::size_t count);

    // The layout that a picture of width x height pixels gives a plan of tilesX x tilesY:
    // whether it shows means, and the pixels of a tile (as CellRect).
    static bool IsMeanMode(int width, int height, int tilesX, int tilesY);
    static PictureRect LayoutCell(int width, int height, int tilesX, int tilesY, int x, int y);

    // Cells smaller than two pixels in either direction: each pixel is the mean of its tiles.
    bool MeanMode() const { return m_bMeanMode; }
    // The pixels a tile's image covers: its cell (in mean mode, the pixels it shares).
    PictureRect CellRect(int x, int y) const;
    // The cell under a picture pixel; false outside the picture or the plan.
    bool CellAt(int px, int py, int& x, int& y) const;

    int TilesX() const { return m_nTilesX; }
    int TilesY() const { return m_nTilesY; }
    std::uint8_t State(int x, int y) const { return m_state[Index(x, y)]; }
    std::uint8_t Mark(int x, int y) const { return m_mark[Index(x, y)]; }
    bool HasImage(int x, int y) const { return m_hasImage[Index(x, y)] != 0; }
    const MapPicture& Picture() const { return m_picture; }

private:
    std::size_t Index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(m_nTilesX) +
               static_cast<std::size_t>(x);
    }
    bool InPlan(int x, int y) const { return x >= 0 && y >= 0 && x < m_nTilesX && y < m_nTilesY; }
    bool ShowsImage(std::size_t index) const;
    void DrawCell(int x, int y);
    // Mean mode: recomputes the pixels that tile (x, y) falls on.
    void DrawPixelsOf(int x, int y);
    void DrawPixel(int px, int py);
    void Fill(const PictureRect& rect, std::uint32_t colour);
    void SetupAxes();

    MapPicture m_picture;
    int m_nTilesX = 0;
    int m_nTilesY = 0;
    bool m_bMeanMode = false;
    std::vector<std::uint8_t> m_state;  // per tile, row by row
    std::vector<std::uint8_t> m_mark;
    std::vector<std::uint8_t> m_hasImage;
    std::vector<std::uint32_t> m_mean;  // mean colour of each tile's image
    // Per axis: the first pixel of each tile (and its end), and the tiles on each pixel.
    std::vector<int> m_tileLeft, m_tileRight, m_tileTop, m_tileBottom;
    std::vector<int> m_pixelFirstX, m_pixelLastX, m_pixelFirstY, m_pixelLastY;
};
