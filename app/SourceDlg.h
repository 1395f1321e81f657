#pragma once
// "From capabilities ...": reads a WMS or WMTS capabilities document or a TileJSON document
// from its address (off the UI thread) and offers the layers it lists, with their titles,
// formats and extent. "OK" makes the chosen layer the job's source.

#include <QDialog>
#include <memory>
#include <string>
#include <thread>

#include "engine/JobSettings.h"
#include "source/SourceDocument.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class CDialogServices;

class CSourceDlg : public QDialog {
    Q_OBJECT
public:
    // `job`: the proxy and time-outs of the fetch, and the address it starts from.
    CSourceDlg(QWidget* parent, CDialogServices& services, const JobSettings& job);
    ~CSourceDlg() override;

    QLineEdit* Address() const { return m_pAddress; }
    QTreeWidget* Layers() const { return m_pLayers; }
    QLabel* Status() const { return m_pStatus; }
    // "Read": fetches the address; the list fills (or the status line says why not) later.
    void OnRead();
    bool Reading() const { return m_fetch.joinable() && !m_bFetched; }
    // Takes a document's text as if it had been fetched; false with the reason shown.
    bool ShowDocument(const std::string& text);

    // The chosen layer into `settings`: URL, method, scheme, zoom levels, area and, where it
    // is the classic one, the file mask. False with the reason (and nothing changed).
    bool ApplyTo(JobSettings& settings, std::string& error) const;

    void accept() override;

private:
    void OnFetched(bool ok, SourceDocument document, const std::string& url,
                   const std::string& read, const std::string& error);
    void ShowLayers(SourceDocument document);

    CDialogServices& m_services;
    JobSettings m_job;
    QLineEdit* m_pAddress = nullptr;
    QPushButton* m_pRead = nullptr;
    QTreeWidget* m_pLayers = nullptr;
    QLabel* m_pStatus = nullptr;
    QPushButton* m_pOk = nullptr;
    SourceDocument m_document;
    bool m_bDocument = false;
    std::thread m_fetch;
    bool m_bFetched = false;
};

// The address of the capabilities of the server that `url` names: a WMS GetMap address gives
// its GetCapabilities; any other address is offered as it is.
QString CapabilitiesAddress(const QString& url);
