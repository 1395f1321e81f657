#pragma once
// The main dialog: the job's settings, the form-field editor, start and abort, the progress
// rows and the tile map. Its job controller runs the jobs; the dialog shows what it reports.

#include <QItemSelection>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/JobController.h"
#include "app/TipsDlg.h"
#include "engine/JobSettings.h"

namespace Ui {
class VeskDlg;
}

class CAreaDlg;
class CSourceDlg;
class CDataExchange;
class CDialogServices;
class CPreviewDlg;
class CTileDecoder;
class CSettingsStore;
class CTileMapWidget;
class CWorkerFactory;
class QTreeWidgetItem;

class CVeskDlg : public CTipsDlg {
    Q_OBJECT
public:
    // Null arguments select the user's settings store, real message boxes and network
    // workers; tests pass their own. None of them is owned.
    explicit CVeskDlg(CSettingsStore* store = nullptr, CDialogServices* services = nullptr,
                      CWorkerFactory* factory = nullptr);
    ~CVeskDlg() override;

    // The record the controls edit. Its `Variables` are the list's rows as of the last
    // reading of the controls; Fields() is always current.
    JobSettings& Settings() { return m_settings; }
    // true: controls into the record (stops at the first rejected integer and returns
    // false); false: the record into the controls.
    bool UpdateData(bool save);
    // Records idle or running and enables the controls accordingly (as the job does).
    void SetIdle(bool idle) { m_pJob->SetIdle(idle); }
    bool IsIdle() const { return m_pJob->IsIdle(); }
    // The dialog's tooltips follow Settings().Tooltips.
    void ApplyToolTips();
    // All rows replaced, none current.
    void ReplaceFields(const FormFieldList& fields);
    // The rows in display order.
    FormFieldList Fields() const;
    void AddField(const std::string& name, const std::string& value);
    int CurrentField() const { return m_nSelField; }
    CDialogServices& Services() { return *m_pServices; }

    CJobController& Job() { return *m_pJob; }
    CTileDispatcher& Dispatcher() { return m_pJob->Dispatcher(); }
    CProgressDisplay& Display() { return m_pJob->Display(); }
    CTileMapWidget* TileMap() const;

    // The settings store, read once at initialisation and written once at destruction.
    void LoadSettings();
    void SaveSettings();

    // Handlers, public so that tests and the other dialogs can drive them.
    void OnVesk();
    void OnAbort();
    void OnCancel();
    void OnUpdateField();
    void OnInsertField();
    void OnDeleteField();
    void OnFieldColumnClick(int column);
    void OnFieldEditChange();
    void OnAbout();
    // The "..." beside the path: a folder picker; the chosen folder gets its trailing "/".
    void OnBrowseFolder();
    virtual void OnAdvanced();
    virtual void OnSaveJobFile();
    virtual void OnLoadJobFile();

    // The source presets: each fills the URL (on the host the URL box names, if any), the
    // method, the tile scheme, a map file mask and the tile check.
    enum SourcePreset {
        PRESET_XYZ,
        PRESET_TMS,
        PRESET_WMS,
        PRESET_WMTS,
        PRESET_TILEJSON,
        PRESET_QUADKEY
    };
    void ApplyPreset(SourcePreset preset);
    // "From capabilities ...": the layer list of a WMS, WMTS or TileJSON source.
    virtual void OnFromCapabilities();
    // The chosen layer's source, area and zoom levels into the job; the output choice then has
    // the focus.
    void ApplySource(const CSourceDlg& source);

    // "Pause" while a job runs: the workers finish their tiles and take no new one; the same
    // button then says "Resume".
    void OnPause();
    // The job file the settings came from or went to last ("" none): the title names it and
    // Save and Load start in its folder. `loaded`: the settings came from it, so the next
    // start asks first where the tiles go.
    void SetJobFile(const QString& path, bool loaded);
    const QString& JobFile() const { return m_strJobFile; }
    // Where Save and Load start: the job file's folder, else the home folder.
    QString JobFileFolder() const;
    // The figures and done lines of the last job, cleared (they belong to no job shown now).
    void ClearFigures();
    // The line under the progress group: how the last job or picture went.
    void SetResultLine(const QString& text);

    // Brings the progress rows and the map up to date with the display model now.
    void RefreshDisplay();
    // Brings the figures line and the line of the workers without a row up to date now.
    void RefreshFigures();
    // "Open folder" after a job: the job's folder in the file manager.
    void OnOpenFolder();
    // "Preview": the map large, with zoom and pan; it stays open beside the dialog.
    void OnPreview();
    CPreviewDlg* Preview() const { return m_pPreview.get(); }
    CTileDecoder& Decoder() { return m_pJob->Decoder(); }
    // The tip of the tile map's cell under a picture pixel: the tile's {x} and {y} (and {z}
    // with a scheme), its file and its state; empty outside the plan.
    QString CellTip(QPoint pixel) const;

    // Maps: "Area ..." opens the Area dialog; ApplyArea takes an accepted dialog's values.
    void OnArea();
    // "Open tiles..." opens a window on the job's tiles (or on tiles the user picks there).
    void OnOpenTiles();
    void ApplyArea(const CAreaDlg& area);
    // The "..." beside "MBTiles file": a save picker for the .mbtiles file.
    void OnBrowseOutput();
    // "Make a picture" after a job with a scheme: asks for the .tif and runs vesk-mosaic;
    // the done line tells how it went.
    void OnMakePicture();
    bool PictureRunning() const { return m_pJob->PictureRunning(); }
    // The job that ran last (or runs), as it was started.
    const JobSettings& LastJob() const { return m_pJob->LastJob(); }

protected:
    // Escape and the window's close button arrive here: both go through the close gate.
    void reject() override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnFieldSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void ApplyControlRules();
    void SelectRow(int row);
    int SelectedRow() const;
    QTreeWidgetItem* Row(int row) const;
    // What the job controller reports.
    void OnIdleChanged();
    void OnJobStarted();
    void OnJobEnded(const QString& resultLine);
    void OnResultText(const QString& text);
    // Maps: the range boxes' values and the output choice, and what is enabled.
    void ExchangeRanges(CDataExchange& dx, bool save);
    void ExchangeOutput(CDataExchange& dx, bool save);
    void OnOutputKindChanged(int index);
    void ApplyMapRules();
    // Puts the dialog into a scroll area when its screen is too small for it.
    // The questions before a start: where the tiles go (a job from a file, a hidden folder of
    // the home folder) and a job of more than a million tiles. False: the user said no.
    bool ConfirmStart(const JobSettings& job);

    std::unique_ptr<Ui::VeskDlg> m_pUi;
    std::unique_ptr<CSettingsStore> m_pOwnStore;
    std::unique_ptr<CDialogServices> m_pOwnServices;
    std::unique_ptr<CWorkerFactory> m_pOwnFactory;
    CSettingsStore* m_pStore;
    CDialogServices* m_pServices;

    JobSettings m_settings;
    std::string m_strFieldName;
    std::string m_strFieldValue;
    std::int32_t m_nSelField = -1;
    // Control notifications are ignored while the controls are being exchanged.
    bool m_bLockout = false;
    bool m_bSaved = false;
    QString m_strJobFile;
    QString m_strCaption;       // the window's own, before a job file's name joins it
    bool m_bAskTarget = false;  // a job file was loaded and not started since

    // Runs the jobs; after the factory it uses.
    std::unique_ptr<CJobController> m_pJob;
    CProgressDisplay::Snapshot m_snapshot;
    std::uint64_t m_nShownVersion = ~std::uint64_t{0};

    // The output choice's kinds: the folder first, then each kind of file, as registered.
    std::vector<const CStoreDriver*> m_outputKinds;
    int m_nOutputKind = 0;
    std::string m_strOutputFile;  // the file typed or chosen, also while "Folder" is

    // After the job controller, so that it goes first: it reads the display and the decoder.
    std::unique_ptr<CPreviewDlg> m_pPreview;
};
