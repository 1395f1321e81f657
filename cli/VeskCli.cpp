/*
 * Runs one vesk-cli call from its argument list to its exit status. Run parses the options,
 * answers help, version, merge and verify directly, and otherwise builds one JobSettings from
 * defaults, a stored or job file, overrides and a source document, and passes it to a plan, dry
 * run, picture or job. Job and dry run loop on the calling thread: they wait briefly for finished
 * workers, report them to the dispatcher and poll the interrupt flag. Helpers that may end the run
 * early return a status of 0 or more, or -1 to go on. Counts and the first error stay in CCliRun
 * for the closing report.
 */
#include "cli/VeskCli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/CliOptions.h"
#include "cli/CliView.h"
#include "cli/DryRunFactory.h"
#include "cli/JsonText.h"
#include "cli/TerminalDisplay.h"
#include "engine/JobBlocks.h"
#include "engine/JobFile.h"
#include "engine/JobStart.h"
#include "engine/NameCheck.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "geo/AreaPlan.h"
#include "geo/GeoArea.h"
#include "geo/GeoShape.h"
#include "geo/PlanText.h"
#include "net/Worker.h"
#include "output/FileStoreStart.h"
#include "output/MbtilesFormat.h"
#include "output/MbtilesMerge.h"
#include "output/MbtilesStore.h"
#include "output/MosaicRunner.h"
#include "output/ShardCheck.h"
#include "output/TileStores.h"
#include "shape/ShapeProgram.h"
#include "source/SourceFetch.h"
#include "source/SourceJob.h"

#include "cli/StoredSettings.h"

#ifndef VESK_VERSION
// Used only when the build defines no VESK_VERSION of its own; --version prints it.
#define VESK_VERSION "1.0.0"
#endif

namespace {

// The longest one pass of a wait loop sleeps. It bounds how late Ctrl-C is noticed and how late
// the progress line is redrawn: with 50 ms a quiet loop still comes round about 20 times a second.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// The fetched tiles after which a job's size is estimated.
constexpr std::int64_t ESTIMATE_TILES = 20;
// The upper bound that Run checks Maxsockets against. The message there spells out "1 and 32" as
// text, so the two must change together.
constexpr int MAX_SOCKETS = 32;

// Removes CR and LF from the end only, so "a\r\nb\r\n" becomes "a\r\nb". The callers add one
// newline themselves, and a text that brought its own would leave blank lines in the output. The
// empty test comes first because back() on an empty string is undefined.
std::string TrimTrailingNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// One run of the program: options, settings, then a dry run or a job.
// A job's shape in a file of its own while vesk-mosaic reads it; removed with the object.
class CCutFile {
public:
    // A fresh object owns no file; Write creates it, and the destructor removes it.
    CCutFile() = default;
    ~CCutFile();
    // Not copyable: two objects with the same path would both remove the file, the first of them
    // while the other still needs it.
    CCutFile(const CCutFile&) = delete;
    CCutFile& operator=(const CCutFile&) = delete;
    bool Write(const std::string& text, std::string& error);
    const std::string& Path() const { return m_strPath; }

private:
    // Empty until Write has created the file, which tells the destructor that there is nothing to
    // remove.
    std::string m_strPath;
};

// Holds what outlives a single step of the run: the parsed options, the shape reader shared by
// plan, job and picture, and the counts and first error that PrintSummary and PrintJson read.
// Nothing resets these fields, so one object serves one Run.
class CCliRun {
public:
    // Keeps a reference to the environment, which must therefore outlive the run. The two output
    // streams are dereferenced here without a test, so both pointers must be set; the interrupt
    // flag, signal number, width function and worker factory may be left out.
    explicit CCliRun(CliEnvironment& env) : m_env(env), m_out(*env.m_pOut), m_err(*env.m_pErr) {}

    int Run(const std::vector<std::string>& args);

private:
    int Usage(const std::string& error);
    bool LoadSettings(JobSettings& settings);
    // --source: lists the layers, or fills the chosen layer's settings; -1 goes on.
    int ApplySource(JobSettings& settings);
    int DryRun(JobSettings settings);
    int PrintPlan(const JobSettings& settings);
    int Merge();
    int Verify();
    // A shard whose MBTiles file is complete already ends at once (0), one that another run
    // is writing ends with CLI_EXIT_BUSY; -1 goes on with the job.
    int ShardShortcut(const JobSettings& settings);
    bool ShardBusy(const JobSettings& settings);
    // The picture of `settings`' tiles (its Output file, or its Path and Filemask) at `zoom`.
    int Mosaic(const JobSettings& settings, const std::string& from);
    // Starts the job: one block as typed, or with a scheme or a shard the plan's blocks.
    bool StartJob(CJobStart& start, CTileDispatcher& dispatcher, CCliView& view,
                  const JobSettings& settings, bool dryRun);
    int RunJob(const JobSettings& settings);
    void PrintErrors(CCliView& view, CTerminalDisplay& display);
    void PrintSummary(int status, const JobFigures& figures, std::int32_t failed,
                      std::int32_t missing, const JobSettings& settings);
    void PrintJson(const char* outcome, int status, const JobFigures& figures, std::int32_t failed,
                   std::int32_t missing = 0);
    int Width() const;
    // Reads a job's shape only when it has one.
    CShapeProgram m_shapes;
    // Without an interrupt flag in the environment the run counts as never interrupted.
    bool Interrupted() const { return m_env.m_pInterrupt != nullptr && m_env.m_pInterrupt->load(); }
    // 130 for Ctrl-C, 128 + the signal's number for SIGTERM and SIGHUP.
    int InterruptedStatus() const {
        // A signal number outside 1 to 63, or no number at all, falls back to the status for
        // Ctrl-C. SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
        const int number = m_env.m_pSignal != nullptr ? m_env.m_pSignal->load() : 0;
        return number > 0 && number < 64 ? 128 + number : CLI_EXIT_INTERRUPTED;
    }
    // Puts the escape sequence before the text and the reset sequence after it, so the colour does
    // not run on into later output. Without colour the text comes back unchanged, which keeps
    // escape codes out of files and pipes.
    std::string Coloured(const char* code, const std::string& text, bool bColor) const {
        return bColor ? std::string(code) + text + "\x1b[0m" : text;
    }

    CliEnvironment& m_env;
    std::ostream& m_out;
    std::ostream& m_err;
    CCliOptions m_options;
    // Stored tiles that were no images and were fetched again.
    std::uint64_t m_nRefetched = 0;
    // Re-checked stored tiles that the server found unchanged.
    std::uint64_t m_nUnchanged = 0;
    // The first error report of the job.
    bool m_bError = false;
    // Caption and text of the first worker error. The text is also set without m_bError, for a
    // store error, failed tiles, an incomplete job or a busy shard, which is why PrintJson tests
    // both.
    std::string m_strErrorCaption;
    std::string m_strErrorText;
};

// Runs on every way out of Mosaic, early returns included, so the temporary shape file does not
// stay behind.
CCutFile::~CCutFile() {
    if (!m_strPath.empty()) {
        ::unlink(m_strPath.c_str());
    }
}

// Creates a file with a unique name in the temporary directory and fills it with the text. On
// failure it returns false with the reason in error. The object remembers a single path, so it is
// meant for one call.
bool CCutFile::Write(const std::string& text, std::string& error) {
    // mkstemp needs the six X at the end of the name and overwrites them in place, hence the
    // writable buffer from path.data(). Afterwards path holds the real name.
    std::string path = (std::filesystem::temp_directory_path() / "vesk-cut-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    // Stored before the text is written, so that the destructor also removes a file whose writing
    // failed.
    m_strPath = path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the stream is tested: buffered text may reach the disk only here, and a full
    // disk would otherwise go unnoticed.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Prints the message with the hint to --help and returns the usage status, so that a caller can
// write "return Usage(...)". LoadSettings calls it for the message alone.
int CCliRun::Usage(const std::string& error) {
    m_err << "vesk-cli: " << error << "\n"
          << "Try 'vesk-cli --help' for more information.\n";
    return CLI_EXIT_USAGE;
}

// Falls back to 80 columns when the environment has no width function or it reports zero or less.
// RunJob asks again for each Tick, so a resized terminal is followed while the job runs.
int CCliRun::Width() const {
    const int width = m_env.m_widthFn ? m_env.m_widthFn() : 80;
    return width > 0 ? width : 80;
}

// Builds the settings in layers: the defaults the caller passes in, then the stored settings or a
// job file, then the options. Each failure prints its own message, so Run only has to return the
// usage status.
bool CCliRun::LoadSettings(JobSettings& settings) {
    if (m_options.m_source == CCliOptions::Source::STORED) {
        std::string error;
        if (!LoadStoredSettings(settings, error)) {
            std::string text = "--stored is not available: ";
            text += error;
            Usage(text);
            return false;
        }
    } else if (m_options.m_source == CCliOptions::Source::JOB_FILE) {
        std::string error;
        if (!ReadJobFile(m_options.m_strJobFile, settings, error)) {
            m_err << "vesk-cli: cannot read job file " << m_options.m_strJobFile << ": "
                  << TrimTrailingNewlines(error) << "\n";
            return false;
        }
    }
    // Applied last so that an option beats the loaded value: with Maxsockets=4 in the job file and
    // --set Maxsockets=8, the job gets 8.
    if (!m_options.ApplyOverrides(settings)) {
        Usage(m_options.m_strError);
        return false;
    }
    return true;
}

// The order of the tests is the order of precedence among the options: --help wins over --merge,
// and --merge over --verify. Everything down to Verify works without job settings; everything
// after it shares the one settings object built here. Returns the exit status of the process.
int CCliRun::Run(const std::vector<std::string>& args) {
    // Nothing asked for: the placeholder job of the defaults is nobody's job.
    if (args.empty()) {
        m_err << CliUsage();
        return CLI_EXIT_USAGE;
    }
    if (!m_options.Parse(args)) {
        return Usage(m_options.m_strError);
    }
    if (m_options.m_bHelp) {
        m_out << CliUsage();
        return CLI_EXIT_OK;
    }
    if (m_options.m_bVersion) {
        m_out << "vesk-cli " << VESK_VERSION << "\n";
        return CLI_EXIT_OK;
    }
    if (!m_options.m_strMergeOut.empty()) {
        return Merge();
    }
    if (!m_options.m_verifyFiles.empty()) {
        return Verify();
    }
    JobSettings settings;
    if (!LoadSettings(settings)) {
        return CLI_EXIT_USAGE;
    }
    // Comes after LoadSettings because ApplySource reads a Grid the options may have set and must
    // know which keys were given, so that the source does not replace them.
    if (!m_options.m_strSource.empty()) {
        if (const int status = ApplySource(settings); status >= 0) {
            return status;
        }
    }
    std::string outputError;
    // Asked only for its answer: a target that no registered store takes is refused here, before a
    // picture is made, a job file saved or a tile fetched.
    if (TileStores().ForJob(settings, outputError) == nullptr) {
        return Usage(outputError);
    }
    if (!m_options.m_strMosaic.empty() && !m_options.m_strFrom.empty()) {
        // A picture of tiles fetched before; no job.
        return Mosaic(settings, m_options.m_strFrom);
    }
    if (!m_options.m_strSaveFile.empty()) {
        std::string error;
        if (!WriteJobFile(m_options.m_strSaveFile, settings, error)) {
            m_err << "vesk-cli: cannot save " << m_options.m_strSaveFile << ": "
                  << TrimTrailingNewlines(error) << "\n";
            return CLI_EXIT_JOB_ERROR;
        }
        if (!m_options.m_bQuiet && !m_options.m_bJson) {
            m_out << "Job saved to " << m_options.m_strSaveFile << "\n";
        }
        return CLI_EXIT_OK;
    }
    // The desktop program's slider allows 1 to 32; 0 would wait for ever without a worker.
    if (settings.Maxsockets < 1 || settings.Maxsockets > MAX_SOCKETS) {
        return Usage("Maxsockets must be between 1 and 32, not " +
                     std::to_string(settings.Maxsockets));
    }
    // Plan and dry run are answered before ShardShortcut, so they describe a shard's work even
    // when its file is complete or another run is writing it.
    if (m_options.m_bPlan) {
        return PrintPlan(settings);
    }
    if (m_options.m_bDryRun) {
        return DryRun(settings);
    }
    if (const int status = ShardShortcut(settings); status >= 0) {
        return status;
    }
    const int status = RunJob(settings);
    // A picture follows only a job that ended with CLI_EXIT_OK. After an error or an interrupt the
    // tiles may have gaps, and the job's own status goes back to the caller.
    if (status != CLI_EXIT_OK || m_options.m_strMosaic.empty()) {
        return status;
    }
    // Reads the tiles from the place where the job has just put them.
    return Mosaic(settings, CStoreRegistry::Place(settings));
}

// Fetches the source document, then either lists its layers or has CSourceJob write the chosen
// layer into the settings. A failed fetch ends as a job error; a layer, style or grid that does
// not fit the document ends as a usage error.
int CCliRun::ApplySource(JobSettings& settings) {
    const std::string& url = m_options.m_strSource;
    std::string error;
    std::string read;
    SourceDocument document;
    if (!FetchSource(url, settings, document, read, error)) {
        m_err << "vesk-cli: " << error << "\n";
        return CLI_EXIT_JOB_ERROR;
    }
    // The address read can differ from the one typed, as when a server's base address gets its
    // GetCapabilities request added. The note goes to the error stream, which keeps the layer list
    // on standard output free of it.
    if (read != url && !m_options.m_bQuiet && !m_options.m_bJson) {
        m_err << "vesk-cli: capabilities read from " << read << "\n" << std::flush;
    }
    // Without --layer the list is the result asked for, so it is printed even with --quiet, and
    // the run ends here.
    if (m_options.m_strLayer.empty()) {
        m_out << FormatSourceLayers(document) << std::flush;
        return CLI_EXIT_OK;
    }
    SourceChoice choice;
    choice.m_strLayer = m_options.m_strLayer;
    choice.m_strStyle = m_options.m_strStyle;
    // Tells a --style that was given from one that was not, which the string alone cannot do when
    // it is empty.
    choice.m_bStyle = m_options.m_bStyle;
    choice.m_strFormat = m_options.m_strFormat;
    choice.m_strGrid = m_options.m_strTileMatrixSet;
    // The grid is passed on only when an option set it. Otherwise settings.Grid holds a default or
    // a loaded value, which would look like a demand for that grid.
    if (m_options.Gives("Grid")) {
        choice.m_nGrid = settings.Grid;
    }
    CSourceJob job;
    // Lets Apply ask, key by key, whether an option set a value; such values win over what the
    // source says.
    const auto given = [this](std::string_view key) { return m_options.Gives(key); };
    // Make picks the layer from the document and Apply writes it into the settings. The short
    // circuit matters: Apply must not run on a choice that Make refused.
    if (!job.Make(document, choice, error) || !job.Apply(settings, given, error)) {
        m_err << "vesk-cli: " << error << "\n";
        return CLI_EXIT_USAGE;
    }
    if (!m_options.m_bQuiet && !m_options.m_bJson) {
        m_err << "vesk-cli: source: " << job.Summary();
        if (!job.Attribution().empty()) {
            m_err << "; attribution: " << job.Attribution();
        }
        // Only a warning, the job still runs. With a source that has zooms 0 to 18, a job for 10
        // to 20 gets it because 20 lies above 18.
        if (job.HasZoom() && (settings.Zoom1 < job.Zoom1() || settings.Zoom2 > job.Zoom2())) {
            m_err << "; warning: the source has zooms " << job.Zoom1() << " to " << job.Zoom2();
        }
        m_err << "\n" << std::flush;
    }
    return -1;
}

// Tells whether another run is writing this shard's MBTiles file, and if so reports it as text
// and, with --json, as an object. The caller then only returns CLI_EXIT_BUSY. It is called before
// the job and again when the start was refused, since another run may take the file in between.
// Jobs without shards and other stores are never busy here.
bool CCliRun::ShardBusy(const JobSettings& settings) {
    if (m_options.m_nShardCount <= 1) {
        return false;
    }
    std::string error;
    const CStoreDriver* driver = TileStores().ForJob(settings, error);
    if (driver == nullptr || std::string(driver->Name()) != "mbtiles") {
        return false;
    }
    const ShardFile file = InspectShardFile(CMbtilesStore::FileOf(settings));
    if (file.m_nState != ShardState::BUSY) {
        return false;
    }
    // Reads, for example, "<reason>: shard 2/8 is running elsewhere". The text is kept in the
    // member because PrintJson takes its error from there; m_bError stays false.
    m_strErrorText = file.m_strReason + ": shard " + std::to_string(m_options.m_nShardIndex) + "/" +
                     std::to_string(m_options.m_nShardCount) + " is running elsewhere";
    m_err << "vesk-cli: " << m_strErrorText << "\n";
    if (m_options.m_bJson) {
        PrintJson("busy", CLI_EXIT_BUSY, JobFigures{}, 0);
    }
    return true;
}

// Decides from the file's own record whether anything is left to do. Any doubt returns -1, so the
// worst outcome is a job that runs and finds its tiles already stored.
int CCliRun::ShardShortcut(const JobSettings& settings) {
    if (m_options.m_nShardCount <= 1) {
        return -1;
    }
    // A shard that is complete, or running, need not run here: a scheduler's retry or a
    // second copy ends at once.
    if (ShardBusy(settings)) {
        return CLI_EXIT_BUSY;
    }
    std::string error;
    const CStoreDriver* driver = TileStores().ForJob(settings, error);
    // A run that fetches stored tiles again (no skip-existing, or a refresh of old ones)
    // has work to do in a complete file too.
    if (driver == nullptr || std::string(driver->Name()) != "mbtiles" || settings.Skipexist == 0 ||
        !settings.Olderthan.empty()) {
        return -1;
    }
    const std::string path = CMbtilesStore::FileOf(settings);
    // Without a file there can be no finished shard, so the job runs. Testing this first spares
    // the inspection.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    const ShardFile file = InspectShardFile(path);
    std::string fingerprint;
    const ShardRecord& r = file.m_record;
    // Everything has to agree before the job is left out: the file has no complaint against it,
    // its record says complete, it is the same part of the same number of parts, and it holds as
    // many tiles as the record claims. The fingerprint comes last, so it is worked out only when
    // the simple comparisons have passed; it catches a file made by a job with other settings.
    if (!file.m_strReason.empty() || !file.m_bRecord || !r.m_bComplete ||
        r.m_nShardIndex != m_options.m_nShardIndex || r.m_nShardCount != m_options.m_nShardCount ||
        file.m_nTiles != r.m_nStored || !JobFingerprint(settings, fingerprint, error) ||
        fingerprint != r.m_strFingerprint) {
        return -1;  // the job runs, and skip-existing fetches what the file lacks
    }
    if (m_options.m_bJson) {
        // Nothing was fetched, so the fetched count stays 0 and PrintJson reports the stored tiles
        // as skipped. A record with 1000 planned, 990 stored and 10 missing gives tiles 1000, done
        // 990, skipped 990 and missing 10.
        JobFigures figures;
        figures.m_nTotal = static_cast<std::int64_t>(r.m_nPlanned);
        figures.m_nDone = static_cast<std::int64_t>(r.m_nStored);
        PrintJson("complete", CLI_EXIT_OK, figures, 0, static_cast<std::int32_t>(r.m_nMissing));
    } else if (!m_options.m_bQuiet) {
        m_out << "Shard " << r.m_nShardIndex << "/" << r.m_nShardCount << " is complete in " << path
              << " already (" << r.m_nStored << " tiles, " << r.m_nMissing << " missing)\n"
              << std::flush;
    }
    return CLI_EXIT_OK;
}

// Inspects each named file, lets SortShards judge them together, and prints the verdict as one
// JSON object or as lines of text. Success needs a complete set: one shard that is missing,
// foreign or unfinished gives the job error status, so a script can rely on the exit status alone.
int CCliRun::Verify() {
    std::vector<ShardFile> files;
    for (const std::string& path : m_options.m_verifyFiles) {
        files.push_back(InspectShardFile(path));
    }
    const ShardReport report = SortShards(std::move(files));
    const std::vector<std::uint32_t> rerun = report.Rerun();
    const bool complete = report.Complete();
    if (m_options.m_bJson) {
        // Collected in a string first and then written and flushed in one go, so that a reader
        // gets the object as a whole.
        std::ostringstream json;
        json << "{\"complete\":" << (complete ? "true" : "false")
             << ",\"shards\":" << report.m_nCount << ",\"job_tiles\":" << report.m_nJobTiles
             << ",\"files\":[";
        bool first = true;
        for (const ShardFile& f : report.m_files) {
            json << (first ? "" : ",") << "{\"file\":" << JsonString(f.m_strPath)
                 << ",\"state\":" << JsonString(ShardStateName(f.m_nState));
            // A file without a shard record has no such numbers, so its entry lacks these keys
            // instead of showing zeros; a reader of the JSON must expect that.
            if (f.m_bRecord) {
                const ShardRecord& r = f.m_record;
                json << ",\"shard\":" << r.m_nShardIndex << ",\"count\":" << r.m_nShardCount
                     << ",\"planned\":" << r.m_nPlanned << ",\"stored\":" << r.m_nStored
                     << ",\"missing\":" << r.m_nMissing << ",\"failed\":" << r.m_nFailed
                     << ",\"tiles\":" << f.m_nTiles;
            }
            // The reason is always present: null when there is nothing to complain about,
            // otherwise a quoted string.
            json << ",\"reason\":" << (f.m_strReason.empty() ? "null" : JsonString(f.m_strReason))
                 << "}";
            first = false;
        }
        json << "],\"missing\":[";
        for (std::size_t i = 0; i < report.m_missing.size(); ++i) {
            json << (i > 0 ? "," : "") << report.m_missing[i];
        }
        json << "],\"rerun\":[";
        for (std::size_t i = 0; i < rerun.size(); ++i) {
            json << (i > 0 ? "," : "") << rerun[i];
        }
        json << "]}\n";
        m_out << json.str() << std::flush;
    } else if (!m_options.m_bQuiet || !complete) {
        // The finished shards are listed here one by one; what is wrong with the others comes from
        // Problems(). With --quiet this branch is reached only when the set is not complete.
        for (const ShardFile& f : report.m_files) {
            if (f.m_nState == ShardState::DONE) {
                m_out << f.m_strPath << ": done: shard " << f.m_record.m_nShardIndex << "/"
                      << f.m_record.m_nShardCount << ", " << f.m_record.m_nStored << " tiles, "
                      << f.m_record.m_nMissing << " missing\n";
            }
        }
        m_out << report.Problems();
        if (complete) {
            m_out << "Every shard of " << report.m_nCount << " is done (" << report.m_nJobTiles
                  << " tiles planned)\n";
        } else if (!rerun.empty()) {
            m_out << "Run again: shard" << (rerun.size() == 1 ? "" : "s");
            for (std::size_t i = 0; i < rerun.size(); ++i) {
                m_out << (i > 0 ? " " : " ") << rerun[i];
            }
            m_out << "\n";
        }
        m_out << std::flush;
    }
    return complete ? CLI_EXIT_OK : CLI_EXIT_JOB_ERROR;
}

// Joins the input files into a new one and reports what was left out on the way. A refusal prints
// the text from MergeTileFiles and ends as a job error. A set that was let through although
// incomplete still ends with CLI_EXIT_OK, and only the printed text tells the difference.
int CCliRun::Merge() {
    std::string error;
    MbtilesMergeResult result;
    MbtilesMergeOptions options;
    options.m_bAllowIncomplete = m_options.m_bAllowIncomplete;
    if (!MergeTileFiles(m_options.m_strMergeOut, m_options.m_mergeInputs, error, &result,
                        options)) {
        m_err << "vesk-cli: " << error << "\n";
        return CLI_EXIT_JOB_ERROR;
    }
    if (!m_options.m_bQuiet) {
        m_out << "Merged " << result.m_nTiles << (result.m_nTiles == 1 ? " tile" : " tiles")
              << " of " << m_options.m_mergeInputs.size() << " files into "
              << m_options.m_strMergeOut;
        // Each remark is printed only when its count is not zero, so an ordinary merge is reported
        // in a single short line.
        if (result.m_nDuplicates > 0) {
            m_out << " (" << result.m_nDuplicates << " places held twice, the first kept)";
        }
        if (result.m_nNoImages > 0) {
            m_out << " (" << result.m_nNoImages
                  << (result.m_nNoImages == 1 ? " tile that is" : " tiles that are")
                  << " no image of the set's format left out)";
        }
        if (result.m_nTooLarge > 0) {
            m_out << " (" << result.m_nTooLarge << (result.m_nTooLarge == 1 ? " tile" : " tiles")
                  << " wider or higher than " << MAX_TILE_SIDE << " pixels left out)";
        }
        if (!result.m_bComplete) {
            m_out << "; marked incomplete:\n" << result.m_shards.Problems();
        } else {
            m_out << "\n";
        }
        m_out << std::flush;
    }
    return CLI_EXIT_OK;
}

// Has vesk-mosaic make one picture from the tiles at from, which is either the target of the job
// just done or the place given with --from. The shape for --cut is written to a temporary file
// first.
int CCliRun::Mosaic(const JobSettings& settings, const std::string& from) {
    const std::int32_t zoom = MosaicZoom(settings);
    std::vector<std::string> args = MosaicArguments(settings, from, m_options.m_strMosaic);
    // Declared outside the if block so that the shape file still exists while RunMosaic runs;
    // inside the block it would be removed before the program could read it.
    CCutFile cut;
    if (m_options.m_bCut) {
        if (settings.Shape.empty()) {
            return Usage("--cut needs a job with a shape (--polygon)");
        }
        // The shape as the job took it (layer, filter, buffer), handed to vesk-mosaic in the
        // shape program's own text.
        CAreaPlan plan;
        GeoShape shape;
        // Goes through the same plan building as the job, so the picture is cut to the shape after
        // layer, filter and buffer, not to the raw file.
        std::string error = InitJobPlan(settings, &m_shapes, plan, &shape);
        if (error.empty() && !cut.Write(FormatShapeText(shape), error)) {
            error = "Cannot keep the shape for the picture: " + error;
        }
        if (!error.empty()) {
            m_err << "vesk-cli: " << TrimTrailingNewlines(error) << "\n";
            return CLI_EXIT_JOB_ERROR;
        }
        // Goes in front of the last argument, which has to stay last.
        args.insert(args.end() - 1, {"--cut", cut.Path()});
    }
    // Flushed so that text printed so far is out before vesk-mosaic starts.
    m_out << std::flush;
    std::string error;
    // A signal to us stops the picture as it stops vesk-mosaic itself (which knows SIGINT and
    // SIGTERM): the picture is not made, nothing of it is left, and we end by the signal.
    const int status = RunMosaic(args, error, [this] {
        // Zero tells RunMosaic to go on; any other value is the signal to stop the program with.
        // SIGINT is passed on as it is, and everything else, SIGHUP included, becomes SIGTERM.
        if (!Interrupted()) {
            return 0;
        }
        const int number = m_env.m_pSignal != nullptr ? m_env.m_pSignal->load() : 0;
        return number == SIGINT ? SIGINT : SIGTERM;
    });
    // Tested before the error branches, so that a stop by signal is not reported as a failure. If
    // the picture was finished in spite of the signal, status is 0 and the run counts as a
    // success.
    if (Interrupted() && status != 0) {
        return InterruptedStatus();
    }
    // Below zero there is no exit status of vesk-mosaic to pass on, only the text in error, so it
    // is printed here.
    if (status < 0) {
        m_err << "vesk-cli: " << error << "\n";
        return CLI_EXIT_JOB_ERROR;
    }
    if (status == 0 && !m_options.m_bQuiet && !m_options.m_bJson) {
        m_out << "Picture of zoom " << zoom << " in " << m_options.m_strMosaic << "\n"
              << std::flush;
    }
    // Status 2 from vesk-mosaic is passed on as a usage error; every other failure becomes a job
    // error.
    return status == 0 ? CLI_EXIT_OK : status == 2 ? CLI_EXIT_USAGE : CLI_EXIT_JOB_ERROR;
}

// The one way into a job for both RunJob and DryRun, so that shard and shape are treated alike and
// a dry run lists what the job would do. The shape reader has to be set before Start. When it
// returns false, the callers take the reason from view.m_strStartError.
bool CCliRun::StartJob(CJobStart& start, CTileDispatcher& dispatcher, CCliView& view,
                       const JobSettings& settings, bool dryRun) {
    JobStartOptions options;
    options.m_nShardIndex = m_options.m_nShardIndex;
    options.m_nShardCount = m_options.m_nShardCount;
    options.m_bDryRun = dryRun;
    start.SetShapeReader(&m_shapes);
    return start.Start(dispatcher, view, settings, options);
}

// Builds the plan without a dispatcher or workers, so nothing is fetched. A plan that cannot be
// built, for instance because of a bad area or shape, is treated as a bad option.
int CCliRun::PrintPlan(const JobSettings& settings) {
    CAreaPlan plan;
    GeoShape shape;
    const std::string error = InitJobPlan(settings, &m_shapes, plan, &shape);
    if (!error.empty()) {
        m_err << "vesk-cli: " << error << "\n";
        return CLI_EXIT_USAGE;
    }
    if (plan.HasShape()) {
        m_out << "Shape " << settings.Shape << ": " << shape.m_strSummary << "\n";
    }
    Shard shard;
    shard.m_nIndex = m_options.m_nShardIndex;
    shard.m_nCount = m_options.m_nShardCount;
    // Set before formatting, so that the printed plan takes account of the shard given with
    // --shard.
    plan.SetShard(shard);
    m_out << FormatPlan(plan) << std::flush;
    return CLI_EXIT_OK;
}

// Runs the normal dispatcher with a worker factory that writes requests to the output instead of
// fetching. Settings are taken by value because two of them are changed here, and the caller's
// copy must stay as it was.
int CCliRun::DryRun(JobSettings settings) {
    // The order one worker would get; in link mode the page requests, each with the file
    // that its link would fill.
    settings.Maxsockets = 1;
    settings.Alternative = 0;
    // Display, view and factory are declared before the dispatcher that is given them, so they are
    // destroyed after it. RunJob keeps the same order.
    CProgressDisplay display;
    CCliView view;
    CDryRunFactory factory(m_out, settings.Output.empty() ? std::string() : StoreFileOf(settings));
    CTileDispatcher dispatcher(view, factory, display);
    // Skip-existing leaves out the same tiles as the job would; a store in a file is only
    // read by a dry run, never made.
    CJobStart start(TileStores());
    if (!StartJob(start, dispatcher, view, settings, true)) {
        m_err << "vesk-cli: " << view.m_strStartError << "\n";
        return CLI_EXIT_USAGE;
    }
    bool bAborted = false;
    while (!view.IsIdle()) {
        // WaitForFinished returns how many workers ended within the time slice, and the dispatcher
        // must hear of each one; a count of 3 means three calls. The calls are made on this
        // thread, between the waits.
        for (int n = view.WaitForFinished(WAIT_SLICE); n > 0; --n) {
            dispatcher.OnWorkerFinished();
        }
        // The flag stays set once a signal has come, so bAborted sees to it that OnAbort is called
        // a single time. The loop then goes on until the view is idle.
        if (!bAborted && Interrupted()) {
            bAborted = true;
            dispatcher.OnAbort();
        }
    }
    m_out << std::flush;
    return bAborted ? InterruptedStatus() : CLI_EXIT_OK;
}

// Prints the errors that have come in since the last call and keeps the first one for the JSON
// object. Setting m_bError also makes RunJob end as a job error. Later errors are printed but not
// kept, even with --quiet or --json.
void CCliRun::PrintErrors(CCliView& view, CTerminalDisplay& display) {
    for (const CCliView::Error& error : view.TakeErrors()) {
        // The live line has no newline at its end, so it is removed first or the report would
        // start in the middle of it.
        display.Clear();
        m_err << Coloured("\x1b[1;31m", error.m_strCaption, m_env.m_bErrColor) << "\n"
              << TrimTrailingNewlines(error.m_strText) << "\n"
              << std::flush;
        if (!m_bError) {
            m_bError = true;
            m_strErrorCaption = error.m_strCaption;
            m_strErrorText = error.m_strText;
        }
    }
}

// Runs a real job from the warnings to the closing report. It starts the dispatcher, loops until
// the view is idle, then takes the final figures, picks one outcome and prints it as a summary or
// as JSON. Returns the exit status.
int CCliRun::RunJob(const JobSettings& settings) {
    const bool bSilent = m_options.m_bQuiet || m_options.m_bJson;
    // With the Path "tiles" and a file named 1.png the result is "tiles1.png" beside the folder,
    // not a file inside it. This is allowed, hence only a warning.
    if (!bSilent && !settings.Path.empty() && settings.Path.back() != '/') {
        m_err << "vesk-cli: warning: Path \"" << settings.Path
              << "\" does not end with \"/\"; file names are appended to it as they are\n";
    }
    if (!bSilent && !settings.Olderthan.empty() && settings.Skipexist == 0) {
        m_err << "vesk-cli: warning: Olderthan has no effect with Skipexist=0: every tile is "
                 "fetched in full\n";
    }
    // A job file may name a target among a program's settings (~/.config/autostart/): said
    // even when quiet, before anything is written.
    const char* home = std::getenv("HOME");
    const std::string hidden =
        HiddenHomeFolder(CStoreRegistry::Place(settings), home != nullptr ? home : "");
    if (!hidden.empty()) {
        m_err << "vesk-cli: warning: the target " << CStoreRegistry::Place(settings)
              << " lies inside the hidden folder " << hidden << " of the home directory\n";
    }
    // A signal that came before the start ends the run without a worker, a file or a summary.
    if (Interrupted()) {
        return InterruptedStatus();
    }

    CNetWorkerFactory netFactory;
    // The environment may bring its own worker factory; otherwise the network workers are used.
    // Both are held by reference, and netFactory lives until the function returns.
    CWorkerFactory& factory = m_env.m_pFactory != nullptr ? *m_env.m_pFactory : netFactory;
    CProgressDisplay display;
    CCliView view;
    CTileDispatcher dispatcher(view, factory, display);
    CJobStart jobStart(TileStores());

    // Taken before StartJob, so the time in the summary includes the planning of the area and the
    // opening of the store.
    const auto start = std::chrono::steady_clock::now();
    if (!StartJob(jobStart, dispatcher, view, settings, false)) {
        // Another run took the shard's file since the look before the start.
        if (ShardBusy(settings)) {
            return CLI_EXIT_BUSY;
        }
        m_err << "vesk-cli: " << view.m_strStartError << "\n";
        if (m_options.m_bJson) {
            m_strErrorText = view.m_strStartError;
            m_bError = true;
            PrintJson("refused", CLI_EXIT_USAGE, JobFigures{}, 0);
        }
        return CLI_EXIT_USAGE;
    }
    const std::int64_t total = static_cast<std::int64_t>(dispatcher.JobTileCount());

    // Quiet and JSON runs draw nothing, and JSON runs need that to keep their output to the one
    // object. Otherwise the terminal gets the live line, and a file or pipe gets plain lines.
    const CTerminalDisplay::Mode mode = bSilent                ? CTerminalDisplay::Mode::SILENT
                                        : m_env.m_bOutTerminal ? CTerminalDisplay::Mode::LIVE
                                                               : CTerminalDisplay::Mode::PLAIN;
    CTerminalDisplay terminal(m_out, mode, m_env.m_bOutColor);
    if (!bSilent) {
        // An area across 180 degrees is two stretches of columns, at both ends of the grid.
        GeoArea area;
        const std::string& areaText = dispatcher.Settings().Area;
        // The order counts: area may be looked at only after ParseArea has returned an empty error
        // text, which means that it was filled.
        const bool across = !AreaIsEmpty(areaText) && ParseArea(areaText, area).empty() &&
                            area.CrossesAntimeridian();
        m_out << "Downloading " << total << (total == 1 ? " tile" : " tiles")
              << (across ? " of an area across the antimeridian" : "") << " with "
              << settings.Maxsockets << (settings.Maxsockets == 1 ? " worker" : " workers")
              << " into " << CStoreRegistry::Place(settings) << "\n"
              << std::flush;
    }
    // One letter per worker; a worker that waits keeps the letter it had.
    std::string letters(static_cast<std::size_t>(std::clamp(settings.Maxsockets, 0, MOST_WORKERS)),
                        WorkerLetter(WorkerState::Idle));
    // Takes a snapshot of the job for display. It also carries the letters over from one call to
    // the next: letters lives outside the lambda, so a worker whose state has no letter shows its
    // last one.
    auto figures = [&]() {
        const JobCounts counts = dispatcher.Counts();
        JobFigures f;
        f.m_nTotal = total;
        f.m_nDone = static_cast<std::int64_t>(counts.m_nDone);
        f.m_nFetched = static_cast<std::int64_t>(counts.m_nFetched);
        f.m_nBytes = counts.m_nBytes;
        f.m_dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (std::size_t i = 0; i < letters.size(); ++i) {
            const char letter = WorkerLetter(dispatcher.StatusOf(static_cast<int>(i)).m_nState);
            if (letter != '\0') {
                letters[i] = letter;
            }
        }
        f.m_strWorkers = letters;
        return f;
    };

    // Forced, so that a line appears at once and not only after the first interval.
    terminal.Tick(figures(), Width(), true);
    bool bAborted = false;
    // The size of the whole job, once, from its first fetched tiles.
    bool bEstimated = bSilent;
    const auto estimate = [&](const JobFigures& f) {
        // Waits for 20 fetched tiles so that a few odd ones do not decide the average, and says
        // nothing once as many tiles are fetched as the job has, since the real size is known
        // then.
        if (bEstimated || f.m_nFetched < ESTIMATE_TILES || f.m_nFetched >= total) {
            return;
        }
        bEstimated = true;
        // Whole bytes, rounded down. With 20 tiles and 300000 bytes it is 15000 a tile, so a job
        // of 1000 tiles is put at 15000000 bytes. The divisor cannot be zero, as the test above
        // asks for at least 20.
        const std::uint64_t perTile = f.m_nBytes / static_cast<std::uint64_t>(f.m_nFetched);
        terminal.Clear();
        m_out << "Estimated size: " << CTerminalDisplay::FormatBytes(perTile * total) << " for "
              << total << " tiles (" << CTerminalDisplay::FormatBytes(perTile)
              << " a tile over the first " << f.m_nFetched << ")\n"
              << std::flush;
    };
    // Each pass takes the finished workers first, then errors, then a possible stop, and only then
    // asks whether all is idle. An interrupt therefore does not leave the loop itself: the workers
    // come to an end first and the closing report still follows.
    while (true) {
        for (int n = view.WaitForFinished(WAIT_SLICE); n > 0; --n) {
            dispatcher.OnWorkerFinished();
        }
        PrintErrors(view, terminal);
        if (!bAborted && Interrupted()) {
            bAborted = true;
            // The workers still at work show the stop until they end.
            dispatcher.OnAbort();
        }
        if (view.IsIdle()) {
            break;
        }
        const JobFigures f = figures();
        estimate(f);
        terminal.Tick(f, Width());
    }
    // Once more after the loop, for an error that arrived between the last look and the view
    // turning idle; without it the job could be reported as done.
    PrintErrors(view, terminal);

    // Idle now: the plan may be read directly.
    JobFigures final = figures();
    const CTilePlan& plan = dispatcher.Plan();
    // The plan counts a missing tile as finished; the summary keeps the two apart.
    const std::int64_t missing = dispatcher.MissingCount();
    m_nRefetched = dispatcher.Counts().m_nRefetched;
    m_nUnchanged = dispatcher.Counts().m_nUnchanged;
    // What the job found out on the way (a server without HTTP/2, a folder without ETags).
    std::vector<std::string> notes = dispatcher.Notes();
    if (jobStart.Store() != nullptr && !jobStart.Store()->Note().empty()) {
        notes.push_back(jobStart.Store()->Note());
    }
    if (!m_options.m_bQuiet) {
        for (const std::string& note : notes) {
            m_err << "vesk-cli: note: " << note << "\n";
        }
    }
    // Missing tiles are taken out of the done count: with 100 tiles finished, 3 of which the
    // server does not have, 97 are done and 3 are missing.
    final.m_nDone = static_cast<std::int64_t>(dispatcher.JobTilesDone()) - missing;
    // The last block's unfinished cells (failed or cut off), and the failures of the blocks
    // before it, whose cells are gone.
    std::int32_t failed = static_cast<std::int32_t>(dispatcher.FailedBeforeBlock());
    for (std::int32_t x = 0; x < plan.m_nTilesX; ++x) {
        for (std::int32_t y = 0; y < plan.m_nTilesY; ++y) {
            const std::uint8_t state = plan.CellState(x, y);
            // The comparison counts as 1 or 0, so each cell left in one of the two unfinished
            // states adds one.
            failed += state == TILE_BUSY || state == TILE_PAGE_DONE;
        }
    }
    // Replaces the recent rate of the live line by the average over the whole run: 500 tiles
    // fetched in 20 seconds give 25 a second. A run of no measurable length gets 0 instead of a
    // division by zero.
    final.m_dRate = final.m_dSeconds > 0 ? final.m_nFetched / final.m_dSeconds : 0;

    // The first branch that applies decides both status and outcome. A worker's error comes first,
    // then a store error without failed tiles, then an interrupt, then failed tiles, then a count
    // that does not add up. Ctrl-C during a job with failed tiles is therefore reported as
    // "aborted", not "failed".
    int status = CLI_EXIT_OK;
    const char* outcome = "done";
    // A store that could not finish the job (a full disk at its last checkpoint) says so once,
    // beside a worker's error or the failed tiles, whose texts it leads.
    const std::string& storeError = dispatcher.StoreError();
    if (m_bError) {
        status = CLI_EXIT_JOB_ERROR;
        outcome = "error";
        if (!storeError.empty()) {
            m_err << "vesk-cli: " << TrimTrailingNewlines(storeError) << "\n" << std::flush;
        }
    } else if (view.m_nFailedTiles == 0 && !storeError.empty()) {
        status = CLI_EXIT_JOB_ERROR;
        outcome = "error";
        m_strErrorText = storeError;
        m_err << "vesk-cli: " << TrimTrailingNewlines(storeError) << "\n" << std::flush;
    } else if (bAborted) {
        status = InterruptedStatus();
        outcome = "aborted";
    } else if (view.m_nFailedTiles > 0) {
        // The job went on after failed tiles; a second run with skip-existing fetches the rest.
        status = CLI_EXIT_JOB_ERROR;
        outcome = "failed";
        m_strErrorText = std::to_string(view.m_nFailedTiles) +
                         (view.m_nFailedTiles == 1 ? " tile failed." : " tiles failed.");
        m_err << "vesk-cli: " << m_strErrorText << "\n";
        for (const std::string& text : view.m_failedTexts) {
            m_err << TrimTrailingNewlines(text) << "\n";
        }
        m_err << std::flush;
    } else if (final.m_nDone + missing != total) {
        status = CLI_EXIT_JOB_ERROR;
        outcome = "incomplete";
        m_strErrorText = std::to_string(total - final.m_nDone - missing) + " tiles were not done";
        m_err << "vesk-cli: " << m_strErrorText << "\n";
    }
    terminal.Clear();
    if (m_options.m_bJson) {
        PrintJson(outcome, status, final, failed, missing);
    } else if (!m_options.m_bQuiet) {
        PrintSummary(status, final, failed, missing, settings);
    }
    return status;
}

// Puts the closing line together in a string and writes it once. The first word follows from the
// status: 0 is "Done", values above the usage status, such as 130 and 143, are "Aborted", and a
// job error is "Stopped".
void CCliRun::PrintSummary(int status, const JobFigures& f, std::int32_t failed,
                           std::int32_t missing, const JobSettings& settings) {
    std::ostringstream line;
    line << (status == CLI_EXIT_OK     ? "Done: "
             : status > CLI_EXIT_USAGE ? "Aborted: "
                                       : "Stopped: ")
         << f.m_nDone << " of " << f.m_nTotal << " tiles (" << f.m_nFetched << " fetched, ";
    if (m_nUnchanged > 0) {
        line << m_nUnchanged << " unchanged, ";
    }
    // Skipped tiles are not counted anywhere but follow from the rest: 97 done, 60 fetched and 10
    // unchanged leave 27 skipped.
    line << f.m_nDone - f.m_nFetched - static_cast<std::int64_t>(m_nUnchanged) << " skipped";
    if (missing > 0) {
        line << ", " << missing << " missing";
    }
    if (failed > 0) {
        line << ", " << failed << " unfinished";
    }
    line << "), " << CTerminalDisplay::FormatBytes(f.m_nBytes) << " in "
         << CTerminalDisplay::FormatDuration(f.m_dSeconds);
    char rate[32];
    // snprintf rounds to whole tiles and cuts off a number too long for the buffer instead of
    // writing past it.
    std::snprintf(rate, sizeof rate, " (%.0f tiles/s)", f.m_dRate);
    line << rate;
    // A store in a file holds tiles; a folder holds files.
    line << (settings.Output.empty() ? "; files in " : "; tiles in ")
         << CStoreRegistry::Place(settings) << "\n";
    // Gets a line of its own, since these tiles were replaced in the store although the job was to
    // skip what it had.
    if (m_nRefetched > 0) {
        line << m_nRefetched
             << (m_nRefetched == 1 ? " stored tile was no image and was fetched again\n"
                                   : " stored tiles were not images and were fetched again\n");
    }
    m_out << line.str() << std::flush;
}

// Writes the outcome as one object on one line. The first argument is one of "done", "error",
// "aborted", "failed", "incomplete", "refused", "busy" and "complete", and "exit" repeats the
// status the process ends with. Skipped is worked out as in PrintSummary.
void CCliRun::PrintJson(const char* outcome, int status, const JobFigures& f, std::int32_t failed,
                        std::int32_t missing) {
    char seconds[32];
    // Gives a fixed three decimals; the stream alone would shorten long times to six digits or
    // switch to an exponent.
    std::snprintf(seconds, sizeof seconds, "%.3f", f.m_dSeconds);
    std::ostringstream json;
    json << "{\"status\":" << JsonString(outcome) << ",\"exit\":" << status
         << ",\"tiles\":" << f.m_nTotal << ",\"done\":" << f.m_nDone
         << ",\"fetched\":" << f.m_nFetched
         << ",\"skipped\":" << f.m_nDone - f.m_nFetched - static_cast<std::int64_t>(m_nUnchanged)
         << ",\"failed\":" << failed << ",\"bytes\":" << f.m_nBytes << ",\"missing\":" << missing
         << ",\"refetched\":" << m_nRefetched << ",\"unchanged\":" << m_nUnchanged
         << ",\"seconds\":" << seconds << ",\"error\":";
    // The error is an object as soon as there is a flag or a text, and null otherwise. An
    // interrupted job without a worker or store error therefore has null here, and its status
    // tells what happened.
    if (m_bError || !m_strErrorText.empty()) {
        json << "{";
        if (!m_strErrorCaption.empty()) {
            json << "\"caption\":" << JsonString(m_strErrorCaption) << ",";
            const std::string prefix = "Error in socket ";
            // rfind with position 0 tests whether the caption starts with the prefix. From "Error
            // in socket 3" atoi reads the 3 and stops at the first character that is no digit;
            // other captions give no "socket" key.
            if (m_strErrorCaption.rfind(prefix, 0) == 0) {
                json << "\"socket\":" << std::atoi(m_strErrorCaption.c_str() + prefix.size())
                     << ",";
            }
        }
        json << "\"text\":" << JsonString(m_strErrorText) << "}";
    } else {
        json << "null";
    }
    json << "}\n";
    m_out << json.str() << std::flush;
}

}  // namespace

// Returned as a string because Run prints it to standard output for --help and to the error stream
// when there are no arguments. Exit codes, limits and defaults stand here as plain text, so a
// change to one of them in the code has to be made here too. The list of settings is appended from
// CCliOptions.
std::string CliUsage() {
    return "Usage: vesk-cli [options]\n"
           "Downloads a block of map tiles, one file per tile, as the desktop program does.\n"
           "\n"
           "Settings: the defaults, then --stored or --job, then every --set and --field in\n"
           "the order given.\n"
           "  --stored              start from the desktop program's stored settings\n"
           "  -j, --job FILE.vsk    start from a job file\n"
           "  -s, --set Key=Value   set one setting (the keys are listed below)\n"
           "  --headers vesk|ie4|ns4\n"
           "                        set Headers to a named set: vesk names this program and\n"
           "                        its version, as tile servers ask; ie4 and ns4 imitate\n"
           "                        two old browsers (ns4 is the default)\n"
           "  -f, --field name=value\n"
           "                        a form field; the first --field replaces the loaded\n"
           "                        fields, later ones are appended in order\n"
           "                        In values, \\n \\r \\t and \\\\ stand for LF, CR, tab and\n"
           "                        a backslash.\n"
           "  --save FILE.vsk       write the effective settings to a job file and exit\n"
           "\n"
           "Running:\n"
           "  -n, --dry-run         list every tile's request (method, URL, file, POST body)\n"
           "                        in the order one worker would get them; fetch nothing\n"
           "  -q, --quiet           print errors only\n"
           "  --json                print one JSON object with the outcome at the end\n"
           "  --older-than AGE|DATE re-check stored tiles older than AGE (30d, 12h, 45m, 0 for\n"
           "                        all) or stored before DATE (2026-01-31, UTC) with a\n"
           "                        conditional request; unchanged ones are kept and renewed\n"
           "  --http 1.0|1.1|2      the HTTP version (1.0 is the default); 2 multiplexes\n"
           "  --streams N           with --http 2: requests at once on each connection\n"
           "                        (Maxsockets connections), 1 to 128, default 8\n"
           "\n"
           "Maps (a tile scheme, an area and zoom levels instead of a block of numbers):\n"
           "  A map job made from the defaults takes map defaults for what no option sets:\n"
           "  Method=0 (no form, unless --field), Checktiles=1, Filemask={z}/{x}/{y}.EXT\n"
           "  (EXT from the URL: png, jpg, webp, gif, pbf) and the vesk header set; --job\n"
           "  and --stored keep their own settings.\n"
           "  --scheme xyz|tms|none the tile grid: XYZ rows from the north, TMS from the south\n"
           "  --grid NAME           the grid the tiles lie on: mercator (EPSG:3857, the\n"
           "                        default), crs84 or epsg4326 (WMTS WorldCRS84Quad, two\n"
           "                        tiles at zoom 0; {bbox} in degrees, longitude first for\n"
           "                        crs84 and WMS 1.1.1, latitude first for epsg4326 and\n"
           "                        WMS 1.3.0); folders and GeoPackages, not MBTiles\n"
           "  --area W,S,E,N        the area in degrees (WGS 84); every tile it touches\n"
           "  --zoom Z | Z1-Z2      the zoom levels (0 to 30)\n"
           "  --polygon FILE        instead of --area: the tiles whose inside meets the\n"
           "                        polygons of a vector file (GeoJSON, KML, GPX, Shapefile,\n"
           "                        GeoPackage, ...); tiles that only touch them are left out\n"
           "  --buffer KM           grow the shape by KM; with it lines and points count too\n"
           "  --layer-name NAME     read only this layer of the file\n"
           "  --where FILTER        only the features the attribute filter picks\n"
           "  --missing CODES       statuses that mean no tile here, e.g. 204,404\n"
           "  --metatile N          one WMS request per N x N tiles (1 to 8), cut into them;\n"
           "                        the URL needs {bbox}, {width} and {height}\n"
           "  --metabuffer PX       pixels a metatile request adds around it (0 to 512)\n"
           "  --plan                print the tiles and blocks per zoom level; fetch nothing\n"
           "  --shard I/N           run part I (from 0) of N disjoint parts of the job\n"
           "  --output FILE.mbtiles store the tiles in an MBTiles file instead of a folder\n"
           "                        (or FILE.gpkg, a GeoPackage; FILE.pmtiles, a PMTiles archive)\n"
           "  --name TEXT, --description TEXT, --attribution TEXT\n"
           "                        what the MBTiles file (or the GeoPackage: name and\n"
           "                        description) says of its tiles\n"
           "  --mosaic FILE.tif     after the job, one GeoTIFF of its deepest zoom level\n"
           "  --from DIR|FILE.mbtiles  with --mosaic: a picture of tiles fetched before\n"
           "                        (with --zoom and, for a folder, --area), no job\n"
           "  --cut                 with --mosaic and --polygon: the picture cut to the\n"
           "                        shape, transparent outside it\n"
           "  --merge OUT.mbtiles IN.mbtiles...  join the shards of one job into a new\n"
           "                        MBTiles file; refused, naming the files, unless they\n"
           "                        are every shard 0..N-1 of one job, each complete\n"
           "                        (OUT.pmtiles IN.pmtiles...: PMTiles archives, the first\n"
           "                        input's tile kept where two hold one)\n"
           "  --allow-incomplete    with --merge: join them anyway; the result is marked\n"
           "                        incomplete\n"
           "  --verify FILE.mbtiles...  say which shards are done, incomplete, foreign or\n"
           "                        missing, and which to run again (with --json as one\n"
           "                        object); exit 0 only when every shard is done\n"
           "\n"
           "Sources (the job made from what a server says it offers):\n"
           "  --source URL          a WMS or WMTS GetCapabilities URL, a server's base\n"
           "                        address (its GetCapabilities request is added) or a\n"
           "                        TileJSON URL; without --layer its layers are listed\n"
           "  --layer NAME          the layer: fills Url, Scheme, Grid, the zooms it has,\n"
           "                        its extent as the area and a {z}/{x}/{y} file mask;\n"
           "                        --set, --area, --zoom and --scheme given here win\n"
           "  --style NAME, --format MIME, --tilematrixset ID\n"
           "                        the layer's style, format and (WMTS) grid; layers in\n"
           "                        EPSG:3857 (web mercator first) or EPSG:4326 / CRS:84,\n"
           "                        TileMatrixSets on the web mercator grid or\n"
           "                        WorldCRS84Quad; --grid picks between the two\n"
           "  -h, --help            show this text\n"
           "  -V, --version         show the version\n"
           "\n"
           "Exit status: 0 every tile done; 1 a job error (\"Error in socket N\" and the\n"
           "error on standard error); 2 bad options or a refused job; 75 a --shard whose\n"
           "MBTiles file another run is writing (it runs elsewhere); 130 interrupted by\n"
           "Ctrl-C, 143 by SIGTERM, 129 by SIGHUP (the workers stop as with \"Abort\" and the\n"
           "summary is printed; a second such signal ends at once).\n"
           "Colours are used on a terminal unless NO_COLOR is set.\n"
           "Without any option vesk-cli shows this text and exits 2.\n"
           "\n"
           "Settings for --set, each as Key=default:\n" +
           CCliOptions::SettingsUsage();
}

// The entry point for callers. Each call gets a CCliRun of its own, so options, counts and errors
// of an earlier call do not carry over.
int RunVeskCli(const std::vector<std::string>& args, CliEnvironment& env) {
    CCliRun run(env);
    return run.Run(args);
}
