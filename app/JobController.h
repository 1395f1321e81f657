#pragma once
// The GUI's job runner, of the same shape as the command line's: it starts a job through the
// one job start, owns the job's dispatcher, its display model and the reader of its tiles'
// images, is the dispatcher's view, and keeps the job's figures, the last job's settings and
// the picture made from it. Every callback of the dispatcher reaches the dialog on the UI
// thread, as a signal; the dialog edits the settings and shows what the signals say.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgressText.h"
#include "engine/JobSettings.h"
#include "engine/JobStart.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "shape/ShapeProgram.h"

class CTileDecoder;
class CWorkerFactory;
class QProcess;

class CJobController : public QObject, public CDispatcherView {
    Q_OBJECT
public:
    // `factory` makes the workers; not owned.
    explicit CJobController(CWorkerFactory& factory, QObject* parent = nullptr);
    ~CJobController() override;

    CTileDispatcher& Dispatcher() { return m_dispatcher; }
    const CTileDispatcher& Dispatcher() const { return m_dispatcher; }
    CProgressDisplay& Display() { return m_display; }
    const CProgressDisplay& Display() const { return m_display; }
    CTileDecoder& Decoder() { return *m_pDecoder; }
    const CTileDecoder& Decoder() const { return *m_pDecoder; }

    // Sizes the map's picture and starts reading the finished tiles' images.
    void SetupMap(int width, int height);

    // Starts `job` through the job start; a refusal arrives as startError.
    void Start(const JobSettings& job);
    void Abort();
    // Pause: the workers finish the tiles they hold and get no new one until Resume. A stop
    // or the job's end clears it.
    void Pause();
    void Resume();
    bool IsPaused() const { return m_dispatcher.IsPaused() && !m_bIdle; }
    // The window closes: stop the job, let no box open any more, wait for every worker to
    // end and stop the picture. Once.
    void Shutdown();

    bool IsIdle() const { return m_bIdle; }
    // A job has ended: "Open folder" has something to show, a picture can be made.
    bool JobEndedOnce() const { return m_bFolderReady; }
    // How the last job ended.
    JobEnd LastEnd() const { return m_lastEnd; }
    // The job that ran last (or runs), as it was started.
    const JobSettings& LastJob() const { return m_lastJob; }

    // The figures of the job so far (the whole job's, not the current block's), with the
    // plan's size before the first tile has reported.
    void CopyFigures(ProgressFigures& figures,
                     std::array<WorkerActivity, CProgressDisplay::MAX_ROWS>& activity) const;
    // The figures line's numbers: false before the first job. `rate` is -1 where none is
    // known yet; `ended` once the job is over; `paused` while it is paused (the seconds leave
    // out the time paused).
    bool Figures(ProgressFigures& figures,
                 std::array<WorkerActivity, CProgressDisplay::MAX_ROWS>& activity, double& rate,
                 qint64& seconds, bool& ended, bool& paused);
    int JobWorkers() const { return m_nJobWorkers; }

    // The picture of the last job's tiles into `picture` (a .tif) by vesk-mosaic; its outcome
    // arrives as resultText, its end as pictureFinished.
    void MakePicture(const QString& picture);
    bool PictureRunning() const { return m_pMosaic != nullptr; }

    // The display model changed: the dialog repaints (at most once per frame).
    void FrameStarted();

    // CDispatcherView
    void ShowStartError(const std::string& text) override;
    void ShowWorkerError(const std::string& caption, const std::string& text) override;
    void PostWorkerFinished() override;
    void SetIdle(bool idle) override;
    void ShowJobSummary(int failed, const std::vector<std::string>& firstErrors) override;

signals:
    // Idle or running; the dialog reads its controls and enables them.
    void idleChanged(bool idle);
    // Paused or going on.
    void pausedChanged(bool paused);
    // A job has started (the figures start again) or ended (`resultLine` says how).
    void jobStarted();
    void jobEnded(const QString& resultLine);
    // The figures line is due.
    void figuresDue();
    // The display model changed; the dialog copies and draws it.
    void displayDue();
    // The boxes: a refused start, a worker's error (the worker waits until it returns), the
    // summary of a job that went on after failed tiles.
    void startError(const QString& text);
    void workerError(const QString& caption, const QString& text);
    void jobSummary(const QString& text);
    // The line under the progress group, for the picture.
    void resultText(const QString& text);
    void pictureFinished();

private:
    void JobStarted();
    void JobEnded();
    void EndPauseTime();
    void OnDisplayChanged();
    void OnWorkerFinished();
    void WaitForWorkers();
    void OnPictureFinished(int exitCode, bool crashed);
    qint64 JobMs() const;

    CProgressDisplay m_display;
    // Makes the store of each job; it outlives the dispatcher that uses the store.
    // A job's shape, read by the vesk-shape program (GDAL stays out of this one).
    CShapeProgram m_shapes;
    CJobStart m_jobStart;
    CTileDispatcher m_dispatcher;
    bool m_bIdle = true;
    std::atomic<bool> m_bClosing{false};
    bool m_bShutDown = false;

    // At most one repaint per frame.
    std::atomic<bool> m_bRefreshPending{false};
    QTimer m_refreshTimer;
    QElapsedTimer m_sinceRefresh;

    // The job as the figures line sees it: from SetIdle(false) to the reaping.
    bool m_bJobRunning = false;
    bool m_bAbortRequested = false;
    bool m_bJobError = false;
    bool m_bFolderReady = false;
    JobEnd m_lastEnd = JOB_END_COMPLETE;
    int m_nJobWorkers = 0;
    std::int64_t m_nJobTiles = 0;
    QElapsedTimer m_jobClock;
    qint64 m_nJobMs = 0;  // the whole job's time, once it has ended
    // Time spent paused is no job time: the rate and the time left stand still meanwhile.
    qint64 m_nPausedMs = 0;
    QElapsedTimer m_pauseClock;
    QTimer m_figuresTimer;
    CRateWindow m_rate;

    // The job being started, and the last that started: its store, its picture.
    JobSettings m_startingJob;
    JobSettings m_lastJob;
    std::unique_ptr<QProcess> m_pMosaic;
    QString m_strPicture;

    // After the display, so that it goes first: its thread draws into the display.
    std::unique_ptr<CTileDecoder> m_pDecoder;
};
