// Whole jobs through vesk-cli against loopback servers: time-outs without a limit, the limits
// per tile (size, time), missing tiles, and the signals that end a run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/WorkerBase.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/ProgramProcess.h"
#include "tests/hostile/HostileSupport.h"
#include "tests/support/ScriptedDownload.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

class LimitsJobTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    std::string TileUrl(const std::string& extra = "") const {
        return m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}" + extra;
    }
    std::string Tile(int x, int y) const {
        return m_dir.File(std::to_string(x) + "_" + std::to_string(y) + ".png");
    }

    CMapServer m_server;
    TempDir m_dir;
};

TEST_F(LimitsJobTest, NegativeTimeOutsMeanNoLimitAndTheJobSucceeds) {
    const CliResult result =
        RunCli(JobArgs(TileUrl(), m_dir.Path(), 2, 1, 2) +
               std::vector<std::string>{"--set", "Timeout_c=-1", "--set", "Timeout_r=-1", "--set",
                                        "Timeout_s=-1", "--quiet"});
    ASSERT_EQ(CLI_EXIT_OK, result.m_nStatus) << result.m_strErr;
    for (int x = 0; x <= 2; ++x) {
        for (int y = 0; y <= 1; ++y) {
            EXPECT_EQ(CMapServer::TilePng(x, y, 0), ReadFile(Tile(x, y))) << x << "," << y;
        }
    }
}

// Workers whose downloads answer "no tile here" for column 1 and store the rest.
class CColumnMissingFactory : public CWorkerFactory {
public:
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return MakeScriptedWorker(
            std::move(postFinished),
            [](CDownloadOwner& owner, const CRequestTemplate& request, std::string&) {
                if (owner.OnProgress(0, 1) == 0) {
                    return DownloadResult::Aborted;
                }
                if (request.m_strObject.find("x=1&") != std::string::npos) {
                    return DownloadResult::Missing;
                }
                WriteFile(request.m_strPath + request.m_strFilemask, "tile");
                return DownloadResult::Done;
            });
    }
};

TEST_F(LimitsJobTest, MissingTilesAreReportedAndTheJobSucceeds) {
    CColumnMissingFactory factory;
    CliRunOptions options;
    options.m_pFactory = &factory;
    const std::vector<std::string> args = JobArgs(TileUrl(), m_dir.Path(), 2, 1, 2) +
                                          std::vector<std::string>{"--set", "Skipexist=0"};
    const CliResult json = RunCli(args + std::vector<std::string>{"--json"}, options);
    EXPECT_EQ(CLI_EXIT_OK, json.m_nStatus) << json.m_strErr;
    EXPECT_NE(std::string::npos,
              json.m_strOut.find("\"status\":\"done\",\"exit\":0,\"tiles\":6,\"done\":4,"
                                 "\"fetched\":4,\"skipped\":0,\"failed\":0,"))
        << json.m_strOut;
    EXPECT_NE(std::string::npos, json.m_strOut.find(",\"missing\":2,")) << json.m_strOut;
    EXPECT_FALSE(Exists(Tile(1, 0)));
    EXPECT_TRUE(Exists(Tile(2, 1)));

    const CliResult plain = RunCli(args, options);
    EXPECT_EQ(CLI_EXIT_OK, plain.m_nStatus) << plain.m_strErr;
    EXPECT_NE(std::string::npos,
              plain.m_strOut.find("Done: 4 of 6 tiles (4 fetched, 0 skipped, 2 missing)"))
        << plain.m_strOut;
}

#ifdef VESK_CLI_BINARY
// vesk-cli as a process of its own.
class CCliProcess : public CProgramProcess {
public:
    explicit CCliProcess(const std::vector<std::string>& args)
        : CProgramProcess(VESK_CLI_BINARY, args) {}
};

// A signal in the middle of a slow job stops it as Abort does: the summary or the JSON object
// is printed, no partial tile is left under its name, and the exit status names the signal.
TEST_F(LimitsJobTest, TermHupAndIntStopTheJobAndReport) {
    const struct {
        int m_nSignal;
        bool m_bJson;
        int m_nExit;
    } rows[] = {{SIGTERM, true, 143}, {SIGHUP, true, 129}, {SIGINT, false, 130}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_nSignal);
        m_server.ResetCounters();
        TempDir dir;
        std::vector<std::string> args =
            JobArgs(TileUrl("&fault=slow&interval=200"), dir.Path(), 3, 3, 2) +
            std::vector<std::string>{"--set", "Skipexist=0"};
        if (row.m_bJson) {
            args.push_back("--json");
        }
        CCliProcess cli(args);
        ASSERT_TRUE(cli.Started());
        // Both workers are inside their first trickling tile.
        ASSERT_TRUE(WaitFor([this] { return m_server.Requests() >= 2; }));
        cli.Signal(row.m_nSignal);
        EXPECT_EQ(row.m_nExit, cli.Wait());
        const std::string out = cli.Output();
        if (row.m_bJson) {
            EXPECT_NE(std::string::npos,
                      out.find("{\"status\":\"aborted\",\"exit\":" + std::to_string(row.m_nExit) +
                               ",\"tiles\":16,\"done\":0,"))
                << out;
        } else {
            EXPECT_NE(std::string::npos, out.find("Aborted: 0 of 16 tiles")) << out;
        }
        EXPECT_EQ(std::vector<std::string>{}, FinalFiles(dir.Path()));
        EXPECT_EQ(2, m_server.Requests()) << "no tile after the signal";
    }
}
#endif

// Every worker's "$" file in `dir`.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().front() == '$') {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// 32 workers each inside a tile of 2 MB that stops after 100 kB; the last tile is a gzip bomb
// over the 1 MiB limit, sent once all the others are under way. The bomb's error ends the
// job and leaves nothing of any tile behind; a signal ends it as Abort does, and every cut
// tile keeps its "$" file.
TEST(LeftoversTest, AnErrorLeavesNoPartialTileWhereASignalKeepsThem) {
    // A stalled server holds its handler threads until it stops: one server for each run.
    const auto serve = [](CMapServer& server, bool bomb) {
        server.SetFaultPlan([&server, bomb](const MapRequest& request) {
            MapFault fault;
            if (bomb && request.m_strTarget.find("x=7&y=3&") != std::string::npos) {
                WaitFor([&server] { return server.Requests() >= 32; }, std::chrono::seconds(20));
                fault.m_nKind = FAULT_BOMB;
            } else {
                fault.m_nKind = FAULT_STALLBODY;
                fault.m_nAfter = 100000;
                fault.m_nMs = 30000;
            }
            return fault;
        });
        return server.Start();
    };
    const auto args = [](const CMapServer& server, const TempDir& dir) {
        return JobArgs(server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&size=2000000",
                       dir.Path(), 7, 3, 32) +
               std::vector<std::string>{"--set",       "Maxtilesize=1", "--set",
                                        "Skipexist=0", "--set",         "Timeout_r=60000"};
    };
    {
        CMapServer server;
        ASSERT_TRUE(serve(server, true));
        TempDir dir;
        const CliResult result = RunCli(args(server, dir));
        EXPECT_EQ(CLI_EXIT_JOB_ERROR, result.m_nStatus);
        EXPECT_NE(std::string::npos, result.m_strErr.find("larger than the limit of"))
            << result.m_strErr;
        EXPECT_EQ(32, server.Requests());
        EXPECT_EQ(std::vector<std::string>{}, TemporaryFiles(dir.Path()));
        EXPECT_EQ(std::vector<std::string>{}, FinalFiles(dir.Path()));
    }
#ifdef VESK_CLI_BINARY
    CMapServer server;
    ASSERT_TRUE(serve(server, false));
    TempDir dir;
    CCliProcess cli(args(server, dir));
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(WaitFor([&server] { return server.Requests() >= 32; }));
    // Each worker is inside its tile (most have their first 100 kB by now).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cli.Signal(SIGTERM);
    EXPECT_EQ(143, cli.Wait());
    const std::vector<std::string> kept = TemporaryFiles(dir.Path());
    EXPECT_EQ(32u, kept.size());
    for (const std::string& name : kept) {
        // "$X_Y.png": what came of that tile, from its start (perhaps nothing yet, on a slow
        // machine).
        long x = -1;
        long y = -1;
        ASSERT_EQ(2, std::sscanf(name.c_str(), "$%ld_%ld.png", &x, &y)) << name;
        const std::string bytes = ReadFile(dir.File(name));
        EXPECT_LE(bytes.size(), 100000u) << name;
        EXPECT_EQ(CMapServer::TilePng(x, y, 2000000).substr(0, bytes.size()), bytes) << name;
    }
    EXPECT_EQ(std::vector<std::string>{}, FinalFiles(dir.Path()));
#endif
}

#ifdef VESK_CLI_BINARY
// vesk-cli run under `ulimit -n hard; ulimit -Sn soft`, as a user starts it; its exit status and
// everything it writes. A run that takes over 60 s is killed (status -1).
struct LimitedRun {
    int m_nStatus = -1;
    std::string m_strOutput;
};

LimitedRun RunUnderLimit(int soft, int hard, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/bin/sh", "-c",
                                    "ulimit -n " + std::to_string(hard) + " && ulimit -Sn " +
                                        std::to_string(soft) + " && exec \"$0\" \"$@\" 2>&1",
                                    VESK_CLI_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    int out[2] = {-1, -1};
    LimitedRun run;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            run.m_strOutput.append(buffer, static_cast<std::size_t>(n));
        }
    });
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 6000 && !exited; ++i) {
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    reader.join();
    ::close(out[0]);
    run.m_nStatus = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A 32-worker job into 300 folders: at a limit of 256 it completes (the folders kept open
// are sized from the limit), a low soft limit is raised to the hard one, and where even that
// is too low for the workers' sockets the error names the cause and the limit.
TEST_F(LimitsJobTest, DescriptorsAreSizedToTheLimit) {
    const std::vector<std::string> tree = {"--set", "Filemask={x}/{y}.png", "--set", "Skipexist=0",
                                           "--quiet"};
    const struct {
        int m_nSoft;
        int m_nHard;
        bool m_bDone;
    } rows[] = {{256, 256, true}, {48, 4096, true}, {40, 40, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.m_nSoft) + " of " + std::to_string(row.m_nHard));
        if (SANITIZED && !row.m_bDone) {
            // The sanitizers check memory through a pipe of their own, which a process without
            // descriptors cannot make: they would report every object as broken.
            std::cout << "out of descriptors not run under a sanitizer\n";
            continue;
        }
        TempDir dir;
        const LimitedRun run = RunUnderLimit(row.m_nSoft, row.m_nHard,
                                             JobArgs(TileUrl(), dir.Path(), 299, 1, 32) + tree);
        if (row.m_bDone) {
            EXPECT_EQ(CLI_EXIT_OK, run.m_nStatus) << run.m_strOutput;
            EXPECT_EQ(300u, FinalFiles(dir.Path()).size());
            EXPECT_EQ(CMapServer::TilePng(299, 1, 0), ReadFile(dir.File("299/1.png")));
        } else {
            EXPECT_EQ(CLI_EXIT_JOB_ERROR, run.m_nStatus) << run.m_strOutput;
            EXPECT_NE(std::string::npos, run.m_strOutput.find("too many open files (limit 40)"))
                << run.m_strOutput;
            EXPECT_EQ(std::string::npos, run.m_strOutput.find("Couldn't connect"))
                << run.m_strOutput;
        }
    }
}
#endif

}  // namespace
