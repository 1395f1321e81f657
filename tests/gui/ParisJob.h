#pragma once
// The area job of the Area dialog's tests: Paris at zoom levels 10 and 11 (published tiles
// 518..519 x 352 and 1036..1038 x 704..705), fetched from the loopback map server into a
// z/x/y tree, and a run of it in the main dialog.

#include <QPushButton>
#include <string>

#include "app/TileDecoder.h"
#include "app/VeskDlg.h"
#include "tests/gui/GuiTestSupport.h"

namespace vesktest {

inline constexpr const char* PARIS = "2.2,48.8,2.5,48.9";

// `query` follows the tile's own ("&solid=1" and the like).
inline JobSettings ParisJob(const std::string& baseUrl, const std::string& path,
                            const std::string& query) {
    JobSettings s;
    s.Scheme = 1;
    s.Area = PARIS;
    s.Zoom1 = 10;
    s.Zoom2 = 11;
    s.Method = 0;
    s.Url = baseUrl + "/directory/mapscript.cgi?x={x}&y={y}" + query;
    s.Path = path;
    s.Filemask = "{z}/{x}/{y}.png";
    s.Maxsockets = 3;
    s.Skipexist = 0;
    s.Timeout_c = s.Timeout_r = s.Timeout_s = 5000;
    return s;
}

// Starts the dialog's job and waits for its end: no message box, every tile done.
inline void RunParisJob(CVeskDlg& dlg, const CFakeServices& services) {
    dlg.Decoder().SetEnabled(false);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(services.m_messages.empty()) << services.m_messages.front().m_strText.toStdString();
    EXPECT_EQ(dlg.Dispatcher().JobTilesDone(), 8u);
}

}  // namespace vesktest
