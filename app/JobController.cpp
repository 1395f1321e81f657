#include "app/JobController.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <thread>

#include "app/TileDecoder.h"
#include "output/MosaicRunner.h"
#include "output/TileStores.h"

namespace {

// At most one repaint of the progress group per frame.
constexpr int FRAME_MS = 16;
// The figures line changes a few times a second, not with every tile.
constexpr int FIGURES_MS = 250;

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}
std::string FromQt(const QString& text) {
    return text.toStdString();
}

}  // namespace

CJobController::CJobController(CWorkerFactory& factory, QObject* parent)
    : QObject(parent), m_jobStart(TileStores()), m_dispatcher(*this, factory, m_display) {
    m_jobStart.SetShapeReader(&m_shapes);
    // The display model changes on worker threads; the UI thread repaints from a copy.
    m_display.m_onChanged = [this] {
        if (!m_bRefreshPending.exchange(true)) {
            QMetaObject::invokeMethod(this, &CJobController::OnDisplayChanged,
                                      Qt::QueuedConnection);
        }
    };
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &CJobController::displayDue);
    m_sinceRefresh.start();
    m_figuresTimer.setInterval(FIGURES_MS);
    connect(&m_figuresTimer, &QTimer::timeout, this, &CJobController::figuresDue);
}

CJobController::~CJobController() {
    Shutdown();
}

void CJobController::SetupMap(int width, int height) {
    m_display.SetupMap(width, height);
    if (m_pDecoder) {
        return;
    }
    // The finished tiles' images, read off the UI thread.
    m_pDecoder = std::make_unique<CTileDecoder>(m_display);
    m_pDecoder->m_onDecoded = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_pDecoder) {
                    m_pDecoder->ApplyDecoded();
                }
            },
            Qt::QueuedConnection);
    };
}

void CJobController::Shutdown() {
    if (m_bShutDown) {
        return;
    }
    m_bShutDown = true;
    // Stop first, and keep everything the workers use until the last has ended.
    m_dispatcher.StopAll();
    m_bClosing = true;
    WaitForWorkers();
    // The decoder's thread ends: after that nothing but this thread reports changes.
    m_pDecoder.reset();
    m_display.m_onChanged = nullptr;
    if (m_pMosaic) {
        // A picture half made is of no use; the program removes its partial file.
        m_pMosaic->disconnect();
        m_pMosaic->kill();
        m_pMosaic->waitForFinished(5000);
    }
}

void CJobController::WaitForWorkers() {
    // A worker may be waiting for an error box on this thread: deliver such calls (they
    // return at once while closing) until every worker has ended and been reaped.
    while (!m_dispatcher.IsIdle()) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        OnWorkerFinished();
        if (m_dispatcher.IsIdle()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CJobController::OnWorkerFinished() {
    // The reaping closes the store: no reader of its file may be open then.
    if (m_pDecoder) {
        m_pDecoder->WithoutSource([this] { m_dispatcher.OnWorkerFinished(); });
    } else {
        m_dispatcher.OnWorkerFinished();
    }
}

void CJobController::Start(const JobSettings& job) {
    m_startingJob = job;
    // The store of the new job is opened (and the old one's let go) with no reader open.
    if (m_pDecoder) {
        m_pDecoder->WithoutSource([this, &job] { m_jobStart.Start(m_dispatcher, *this, job); });
    } else {
        m_jobStart.Start(m_dispatcher, *this, job);
    }
}

void CJobController::Abort() {
    if (m_bJobRunning) {
        m_bAbortRequested = true;
    }
    m_dispatcher.OnAbort();
}

void CJobController::Pause() {
    if (m_bIdle || m_dispatcher.IsPaused()) {
        return;
    }
    m_dispatcher.Pause();
    m_pauseClock.start();
    emit pausedChanged(true);
}

void CJobController::Resume() {
    if (!m_dispatcher.IsPaused()) {
        return;
    }
    m_dispatcher.Resume();
    EndPauseTime();
    emit pausedChanged(false);
}

void CJobController::SetIdle(bool idle) {
    m_bIdle = idle;
    if (m_bClosing) {
        return;
    }
    emit idleChanged(idle);
    if (!idle && !m_bJobRunning) {
        JobStarted();
    }
    if (idle) {
        // The job's last texts, bars and map are on screen as soon as it is over.
        emit displayDue();
        if (m_bJobRunning) {
            JobEnded();
        }
    }
}

void CJobController::JobStarted() {
    m_bJobRunning = true;
    m_bFolderReady = false;
    m_bAbortRequested = false;
    m_bJobError = false;
    m_nJobWorkers = m_dispatcher.Settings().Maxsockets;
    m_lastJob = m_startingJob;
    m_strPicture.clear();
    // Sized before the workers start, and not changed while they run: all blocks of the job.
    m_nJobTiles = static_cast<std::int64_t>(m_dispatcher.JobTileCount());
    m_nJobMs = 0;
    m_nPausedMs = 0;
    m_pauseClock.invalidate();
    m_jobClock.start();
    m_rate.Reset();
    m_figuresTimer.start();
    if (m_pDecoder) {
        // The job's tiles are read back from its own store, whatever its kind.
        const CStoreDriver* driver = m_jobStart.Driver();
        CTileDecoder::SourceOpener open;
        if (driver != nullptr) {
            open = [driver, job = m_lastJob](std::string& error) {
                return driver->OpenSource(job, error);
            };
        }
        m_pDecoder->SetSource(std::move(open));
        m_pDecoder->SetJobRunning(true);
    }
    emit jobStarted();
}

void CJobController::EndPauseTime() {
    if (m_pauseClock.isValid()) {
        m_nPausedMs += m_pauseClock.elapsed();
        m_pauseClock.invalidate();
    }
}

void CJobController::JobEnded() {
    EndPauseTime();
    m_nJobMs = m_jobClock.elapsed() - m_nPausedMs;
    m_bJobRunning = false;
    m_figuresTimer.stop();
    if (m_pDecoder) {
        m_pDecoder->Poll();
        m_pDecoder->SetJobRunning(false);
    }
    emit figuresDue();
    ProgressFigures figures;
    std::array<WorkerActivity, CProgressDisplay::MAX_ROWS> activity{};
    CopyFigures(figures, activity);
    const JobEnd end = m_bJobError         ? JOB_END_ERROR
                       : m_bAbortRequested ? JOB_END_ABORTED
                                           : JOB_END_COMPLETE;
    m_bFolderReady = true;
    m_lastEnd = end;
    emit jobEnded(ResultLine(end, figures, JobMs() / 1000));
}

qint64 CJobController::JobMs() const {
    if (!m_bJobRunning) {
        return m_nJobMs;
    }
    return m_jobClock.elapsed() - m_nPausedMs -
           (m_pauseClock.isValid() ? m_pauseClock.elapsed() : 0);
}

void CJobController::CopyFigures(
    ProgressFigures& figures,
    std::array<WorkerActivity, CProgressDisplay::MAX_ROWS>& activity) const {
    m_display.CopyFigures(figures, activity);
    if (m_lastJob.Scheme != 0) {
        // The display counts the current block; the figures line is about the whole job.
        figures.m_nDone = static_cast<std::int64_t>(m_dispatcher.JobTilesDone());
        figures.m_nTotal = static_cast<std::int64_t>(m_dispatcher.JobTileCount());
        if (!m_bJobRunning && m_dispatcher.IsIdle()) {
            figures.m_nMissing = m_dispatcher.MissingCount();
        }
    }
    if (figures.m_nTotal == 0) {
        figures.m_nTotal = m_nJobTiles;
    }
}

bool CJobController::Figures(ProgressFigures& figures,
                             std::array<WorkerActivity, CProgressDisplay::MAX_ROWS>& activity,
                             double& rate, qint64& seconds, bool& ended, bool& paused) {
    paused = false;
    if (!m_jobClock.isValid()) {
        return false;
    }
    CopyFigures(figures, activity);
    const qint64 ms = JobMs();
    rate = -1;
    if (m_bJobRunning && m_pauseClock.isValid()) {
        paused = true;
    } else if (m_bJobRunning) {
        rate = m_rate.Add(static_cast<double>(ms) / 1000.0, figures.m_nDone);
    } else if (ms > 0) {
        rate = static_cast<double>(figures.m_nDone) * 1000.0 / static_cast<double>(ms);
    }
    seconds = ms / 1000;
    ended = !m_bJobRunning;
    return true;
}

void CJobController::OnDisplayChanged() {
    if (m_refreshTimer.isActive()) {
        return;
    }
    const qint64 elapsed = m_sinceRefresh.elapsed();
    if (elapsed >= FRAME_MS) {
        emit displayDue();
    } else {
        m_refreshTimer.start(static_cast<int>(FRAME_MS - elapsed));
    }
}

void CJobController::FrameStarted() {
    // Cleared before the copy, so a change made during it schedules the next frame.
    m_bRefreshPending = false;
    if (m_pDecoder) {
        m_pDecoder->Poll();
    }
    m_refreshTimer.stop();
    m_sinceRefresh.restart();
}

void CJobController::ShowStartError(const std::string& text) {
    if (m_bJobRunning) {
        m_bJobError = true;  // a worker could not start
    }
    emit startError(ToQt(text));
}

void CJobController::ShowWorkerError(const std::string& caption, const std::string& text) {
    auto show = [this, &caption, &text] {
        if (m_bClosing) {
            return;
        }
        m_bJobError = true;
        emit workerError(ToQt(caption), ToQt(text));
    };
    if (QThread::currentThread() == thread()) {
        show();
        return;
    }
    if (m_bClosing) {
        return;
    }
    // The worker holds the host lock and waits for the box; the UI thread never takes that
    // lock, so this cannot deadlock.
    QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
}

void CJobController::ShowJobSummary(int failed, const std::vector<std::string>& firstErrors) {
    // A store that could not keep the tiles leads the texts (it is no failed tile): the box
    // names it for what it is, and the job did not succeed.
    const bool storeFailed = !m_dispatcher.StoreError().empty() && !firstErrors.empty();
    QString text;
    std::size_t first = 0;
    if (storeFailed) {
        text = QStringLiteral("The tiles could not all be kept:\n\n") + ToQt(firstErrors[0]);
        first = 1;
    }
    if (failed > 0) {
        text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) +
                (failed == 1 ? QStringLiteral("1 tile failed.")
                             : QStringLiteral("%1 tiles failed.").arg(failed));
    }
    for (std::size_t i = first; i < firstErrors.size(); ++i) {
        text += QStringLiteral("\n\n") + ToQt(firstErrors[i]);
    }
    QString line;
    if (storeFailed && !m_bJobRunning) {
        m_lastEnd = JOB_END_ERROR;
        ProgressFigures figures;
        std::array<WorkerActivity, CProgressDisplay::MAX_ROWS> activity{};
        CopyFigures(figures, activity);
        line = ResultLine(JOB_END_ERROR, figures, JobMs() / 1000);
    }
    // Queued: reaping has finished and the job's last state is on screen before the box opens.
    QMetaObject::invokeMethod(
        this,
        [this, text, line] {
            if (m_bClosing) {
                return;
            }
            if (!line.isEmpty()) {
                emit jobEnded(line);
            }
            emit jobSummary(text);
        },
        Qt::QueuedConnection);
}

void CJobController::PostWorkerFinished() {
    QMetaObject::invokeMethod(
        this, [this] { OnWorkerFinished(); }, Qt::QueuedConnection);
}

void CJobController::MakePicture(const QString& picture) {
    if (m_pMosaic || !m_bIdle) {
        return;
    }
    std::string from = CStoreRegistry::Place(m_lastJob);
    if (from.rfind("~/", 0) == 0) {
        from = FromQt(QDir::homePath()) + from.substr(1);
    }
    m_strPicture = picture;
    m_pMosaic = std::make_unique<QProcess>();
    QStringList args;
    for (const std::string& arg : MosaicArguments(m_lastJob, from, FromQt(picture))) {
        args << ToQt(arg);
    }
    m_pMosaic->setProgram(ToQt(MosaicProgram()));
    m_pMosaic->setArguments(args);
    m_pMosaic->setProcessChannelMode(QProcess::SeparateChannels);
    connect(m_pMosaic.get(), &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) {
                OnPictureFinished(exitCode, status != QProcess::NormalExit);
            });
    connect(m_pMosaic.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            OnPictureFinished(-1, false);
        }
    });
    emit resultText(QStringLiteral("Making the picture ..."));
    m_pMosaic->start();
}

void CJobController::OnPictureFinished(int exitCode, bool crashed) {
    if (!m_pMosaic) {
        return;
    }
    QString text;
    if (exitCode == 0 && !crashed) {
        text = QStringLiteral("Picture saved: ") + m_strPicture;
    } else if (exitCode < 0) {
        text = QStringLiteral("Picture failed: cannot run ") + m_pMosaic->program() +
               QStringLiteral(": ") + m_pMosaic->errorString();
    } else {
        // The program's own last word says why.
        const QStringList lines = QString::fromLocal8Bit(m_pMosaic->readAllStandardError())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        text = QStringLiteral("Picture failed: ") +
               (lines.isEmpty()
                    ? (crashed ? QStringLiteral("vesk-mosaic crashed")
                               : QStringLiteral("vesk-mosaic ended with status %1").arg(exitCode))
                    : lines.last().trimmed());
    }
    // Deleted once its signal has returned.
    m_pMosaic.release()->deleteLater();
    emit resultText(text);
    emit pictureFinished();
}
