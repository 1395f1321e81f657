/*
 * Runs the main window: it moves a job's settings between the record m_settings and the controls,
 * starts and steers the job, and shows its progress. A handler that changes the record reads the
 * controls with UpdateData(true), makes its change, then shows the result with UpdateData(false).
 * ApplyControlRules derives from the record and the job which controls are usable. While
 * m_bLockout is set, the change handlers that test it ignore what the code itself does to the
 * controls. The job controller reports back through signals connected in the constructor, and the
 * destructor stops it, saves the settings and then shuts it down.
 */
#include "app/VeskDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>

#include "app/AboutDlg.h"
#include "app/AdvancedDlg.h"
#include "app/AreaDlg.h"
#include "app/BrowseDlg.h"
#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "app/JobFileDialogs.h"
#include "app/PreviewDlg.h"
#include "app/SourceDlg.h"
#include "app/Strings.h"
#include "app/TileDecoder.h"
#include "app/TileMapWidget.h"
#include "engine/Expand.h"
#include "engine/JobBlocks.h"
#include "geo/AreaPlan.h"
#include "geo/PlanText.h"
#include "geo/TileScheme.h"
#include "net/Worker.h"
#include "output/TileStores.h"
#include "settings/SettingsStore.h"
#include "ui_VeskDlg.h"

namespace {

// Control numbers.
enum {
    IDC_URL = 1001,
    IDC_VESK = 1002,
    IDC_PATH = 1003,
    IDC_ABORT = 1004,
    IDC_UPDATE_FIELD = 1005,
    IDC_INSERT_FIELD = 1006,
    IDC_X1 = 1008,
    IDC_X2 = 1009,
    IDC_Y1 = 1010,
    IDC_Y2 = 1011,
    IDC_STEPX = 1014,
    IDC_STEPY = 1015,
    IDC_FIELD_NAME = 1025,
    IDC_FIELD_VALUE = 1026,
    IDC_METHOD_NONE = 1028,
    IDC_METHOD_GET = 1029,
    IDC_METHOD_POST = 1030,
};

// The dialog's size and the map's in dialog units.
constexpr int DIALOG_WIDTH_DLU = 377;
constexpr int DIALOG_HEIGHT_DLU = 234;
constexpr int MAP_WIDTH_DLU = 110;
constexpr int MAP_HEIGHT_DLU = 100;

// Reads the bytes as UTF-8, and FromQt writes UTF-8, so names with letters outside ASCII survive
// the way from the record to a control and back.
QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}
std::string FromQt(const QString& text) {
    return text.toStdString();
}

// Horizontal and vertical dialog units of a font, as the platform's dialogs measure them:
// the average width of the alphabet and the line height.
struct DialogUnits {
    explicit DialogUnits(const QFont& font) {
        const QFontMetrics metrics(font);
        const QString alphabet =
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        // Halves the width of a pair of upper and lower case letters, rounding up: an alphabet 338
        // pixels wide gives 338 / 26 = 13, then (13 + 1) / 2 = 7.
        m_nBaseX = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
        m_nBaseY = metrics.height();
    }
    // Multiplies before it divides, which keeps the fraction of a unit: with a base of 7, X(52) is
    // 364 / 4 = 91 pixels, while 52 * (7 / 4) would give 52.
    int X(int dlu) const { return dlu * m_nBaseX / 4; }
    int Y(int dlu) const { return dlu * m_nBaseY / 8; }

    int m_nBaseX;
    int m_nBaseY;
};

// Tab enters the method group at its checked button (the first when none is checked); the
// arrow keys then move the choice. Qt keeps this up as the focus moves between the buttons,
// but not when the record is written into them.
void SetRadioTabStop(std::initializer_list<QRadioButton*> radios) {
    // The first button is the fallback, so the list must not be empty.
    QRadioButton* stop = *radios.begin();
    for (QRadioButton* radio : radios) {
        if (radio->isChecked()) {
            stop = radio;
            break;
        }
    }
    for (QRadioButton* radio : radios) {
        // Changes the Tab bit alone. The other bits of the policy stay, so a button taken out of
        // the Tab order can still get the focus by a click.
        const int policy = radio == stop ? radio->focusPolicy() | Qt::TabFocus
                                         : radio->focusPolicy() & ~Qt::TabFocus;
        radio->setFocusPolicy(static_cast<Qt::FocusPolicy>(policy));
    }
}

// A job of more tiles than this asks before it starts.
constexpr std::uint64_t ASK_ABOVE_TILES = 1000000;

// The names of a job's first and last tile as its file mask makes them ({time} as 0).
std::vector<std::string> SampleNames(const JobSettings& job, const CAreaPlan& plan) {
    // Returns no name for a plan without zoom levels, otherwise two, which can be equal when the
    // job has one tile or the mask has no variables. ConfirmStart shows them before a job starts.
    std::vector<std::string> names;
    if (plan.ZoomCount() == 0) {
        return names;
    }
    if (!plan.HasArea()) {
        // These are indexes counted in steps from X1 and Y1, not tile numbers: X1 10, X2 21 and a
        // step of 5 give 11 / 5 = 2, the third column. A step of 0 stands for a single column or
        // row and must not reach the division.
        const std::int32_t columns = job.Stepx != 0 ? (job.X2 - job.X1) / job.Stepx : 0;
        const std::int32_t rows = job.Stepy != 0 ? (job.Y2 - job.Y1) / job.Stepy : 0;
        names.push_back(ExpandVariables(job.Filemask, job, 0, 0, 0));
        names.push_back(ExpandVariables(job.Filemask, job, columns, rows, 0));
        return names;
    }
    const ZoomRanges& first = plan.Zoom(0);
    const ZoomRanges& last = plan.Zoom(plan.ZoomCount() - 1);
    // The first tile is the upper corner of the first zoom level's first range, the last one the
    // far corner of the last level's last range. Both lookups need a level to have at least one
    // range.
    const TileRange& a = first.m_ranges[0];
    const TileRange& b = last.m_ranges[static_cast<std::size_t>(last.m_nRanges - 1)];
    // An area's ranges hold real tile numbers, while ExpandVariables counts from the job's start.
    // A copy of the job is therefore moved to start at the wanted tile, and index 0, 0 then names
    // exactly that one. The caller's job stays as it was.
    JobSettings at = job;
    at.Stepx = at.Stepy = 1;
    at.X1 = static_cast<std::int32_t>(a.m_nX1);
    at.Y1 = static_cast<std::int32_t>(a.m_nY1);
    names.push_back(ExpandVariables(job.Filemask, at, 0, 0, 0, first.m_nZoom));
    at.X1 = static_cast<std::int32_t>(b.m_nX2);
    at.Y1 = static_cast<std::int32_t>(b.m_nY2);
    names.push_back(ExpandVariables(job.Filemask, at, 0, 0, 0, last.m_nZoom));
    return names;
}

// Replaces just a leading "~/"; a lone "~" or "~name/" is left as typed. mid(1) keeps the slash,
// so "~/tiles/" becomes the home path followed by "/tiles/".
QString HomeExpanded(const QString& path) {
    return path.startsWith(QStringLiteral("~/")) ? QDir::homePath() + path.mid(1) : path;
}

// Whether `file` (absolute, clean) lies in a folder of the home folder whose name begins
// with a dot, such as ~/.config/autostart.
bool InHiddenHomeFolder(const QString& file) {
    // The slash at the end keeps a neighbour out: with the home folder "/home/me", the file
    // "/home/me2/x" must not count as lying in it.
    const QString home = QDir::cleanPath(QDir::homePath()) + QLatin1Char('/');
    if (!file.startsWith(home)) {
        return false;
    }
    const QStringList parts = file.mid(home.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Stops before the last part, which is the file's own name: ".config/x" in the home folder
    // counts as hidden, while ".profile" directly in it does not.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].startsWith(QLatin1Char('.'))) {
            return true;
        }
    }
    return false;
}

// ApplyControlRules keeps "Update" and "Insert" disabled until the typed field name passes this:
// at least one character and no space.
bool NameUsable(const std::string& name) {
    return !name.empty() && name.find(' ') == std::string::npos;
}

}  // namespace

// A null argument makes the dialog create and own the default object; one that is passed in stays
// the caller's and must outlive the dialog, because the destructor still saves to the store. The
// m_pOwn members have to be declared before the plain pointers that are set from them, since C++
// initialises members in the order of their declaration.
CVeskDlg::CVeskDlg(CSettingsStore* store, CDialogServices* services, CWorkerFactory* factory)
    : CTipsDlg(nullptr),
      m_pUi(std::make_unique<Ui::VeskDlg>()),
      m_pOwnStore(store == nullptr ? std::make_unique<CSettingsStore>() : nullptr),
      m_pOwnServices(services == nullptr ? std::make_unique<CQtDialogServices>() : nullptr),
      m_pOwnFactory(factory == nullptr ? std::make_unique<CNetWorkerFactory>() : nullptr),
      m_pStore(store != nullptr ? store : m_pOwnStore.get()),
      m_pServices(services != nullptr ? services : m_pOwnServices.get()),
      m_pJob(std::make_unique<CJobController>(factory != nullptr ? *factory : *m_pOwnFactory)) {
    // Entry 0 is the store that an empty file name leads to, the plain folder; the file kinds
    // follow in the registry's order. The position in this list is also the index in outputCombo
    // and the value of m_nOutputKind, so the three must stay in step. The pointers are borrowed
    // from the registry.
    m_outputKinds.push_back(TileStores().ForPath(std::string()));
    for (const auto& driver : TileStores().Drivers()) {
        if (driver->IsFile()) {
            m_outputKinds.push_back(driver.get());
        }
    }
    // What the controls show before the store is read.
    m_settings.Url.clear();
    m_settings.Path.clear();
    m_settings.X1 = m_settings.X2 = m_settings.Y1 = m_settings.Y2 = 0;
    m_settings.Stepx = m_settings.Stepy = 0;
    m_settings.Method = -1;

    // The icons are in this static library; a program or test that links it keeps them only
    // when asked to (registering twice is harmless).
    Q_INIT_RESOURCE(resources);
    m_pUi->setupUi(this);
    // The plain title is kept because SetJobFile puts a job file's name in front of it and needs
    // it back when no file is set.
    m_strCaption = windowTitle();
    // The output choice lists every kind of store that is registered.
    m_pUi->outputCombo->clear();
    // Filled before currentIndexChanged is connected further down, so OnOutputKindChanged does not
    // run while the dialog is still being built.
    for (const CStoreDriver* kind : m_outputKinds) {
        m_pUi->outputCombo->addItem(ToQt(kind->Label()));
    }
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    QIcon icon;
    icon.addFile(QStringLiteral(":/vesk/vesk-16.png"));
    icon.addFile(QStringLiteral(":/vesk/vesk-32.png"));
    icon.addFile(QStringLiteral(":/vesk/vesk.png"));
    setWindowIcon(icon);

    // The form-field list: a two-column report with one selected row, shown even without
    // the focus.
    QTreeWidget* list = m_pUi->fieldList;
    list->setColumnCount(2);
    list->setHeaderLabels({QStringLiteral("Field name"), QStringLiteral("Field value")});
    list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionsMovable(false);
    list->header()->setSectionsClickable(true);
    list->header()->setSectionResizeMode(QHeaderView::Interactive);
    list->setColumnWidth(0, 123);
    list->setColumnWidth(1, 120);
    list->setSortingEnabled(false);
    QPalette palette = list->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight,
                     palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    list->setPalette(palette);
    // Both columns visible without scrolling.
    list->setMinimumWidth(123 + 120 + 2 * list->frameWidth() +
                          list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2);

    const DialogUnits units(font());
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_pUi->nameEdit, m_pUi->valueEdit, m_pUi->updateButton,
                                         m_pUi->insertButton, m_pUi->deleteButton}) {
        w->setFixedWidth(units.X(52));
    }
    // Wide enough for its three dots, not the width of a word button.
    m_pUi->browseButton->setFixedWidth(
        std::max(units.X(16),
                 m_pUi->browseButton->fontMetrics().horizontalAdvance(m_pUi->browseButton->text()) +
                     units.X(8)));
    // One width for all six range boxes, in dialog units, so that it follows the font.
    const int rangeWidth = units.X(30);
    for (QLineEdit* edit : {m_pUi->x1Edit, m_pUi->x2Edit, m_pUi->stepxEdit, m_pUi->y1Edit,
                            m_pUi->y2Edit, m_pUi->stepyEdit}) {
        edit->setFixedWidth(rangeWidth);
    }
    for (QLabel* status :
         {m_pUi->status0, m_pUi->status1, m_pUi->status2, m_pUi->status3, m_pUi->status4}) {
        status->setMinimumWidth(units.X(83));
        // The fixed height in units is a lower bound: a font or style that needs more gets the
        // label's own hint, or the text would be cut.
        status->setFixedHeight(std::max(units.Y(10), status->sizeHint().height()));
    }
    for (QProgressBar* bar : {m_pUi->progress0, m_pUi->progress1, m_pUi->progress2,
                              m_pUi->progress3, m_pUi->progress4, m_pUi->overallProgress}) {
        bar->setRange(0, 100);
        bar->setFixedHeight(units.Y(10));
    }
    // Room for the longest figures the lines can show, so that the group never changes size.
    {
        // A made-up job with long numbers is run through FiguresLine to measure the text. 1023LL
        // << 30 bytes are 1023 GiB, and 359999 seconds are 99 hours, 59 minutes and 59 seconds. If
        // FiguresLine gains a part, it is measured here too, as long as these figures make it
        // appear.
        ProgressFigures most;
        most.m_nDone = most.m_nTotal = most.m_nFailed = most.m_nMissing = 262144;
        most.m_nBytes = 1023LL << 30;
        const QFontMetrics metrics = m_pUi->figuresLabel->fontMetrics();
        int widest = 0;
        for (const QString& line :
             FiguresLine(most, 99999, 359999, false).split(QLatin1Char('\n'))) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        m_pUi->figuresLabel->setMinimumWidth(widest + 2);
        m_pUi->figuresLabel->setMinimumHeight(2 * metrics.lineSpacing());
        m_pUi->moreWorkersLabel->setMinimumHeight(2 * metrics.lineSpacing());
        m_pUi->moreWorkersLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_pUi->figuresLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    // The done line takes the width it is given and two lines, whatever its text; "Make a
    // picture" keeps its place while hidden, so that nothing moves when it appears.
    m_pUi->resultLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_pUi->resultLabel->setFixedHeight(2 * m_pUi->resultLabel->fontMetrics().lineSpacing());
    m_pUi->resultLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    {
        QSizePolicy keep = m_pUi->pictureButton->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_pUi->pictureButton->setSizePolicy(keep);
    }
    m_pUi->tileMap->setFixedSize(units.X(MAP_WIDTH_DLU), units.Y(MAP_HEIGHT_DLU));
    // The size in dialog units is the least the window gets; where the layout needs more, its
    // minimum wins. This has to follow the fixed widths and heights above, because they enter into
    // minimumSizeHint.
    setFixedSize(std::max(units.X(DIALOG_WIDTH_DLU), minimumSizeHint().width()),
                 std::max(units.Y(DIALOG_HEIGHT_DLU), minimumSizeHint().height()));
    // Compares the size just fixed with the room on the screen and, if it is too large, moves the
    // whole layout into a scroll area. It must therefore come after the layout is complete and the
    // size is set.
    FitScreen(true);

    // The map's picture is the button's area less its frame.
    const QSize picture = m_pUi->tileMap->PictureSize();
    // Needs the map's fixed size from above, since PictureSize works from the widget's present
    // size: a map of 200 by 160 pixels less 2 on every side gives a picture of 196 by 156. The
    // display must be set up with the same figures, or CellTip would look up the wrong cell.
    m_pJob->SetupMap(picture.width(), picture.height());
    m_pUi->tileMap->m_cellTip = [this](QPoint pixel) { return CellTip(pixel); };
    connect(m_pUi->previewButton, &QPushButton::clicked, this, &CVeskDlg::OnPreview);

    // What the job reports, on this thread.
    CJobController* job = m_pJob.get();
    connect(job, &CJobController::idleChanged, this, &CVeskDlg::OnIdleChanged);
    connect(job, &CJobController::jobStarted, this, &CVeskDlg::OnJobStarted);
    connect(job, &CJobController::jobEnded, this, &CVeskDlg::OnJobEnded);
    connect(job, &CJobController::figuresDue, this, &CVeskDlg::RefreshFigures);
    connect(job, &CJobController::displayDue, this, &CVeskDlg::RefreshDisplay);
    connect(job, &CJobController::resultText, this, &CVeskDlg::OnResultText);
    connect(job, &CJobController::pictureFinished, this, &CVeskDlg::ApplyControlRules);
    connect(job, &CJobController::startError, this, [this](const QString& text) {
        // The figures on show are the last job's, not of the one that could not start.
        if (m_pJob->IsIdle()) {
            ClearFigures();
        }
        m_pServices->Message(this, LoadString(IDS_APP_TITLE), text,
                             CDialogServices::IconExclamation);
    });
    connect(
        job, &CJobController::workerError, this,
        [this](const QString& caption, const QString& text) {
            // The beginning of the message is compared word for word, so this addition depends on
            // the worker keeping that wording, line break included.
            QString shown = text;
            // The file error's own text names no file: the box says where the tiles go.
            if (text.startsWith(QStringLiteral("Error downloading file:\n")) &&
                m_pJob->LastJob().Output.empty()) {
                // Path is a prefix for file names and need not end in a slash, so a file name "x"
                // is added before the folder is taken: "/data/t_" gives the file "/data/t_x" and
                // the folder "/data", while "/data/t/" gives "/data/t".
                shown +=
                    QStringLiteral("\n\nin the folder ") +
                    QDir::toNativeSeparators(
                        QFileInfo(HomeExpanded(ToQt(m_pJob->LastJob().Path + "x"))).absolutePath());
            }
            m_pServices->Message(this, caption, shown, CDialogServices::IconError);
        });
    connect(job, &CJobController::jobSummary, this, [this](const QString& text) {
        m_pServices->Message(this, LoadString(IDS_APP_TITLE), text,
                             CDialogServices::IconExclamation);
    });
    // Every letter of these controls' texts is a mnemonic of another control already.
    AddKey(m_pUi->sourcesButton, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    AddKey(m_pUi->areaButton, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
    AddKey(m_pUi->outputCombo, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    AddKey(m_pUi->browseButton, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
    AddKey(m_pUi->pauseButton, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    AddKey(m_pUi->openFolderButton, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    AddKey(m_pUi->openTilesButton, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    connect(m_pUi->openFolderButton, &QPushButton::clicked, this, &CVeskDlg::OnOpenFolder);
    connect(m_pUi->areaButton, &QPushButton::clicked, this, &CVeskDlg::OnArea);
    connect(m_pUi->openTilesButton, &QPushButton::clicked, this, &CVeskDlg::OnOpenTiles);
    connect(m_pUi->pictureButton, &QPushButton::clicked, this, &CVeskDlg::OnMakePicture);
    connect(m_pUi->outputCombo, &QComboBox::currentIndexChanged, this,
            &CVeskDlg::OnOutputKindChanged);

    connect(m_pUi->veskButton, &QPushButton::clicked, this, &CVeskDlg::OnVesk);
    connect(m_pUi->pauseButton, &QPushButton::clicked, this, &CVeskDlg::OnPause);
    {
        auto* sources = new QMenu(m_pUi->sourcesButton);
        const std::pair<const char*, SourcePreset> presets[] = {
            {"XYZ tiles ({z}/{x}/{y})", PRESET_XYZ},
            {"TMS tiles (rows from the south)", PRESET_TMS},
            {"WMS GetMap ({bbox})", PRESET_WMS},
            {"WMTS tiles (REST)", PRESET_WMTS},
            {"TileJSON ...", PRESET_TILEJSON},
            {"Quadkey tiles ({q})", PRESET_QUADKEY}};
        for (const auto& [text, preset] : presets) {
            // A plain copy, because a C++17 lambda cannot capture a structured binding, and the
            // action needs the value long after the loop has ended.
            const SourcePreset chosen = preset;
            sources->addAction(QString::fromUtf8(text), this,
                               [this, chosen] { ApplyPreset(chosen); });
        }
        sources->addSeparator();
        sources->addAction(QStringLiteral("From capabilities ..."), this,
                           [this] { OnFromCapabilities(); });
        m_pUi->sourcesButton->setMenu(sources);
    }
    connect(job, &CJobController::pausedChanged, this, &CVeskDlg::ApplyControlRules);
    connect(job, &CJobController::pausedChanged, this, &CVeskDlg::RefreshFigures);
    connect(m_pUi->abortButton, &QPushButton::clicked, this, &CVeskDlg::OnAbort);
    connect(m_pUi->closeButton, &QPushButton::clicked, this, &CVeskDlg::OnCancel);
    connect(m_pUi->browseButton, &QPushButton::clicked, this, &CVeskDlg::OnBrowseFolder);
    connect(m_pUi->advancedButton, &QPushButton::clicked, this, [this] { OnAdvanced(); });
    connect(m_pUi->saveButton, &QPushButton::clicked, this, [this] { OnSaveJobFile(); });
    connect(m_pUi->loadButton, &QPushButton::clicked, this, [this] { OnLoadJobFile(); });
    connect(m_pUi->updateButton, &QPushButton::clicked, this, &CVeskDlg::OnUpdateField);
    connect(m_pUi->insertButton, &QPushButton::clicked, this, &CVeskDlg::OnInsertField);
    connect(m_pUi->deleteButton, &QPushButton::clicked, this, &CVeskDlg::OnDeleteField);
    // textChanged also fires when the code sets a text, which is why OnFieldEditChange tests
    // m_bLockout. The radio buttons below use clicked, which setChecked does not send.
    connect(m_pUi->nameEdit, &QLineEdit::textChanged, this, &CVeskDlg::OnFieldEditChange);
    connect(m_pUi->valueEdit, &QLineEdit::textChanged, this, &CVeskDlg::OnFieldEditChange);
    for (QRadioButton* radio : {m_pUi->noneRadio, m_pUi->getRadio, m_pUi->postRadio}) {
        connect(radio, &QRadioButton::clicked, this, &CVeskDlg::OnFieldEditChange);
    }
    connect(list->header(), &QHeaderView::sectionClicked, this, &CVeskDlg::OnFieldColumnClick);
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CVeskDlg::OnFieldSelectionChanged);

    // The stored record goes into the controls and is read straight back, so that m_settings holds
    // what the controls made of it. The tips come last because their switch is part of the loaded
    // settings.
    LoadSettings();
    UpdateData(true);
    SetIdle(true);
    ApplyToolTips();
}

CVeskDlg::~CVeskDlg() {
    // Stop first, save once, and keep everything the workers use until the last has ended.
    m_pJob->Dispatcher().StopAll();
    // Reads the controls one last time, so it has to run while the widgets still exist, which
    // rules out leaving it to the members' destructors.
    SaveSettings();
    // The preview lets go of the decoder before the job's end stops the decoder's thread.
    m_pPreview.reset();
    m_pJob->Shutdown();
}

CTileMapWidget* CVeskDlg::TileMap() const {
    return m_pUi->tileMap;
}

// Moves the data one way per call: true reads the controls into the record, false writes the
// record into the controls. The old lockout is put back rather than cleared, so that a caller
// which already holds it stays locked out after the call. Returns false when the exchange reports
// a failure.
bool CVeskDlg::UpdateData(bool save) {
    const bool lockout = m_bLockout;
    m_bLockout = true;
    CDataExchange dx(this, *m_pServices, save);
    dx.Text(IDC_URL, m_settings.Url);
    ExchangeOutput(dx, save);
    ExchangeRanges(dx, save);
    dx.Radio({IDC_METHOD_NONE, IDC_METHOD_GET, IDC_METHOD_POST}, m_settings.Method);
    dx.Text(IDC_FIELD_NAME, m_strFieldName);
    dx.Text(IDC_FIELD_VALUE, m_strFieldValue);
    if (save) {
        // The field list is just read here. Rows are written by ReplaceFields, so
        // UpdateData(false) after a change to m_settings.Variables would not show that change.
        m_settings.Variables = Fields();
    } else {
        SetRadioTabStop({m_pUi->noneRadio, m_pUi->getRadio, m_pUi->postRadio});
    }
    m_bLockout = lockout;
    return !dx.Failed();
}

// ApplyControlRules judges by the record (method, field name, area), so what the controls hold is
// taken in first.
void CVeskDlg::OnIdleChanged() {
    UpdateData(true);
    ApplyControlRules();
}

void CVeskDlg::OnJobStarted() {
    m_pUi->resultLabel->clear();
    RefreshFigures();
}

void CVeskDlg::OnJobEnded(const QString& resultLine) {
    QString line = resultLine;
    // Completed and interrupted jobs get different endings. The second line for an interrupted job
    // is the reason the label was given a height of two lines in the constructor.
    if (m_pJob->LastEnd() == JOB_END_COMPLETE) {
        // Where the tiles went: "Open folder" and "Open tiles..." go there too.
        line += QStringLiteral(", into ") +
                QString::fromStdString(CStoreRegistry::Place(m_pJob->LastJob()));
    } else {
        // What is stored stays; skip-existing fetches only the rest.
        const bool skips = m_pJob->LastJob().Skipexist != 0;
        line += QLatin1Char('\n') +
                (skips ? QStringLiteral("To go on, Vesk again: stored tiles are skipped")
                       : QStringLiteral("To go on, Vesk again with \"Skip existing\" (Advanced)"));
        if (!m_strJobFile.isEmpty()) {
            line += QStringLiteral(", or Load %1 later").arg(QFileInfo(m_strJobFile).fileName());
        }
    }
    SetResultLine(line);
    ApplyControlRules();
}

void CVeskDlg::OnResultText(const QString& text) {
    SetResultLine(text);
}

void CVeskDlg::RefreshFigures() {
    ProgressFigures figures;
    std::array<WorkerActivity, CProgressDisplay::MAX_ROWS> activity{};
    double rate = -1;
    qint64 seconds = 0;
    bool ended = false;
    bool paused = false;
    // With nothing to report the labels keep the text they have, so the last figures stay
    // readable.
    if (!m_pJob->Figures(figures, activity, rate, seconds, ended, paused)) {
        return;
    }
    const QString line = FiguresLine(figures, rate, seconds, ended, paused);
    if (m_pUi->figuresLabel->text() != line) {
        m_pUi->figuresLabel->setText(line);
    }
    QLabel* moreLabel = m_pUi->moreWorkersLabel;
    const QString more = BreakToFit(MoreWorkersLine(activity, m_pJob->JobWorkers()),
                                    moreLabel->fontMetrics(), moreLabel->contentsRect().width());
    if (moreLabel->text() != more) {
        moreLabel->setText(more);
    }
}

void CVeskDlg::OnPreview() {
    // Made at the first click and then kept, so later clicks bring the same window back to the
    // front. It works on the job's display and decoder and must not outlive them; the destructor
    // sees to that.
    if (!m_pPreview) {
        m_pPreview = std::make_unique<CPreviewDlg>(this, Display(), Decoder());
    }
    // Passed on at every opening, because ApplyToolTips does not reach this window and the setting
    // may have changed in "Advanced" since the last time.
    m_pPreview->ApplyToolTipsFrom(m_settings.Tooltips != 0);
    m_pPreview->show();
    m_pPreview->raise();
    m_pPreview->activateWindow();
}

// The pixel is in the picture's coordinates, as the tile map has already taken its frame off. A
// point that hits no cell gives an empty text, which the map takes as no tip. Otherwise the tip
// has three lines: the tile's numbers, its name and its state.
QString CVeskDlg::CellTip(QPoint pixel) const {
    int x = 0;
    int y = 0;
    std::uint8_t state = TILE_FREE;
    std::uint8_t mark = MARK_NONE;
    if (!m_pJob->Display().CellAt(pixel.x(), pixel.y(), x, y, state, mark)) {
        return {};
    }
    // The dispatcher's settings are used, not the form's, because the form may have been edited
    // since the job ran. Cell indexes count steps from the start: with X1 10 and Stepx 5, cell 3
    // is tile 10 + 3 * 5 = 25. The sum is made in 64 bits, so that large steps cannot overflow it.
    const JobSettings& job = m_pJob->Dispatcher().Settings();
    // The tile's numbers as its template sees them.
    QString where = QStringLiteral("x %1, y %2")
                        .arg(static_cast<qint64>(job.X1) + static_cast<qint64>(x) * job.Stepx)
                        .arg(static_cast<qint64>(job.Y1) + static_cast<qint64>(y) * job.Stepy);
    if (job.Scheme != 0) {
        where = QStringLiteral("z %1, ").arg(job.Zoom1) + where;
    }
    // The name of the tile in its store, as its file mask made it.
    std::string file = m_pJob->Decoder().NameOf(x, y);
    if (file.empty()) {
        // Not fetched yet: the name its file will get (a {time} in the mask is filled in when
        // the tile is fetched).
        file = ExpandVariables(job.Filemask, job, x, y, 0);
    }
    const char* what = "not fetched yet";
    // The mark is looked at before the state, so a cell marked as failed or missing says so
    // whatever its state is. A cell that matches none of the cases keeps the text set above.
    if (mark == MARK_FAILED) {
        what = "failed";
    } else if (mark == MARK_MISSING) {
        what = "no tile here";
    } else if (state == TILE_BUSY) {
        what = "being fetched";
    } else if (state == TILE_PAGE_DONE) {
        what = "page fetched, its link next";
    } else if (state == TILE_DONE) {
        what = "done";
    }
    return where + QLatin1Char('\n') + ToQt(file) + QLatin1Char('\n') + QLatin1String(what);
}

void CVeskDlg::OnOpenFolder() {
    // An MBTiles job's "folder" is the one that holds its file.
    const JobSettings& last = m_pJob->LastJob();
    // An empty Output means a folder job, whose tiles went to Path. Otherwise the store registry
    // says where the last job's file is, and the lines below turn that into the folder around it.
    const QString path = HomeExpanded(ToQt(
        last.Output.empty() ? m_pJob->Dispatcher().Settings().Path : CStoreRegistry::Place(last)));
    const QFileInfo place(path);
    // A path that is no existing folder gives the one above its last part: for a prefix "/data/t_"
    // that is "/data". For a missing "/data/gone/" it is "/data/gone", which the check below then
    // reports.
    const QString folder = place.isDir() ? place.absoluteFilePath() : place.absolutePath();
    QString problem;
    if (!QFileInfo(folder).isDir()) {
        // Still a pattern here; the folder's name is put in for %1 when the message is shown, once
        // for both problems.
        problem = QStringLiteral("The folder \"%1\" does not exist (any more).");
    } else if (!m_pServices->OpenUrl(QUrl::fromLocalFile(folder))) {
        problem = QStringLiteral("No file manager could open the folder \"%1\".");
    }
    if (!problem.isEmpty()) {
        m_pServices->Message(this, LoadString(IDS_APP_TITLE),
                             problem.arg(QDir::toNativeSeparators(folder)),
                             CDialogServices::IconExclamation);
    }
}

// Works out the enabled states afresh from m_settings, m_nSelField, m_strFieldName and the job,
// not from what the buttons showed before, so it may be called after any change. It does not read
// the controls: text typed since the last UpdateData(true) is not seen.
void CVeskDlg::ApplyControlRules() {
    // Method 0 sends no form, so the field list, its boxes and its buttons go off; any other
    // value, the -1 set in the constructor included, leaves them on.
    const bool formOn = m_settings.Method != 0;
    const bool selected = m_nSelField != -1;
    const bool nameUsable = NameUsable(m_strFieldName);
    const bool idle = m_pJob->IsIdle();
    Ui::VeskDlg& ui = *m_pUi;
    ui.veskButton->setEnabled(idle);
    ui.abortButton->setEnabled(!idle);
    ui.pauseButton->setEnabled(!idle);
    const QString pause = m_pJob->IsPaused() ? QStringLiteral("Resume") : QStringLiteral("Pause");
    if (ui.pauseButton->text() != pause) {
        ui.pauseButton->setText(pause);
    }
    // Once a job has ended, until the next starts.
    ui.openFolderButton->setEnabled(idle && m_pJob->JobEndedOnce());
    ui.previewButton->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui.urlEdit, ui.sourcesButton, ui.pathEdit, ui.browseButton, ui.x1Edit, ui.x2Edit,
             ui.y1Edit, ui.y2Edit, ui.stepxEdit, ui.stepyEdit, ui.noneRadio, ui.getRadio,
             ui.postRadio, ui.advancedButton, ui.saveButton, ui.loadButton}) {
        w->setEnabled(idle);
    }
    ui.fieldList->setEnabled(idle && formOn);
    ui.nameEdit->setEnabled(idle && formOn);
    ui.valueEdit->setEnabled(idle && formOn);
    ui.updateButton->setEnabled(idle && selected && formOn && nameUsable);
    ui.insertButton->setEnabled(idle && formOn && nameUsable);
    ui.deleteButton->setEnabled(idle && selected && formOn);
    // Must come after the lines above: it sets the Vesk button once more, with the added condition
    // that no picture is being made.
    ApplyMapRules();
}

void CVeskDlg::ApplyToolTips() {
    // Two switches, because the map marks itself with ownToolTip and the dialog's number tips
    // therefore pass it by.
    EnableToolTips(m_settings.Tooltips != 0);
    m_pUi->tileMap->EnableCellTips(m_settings.Tooltips != 0);
}

// Returns null for a row outside the list. Callers rely on this by passing m_nSelField as it is,
// which is -1 when no field is selected.
QTreeWidgetItem* CVeskDlg::Row(int row) const {
    return m_pUi->fieldList->topLevelItem(row);
}

void CVeskDlg::AddField(const std::string& name, const std::string& value) {
    const bool lockout = m_bLockout;
    m_bLockout = true;
    auto* item = new QTreeWidgetItem({ToQt(name), ToQt(value)});
    // The list owns the item from here on and deletes it with the row.
    m_pUi->fieldList->addTopLevelItem(item);
    m_bLockout = lockout;
}

// Takes the rows from top to bottom as they stand, so sorting by a column header also changes the
// order in which the fields are saved and handed to a job.
FormFieldList CVeskDlg::Fields() const {
    FormFieldList fields;
    const QTreeWidget* list = m_pUi->fieldList;
    const int count = list->topLevelItemCount();
    fields.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        fields.push_back({FromQt(item->text(0)), FromQt(item->text(1))});
    }
    return fields;
}

// Swaps the whole list for another and leaves no field selected. The argument may be
// m_settings.Variables itself, as LoadSettings passes it, so that list must not be emptied before
// the rows are built from it. The lockout keeps the lost selection from reaching
// OnFieldSelectionChanged, which would clear the name and value texts.
void CVeskDlg::ReplaceFields(const FormFieldList& fields) {
    const bool lockout = m_bLockout;
    m_bLockout = true;
    QTreeWidget* list = m_pUi->fieldList;
    list->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(fields.size()));
    for (const FormField& field : fields) {
        items.push_back(new QTreeWidgetItem({ToQt(field.m_strName), ToQt(field.m_strValue)}));
    }
    list->addTopLevelItems(items);
    m_nSelField = -1;
    m_settings.Variables = fields;
    m_bLockout = lockout;
}

void CVeskDlg::LoadSettings() {
    m_pStore->Load(m_settings);
    ReplaceFields(m_settings.Variables);
    m_nSelField = -1;
    UpdateData(false);
}

void CVeskDlg::SaveSettings() {
    // Once only, whatever path the window's end takes.
    if (m_bSaved) {
        return;
    }
    m_bSaved = true;
    UpdateData(true);
    JobSettings settings = m_settings;
    settings.Variables = Fields();
    m_pStore->Save(settings);
}

// Returns -1 when no row is selected. It asks for the selection and not for the current row,
// because the two can differ: a row can lose its selection and keep the focus.
int CVeskDlg::SelectedRow() const {
    // The last selected row (at most one is).
    const QTreeWidget* list = m_pUi->fieldList;
    int selected = -1;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->isSelected()) {
            selected = i;
        }
    }
    return selected;
}

void CVeskDlg::SelectRow(int row) {
    QTreeWidget* list = m_pUi->fieldList;
    QTreeWidgetItem* item = Row(row);
    if (item == nullptr) {
        return;
    }
    // Makes the row both current and the one selected. Unless the lockout is on, the change runs
    // OnFieldSelectionChanged before this call returns, and that is what sets m_nSelField and
    // fills the two boxes.
    list->selectionModel()->setCurrentIndex(
        list->indexFromItem(item), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CVeskDlg::OnFieldSelectionChanged(const QItemSelection& selected,
                                       const QItemSelection& deselected) {
    // The code that moves rows about under the lockout sets m_nSelField itself afterwards.
    if (m_bLockout) {
        return;
    }
    // A row that has lost its selection and is not the focused row either has no state
    // left: such a report changes nothing.
    if (selected.isEmpty()) {
        const QModelIndex current = m_pUi->fieldList->currentIndex();
        bool keepsFocus = false;
        for (const QModelIndex& index : deselected.indexes()) {
            if (current.isValid() && index.row() == current.row()) {
                keepsFocus = true;
            }
        }
        if (!keepsFocus) {
            return;
        }
    }
    // Read from the list rather than from the report, which names just what has changed. With
    // nothing selected this is -1, Row gives null, and the name and value are cleared.
    m_nSelField = SelectedRow();
    if (QTreeWidgetItem* item = Row(m_nSelField)) {
        m_strFieldName = FromQt(item->text(0));
        m_strFieldValue = FromQt(item->text(1));
    } else {
        m_strFieldName.clear();
        m_strFieldValue.clear();
    }
    UpdateData(false);
    SetIdle(true);
}

void CVeskDlg::OnUpdateField() {
    UpdateData(true);
    // The button is disabled without a selection, but the row is checked here as well, since
    // m_nSelField may be -1.
    QTreeWidgetItem* item = Row(m_nSelField);
    if (item == nullptr) {
        return;
    }
    item->setText(0, ToQt(m_strFieldName));
    item->setText(1, ToQt(m_strFieldValue));
    m_pUi->fieldList->scrollToItem(item);
}

void CVeskDlg::OnInsertField() {
    UpdateData(true);
    // The new row has to be added before the old one is deselected. That deselection runs
    // OnFieldSelectionChanged, which can clear m_strFieldName and m_strFieldValue, and the row
    // would then be added empty.
    AddField(m_strFieldName, m_strFieldValue);
    QTreeWidget* list = m_pUi->fieldList;
    if (QTreeWidgetItem* old = Row(m_nSelField)) {
        old->setSelected(false);
    }
    // Selecting the new last row makes it the current row and shows its texts.
    SelectRow(list->topLevelItemCount() - 1);
    // m_nSelField already names the new row, because selecting it ran OnFieldSelectionChanged.
    if (QTreeWidgetItem* item = Row(m_nSelField)) {
        list->scrollToItem(item);
    }
}

void CVeskDlg::OnDeleteField() {
    QTreeWidget* list = m_pUi->fieldList;
    if (QTreeWidgetItem* item = Row(m_nSelField)) {
        // Locked out while the row goes, because Qt may report a changed selection or move the
        // focus to a neighbouring row. OnFieldSelectionChanged would take that neighbour as the
        // chosen field. Selection and current row are then both cleared, to match the -1 set
        // below.
        const bool lockout = m_bLockout;
        m_bLockout = true;
        delete item;
        list->selectionModel()->clearSelection();
        list->selectionModel()->clearCurrentIndex();
        m_bLockout = lockout;
    }
    m_nSelField = -1;
    SetIdle(true);
}

// Sorts the fields by the clicked column, ascending, by rewriting the texts of the existing items
// instead of moving the items. Focus, selection and m_nSelField belong to positions, so they are
// carried over to where their field has gone. Fields with equal keys keep their order, and a
// second click on the same header changes nothing.
void CVeskDlg::OnFieldColumnClick(int column) {
    if (column < 0 || column > 1) {
        return;
    }
    QTreeWidget* list = m_pUi->fieldList;
    const int count = list->topLevelItemCount();
    if (count == 0) {
        return;
    }
    const FormFieldList fields = Fields();
    const int selectedRow = SelectedRow();
    const int focusRow = list->currentIndex().isValid() ? list->currentIndex().row() : -1;

    // Byte order, as a plain C string comparison would give: "B" before "a", "10" before "9".
    std::vector<int> order(static_cast<std::size_t>(count));
    // order[i] is the old row that ends up in place i. For the names "c", "a", "b" it becomes 1,
    // 2, 0 after the sort.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const FormField& fa = fields[static_cast<std::size_t>(a)];
        const FormField& fb = fields[static_cast<std::size_t>(b)];
        return column == 0 ? fa.m_strName < fb.m_strName : fa.m_strValue < fb.m_strValue;
    });
    // The reverse of order, from old row to new place. With order 1, 2, 0 it is 2, 0, 1, so a
    // selection on "c" in row 0 moves to row 2.
    std::vector<int> newIndex(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        newIndex[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = i;
    }
    // Maps "no row" to itself, so -1 for focus, selection or m_nSelField stays -1.
    auto moved = [&](int oldRow) {
        return oldRow < 0 || oldRow >= count ? -1 : newIndex[static_cast<std::size_t>(oldRow)];
    };

    const bool lockout = m_bLockout;
    m_bLockout = true;
    for (int i = 0; i < count; ++i) {
        const FormField& field =
            fields[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
        QTreeWidgetItem* item = list->topLevelItem(i);
        item->setText(0, ToQt(field.m_strName));
        item->setText(1, ToQt(field.m_strValue));
    }
    QItemSelectionModel* selection = list->selectionModel();
    selection->clearSelection();
    // NoUpdate moves the focus without selecting anything; the selection is set separately below,
    // because the focused row and the selected row need not be the same.
    if (const int row = moved(focusRow); row != -1) {
        selection->setCurrentIndex(list->indexFromItem(Row(row)), QItemSelectionModel::NoUpdate);
    }
    if (const int row = moved(selectedRow); row != -1) {
        selection->select(list->indexFromItem(Row(row)),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Mapped by hand, since OnFieldSelectionChanged was locked out during the changes above.
    m_nSelField = moved(m_nSelField);
    m_bLockout = lockout;
}

void CVeskDlg::OnFieldEditChange() {
    if (m_bLockout) {
        return;
    }
    SetIdle(true);
}

void CVeskDlg::OnVesk() {
    UpdateData(true);
    // A file kind chosen with no file named would otherwise run as a folder job.
    if (m_nOutputKind != 0 && m_strOutputFile.empty()) {
        const CStoreDriver& kind = *m_outputKinds[static_cast<std::size_t>(m_nOutputKind)];
        m_pServices->Message(this, LoadString(IDS_APP_TITLE),
                             QStringLiteral("Name the ") + ToQt(kind.Label()) +
                                 QStringLiteral(" for the tiles, or choose \"") +
                                 ToQt(m_outputKinds.front()->Label()) + QStringLiteral("\"."),
                             CDialogServices::IconExclamation);
        m_pUi->pathEdit->setFocus();
        return;
    }
    // A copy goes to the job, so that later edits in the form do not depend on, or reach, the
    // settings it was started with.
    JobSettings job = m_settings;
    job.Variables = Fields();
    if (!ConfirmStart(job)) {
        return;
    }
    // Cleared only once the questions are answered with yes. After a no the flag stays, and the
    // next start of a loaded job file asks again.
    m_bAskTarget = false;
    m_pJob->Start(job);
}

// Returns whether the job may start. Up to two questions are put, and a no to either ends it:
// first where the tiles go, if the job comes from a loaded file or writes into a hidden folder,
// then the size, if the job is very large.
bool CVeskDlg::ConfirmStart(const JobSettings& job) {
    CAreaPlan plan;
    // A plan that cannot be made is refused by the start itself, with its reason.
    if (!plan.Init(PlanSettingsOf(job)).empty()) {
        return true;
    }
    const std::vector<std::string> names = SampleNames(job, plan);
    QString first;
    QString where;
    QStringList samples;
    if (!job.Output.empty()) {
        first = QDir::cleanPath(QFileInfo(HomeExpanded(ToQt(job.Output))).absoluteFilePath());
        where = QStringLiteral("The tiles go into the file\n  ") + first;
    } else {
        const QString path = HomeExpanded(ToQt(job.Path));
        // Path and name are joined as plain text, just as a prefix works. cleanPath then folds out
        // any "..", which InHiddenHomeFolder needs because it compares the parts of the path as
        // written: "a/../.config/x" becomes ".config/x".
        for (const std::string& name : names) {
            samples << QDir::cleanPath(QFileInfo(path + ToQt(name)).absoluteFilePath());
        }
        // Without a sample name, "x" stands in for one, so that absolutePath below still finds the
        // folder for a path that is just a prefix.
        first = samples.isEmpty()
                    ? QDir::cleanPath(QFileInfo(path + QLatin1Char('x')).absoluteFilePath())
                    : samples.front();
        where =
            QStringLiteral("The tiles go into the folder\n  ") + QFileInfo(first).absolutePath();
        if (!samples.isEmpty()) {
            // A job with a single tile gives the same name twice; it is shown once.
            samples.removeDuplicates();
            where +=
                QStringLiteral("\nas files such as\n  ") + samples.join(QStringLiteral("\n  "));
        }
    }
    const bool hidden = InHiddenHomeFolder(first);
    if (m_bAskTarget || hidden) {
        QString text;
        // If both reasons hold, the text names the hidden folder and leaves the job file out; it
        // is one question either way.
        if (hidden) {
            text = QStringLiteral(
                "This job writes into a hidden folder of your home folder, "
                "where programs keep their settings.\n\n");
        } else {
            text = QStringLiteral("This job comes from the job file %1.\n\n")
                       .arg(QFileInfo(m_strJobFile).fileName());
        }
        text += where + QStringLiteral("\n\nStart the job?");
        if (!m_pServices->AskYesNo(this, LoadString(IDS_APP_TITLE), text)) {
            return false;
        }
    }
    const std::uint64_t tiles = plan.JobTileCount();
    if (tiles > ASK_ABOVE_TILES) {
        // The hours are rounded up: 1000001 tiles make 20000 seconds, and (20000 + 3599) / 3600
        // gives 6. Exactly 1000000 tiles do not ask.
        const QString text = QStringLiteral(
                                 "This job has %1 tiles; at 50 tiles a second it takes about %2 "
                                 "hours.\n\nStart the job?")
                                 .arg(ToQt(FormatCount(tiles)))
                                 .arg(static_cast<qulonglong>((tiles / 50 + 3599) / 3600));
        if (!m_pServices->AskYesNo(this, LoadString(IDS_APP_TITLE), text)) {
            return false;
        }
    }
    return true;
}

void CVeskDlg::ApplyPreset(SourcePreset preset) {
    UpdateData(true);
    // The server the URL box names already stays; the path is the kind's usual one.
    const QUrl typed(ToQt(m_settings.Url));
    QString base = QStringLiteral("http://localhost");
    bool placeholder = true;
    // Counts as a server only with a host and with http or https. Scheme and authority are kept,
    // so a port stays, while the old path and query are replaced by the preset's.
    if (typed.isValid() && !typed.host().isEmpty() &&
        (typed.scheme() == QStringLiteral("http") || typed.scheme() == QStringLiteral("https"))) {
        base = typed.scheme() + QStringLiteral("://") + typed.authority();
        placeholder = false;
    }
    QString url;
    std::int32_t scheme = SCHEME_XYZ;
    switch (preset) {
        case PRESET_XYZ:
            url = base + QStringLiteral("/{z}/{x}/{y}.png");
            break;
        case PRESET_TMS:
            url = base + QStringLiteral("/tms/1.0.0/layer/{z}/{x}/{y}.png");
            // The one preset whose rows are counted from the south; the others that reach the end
            // of this method keep SCHEME_XYZ.
            scheme = SCHEME_TMS;
            break;
        case PRESET_WMS:
            url = base + QStringLiteral(
                             "/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=&STYLES="
                             "&SRS=EPSG:3857&BBOX={bbox}&WIDTH={width}&HEIGHT={height}"
                             "&FORMAT=image/png");
            break;
        case PRESET_WMTS:
            // Row before column here, unlike the XYZ template; swapping them would fetch other
            // tiles without any error in the template itself.
            url = base + QStringLiteral("/wmts/layer/default/GoogleMapsCompatible/{z}/{y}/{x}.png");
            break;
        case PRESET_TILEJSON:
            // A TileJSON document names its own template: it is read like capabilities.
            OnFromCapabilities();
            // Leaves before the lines that write a preset into the record, because the source
            // dialog applies its own result through ApplySource.
            return;
        case PRESET_QUADKEY:
            url = base + QStringLiteral("/tiles/{q}.png");
            break;
    }
    // A preset replaces more than the URL: the form method is switched off and the earlier file
    // mask is lost. The new mask has a folder for the zoom level and one for the column, so tiles
    // of different levels cannot take each other's names.
    m_settings.Url = FromQt(url);
    m_settings.Method = 0;
    m_settings.Scheme = scheme;
    m_settings.Filemask = "{z}/{x}/{y}.png";
    m_settings.Checktiles = 1;
    UpdateData(false);
    ApplyControlRules();
    m_pUi->urlEdit->setFocus();
    // With no server typed yet, the stand-in one is selected: typing the server replaces it.
    if (placeholder) {
        m_pUi->urlEdit->setSelection(0, static_cast<int>(base.size()));
    }
}

void CVeskDlg::OnFromCapabilities() {
    UpdateData(true);
    CSourceDlg source(this, *m_pServices, m_settings);
    if (source.exec() == QDialog::Accepted) {
        ApplySource(source);
    }
}

void CVeskDlg::ApplySource(const CSourceDlg& source) {
    UpdateData(true);
    std::string error;
    // On failure the reason is shown and the method ends before the controls are rewritten or the
    // focus moves.
    if (!source.ApplyTo(m_settings, error)) {
        m_pServices->Message(this, LoadString(IDS_APP_TITLE), ToQt(error),
                             CDialogServices::IconExclamation);
        return;
    }
    m_settings.Checktiles = 1;
    UpdateData(false);
    ApplyControlRules();
    // The layer brought its area and zoom levels: where the tiles go is the next choice.
    m_pUi->outputCombo->setFocus();
}

void CVeskDlg::OnPause() {
    // The button's text is not touched here: the controller's pausedChanged signal runs
    // ApplyControlRules, which puts "Resume" or "Pause" on it.
    if (m_pJob->IsPaused()) {
        m_pJob->Resume();
    } else {
        m_pJob->Pause();
    }
}

// Remembers the job file and shows its name in the title; an empty path brings the plain title
// back. With `loaded` set, the next start asks where the tiles go, and the figures on show are
// cleared because they belong to an earlier job.
void CVeskDlg::SetJobFile(const QString& path, bool loaded) {
    m_strJobFile = path;
    if (loaded) {
        m_bAskTarget = true;
        ClearFigures();
    }
    setWindowTitle(path.isEmpty()
                       ? m_strCaption
                       : QFileInfo(path).fileName() + QStringLiteral(" - ") + m_strCaption);
}

QString CVeskDlg::JobFileFolder() const {
    return m_strJobFile.isEmpty() ? QDir::homePath() : QFileInfo(m_strJobFile).absolutePath();
}

void CVeskDlg::SetResultLine(const QString& text) {
    // Each line cut to the width the group gives it, so that a long message (a picture's
    // error) never widens the window; the whole text is the label's tip.
    QLabel* label = m_pUi->resultLabel;
    const QFontMetrics metrics = label->fontMetrics();
    const int width = label->contentsRect().width();
    QStringList lines = text.split(QLatin1Char('\n'));
    bool cut = false;
    for (QString& line : lines) {
        // elidedText gives a line back unchanged when it fits, so a difference means that
        // something was cut. The lines are handled one by one, since the width applies to each of
        // them and not to the whole text.
        const QString shown = metrics.elidedText(line, Qt::ElideRight, width);
        cut = cut || shown != line;
        line = shown;
    }
    label->setText(lines.join(QLatin1Char('\n')));
    // When nothing was cut, the empty tip also removes one that an earlier, longer result left
    // behind.
    label->setToolTip(cut ? text : QString());
}

void CVeskDlg::ClearFigures() {
    m_pUi->figuresLabel->clear();
    m_pUi->moreWorkersLabel->clear();
    m_pUi->resultLabel->clear();
}

void CVeskDlg::OnAbort() {
    m_pJob->Abort();
}

void CVeskDlg::OnCancel() {
    // An idle window closes through the base class. Calling the dialog's own reject here would
    // come straight back to this method and not end.
    if (m_pJob->IsIdle()) {
        CTipsDlg::reject();
        return;
    }
    // A yes stops the job but does not close the window; that takes another request once the job
    // is idle.
    if (m_pServices->AskYesNo(this, LoadString(IDS_APP_TITLE),
                              QStringLiteral("You can't close application while\ndownload is in "
                                             "progress.\n\nStop downloading now ?"))) {
        OnAbort();
    }
}

// Escape and the window's close button arrive here through QDialog, so they ask the same question
// as the "Close" button while a job runs.
void CVeskDlg::reject() {
    OnCancel();
}

void CVeskDlg::contextMenuEvent(QContextMenuEvent* event) {
    // The window has no system menu to extend; the dialog's own menu carries the command.
    const QString text = LoadString(IDS_ABOUTBOX);
    if (text.isEmpty()) {
        return;
    }
    QMenu menu(this);
    menu.addAction(text, this, &CVeskDlg::OnAbout);
    menu.exec(event->globalPos());
}

void CVeskDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CVeskDlg::OnBrowseFolder() {
    // One button serves both outputs: with a file kind chosen it picks a file instead of a folder.
    if (m_nOutputKind != 0) {
        OnBrowseOutput();
        return;
    }
    const QString current = m_pUi->pathEdit->text();
    // The typed text is a starting point only if it is an existing folder; a prefix or an
    // unfinished path starts in the home folder.
    const QString start = QFileInfo(current).isDir() ? current : QDir::homePath();
    QString folder = m_pServices->FolderName(this, start);
    if (folder.isEmpty()) {
        return;
    }
    // File names are appended to the path as they are.
    if (!folder.endsWith(QLatin1Char('/'))) {
        // Without the slash, the folder "/data/tiles" and the name "1.png" would join to
        // "/data/tiles1.png", a file beside the folder.
        folder += QLatin1Char('/');
    }
    m_pUi->pathEdit->setText(folder);
    m_settings.Path = FromQt(folder);
}

void CVeskDlg::OnAdvanced() {
    RunAdvancedDialog(this, m_settings, *m_pServices);
    // The advanced dialog works directly on m_settings, where the tips' switch may have changed.
    ApplyToolTips();
}

// The leading :: in the body picks the free function of the same name; without it the name would
// be looked up in the class and find this member. OnLoadJobFile does the same.
void CVeskDlg::OnSaveJobFile() {
    ::OnSaveJobFile(*this);
}

void CVeskDlg::OnLoadJobFile() {
    ::OnLoadJobFile(*this);
}

void CVeskDlg::RefreshDisplay() {
    m_pJob->FrameStarted();
    m_pJob->Display().CopyTo(m_snapshot);
    // The version tells whether the copy differs from what the controls show; if not, they are
    // left alone and no repaint is caused.
    if (m_snapshot.m_nVersion == m_nShownVersion) {
        return;
    }
    m_nShownVersion = m_snapshot.m_nVersion;
    Ui::VeskDlg& ui = *m_pUi;
    QLabel* const statuses[] = {ui.status0, ui.status1, ui.status2, ui.status3, ui.status4};
    QProgressBar* const bars[] = {ui.progress0, ui.progress1, ui.progress2, ui.progress3,
                                  ui.progress4};
    // The two arrays above hold five widgets, so ROWS must not be greater than 5.
    for (int i = 0; i < CProgressDisplay::ROWS; ++i) {
        const QString text = ToQt(m_snapshot.m_status[static_cast<std::size_t>(i)]);
        if (statuses[i]->text() != text) {
            statuses[i]->setText(text);
        }
        bars[i]->setValue(m_snapshot.m_bars[static_cast<std::size_t>(i)]);
    }
    ui.overallProgress->setValue(m_snapshot.m_nOverall);
    ui.tileMap->SetPicture(m_snapshot.m_map);
}

// --- Maps: the area, the MBTiles output and the picture ------------------------------------

void CVeskDlg::ExchangeRanges(CDataExchange& dx, bool save) {
    // An area makes its own ranges: the boxes show its first zoom level and the typed ranges
    // stay in the record for when the area is cleared.
    if (HasAreaJob(m_settings)) {
        // When saving, nothing is read with an area set: the boxes then hold derived numbers, and
        // taking them in would overwrite the typed ranges.
        if (!save) {
            CAreaPlan plan;
            // Init gives an empty text on success. If the plan fails or has no zoom level, the
            // boxes are emptied, so that they do not go on showing numbers of an earlier area.
            if (plan.Init(PlanSettingsOf(m_settings)).empty() && plan.ZoomCount() > 0) {
                const ZoomRanges& zoom = plan.Zoom(0);
                const TileRange& first = zoom.m_ranges[0];
                // The columns run from the first range's start to the last range's end, while both
                // rows come from the first range. The boxes are therefore right as long as all
                // ranges of a level cover the same rows.
                const TileRange& last = zoom.m_ranges[static_cast<std::size_t>(zoom.m_nRanges - 1)];
                const std::pair<QLineEdit*, std::int64_t> shown[] = {
                    {m_pUi->x1Edit, first.m_nX1}, {m_pUi->x2Edit, last.m_nX2},
                    {m_pUi->y1Edit, first.m_nY1}, {m_pUi->y2Edit, first.m_nY2},
                    {m_pUi->stepxEdit, 1},        {m_pUi->stepyEdit, 1}};
                for (const auto& [edit, value] : shown) {
                    edit->setText(QString::number(value));
                }
            } else {
                for (QLineEdit* edit : {m_pUi->x1Edit, m_pUi->x2Edit, m_pUi->y1Edit, m_pUi->y2Edit,
                                        m_pUi->stepxEdit, m_pUi->stepyEdit}) {
                    edit->clear();
                }
            }
        }
        return;
    }
    dx.Int(IDC_X1, m_settings.X1);
    dx.Int(IDC_X2, m_settings.X2);
    dx.Int(IDC_Y1, m_settings.Y1);
    dx.Int(IDC_Y2, m_settings.Y2);
    dx.Int(IDC_STEPX, m_settings.Stepx);
    dx.Int(IDC_STEPY, m_settings.Stepy);
}

// The two directions use different guides. When showing, the record decides: a filled Output means
// a file kind, which is found by the file's name. When saving, the chosen m_nOutputKind decides
// whether the box's text is the folder's path or the file's name.
void CVeskDlg::ExchangeOutput(CDataExchange& dx, bool save) {
    // One box for where the tiles go: the folder's path or the MBTiles file, as the choice
    // beside its label says. The other one's text is kept for a change of mind.
    if (!save) {
        // Has a third case without a branch: if the record and m_strOutputFile are both empty,
        // m_nOutputKind stays as it is. That keeps a file kind on show when it has been chosen but
        // no file has been named yet.
        if (!m_settings.Output.empty()) {
            // A file that no kind takes shows as the first kind's, and its start says why not.
            m_nOutputKind = m_outputKinds.size() > 1 ? 1 : 0;
            for (std::size_t kind = 1; kind < m_outputKinds.size(); ++kind) {
                if (m_outputKinds[kind]->Identify(m_settings.Output)) {
                    m_nOutputKind = static_cast<int>(kind);
                    break;
                }
            }
            m_strOutputFile = m_settings.Output;
        } else if (!m_strOutputFile.empty()) {
            // The record names no file any more (a job file without one was loaded).
            m_nOutputKind = 0;
        }
        // Can send currentIndexChanged, which would call UpdateData again from inside this
        // exchange; the lockout held by UpdateData makes OnOutputKindChanged return at once.
        m_pUi->outputCombo->setCurrentIndex(m_nOutputKind);
        // An empty box for a file says how to name one; the folder's box stays as it was.
        m_pUi->pathEdit->setPlaceholderText(
            m_nOutputKind == 0
                ? QString()
                : QStringLiteral("Type the ") +
                      ToQt(m_outputKinds[static_cast<std::size_t>(m_nOutputKind)]->Label()) +
                      QStringLiteral("'s name, or pick it with \"...\""));
    }
    // The choice is between the two strings themselves, so when saving, the text goes into the
    // chosen one and the other keeps what it had.
    dx.Text(IDC_PATH, m_nOutputKind == 0 ? m_settings.Path : m_strOutputFile);
    if (save) {
        // Emptied for a folder job, because a filled Output is what marks a file job in the rest
        // of this dialog.
        m_settings.Output = m_nOutputKind != 0 ? m_strOutputFile : std::string();
    }
}

void CVeskDlg::OnOutputKindChanged(int index) {
    if (m_bLockout) {
        return;
    }
    // The box's text belongs to the old choice; then the new one's text is shown.
    UpdateData(true);
    // Changed only after the controls were read, as ExchangeOutput still needed the old kind to
    // know whose text the box held. An index outside the list, such as the -1 of a box without a
    // choice, becomes the folder.
    m_nOutputKind = index > 0 && index < static_cast<int>(m_outputKinds.size()) ? index : 0;
    // Has to be set before the controls are written: ExchangeOutput works out the kind from Output
    // again, and a file name left there would switch the choice back from the folder.
    m_settings.Output = m_nOutputKind != 0 ? m_strOutputFile : std::string();
    UpdateData(false);
    SetIdle(true);
}

// The second half of ApplyControlRules, for what depends on the area, the job's tiles and the
// picture. It reads the same record and job state and likewise does not look at the controls.
void CVeskDlg::ApplyMapRules() {
    Ui::VeskDlg& ui = *m_pUi;
    const bool area = HasAreaJob(m_settings);
    for (QLineEdit* edit :
         {ui.x1Edit, ui.x2Edit, ui.y1Edit, ui.y2Edit, ui.stepxEdit, ui.stepyEdit}) {
        // Read-only rather than disabled, so an area's ranges can still be selected and copied;
        // clearing the area makes the boxes editable again.
        edit->setReadOnly(area);
    }
    const QString summary = AreaSummary(m_settings);
    if (ui.areaLabel->text() != summary) {
        ui.areaLabel->setText(summary);
    }
    const bool idle = m_pJob->IsIdle();
    const bool ended = m_pJob->JobEndedOnce();
    const bool picture = m_pJob->PictureRunning();
    ui.areaButton->setEnabled(idle);
    // A look at the tiles waits for the job that writes them; a window open on them closes,
    // so that no reader holds a file that the job writes and closes.
    ui.openTilesButton->setEnabled(idle);
    if (!idle) {
        // Finds the windows that OnOpenTiles made with this dialog as their parent. Closing one
        // deletes it later, from the event loop, so the list being walked here stays valid.
        for (CBrowseDlg* browse : findChildren<CBrowseDlg*>()) {
            browse->close();
        }
    }
    // The picture reads the job's tiles: no new job writes them meanwhile.
    ui.veskButton->setEnabled(idle && !picture);
    ui.outputCombo->setEnabled(idle);
    // A picture needs tiles with a place on the map: a finished job with a scheme.
    ui.pictureButton->setVisible(ended && m_pJob->LastJob().Scheme != 0);
    // Visible and enabled are separate: while a new job or a picture runs, the button can stay in
    // view but cannot be pressed.
    ui.pictureButton->setEnabled(idle && ended && !picture);
}

void CVeskDlg::OnArea() {
    UpdateData(true);
    CAreaDlg area(this, *m_pServices, m_settings);
    if (area.exec() == QDialog::Accepted) {
        ApplyArea(area);
    }
}

void CVeskDlg::OnOpenTiles() {
    UpdateData(true);
    // No pointer is kept: the window deletes itself when it is closed, and several can be open at
    // a time. It opens the job as the form describes it now, which need not be the last one that
    // ran.
    auto* browse = new CBrowseDlg(this, *m_pServices, m_settings.Tooltips != 0);
    browse->setAttribute(Qt::WA_DeleteOnClose);
    browse->show();
    browse->OpenJob(m_settings);
}

void CVeskDlg::ApplyArea(const CAreaDlg& area) {
    // The boxes must be read before the area enters the record: once HasAreaJob is true,
    // ExchangeRanges no longer reads them, and ranges typed just before would be lost.
    // UpdateData(false) then shows the area's ranges, or the typed ones again if the area was
    // cleared.
    UpdateData(true);
    area.CopyTo(m_settings);
    UpdateData(false);
    ApplyControlRules();
}

void CVeskDlg::OnBrowseOutput() {
    // Needs a file kind to be chosen; OnBrowseFolder calls this only when m_nOutputKind is not 0.
    const CStoreDriver& kind = *m_outputKinds[static_cast<std::size_t>(m_nOutputKind)];
    QString file = m_pServices->OutputFileName(this, ToQt(kind.Label()), ToQt(kind.FileFilter()),
                                               ToQt(kind.Suffix()));
    if (file.isEmpty()) {
        return;
    }
    // A name that the kind does not recognise gets its suffix: "world" with the suffix "abc"
    // becomes "world.abc". Otherwise ExchangeOutput could not tell the kind from the name when it
    // next shows the record.
    if (!kind.Identify(FromQt(file))) {
        file += QLatin1Char('.') + ToQt(kind.Suffix());
    }
    m_pUi->pathEdit->setText(file);
    // Kept in both places: m_strOutputFile holds the name while the folder is chosen, and Output
    // makes the record a file job at once.
    m_strOutputFile = FromQt(file);
    m_settings.Output = m_strOutputFile;
}

void CVeskDlg::OnMakePicture() {
    // The picture reads the stored tiles, so it must not begin while a job writes them or while
    // another picture is being made.
    if (m_pJob->PictureRunning() || !m_pJob->IsIdle()) {
        return;
    }
    const QString picture = m_pServices->OutputFileName(
        this, QStringLiteral("Make a picture"), QStringLiteral("GeoTIFF pictures (*.tif *.tiff)"),
        QStringLiteral("tif"));
    if (picture.isEmpty()) {
        return;
    }
    m_pJob->MakePicture(picture);
    // Run right after the start, so that the Vesk and picture buttons go off if the picture is now
    // being made; pictureFinished runs the same rules again at its end.
    ApplyControlRules();
}
