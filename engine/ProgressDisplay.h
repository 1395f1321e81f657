#pragma once
// The model behind the progress group: five status rows with their bars, the overall bar and
// the tile-map picture. Workers change it inside the host lock; a front end copies it from
// its own thread. It has its own short lock (taken after the host lock, never before).

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CTilePlan;

class CStatusText {
public:
    std::string m_strText = "Idle";
};

class CProgressBar {
public:
    int m_nPos = 0;  // 0..100
};

// Colours as 0xFFRRGGBB.
inline constexpr std::uint32_t MAP_BACKGROUND = 0xFFC0C0C0;
inline constexpr std::uint32_t MAP_FREE = 0xFFC0C0C0;
inline constexpr std::uint32_t MAP_BUSY = 0xFFFF0000;
inline constexpr std::uint32_t MAP_PAGE_DONE = 0xFFFFFF00;
inline constexpr std::uint32_t MAP_DONE = 0xFF000080;

struct MapPicture {
    int m_nWidth = 0;
    int m_nHeight = 0;
    std::vector<std::uint32_t> m_pixels;  // row-major, m_nWidth * m_nHeight
};

class CProgressDisplay {
public:
    static constexpr int ROWS = 5;

    struct Snapshot {
        std::array<std::string, ROWS> m_status;
        std::array<int, ROWS> m_bars{};
        int m_nOverall = 0;
        MapPicture m_map;
        std::uint64_t m_nVersion = 0;  // grows with every change
    };

    // The status text and bar of a worker's row, null from index 5 on.
    CStatusText* StatusRow(int worker);
    CProgressBar* ProgressRow(int worker);

    // Sizes the picture (the map button's area less 2 pixels on each side) and fills it
    // with the background.
    void SetupMap(int width, int height);

    void SetTextIfChanged(CStatusText* text, const std::string& value);
    // Sets the overall bar from the plan's finished tiles and `bar` (untouched when null),
    // then brings the picture up to date with the plan.
    void UpdateProgress(CProgressBar* bar, std::int32_t done, std::int32_t total,
                        const CTilePlan& plan);
    // A cell changed its state; it is drawn at the next UpdateProgress, exactly as a full
    // redraw at that moment would draw it.
    void CellChanged(std::int32_t x, std::int32_t y);
    // A new job: the next UpdateProgress draws the whole picture.
    void JobStarted();

    // Copies everything; cheap enough for once per frame.
    void CopyTo(Snapshot& snapshot) const;
    std::uint64_t Version() const;

    // Called after every change, on the changing thread, with no lock held by the display.
    // Must not block (a front end schedules a repaint).
    std::function<void()> m_onChanged;

    // Draws the whole picture from the plan (what every UpdateProgress would do without
    // tracking changed cells). Public so that tests can compare the two.
    static void DrawFull(MapPicture& map, const CTilePlan& plan);

private:
    void Changed();

    mutable std::mutex m_lock;
    std::array<CStatusText, ROWS> m_status;
    std::array<CProgressBar, ROWS> m_bars;
    CProgressBar m_overall;
    MapPicture m_map;
    std::vector<std::int32_t> m_dirty;  // x * TILE_GRID_SIZE + y of cells to draw
    bool m_bFullRedraw = true;
    std::uint64_t m_nVersion = 0;
};
