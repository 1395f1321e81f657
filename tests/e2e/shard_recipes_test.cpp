// The README's shard recipes, run as written (only their folder /srv/maps is a temporary one)
// with the real vesk-cli against the loopback map server: xargs, GNU parallel with a retry of
// the failed shards, the Kubernetes manifest (checked against the batch/v1 models of Debian's
// python3-kubernetes, its command run per index), and the Slurm scripts on a real
// single-node Slurm (munge, slurmctld and slurmd of the test's own on loopback ports).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/CliHarness.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

// CDaemons::Start hands this to posix_spawn, which takes the child's environment as an explicit
// argument, so the daemons inherit the test's own.
extern char** environ;

using namespace vesktest;

namespace {

// A recipe: the fenced block after "<!-- recipe: NAME -->", /srv/maps replaced by `root`.
std::string Recipe(const std::string& name, const std::string& root) {
    const std::string readme = ReadFile(std::string(VESK_SOURCE_DIR) + "/README.md");
    const std::size_t mark = readme.find("<!-- recipe: " + name + " -->");
    // ASSERT_* needs a void function, so a missing marker is recorded with ADD_FAILURE and the
    // caller goes on with an empty script.
    if (mark == std::string::npos) {
        ADD_FAILURE() << "README.md has no recipe " << name;
        return "";
    }
    // The opening fence may carry a language word, so the text starts after the newline that ends
    // the fence's line.
    const std::size_t open = readme.find('\n', readme.find("```", mark)) + 1;
    const std::size_t close = readme.find("\n```", open);
    // The newline before the closing fence is kept. Counted from the fence, "```sh\nls\n```" gives
    // open 6 and close 8, so 3 characters are taken: "ls\n".
    std::string text = readme.substr(open, close + 1 - open);
    // The search goes on behind the inserted root. Without that step a root that contains
    // "/srv/maps" would be found again for ever, and the Kubernetes test passes exactly that text
    // as its root.
    for (std::size_t at = 0; (at = text.find("/srv/maps", at)) != std::string::npos;) {
        text.replace(at, 9, root);
        at += root.size();
    }
    return text;
}

// Run puts this folder first on the PATH, so a recipe's plain "vesk-cli" is the binary under test
// and not an installed one.
std::string CliFolder() {
    return std::filesystem::path(VESK_CLI_BINARY).parent_path().string();
}

// The fixture gives each recipe the same start: a map server with a request log, an empty
// temporary folder and the saved job france.vsk in it. The tests then compare the log with the
// merged file.
class ShardRecipesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Start());
        // The last character, the closing slash, is dropped so that the root ends like the
        // "/srv/maps" it replaces.
        m_strRoot = m_dir.Path().substr(0, m_dir.Path().size() - 1);
        // France at zooms 2-6, one worker (a failed tile then stops nothing else), no retry.
        const CliResult saved =
            RunCli({"--scheme", "xyz", "--area", "-5,42,8,51", "--zoom", "2-6", "--set",
                    "Url=" + m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}",
                    "--set", "Method=0", "--set", "Retries=0", "--set", "Maxsockets=1", "--save",
                    m_dir.File("france.vsk")});
        // A fatal failure here keeps the test body from running without its job file.
        ASSERT_EQ(saved.m_nStatus, 0) << saved.m_strErr;
    }

    // Runs a shell script in the root folder with vesk-cli on the PATH.
    int Run(const std::string& script, std::string& output, const std::string& env = "") {
        // The script goes through a file, so its quotes need no escaping inside the command line
        // below. Each call overwrites the file of the call before.
        WriteFile(m_dir.File("recipe.sh"), script);
        // The assignments stand before "sh" and so hold for this one script and its children. With
        // env "SHARDS=16" the shell sees: cd 'root' && SHARDS=16 PATH=... sh recipe.sh.
        return RunShell("cd '" + m_strRoot + "' && " + env + " PATH='" + CliFolder() +
                            "':\"$PATH\" sh recipe.sh",
                        &output);
    }

    // A tile is identified by its query text, as in the Url of SetUp. A multiset keeps repeats, so
    // a tile fetched twice is seen twice. Each logged target must have a "?", since substr throws
    // when find returns npos.
    std::multiset<std::string> Requested() const {
        std::multiset<std::string> places;
        for (const MapRequest& request : m_server.Log()) {
            places.insert(request.m_strTarget.substr(request.m_strTarget.find('?')));
        }
        return places;
    }
    // The merged file holds every tile of the plan once, each requested once (and `again`
    // requested twice), and says it is the whole job, complete.
    void ExpectWholeJob(const std::string& merged, const std::multiset<std::string>& again = {}) {
        std::multiset<std::string> stored;
        // The tiles table counts rows from the south and the requests count them from the north,
        // so the query flips them: at zoom 2, stored row 1 becomes 4 - 1 - 1 = 2.
        for (const auto& row : SqlRows(merged,
                                       "SELECT zoom_level, tile_column, "
                                       "(1 << zoom_level) - 1 - tile_row FROM tiles")) {
            // The columns arrive as zoom, column, row. The text must keep the parameter order of
            // the Url in SetUp, or no stored tile would match its request.
            stored.insert("?x=" + row[1] + "&y=" + row[2] + "&z=" + row[0]);
        }
        // A tile in `again` was asked for once in vain and once with success, so its query has to
        // appear one time more than its stored row.
        std::multiset<std::string> expected = stored;
        expected.insert(again.begin(), again.end());
        // Comparing whole multisets catches a tile that two shards both fetched, one that was
        // requested but is absent from the merged file, and one that was stored without a request.
        EXPECT_EQ(Requested(), expected);
        // The set drops duplicates, so equal sizes mean that no tile has two rows.
        EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
        // The plan's own count, which the shards' records add up to.
        std::string plan;
        // A tile that was neither requested nor stored would pass the comparison above. The count
        // from --plan does not depend on the shards and exposes such a gap.
        RunShell("'" + std::string(VESK_CLI_BINARY) + "' --job '" + m_dir.File("france.vsk") +
                     "' --plan",
                 &plan);
        EXPECT_NE(plan.find("total: " + std::to_string(stored.size()) + " tiles"),
                  std::string::npos)
            << plan;
        // Exactly one row is expected: the merged file calls itself shard one of one, with as many
        // tiles stored as the job has.
        EXPECT_EQ(
            SqlRows(merged, "SELECT shard_count, job_tiles, stored, complete FROM vesk_shard"),
            (std::vector<std::vector<std::string>>{
                {"1", std::to_string(stored.size()), std::to_string(stored.size()), "1"}}));
    }

    CMapServer m_server;
    TempDir m_dir;
    std::string m_strRoot;
};

TEST_F(ShardRecipesTest, XargsRecipeFetchesEveryTileOnceAndMerges) {
    std::string output;
    // The script has to fetch and merge by itself, as nothing else here produces france.mbtiles.
    ASSERT_EQ(Run(Recipe("xargs", m_strRoot), output), 0) << output;
    ExpectWholeJob(m_dir.File("france.mbtiles"));
}

TEST_F(ShardRecipesTest, ParallelRecipeRunsAgainOnlyTheShardsThatFailed) {
    // The 3rd and the 11th request fail once; their tiles' shards fail and are run again.
    std::mutex lock;
    // The count runs over the requests of all shards together, not over those of one shard.
    int count = 0;
    std::multiset<std::string> failed;
    // Shards run side by side and may have requests answered at the same time, so the counter and
    // the list of failures are changed under one lock.
    m_server.SetFaultPlan([&](const MapRequest& request) {
        std::lock_guard<std::mutex> guard(lock);
        MapFault fault;
        // The increment sits in the left operand and so happens once per request. A tile asked for
        // again gets a later number, so neither fault comes back on the second run.
        if (++count == 3 || count == 11) {
            fault.m_nKind = FAULT_STATUS;
            // This is the same key that Requested uses, which lets the list serve as `again`
            // below.
            failed.insert(request.m_strTarget.substr(request.m_strTarget.find('?')));
        }
        return fault;
    });
    std::string output;
    ASSERT_EQ(Run(Recipe("parallel", m_strRoot), output), 0) << output;
    // This proves that both faults were really given. With fewer than 11 requests the retry would
    // not have been tested as intended.
    ASSERT_EQ(failed.size(), 2u);
    ExpectWholeJob(m_dir.File("france.mbtiles"), failed);
    // 16 shards in the first run, the two that failed in the second (the log's first line is
    // its header).
    const std::string log = ReadFile(m_dir.File("out/shards.log"));
    // One line is written per run of a shard, so 19 newlines are expected. A second run of all 16
    // shards would give 33.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 16 + 2) << log;
}

// Every key of every document is a field of its kind's model (the models ignore unknown
// keys by themselves), the required fields are there, and the Job's parts fit together.
constexpr const char* MANIFEST_CHECK = R"PY(
import json, re, sys, yaml
import kubernetes.client as k

def check(value, kind, path):
    if kind.startswith('list['):
        assert isinstance(value, list), path + ': not a list'
        for i, item in enumerate(value):
            check(item, kind[5:-1], '%s[%d]' % (path, i))
        return
    if kind.startswith('dict('):
        inner = re.match(r'dict\(([^,]*), (.*)\)$', kind).group(2)
        assert isinstance(value, dict), path + ': not a map'
        for key, item in value.items():
            check(item, inner, path + '.' + key)
        return
    basic = {'str': str, 'int': int, 'bool': bool, 'float': (int, float)}
    if kind in basic:
        assert isinstance(value, basic[kind]) and not (kind == 'int' and isinstance(value, bool)), \
            '%s: not a %s' % (path, kind)
        return
    if kind == 'object':
        return
    model = getattr(k, kind)
    assert isinstance(value, dict), path + ': not an object'
    fields = {name: attr for attr, name in model.attribute_map.items()}
    for key, item in value.items():
        assert key in fields, '%s.%s: no field of %s' % (path, key, kind)
        check(item, model.openapi_types[fields[key]], path + '.' + key)

docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d is not None]
api = k.ApiClient()
kinds = {('v1', 'PersistentVolumeClaim'), ('batch/v1', 'Job')}
by_kind = {}
for doc in docs:
    assert (doc['apiVersion'], doc['kind']) in kinds, (doc['apiVersion'], doc['kind'])
    check(doc, 'V1' + doc['kind'], doc['kind'])
    api._ApiClient__deserialize(doc, 'V1' + doc['kind'])  # required fields
    by_kind[doc['kind']] = doc
job = by_kind['Job']


def desired(obj):
    # An object's desired state: its one key besides its type, metadata and status.
    (state,) = [v for k, v in obj.items() if k not in ('apiVersion', 'kind', 'metadata', 'status')]
    return state


job_state = desired(job)
assert job_state['completionMode'] == 'Indexed'
pod = desired(job_state['template'])
volumes = {v['name']: v for v in pod['volumes']}
container = pod['containers'][0]
for mount in container['volumeMounts']:
    assert mount['name'] in volumes, mount['name']
claims = [v['persistentVolumeClaim']['claimName'] for v in volumes.values() if 'persistentVolumeClaim' in v]
assert claims == [by_kind['PersistentVolumeClaim']['metadata']['name']], claims
env = {e['name']: e['value'] for e in container.get('env', [])}
assert env.get('SHARDS') == str(job_state['completions']), (env, job_state['completions'])
print(json.dumps({'env': env, 'completions': job_state['completions']}))
print(container['command'][2])
)PY";

// The script's check() walks each value along the type names of the Python models:
// "list[V1Volume]" is peeled to "V1Volume" for each item, "dict(str, str)" to "str" for each
// value. It then prints one line of JSON, followed by the third element of the container's
// command, which is the shell text run below.
TEST_F(ShardRecipesTest, KubernetesManifestIsAValidBatchV1JobAndItsCommandRunsPerIndex) {
    // Passing "/srv/maps" as the root leaves the recipe's text unchanged.
    WriteFile(m_dir.File("manifest.yaml"), Recipe("kubernetes", "/srv/maps"));
    WriteFile(m_dir.File("check.py"), MANIFEST_CHECK);
    std::string parts;
    // The system's own interpreter is named by its full path because the Debian package installs
    // its module there. Stderr joins stdout so that a failed Python assertion shows up in `parts`.
    ASSERT_EQ(RunShell("/usr/bin/python3 '" + m_dir.File("check.py") + "' '" +
                           m_dir.File("manifest.yaml") + "' 2>&1",
                       &parts),
              0)
        << parts;
    // The container's command, each index as a pod would run it: /jobs is the ConfigMap's
    // folder, /out the shared volume.
    std::string command = parts.substr(parts.find('\n') + 1);
    // The loop below has 16 written into it, so the manifest must ask for 16 too. The script has
    // already compared SHARDS with the completions.
    ASSERT_NE(parts.find("\"completions\": 16"), std::string::npos) << parts;
    std::filesystem::create_directories(m_dir.File("jobs"));
    std::filesystem::create_directories(m_dir.File("out"));
    std::filesystem::copy_file(m_dir.File("france.vsk"), m_dir.File("jobs/france.vsk"));
    for (const char* folder : {"/jobs/", "/out/"}) {
        for (std::size_t at = 0; (at = command.find(folder, at)) != std::string::npos;) {
            // Only the leading slash is replaced, by a path that ends in one: with "/tmp/t/",
            // "/out/a" becomes "/tmp/t/out/a". The result still contains "/out/", so the search
            // must move past the inserted part.
            command.replace(at, 1, m_dir.Path());
            at += m_dir.Path().size();
        }
    }
    // The indexes run one after the other, each in a fresh shell that gets its index from the
    // environment alone.
    for (int index = 0; index < 16; ++index) {
        std::string output;
        ASSERT_EQ(
            Run(command, output, "JOB_COMPLETION_INDEX=" + std::to_string(index) + " SHARDS=16"), 0)
            << output;
        EXPECT_NE(output.find("\"status\":\"done\""), std::string::npos) << output;
    }
    std::string output;
    // Run changes to the root folder first, so the patterns match the shard files there. The merge
    // starts only if the check of the shards succeeds.
    ASSERT_EQ(Run("vesk-cli --verify out/france-*.mbtiles --quiet && vesk-cli --merge "
                  "france.mbtiles out/france-*.mbtiles",
                  output),
              0)
        << output;
    ExpectWholeJob(m_dir.File("france.mbtiles"));
}

// Daemons of the test's own, each stopped by its PID.
class CDaemons {
public:
    // The daemons stop in reverse order of their start, so munged outlives the Slurm daemons that
    // authenticate through it. Each gets 100 polls of 50 ms, about 5 seconds, to end by itself.
    ~CDaemons() {
        for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) {
            ::kill(*it, SIGTERM);
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                // With WNOHANG, waitpid returns 0 while the process still runs and its PID once it
                // has ended, which also clears its zombie entry.
                ended = ::waitpid(*it, &status, WNOHANG) == *it;
                if (!ended) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            if (!ended) {
                ::kill(*it, SIGKILL);
                ::waitpid(*it, &status, 0);
            }
        }
    }
    // The first argument must be a full path, as posix_spawn does not search the PATH. True means
    // that the process was created, not that the daemon is ready, so callers wait for a sign of
    // that themselves.
    bool Start(std::vector<std::string> args, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // The order matters: descriptor 1 already points to the log when it is copied to 2, so
        // both streams end up in the same file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        // The loop takes references because argv keeps pointers into these strings. Pointers into
        // copies would dangle after each round.
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        const bool started =
            posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // A failed start leaves no entry. A stored 0 would make the destructor's kill signal the
        // test's whole process group.
        if (started) {
            m_pids.push_back(pid);
        }
        return started;
    }

private:
    std::vector<pid_t> m_pids;
};

TEST_F(ShardRecipesTest, SlurmArrayOfTheReadmeScriptsOnASingleNodeSlurm) {
    // Without root the test is skipped, but a missing program under root is a failure, so a run
    // meant to cover Slurm cannot pass without it.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a single-node Slurm needs root for its daemons (slurmd starts jobs as "
                        "their user); CI runs this test as root";
    }
    for (const char* program :
         {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch"}) {
        ASSERT_TRUE(Exists(program)) << program << " is missing: run tools/install-deps.sh";
    }
    const std::string root = m_strRoot;
    std::filesystem::create_directories(root + "/munge");
    std::filesystem::create_directories(root + "/slurm/state");
    std::filesystem::create_directories(root + "/slurm/spool");
    ::chmod((root + "/munge").c_str(), 0700);
    // The key is new in each run. The zeros are only a starting size, as the loop overwrites every
    // byte with the low 8 bits of one draw.
    std::string key(1024, '\0');
    std::random_device random;
    for (char& c : key) {
        c = static_cast<char>(random());
    }
    WriteFile(root + "/munge/key", key);
    ::chmod((root + "/munge/key").c_str(), 0400);
    // The last byte stays zero, so the name is terminated even if it had to be cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Only the part before the first dot is used: "node7.lan" gives "node7". Without a dot, find
    // returns npos and the whole name is kept.
    const std::string hostName = std::string(host).substr(0, std::string(host).find('.'));
    const std::string socket = root + "/munge/socket";
    const std::string conf = root + "/slurm/slurm.conf";
    std::ostringstream text;
    // MinJobAge keeps finished jobs in the controller's memory for 300 seconds, which the scontrol
    // queries at the end rely on. At least 2 CPUs are declared, also because hardware_concurrency
    // may return 0.
    text << "ClusterName=vesktest\n"
         << "SlurmctldHost=" << hostName << "(127.0.0.1)\n"
         << "SlurmctldPort=" << FreeLoopbackPort() << "\nSlurmdPort=" << FreeLoopbackPort() << "\n"
         << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << socket << "\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\n"
         << "SelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\n"
         << "SchedulerParameters=sched_interval=1\nMinJobAge=300\n"
         << "JobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
         << "JobAcctGatherType=jobacct_gather/none\n"
         << "SlurmctldPidFile=" << root << "/slurm/slurmctld.pid\n"
         << "SlurmdPidFile=" << root << "/slurm/slurmd.pid\n"
         << "SlurmdSpoolDir=" << root << "/slurm/spool\n"
         << "StateSaveLocation=" << root << "/slurm/state\n"
         << "SlurmctldLogFile=" << root << "/slurm/slurmctld.log\n"
         << "SlurmdLogFile=" << root << "/slurm/slurmd.log\n"
         << "NodeName=vesknode NodeAddr=127.0.0.1 NodeHostname=" << hostName
         << " CPUs=" << std::max(2u, std::thread::hardware_concurrency()) << " State=UNKNOWN\n"
         << "PartitionName=vesk Nodes=vesknode Default=YES MaxTime=INFINITE State=UP\n";
    WriteFile(conf, text.str());

    // This is a local object, so the daemons are stopped on every way out of the test, failed
    // assertions included, and before the fixture removes the folder with their files.
    CDaemons daemons;
    // The -F here and the -D below keep the daemons in the foreground. If they detached, the
    // stored PID would not be the daemon's.
    ASSERT_TRUE(daemons.Start(
        {"/usr/sbin/munged", "-F", "-f", "--socket=" + socket, "--key-file=" + root + "/munge/key",
         "--log-file=" + root + "/munge/log", "--pid-file=" + root + "/munge/pid",
         "--seed-file=" + root + "/munge/seed", "--origin=127.0.0.1"},
        root + "/munge/out"));
    // The Slurm daemons authenticate through this socket, so they are started only once it exists.
    ASSERT_TRUE(WaitFor([&] { return Exists(socket); })) << ReadFile(root + "/munge/out");
    ASSERT_TRUE(daemons.Start({"/usr/sbin/slurmctld", "-D", "-i", "-f", conf},
                              root + "/slurm/slurmctld.out"));
    ASSERT_TRUE(daemons.Start({"/usr/sbin/slurmd", "-D", "-N", "vesknode", "-f", conf},
                              root + "/slurm/slurmd.out"));
    const std::string env = "SLURM_CONF='" + conf + "' SCRATCH='" + root + "/scratch'";
    std::string state;
    // The node is reported idle after slurmd has registered with the controller. Until then sinfo
    // prints something else or fails, and the output is cleared before each try because only the
    // exact text counts.
    ASSERT_TRUE(WaitFor(
        [&] {
            state.clear();
            RunShell(env + " sinfo -h -o %T", &state);
            return state == "idle\n";
        },
        std::chrono::seconds(20)))
        << state << ReadFile(root + "/slurm/slurmctld.log") << ReadFile(root + "/slurm/slurmd.log");

    WriteFile(root + "/fetch.sh", Recipe("slurm-fetch", root));
    WriteFile(root + "/merge.sh", Recipe("slurm-merge", root));
    std::string ids;
    ASSERT_EQ(Run(Recipe("slurm-submit", root), ids, env), 0) << ids;
    std::istringstream lines(ids);
    std::string array;
    std::string merge;
    // The submit script must print two job IDs, the array's first. If it prints fewer, `merge`
    // stays empty and the next line stops the test.
    lines >> array >> merge;
    ASSERT_FALSE(merge.empty()) << ids;
    std::string queue = "?";
    // An empty queue only says that nothing is waiting or running any more. Failed jobs leave it
    // too, which is why the final states are read afterwards.
    EXPECT_TRUE(WaitFor(
        [&] {
            queue.clear();
            RunShell(env + " squeue -h", &queue);
            return queue.empty();
        },
        std::chrono::seconds(60)))
        << queue;
    std::string job;
    RunShell(env + " scontrol show job " + merge, &job);
    EXPECT_NE(job.find("JobState=COMPLETED"), std::string::npos)
        << job << ReadFile(root + "/slurm-" + merge + ".out");
    std::string tasks;
    // For an array, scontrol prints one record per task, so grep counts the completed tasks. The
    // expected text includes the newline that grep adds.
    RunShell(env + " scontrol show job " + array + " | grep -c 'JobState=COMPLETED'", &tasks);
    EXPECT_EQ(tasks, "16\n");
    ExpectWholeJob(root + "/scratch/france/france.mbtiles");
}

}  // namespace
