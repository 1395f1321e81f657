// "Save" and "Load" of the main dialog: job files written from and read into a live dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QSettings>
#include <memory>
#include <vector>

#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "app/JobFileDialogs.h"
#include "app/VeskDlg.h"
#include "engine/JobFile.h"
#include "settings/SettingsStore.h"
#include "tests/gui/GuiAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace {

class CFakeServices : public CDialogServices {
public:
    // The three lists grow together, so one index describes one message, unless a test clears only
    // m_messages between passes.
    void Message(QWidget*, const QString& caption, const QString& text, Icon icon) override {
        m_messages.push_back(text);
        m_captions.push_back(caption);
        m_icons.push_back(icon);
    }
    // Always No: a save that asked before overwriting would be turned down, and the old bytes
    // would still be in the file.
    bool AskYesNo(QWidget*, const QString&, const QString&) override { return false; }
    QString SaveFileName(QWidget*, const QString& start) override {
        // Counted before the answer is known, so a cancelled dialog counts as well.
        ++m_nFileDialogs;
        m_starts.push_back(start);
        return m_strFile;
    }
    QString OpenFileName(QWidget*, const QString& start) override {
        ++m_nFileDialogs;
        m_starts.push_back(start);
        return m_strFile;
    }
    std::vector<QString> m_starts;  // where each job-file dialog opened

    QString m_strFile;  // empty: the user cancels
    int m_nFileDialogs = 0;
    std::vector<QString> m_messages;
    std::vector<QString> m_captions;
    std::vector<Icon> m_icons;
};

// A job that differs from the defaults in every item the file carries.
JobSettings JobA() {
    JobSettings s;
    s.Method = 2;
    s.Url = "http://tiles.test/map.cgi?x={x}&y={y}";
    s.Url2 = "img.php";
    s.Alternative = 1;
    s.Path = "/srv/tiles/";
    s.Filemask = "{tilex}-{tiley}.png";
    s.Maxsockets = 12;
    // Negative values here and in Stepy show that signs survive the file.
    s.X1 = -3;
    s.X2 = 40;
    s.Y1 = 7;
    s.Y2 = 70;
    s.Stepx = 2;
    s.Stepy = -1;
    // 300 + 8 = 308 bytes, more than a one-byte length can hold, so the file has to use its
    // longer, three-byte prefix for this text.
    s.Headers = std::string(300, 'h') + "\r\nX: y\r\n";
    s.Retries = 9;
    s.Timeout_c = 101;
    s.Timeout_r = 202;
    s.Timeout_s = 303;
    s.Useproxy = 1;
    s.Proxy = "proxy.test:8080";
    s.Mintile = 3;
    s.Minxy = 4;
    s.Skipexist = 0;
    s.Tooltips = 0;
    s.Random = 1;
    // The order matters: the test that cuts the file's end relies on n = "5" being the last pair.
    s.Variables = {{"q", "map tiles"}, {"n", "5"}};
    return s;
}

// Other settings for the dialog that loads, with replace pairs of its own.
JobSettings JobB() {
    JobSettings s;
    s.Url = "http://other.test/";
    s.X2 = 3;
    s.Headers = "B: 1\r\n";
    s.Retries = 1;
    // Not empty, so that a load which wiped the replace pairs would be noticed.
    s.Replace11 = "r11";
    s.Replace12 = "r12";
    s.Replace21 = "r21";
    s.Replace22 = "r22";
    // Three rows against the two of JobA, so that a row left over after a load would show up in
    // the comparison.
    s.Variables = {{"old", "1"}, {"older", "2"}, {"oldest", "3"}};
    return s;
}

class JobFileDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is an ini file in the temporary folder, which keeps the tests away from the
        // user's own settings.
        m_pIni = std::make_unique<QSettings>(QString::fromStdString(m_dir.File("store.ini")),
                                             QSettings::IniFormat);
        m_pStore = std::make_unique<CSettingsStore>(*m_pIni);
        m_pDlg = std::make_unique<CVeskDlg>(m_pStore.get(), &m_services);
        m_pDlg->show();
    }

    // Puts `s` into the dialog as if the user had it on screen.
    void Show(const JobSettings& s) {
        // The list's rows are held apart from the settings record, so both are filled before
        // UpdateData(false) copies the values out to the controls.
        m_pDlg->Settings() = s;
        m_pDlg->ReplaceFields(s.Variables);
        m_pDlg->UpdateData(false);
    }
    // What the dialog holds, with the list's rows.
    JobSettings Held() const {
        // Does not read the controls: text typed since the last UpdateData(true) is missing here,
        // which the cancel and failure tests use.
        JobSettings s = m_pDlg->Settings();
        s.Variables = m_pDlg->Fields();
        return s;
    }
    QLineEdit* Edit(int id) {
        auto* edit = qobject_cast<QLineEdit*>(FindCtrl(m_pDlg.get(), id));
        EXPECT_NE(edit, nullptr) << id;
        return edit;
    }

    // The order of the members matters. They are destroyed from the last to the first, so the
    // dialog goes before the store and the services it points to, the store before its QSettings,
    // and the folder with the ini file last.
    vesktest::TempDir m_dir;
    CFakeServices m_services;
    std::unique_ptr<QSettings> m_pIni;
    std::unique_ptr<CSettingsStore> m_pStore;
    std::unique_ptr<CVeskDlg> m_pDlg;
};

TEST_F(JobFileDialogsTest, SavedFileIsTheRecordOfWhatTheControlsShow) {
    const JobSettings a = JobA();
    Show(a);
    // Typed but not yet read: saving reads the controls first.
    Edit(1001)->setText("http://typed.test/{x}");
    m_services.m_strFile = QString::fromStdString(m_dir.File("a.vsk"));
    OnSaveJobFile(*m_pDlg);

    JobSettings expected = a;
    expected.Url = "http://typed.test/{x}";
    EXPECT_EQ(vesktest::ReadFile(m_dir.File("a.vsk")), EncodeJobFile(expected));
    EXPECT_EQ(Held(), expected);
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(JobFileDialogsTest, SaveReplacesAnExistingFileWithoutAsking) {
    // 5000 bytes of filler: a save that wrote over the file without truncating it would leave a
    // tail of x after a shorter record.
    vesktest::WriteFile(m_dir.File("old.vsk"), std::string(5000, 'x'));
    Show(JobSettings{});
    m_services.m_strFile = QString::fromStdString(m_dir.File("old.vsk"));
    OnSaveJobFile(*m_pDlg);
    EXPECT_EQ(vesktest::ReadFile(m_dir.File("old.vsk")), EncodeJobFile(Held()));
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(JobFileDialogsTest, CancelledFileDialogsDoNothing) {
    // m_strFile stays empty, so both file dialogs below are cancelled.
    Show(JobA());
    Edit(1001)->setText("http://typed.test/");
    OnSaveJobFile(*m_pDlg);
    OnLoadJobFile(*m_pDlg);
    EXPECT_EQ(m_services.m_nFileDialogs, 2);
    // The typed address is in the control but not in the record, so a cancelled save has not even
    // read the controls.
    EXPECT_EQ(Held(), JobA());
    EXPECT_EQ(Edit(1001)->text(), "http://typed.test/");
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(JobFileDialogsTest, LoadReplacesTheItemsOfTheFileAndTheList) {
    const JobSettings a = JobA();
    vesktest::WriteFile(m_dir.File("a.vsk"), EncodeJobFile(a));
    const JobSettings b = JobB();
    Show(b);
    Edit(1025)->setText("editor name");
    Edit(1026)->setText("editor value");

    m_services.m_strFile = QString::fromStdString(m_dir.File("a.vsk"));
    OnLoadJobFile(*m_pDlg);

    // The expected job is the file's, except for the four replace texts, which stay those of the
    // loading dialog.
    JobSettings expected = a;
    expected.Replace11 = b.Replace11;
    expected.Replace12 = b.Replace12;
    expected.Replace21 = b.Replace21;
    expected.Replace22 = b.Replace22;
    EXPECT_EQ(Held(), expected);
    EXPECT_EQ(m_pDlg->CurrentField(), -1);
    EXPECT_TRUE(m_pDlg->IsIdle());
    // The controls show what was loaded; the editor's texts are not the file's.
    EXPECT_EQ(Edit(1001)->text().toStdString(), a.Url);
    EXPECT_EQ(Edit(1009)->text(), "40");
    EXPECT_EQ(Edit(1025)->text(), "editor name");
    EXPECT_EQ(Edit(1026)->text(), "editor value");
    EXPECT_TRUE(m_services.m_messages.empty());

    // What was loaded reads back from the controls unchanged.
    ASSERT_TRUE(m_pDlg->UpdateData(true));
    // Guards against a value that a control shows in a form it cannot read back, such as one it
    // cuts or clamps.
    EXPECT_EQ(Held(), expected);
}

TEST_F(JobFileDialogsTest, SaveThenLoadIntoOtherSettingsRestoresTheJob) {
    Show(JobSettings{});
    m_services.m_strFile = QString::fromStdString(m_dir.File("defaults.vsk"));
    OnSaveJobFile(*m_pDlg);
    // Taken after the save, because saving reads the controls into the record first.
    const JobSettings saved = Held();

    const JobSettings b = JobB();
    Show(b);
    OnLoadJobFile(*m_pDlg);
    JobSettings expected = saved;
    expected.Replace11 = b.Replace11;
    expected.Replace12 = b.Replace12;
    expected.Replace21 = b.Replace21;
    expected.Replace22 = b.Replace22;
    EXPECT_EQ(Held(), expected);
    // The three rows of JobB must be gone: a file with an empty list empties the list rather than
    // leaving it alone.
    EXPECT_TRUE(m_pDlg->Fields().empty());
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(JobFileDialogsTest, TruncatedFileKeepsWhatWasReadBeforeTheEnd) {
    const JobSettings a = JobA();
    const std::string bytes = EncodeJobFile(a);
    // Method (4), Url, Url2, Alternative (4), Path, Filemask, Maxsockets and the six ranges
    // (7 x 4), then Headers with its three-byte prefix: cut in the middle of its text.
    const std::size_t headersAt = 4 + 1 + a.Url.size() + 1 + a.Url2.size() + 4 + 1 + a.Path.size() +
                                  1 + a.Filemask.size() + 7 * 4;
    // Makes sure the sum above really lands on the Headers prefix: 4 + 38 + 8 + 4 + 12 + 20 + 28 =
    // 114. If the layout changes, the test stops here instead of cutting somewhere else.
    ASSERT_EQ(static_cast<unsigned char>(bytes[headersAt]), 0xFF);
    // Keeps 114 + 3 + 100 = 217 bytes, so 100 of the 308 header bytes are left and the prefix
    // promises more than the file has.
    vesktest::WriteFile(m_dir.File("cut.vsk"), bytes.substr(0, headersAt + 3 + 100));

    const JobSettings b = JobB();
    Show(b);
    m_services.m_strFile = QString::fromStdString(m_dir.File("cut.vsk"));
    OnLoadJobFile(*m_pDlg);

    // Items before the cut come from the file; those after Headers, from Retries to the variables,
    // stay as JobB had them.
    JobSettings expected = b;
    expected.Method = a.Method;
    expected.Url = a.Url;
    expected.Url2 = a.Url2;
    expected.Alternative = a.Alternative;
    expected.Path = a.Path;
    expected.Filemask = a.Filemask;
    expected.Maxsockets = a.Maxsockets;
    expected.X1 = a.X1;
    expected.X2 = a.X2;
    expected.Y1 = a.Y1;
    expected.Y2 = a.Y2;
    expected.Stepx = a.Stepx;
    expected.Stepy = a.Stepy;
    // A text at which the file ends may keep its old value or be left empty.
    expected.Headers = m_pDlg->Settings().Headers;
    EXPECT_TRUE(expected.Headers == b.Headers || expected.Headers.empty());
    EXPECT_EQ(Held(), expected);
    EXPECT_EQ(Edit(1001)->text().toStdString(), a.Url);

    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_TRUE(m_services.m_messages[0].contains(m_services.m_strFile));
    EXPECT_EQ(m_services.m_captions[0], "Map vesker");
    EXPECT_EQ(m_services.m_icons[0], CDialogServices::IconExclamation);
}

TEST_F(JobFileDialogsTest, FileCutInsideTheFieldListKeepsThePairsReadSoFar) {
    const JobSettings a = JobA();
    const std::string bytes = EncodeJobFile(a);
    // The last pair is n = "5": cut off its value.
    vesktest::WriteFile(m_dir.File("cut.vsk"), bytes.substr(0, bytes.size() - 2));
    Show(JobB());
    m_services.m_strFile = QString::fromStdString(m_dir.File("cut.vsk"));
    OnLoadJobFile(*m_pDlg);
    // Random stands before the list in the file, so the cut does not touch it.
    EXPECT_EQ(m_pDlg->Settings().Random, a.Random);
    // The two missing bytes are the value's length byte and its "5". The name n is still there,
    // but a pair without its value is dropped, which leaves only q.
    ASSERT_EQ(m_pDlg->Fields().size(), 1u);
    EXPECT_EQ(m_pDlg->Fields()[0].m_strName, "q");
    EXPECT_EQ(m_services.m_messages.size(), 1u);
}

TEST_F(JobFileDialogsTest, UnreadableFileChangesNothing) {
    const JobSettings b = JobB();
    // A file that does not exist, a folder in place of a file, and a marker that the loop turns
    // into an existing file of zero bytes.
    for (const std::string& path : {m_dir.File("missing.vsk"), m_dir.Path(), std::string()}) {
        SCOPED_TRACE(path);
        // The services live through all three passes, so the count of one message below needs a
        // fresh start each time.
        m_services.m_messages.clear();
        Show(b);
        Edit(1001)->setText("http://typed.test/");
        const QString file = path.empty() ? QString::fromStdString(m_dir.File("empty.vsk"))
                                          : QString::fromStdString(path);
        if (path.empty()) {
            vesktest::WriteFile(file.toStdString(), "");
        }
        m_services.m_strFile = file;
        OnLoadJobFile(*m_pDlg);
        ASSERT_EQ(m_services.m_messages.size(), 1u);
        EXPECT_TRUE(m_services.m_messages[0].contains(file));
        EXPECT_EQ(Held(), b);
        // Not even what the user typed since the controls were last read is lost.
        EXPECT_EQ(Edit(1001)->text(), "http://typed.test/");
    }
}

TEST_F(JobFileDialogsTest, UnwritableFileGivesAMessageAndChangesNothing) {
    vesktest::WriteFile(m_dir.File("plain"), "not a directory");
    const JobSettings a = JobA();
    Show(a);
    // A path below a regular file cannot be opened by any user, so this fails even where
    // permissions are not enforced.
    m_services.m_strFile = QString::fromStdString(m_dir.File("plain/job.vsk"));
    OnSaveJobFile(*m_pDlg);
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_TRUE(m_services.m_messages[0].contains(m_services.m_strFile));
    EXPECT_EQ(m_services.m_icons[0], CDialogServices::IconExclamation);
    EXPECT_EQ(Held(), a);
    EXPECT_EQ(vesktest::ReadFile(m_dir.File("plain")), "not a directory");
}

TEST_F(JobFileDialogsTest, StartFileLoadsWithoutADialog) {
    const JobSettings a = JobA();
    vesktest::WriteFile(m_dir.File("start.vsk"), EncodeJobFile(a));
    Show(JobSettings{});
    EXPECT_TRUE(LoadJobFileAtStart(*m_pDlg, QString::fromStdString(m_dir.File("start.vsk"))));
    EXPECT_EQ(m_services.m_nFileDialogs, 0);
    EXPECT_EQ(m_pDlg->Settings().Url, a.Url);
    EXPECT_EQ(m_pDlg->Fields(), a.Variables);

    // A failed start load returns false, gives one message and leaves the job loaded before it in
    // place.
    EXPECT_FALSE(LoadJobFileAtStart(*m_pDlg, QString::fromStdString(m_dir.File("none.vsk"))));
    EXPECT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_pDlg->Settings().Url, a.Url);
}

}  // namespace
