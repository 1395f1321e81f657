// An MBTiles file that cannot be kept, as the dialog tells it: one box that names the file,
// and a done line that does not say "Done".

#include <QLabel>
#include <QPushButton>
#include <cstring>

#include "app/TileDecoder.h"
#include "app/VeskDlg.h"
#include "geo/TileScheme.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/SmallDisk.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {


TEST(MbtilesBoxTest, AFileThatCannotBeKeptGivesOneBoxNamingItAndNoDone) {
    GuiApp();
    CMapServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
    CSmallDisk disk(dir.File("disk"), "2m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.Errno());
    }
    // Zoom 4 of the world, 256 tiles of 14,000 bytes: more than the disk holds.
    JobSettings job;
    job.Method = 0;
    job.Url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&size=14000";
    job.Scheme = SCHEME_XYZ;
    job.Area = "-180,-85.0511,180,85.0511";
    job.Zoom1 = job.Zoom2 = 4;
    job.Output = dir.File("disk/full.mbtiles");
    job.Maxsockets = 4;
    job.Skipexist = 0;
    CTempStore store;
    store.Store().Save(job);
    CFakeServices services;
    CVeskDlg dlg(&store.Store(), &services);
    dlg.Decoder().SetEnabled(false);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle() && !services.m_messages.empty(); },
                          std::chrono::seconds(60)));
    PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(services.m_messages.size(), 1u);
    const std::string box = services.m_messages[0].m_strText.toStdString();
    EXPECT_EQ(box.rfind("The tiles could not all be kept:", 0), 0u) << box;
    EXPECT_NE(box.find(job.Output), std::string::npos) << box;
    EXPECT_EQ(box.find("tile failed"), std::string::npos) << box;
    const std::string line = dlg.findChild<QLabel*>("resultLabel")->text().toStdString();
    EXPECT_EQ(line.rfind("Stopped by an error: ", 0), 0u) << line;
}

}  // namespace
