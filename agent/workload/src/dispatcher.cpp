/*
 * Runs one named test on this node and prints one verdict line for it. `settingsFromEnvironment`
 * fills `RunSettings` from the environment and must succeed before `dispatch`. `dispatch` first
 * meets the other ranks through `Rendezvous` when `worldSize > 1`, then picks a tool chain by test
 * id (the CPU form before any other). It collects each tool's figures and problems into one
 * `Runner`'s `Reading` through the named adapters. `decide` turns that reading into a `Verdict`,
 * and across nodes every rank exchanges its verdict line so each node prints the same one.
 */
#include "dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "cpu_workloads.h"
#include "process.h"
#include "rendezvous.h"

namespace velto::workload {
namespace {

// The three collective test ids share the nccl-tests launch path in `dispatch` and the same
// required metrics (`busbw_gbs`, `wrong`).
bool isCollective(const std::string &t) { return t == "stress.nccl_intra" || t == "burn_in.allreduce" || t == "burn_in.alltoall"; }

// An unset variable and one set to the empty string both give `fallback`.
std::string envOr(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Accepts an optional minus sign and 1 to 9 digits, so `stoi` can neither throw nor overflow an
// int (at most 999999999). Any other text, including the "x" fallbacks used below, returns false
// and leaves `out` untouched. For example "12a" and "" are rejected, while "-5" is accepted and
// left to the caller's range check.
bool intFrom(const std::string &text, int &out) {
    static const std::regex digits(R"(-?\d{1,9})");
    if (!std::regex_match(text, digits)) return false;
    out = std::stoi(text);
    return true;
}

// Merges `from` into `into`: metrics added (lists read by several runs joined, another key read
// twice keeps its first reading), problems appended.
void merge(Reading &into, const Reading &from, const std::string &label) {
    // Example: `into` {a:[1], b:2} merged with `from` {a:[2,3], b:9, c:1} gives {a:[1,2,3], b:2,
    // c:1}. When only one side is a list, `into`'s value stays. Only adapter problems get the
    // label prefix "label: ".
    for (auto it = from.metrics.begin(); it != from.metrics.end(); ++it) {
        if (!into.metrics.contains(it.key())) into.metrics[it.key()] = it.value();
        else if (into.metrics[it.key()].is_array() && it.value().is_array())  // one list over several runs
            for (const auto &v : it.value()) into.metrics[it.key()].push_back(v);
    }
    for (const auto &p : from.problems) into.problems.push_back(label.empty() ? p : label + ": " + p);
}

// Holds the settings by reference, so they must outlive the runner, plus one `Reading` that
// gathers every tool's figures and problems. `dispatch` uses one runner for the whole test. It
// also uses short-lived ones (`one`) to read a single GPU's or counter's output before copying
// chosen parts across.
struct Runner {
    const RunSettings &s;
    Reading reading;

    std::string tool(const std::string &name) const { return s.toolDir + "/" + name; }

    // Runs one tool to its end or its limit and reads its output with an adapter.
    std::string run(const std::vector<std::string> &argv, const std::string &adapter, const std::string &label = {},
                    const std::map<std::string, std::string> &env = {}) {
        // Flushed so the progress line appears before a possibly long child run, even when stdout
        // is buffered.
        std::printf("fennor-workload: running %s\n", argv[0].c_str());
        std::fflush(stdout);
        // The output is read through the adapter even after a failure or timeout, so partial
        // figures and the failure both reach the reading. The raw output is returned for callers
        // that need it.
        ProcessResult r = runProcess(argv, env, s.timeLimit);
        account(argv[0], r);
        if (!adapter.empty()) merge(reading, findAdapter(adapter)->read(r.output), label);
        return r.output;
    }

    // Records at most one problem, checked in order: not started, timed out, nonzero exit. Each
    // problem begins with "failed: ", which `dispatch` looks for to tell a tool failure from
    // missing figures. The name is the text after the last '/', or the whole program when there is
    // none (npos + 1 is 0).
    void account(const std::string &program, const ProcessResult &r) {
        std::string name = program.substr(program.find_last_of('/') + 1);
        if (!r.started) reading.problem("failed: cannot start " + name + " (not in this image)");
        else if (r.timedOut) reading.problem("failed: " + name + " did not finish within " + std::to_string(s.timeLimit.count()) + " s");
        else if (r.exitCode != 0) reading.problem("failed: " + name + " exited with status " + std::to_string(r.exitCode));
    }

    // An explicit device list from the settings wins. Otherwise the entries of
    // /sys/class/infiniband are used, skipping dot entries and sorted by name, so index i names
    // the same device on every call. A missing directory gives an empty list.
    std::vector<std::string> rdmaDevices() const {
        if (!s.rdmaDevices.empty()) return s.rdmaDevices;
        std::vector<std::string> out;
        if (DIR *d = opendir("/sys/class/infiniband")) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// burn_in.alltoall uses alltoall_perf; the other two collectives use all_reduce_perf.
std::string collectiveTool(const std::string &t) { return t == "burn_in.alltoall" ? "alltoall_perf" : "all_reduce_perf"; }

// The BF16 matmul loop on one GPU over 80 shapes; 1000 timed iterations a shape keep the GPU
// busy for over a minute.
std::vector<std::string> mamfFinder(const Runner &run, int gpu) {
    // The m range 0..20480 in steps of 256 gives the 80 shapes (20480 / 256 = 80). Each GPU writes
    // its own output file, so runs at the same time never share one.
    return {run.tool("python3"), "/opt/fennor/mamf/mamf-finder.py", "--dtype", "bfloat16", "--m_range", "0", "20480", "256",
            "--n", "4096", "--k", "4096", "--num_iterations", "1000", "--num_warmup_iterations", "50", "--output_file",
            "/tmp/mamf-finder-gpu" + std::to_string(gpu) + ".txt"};
}

// rocm-smi has no sampling loop of its own: it is run once a second from a thread until stopped.
class RocmSmiSampler {
public:
    // Sampling begins as the constructor runs, since the thread starts in the initializer. Each
    // rocm-smi run is limited to 10 s. If the program cannot start, `m_started` is cleared and the
    // thread ends, and `stopInto` later reports it. The one-second pause is slept in 100 ms steps,
    // so a stop waits for at most the current run plus about 100 ms.
    explicit RocmSmiSampler(const Runner &run)
        : m_thread([this, program = run.tool("rocm-smi")] {
              while (!m_stop) {
                  ProcessResult p = runProcess({program, "--showpower", "--showmeminfo", "vram", "--csv"}, {}, std::chrono::seconds(10), false);
                  if (!p.started) {
                      m_started = false;
                      return;
                  }
                  {
                      // Each run's CSV output is appended, so the adapter later reads every sample
                      // as one text.
                      std::lock_guard<std::mutex> hold(m_lock);
                      m_samples += p.output;
                  }
                  for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    // Stops and joins on every exit path, since destroying a joinable `std::thread` terminates the
    // program.
    ~RocmSmiSampler() { stop(); }

    // Stops sampling and reads the samples into `into` (power and memory in use per GPU).
    void stopInto(Reading &into) {
        // Joins the thread before `m_samples` is read, so the last sample is included.
        stop();
        if (!m_started) into.problem("failed: cannot start rocm-smi (not in this image)");
        else merge(into, findAdapter("rocm-smi-samples")->read(m_samples), "rocm-smi");
    }

private:
    // Can be called twice: the second call finds the thread no longer joinable.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // `m_started` starts true and is cleared only when rocm-smi could not be launched.
    std::atomic<bool> m_stop{false}, m_started{true};
    std::mutex m_lock;
    std::string m_samples;
    std::thread m_thread;  // last: starts once the members above exist
};

// stress.power on AMD GPUs: the matmul loop of stress.gemm on every GPU at once, started again
// on each GPU until the burn length has passed, while rocm-smi reads the power draw once a
// second. Every run must end with its summary (a load that failed is no load); the figure is
// rocm-smi's.
void amdPowerBurn(Runner &run, const RunSettings &s) {
    // Each GPU gets a thread that reruns mamf-finder until the burn length has passed or a run
    // fails. The end is checked only after a run, so at least one run happens and the last one may
    // end after `end`. Example: with 300 s and runs of about 70 s, each GPU does about 5 runs.
    const int g = s.gpuCount;
    std::printf("fennor-workload: running mamf-finder on %d GPUs for %d s, rocm-smi once a second\n", g, s.stressSeconds);
    std::fflush(stdout);
    RocmSmiSampler sampler(run);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s.stressSeconds);
    std::vector<std::vector<ProcessResult>> results(static_cast<std::size_t>(g));
    std::vector<std::thread> load;
    for (int i = 0; i < g; ++i)
        load.emplace_back([&, i] {
            auto &mine = results[static_cast<std::size_t>(i)];
            do {
                mine.push_back(runProcess(mamfFinder(run, i), {{"HIP_VISIBLE_DEVICES", std::to_string(i)}}, s.timeLimit, false));
            } while (std::chrono::steady_clock::now() < end && mine.back().started && !mine.back().timedOut &&
                     mine.back().exitCode == 0);
        });
    // All load threads are joined before the sampler stops, so the samples cover the whole load.
    for (auto &th : load) th.join();
    Reading sampled;
    sampler.stopInto(sampled);
    for (int i = 0; i < g; ++i) {
        const std::string label = "GPU " + std::to_string(i);
        const auto &runs = results[static_cast<std::size_t>(i)];
        // Each run is printed, accounted and read on a fresh runner. Only its problems are kept,
        // labelled "GPU i, load run k"; mamf-finder's figures are dropped because the power figure
        // comes from rocm-smi.
        for (std::size_t k = 0; k < runs.size(); ++k) {
            std::printf("fennor-workload: GPU %d, load run %zu\n%s\n", i, k + 1, runs[k].output.c_str());
            Runner one{s, {}};
            one.account("mamf-finder", runs[k]);
            merge(one.reading, findAdapter("mamf-finder")->read(runs[k].output), "");
            for (const auto &p : one.reading.problems) run.reading.problems.push_back(label + ", load run " + std::to_string(k + 1) + ": " + p);
        }
    }
    std::fflush(stdout);
    // Merged with no label, since `stopInto` already labelled rocm-smi's problems.
    merge(run.reading, sampled, "");
}

// stress.memory on AMD GPUs: rvs's mem module with the configuration the image carries (every
// pattern test on all free memory of every GPU at once), rocm-smi sampling the memory in use
// meanwhile. The miscompares are rvs's (0 when every test passed on every GPU); rvs must have
// tested every GPU of the node.
void amdMemoryTest(Runner &run, const RunSettings &s) {
    // The sampler starts before rvs, so memory in use is sampled while the test runs.
    RocmSmiSampler sampler(run);
    run.run({run.tool("rvs"), "-c", "/opt/fennor/rvs/mem.conf"}, "rvs-mem");
    sampler.stopInto(run.reading);
    // From rocm-smi only the memory in use is kept for this test; its power readings are not among
    // stress.memory's figures.
    run.reading.metrics.erase("power_w_per_gpu");
    // Compares the number of GPUs rvs tested with `gpuCount`. On a mismatch the problem is
    // recorded and `miscompares` is erased, so a count from a partial test is never reported.
    if (run.reading.metrics.contains("memtest_gpus") && run.reading.metrics["memtest_gpus"].get<double>() != s.gpuCount) {
        run.reading.problem("rvs mem tested " + std::to_string(static_cast<int>(run.reading.metrics["memtest_gpus"].get<double>())) +
                            " of " + std::to_string(s.gpuCount) + " GPUs");
        run.reading.metrics.erase("miscompares");
    }
}

}  // namespace

// Returns the empty string on success, else the first error found; `s` may then be partly filled.
// Values already in `s` (tool and model directories, limits, ports) stay when their variable is
// unset or invalid.
std::string settingsFromEnvironment(RunSettings &s) {
    s.testId = envOr("VELTO_TEST_ID", "");
    if (s.testId.empty()) return "VELTO_TEST_ID is not set";
    s.nodeId = envOr("NODE_ID", "node");
    s.vendor = envOr("VELTO_VENDOR", "nvidia");
    if (s.vendor != "nvidia" && s.vendor != "amd") return "VELTO_VENDOR must be nvidia or amd";
    // An unset VELTO_GPU_COUNT fails here, because "" does not match the digit pattern.
    if (!intFrom(envOr("VELTO_GPU_COUNT", ""), s.gpuCount) || s.gpuCount < 1 || s.gpuCount > 64)
        return "VELTO_GPU_COUNT must be a number of GPUs (1..64)";
    s.masterAddr = envOr("MASTER_ADDR", "");
    std::string ws = envOr("WORLD_SIZE", ""), rk = envOr("RANK", "");
    // The multi-node settings are checked only when any of the three variables is set, and then
    // all three are needed. Without them `worldSize` and `rank` keep the values `s` already had.
    if (!ws.empty() || !rk.empty() || !s.masterAddr.empty()) {
        if (!intFrom(ws, s.worldSize) || !intFrom(rk, s.rank) || s.worldSize < 1 || s.worldSize > 4096 || s.rank < 0 ||
            s.rank >= s.worldSize)
            return "WORLD_SIZE and RANK must be numbers with 0 <= RANK < WORLD_SIZE";
        // One letter or digit, then up to 252 of letters, digits, '.', ':' and '-' (253 characters
        // at most). Colons let IPv6 literals through; an empty address fails.
        static const std::regex host(R"([A-Za-z0-9][A-Za-z0-9.:-]{0,252})");
        if (!std::regex_match(s.masterAddr, host)) return "MASTER_ADDR must be a host name or address";
    }
    s.toolDir = envOr("VELTO_TOOL_DIR", s.toolDir);
    s.modelDir = envOr("VELTO_MODEL_DIR", s.modelDir);
    std::string devices = envOr("VELTO_RDMA_DEVICES", "");
    // Splits on commas and drops empty pieces. For example "a,,b," gives a and b: the trailing
    // comma leaves pos at the end, which yields "" (skipped), and then no comma ends the loop.
    for (std::size_t pos = 0; !devices.empty() && pos <= devices.size();) {
        auto comma = devices.find(',', pos);
        std::string d = devices.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!d.empty()) s.rdmaDevices.push_back(d);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    int v;
    // The "x" fallback makes an unset variable fail `intFrom` and keep the default. Out-of-range
    // values are ignored rather than reported, unlike the GPU count.
    if (intFrom(envOr("VELTO_TIME_LIMIT_S", "x"), v) && v > 0) s.timeLimit = std::chrono::seconds(v);
    if (intFrom(envOr("VELTO_RENDEZVOUS_LIMIT_S", "x"), v) && v > 0) s.rendezvousLimit = std::chrono::seconds(v);
    if (intFrom(envOr("VELTO_RENDEZVOUS_PORT", "x"), v) && v > 0 && v < 65536) s.rendezvousPort = v;
    if (intFrom(envOr("VELTO_STRESS_SECONDS", "x"), v) && v > 0) s.stressSeconds = v;
    if (intFrom(envOr("VELTO_RAY_PORT", "x"), v) && v > 0 && v < 65536) s.rayPort = v;
    // Any value other than "cpu" selects the GPU form.
    s.cpuForm = envOr("VELTO_IMAGE_FORM", "") == "cpu";
    const std::string size = envOr("VELTO_WORKLOAD_SIZE", "");
    if (!size.empty() && size != "small") return "VELTO_WORKLOAD_SIZE must be small or unset";
    s.smallWorkloads = size == "small";
    return {};
}

// An empty list means this image has no workload for the test; `decide` turns that into a reason.
// `rfind(prefix, 0) == 0` is a prefix test.
std::vector<std::string> requiredMetrics(const std::string &t) {
    if (t.rfind("inference.", 0) == 0 || t.rfind("training.", 0) == 0) return {"tokens_per_second"};
    if (t == "stress.gemm") return {"tflops_per_gpu"};
    if (t == "stress.power") return {"power_w_per_gpu"};
    if (t == "stress.memory") return {"miscompares", "vram_used_mb_per_gpu"};
    if (t == "stress.hbm_bandwidth") return {"hbm_gbs_per_gpu"};
    if (t == "stress.nvlink_p2p_soak") return {"p2p_gbs_min", "h2d_gbs_min", "d2h_gbs_min", "link_error_delta"};
    if (isCollective(t)) return {"busbw_gbs", "wrong"};
    if (t == "burn_in.gpudirect_rdma") return {"bw_gbits_per_pair"};
    return {};
}

// A verdict that is not ok joins its reasons with "; ". The status is FAILED when there is a
// fault, else SKIPPED when the test is not measurable, else ERROR.
std::string Verdict::line() const {
    if (ok) return "VELTO_RESULT " + Json{{"metrics", metrics}}.dump();
    std::string reason;
    for (const auto &r : reasons) reason += (reason.empty() ? "" : "; ") + r;
    const char *status = fault ? "FAILED" : notMeasurable ? "SKIPPED" : "ERROR";
    return "VELTO_NO_RESULT " + Json{{"status", status}, {"reason", reason}}.dump();
}

// Plain case-sensitive substring matches, so "NaN" and "nan iterations" are listed separately.
bool isFault(const std::string &p) {
    for (const char *mark : {"FAULTY", "Validation failed", "NaN", "nan iterations", "requests failed", "Completion with error"})
        if (p.find(mark) != std::string::npos) return true;
    return false;
}

// Problems come first, and any "NOT MEASURABLE: " problem returns right after the scan with the
// verdict SKIPPED. Then each required key must be present, and a list under a key ending in
// "_per_gpu" must hold exactly `gpuCount` entries. The verdict is ok only when no reason at all
// was found, so any problem withholds the figures even when they are complete.
Verdict decide(const std::string &testId, int gpuCount, const Reading &merged) {
    Verdict v;
    const auto required = requiredMetrics(testId);
    if (required.empty()) v.reasons.push_back("no workload for test \"" + testId + "\" in this image");
    const std::string mark = kNotMeasurable;
    for (const auto &p : merged.problems) {
        if (p.rfind(mark, 0) == 0) {
            v.notMeasurable = true;
            v.reasons.push_back(p.substr(mark.size()));
            continue;
        }
        v.reasons.push_back(p);
        if (isFault(p)) v.fault = true;
    }
    // A test this node cannot take has only that reason, not the readings it therefore lacks.
    if (v.notMeasurable) return v;
    for (const auto &key : required) {
        if (!merged.metrics.contains(key)) {
            v.reasons.push_back("no reading of \"" + key + "\"");
            continue;
        }
        const Json &value = merged.metrics[key];
        // Example: `tflops_per_gpu` with 7 entries on an 8-GPU node gives the reason "has readings
        // for 7 of 8 GPUs". A scalar value under a "_per_gpu" key passes this check.
        if (key.size() > 8 && key.compare(key.size() - 8, 8, "_per_gpu") == 0 && value.is_array() &&
            static_cast<int>(value.size()) != gpuCount)
            v.reasons.push_back("\"" + key + "\" has readings for " + std::to_string(value.size()) + " of " +
                                std::to_string(gpuCount) + " GPUs");
    }
    if (v.reasons.empty()) {
        v.ok = true;
        v.metrics = merged.metrics;
    }
    return v;
}

// Returns 0 only when the printed verdict is ok. Across nodes it prints the verdict the ranks
// agreed on, not just its own.
int dispatch(const RunSettings &s) {
    Runner run{s, {}};
    const std::string &t = s.testId;
    const int g = s.gpuCount;
    const bool multi = s.worldSize > 1;
    std::printf("fennor-workload: %s on %s (%s, %d GPUs, rank %d of %d)\n", t.c_str(), s.nodeId.c_str(), s.vendor.c_str(), g,
                s.rank, s.worldSize);
    std::fflush(stdout);
    std::unique_ptr<Rendezvous> rendezvous;
    std::unique_ptr<Background> lent;  // a peer's sshd, kept until rank 0 reported back
    // On one node this holds only MASTER_ADDR, which may be empty. Across nodes it is replaced by
    // the rendezvous list, which is indexed by rank below.
    std::vector<std::string> addresses = {s.masterAddr};
    if (multi) {
        rendezvous = std::make_unique<Rendezvous>(s.masterAddr, s.rendezvousPort, s.worldSize, s.rank);
        auto met = rendezvous->meet(s.rendezvousLimit);
        // When the ranks cannot meet, no test runs: the error and an ERROR line are printed and 1
        // is returned.
        if (!met) {
            Verdict v;
            v.reasons.push_back(rendezvous->error());
            std::printf("fennor-workload: %s\n%s\n", rendezvous->error().c_str(), v.line().c_str());
            return 1;
        }
        addresses = *met;
        std::printf("fennor-workload: all %d nodes met\n", s.worldSize);
    }
    const std::string G = std::to_string(g);

    // The CPU form comes before every test-specific branch and gets the met addresses for its
    // mesh.
    if (s.cpuForm) {
        runCpuWorkload(s, addresses, run.reading);
        if (multi && t.rfind("inference.", 0) == 0) {
            // Each node ran its own model: the group is judged on its slowest node.
            auto all = rendezvous->gather(run.reading.metrics.dump(), s.rendezvousLimit + s.timeLimit);
            if (!all) run.reading.problem(rendezvous->error());
            else combineNodeFigures(*all, run.reading);
        }
    } else if (isCollective(t)) {
        const std::string prog = run.tool(collectiveTool(t));
        if (!multi) {
            // On one node a single process drives all G GPUs (`-g G`), with message sizes doubling
            // from 1G to 8G.
            run.run({prog, "-b", "1G", "-e", "8G", "-f", "2", "-g", G, "-c", "1", "-n", "20", "-w", "5"}, "nccl-tests");
        } else if (s.rank == 0) {
            // One process per GPU on every node, started over the peers' sshd (port 2222).
            std::string hosts;
            // Each host is written as "address:G", giving mpirun G slots per node. It starts g ×
            // worldSize processes, each driving one GPU (`-g 1`).
            for (const auto &a : addresses) hosts += (hosts.empty() ? "" : ",") + a + ":" + G;
            const std::string ssh = "-p 2222 -i /run/fennor/ssh/id_ed25519 -o UserKnownHostsFile=/run/fennor/ssh/known_hosts";
            run.run({run.tool("mpirun"), "--allow-run-as-root", "-np", std::to_string(g * s.worldSize), "-H", hosts, "--mca",
                     "plm_rsh_args", ssh, "-x", "NCCL_DEBUG=WARN", "-x", "LD_LIBRARY_PATH", prog, "-b", "1G", "-e", "8G", "-f", "2",
                     "-g", "1", "-c", "1", "-n", "20", "-w", "5"},
                    "nccl-tests");
        } else {
            // The peers lend their GPUs to rank 0's launcher until it reports back.
            lent = std::make_unique<Background>(std::vector<std::string>{run.tool("sshd"), "-D", "-e", "-p", "2222"},
                                                std::map<std::string, std::string>{}, true);
            // The sshd stays in `lent` until after the verdict exchange, so rank 0's launcher can
            // still reach this node while its tool runs.
            if (!lent->started()) run.reading.problem("failed: cannot start sshd for the launcher");
            run.reading.problem("rank " + std::to_string(s.rank) + " runs no tool of its own");  // replaced by rank 0's line
        }
    } else if (t == "burn_in.gpudirect_rdma") {
        // Every node runs both servers and clients for the same GPU/NIC indices; only `min(g,
        // nics)` pairs are used.
        auto nics = run.rdmaDevices();
        if (nics.empty()) run.reading.problem("no RDMA device (/sys/class/infiniband is empty)");
        const std::string gpuFlag = s.vendor == "amd" ? "--use_rocm=" : "--use_cuda=";
        // GPU i with NIC i (PCI order). The nodes form a ring: each serves its predecessor and
        // writes to its successor; a single node writes to itself through the NIC.
        const int pairs = std::min<int>(g, static_cast<int>(nics.size()));
        // Pair i listens on port 18515 + i, so each GPU's server is reached only by the client of
        // the same index on the predecessor node.
        auto perftest = [&](int i) {
            return std::vector<std::string>{run.tool("ib_write_bw"), "-d", nics[static_cast<std::size_t>(i)], gpuFlag + std::to_string(i),
                                            "-F", "--report_gbits", "-s", "1048576", "-D", "30", "-p", std::to_string(18515 + i)};
        };
        std::vector<std::unique_ptr<Background>> servers;
        for (int i = 0; i < pairs; ++i)
            servers.push_back(std::make_unique<Background>(perftest(i), std::map<std::string, std::string>{}, false));
        // The successor is (rank + 1) % worldSize, so the last rank writes to rank 0; a single
        // node uses loopback.
        const std::string peer = multi ? addresses[static_cast<std::size_t>((s.rank + 1) % s.worldSize)] : "127.0.0.1";
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the servers listen
        for (int i = 0; i < pairs; ++i) {
            auto client = perftest(i);
            client.push_back(peer);
            run.run(client, "perftest", "GPU " + std::to_string(i) + " to " + peer);
        }
        // The servers are stopped only after every client has ended.
        for (auto &b : servers) b->stop();
        // GPUs beyond the number of NICs are left untested and reported. With no NIC at all,
        // `pairs` is 0 and the earlier "no RDMA device" problem covers it.
        if (pairs > 0 && pairs < g) run.reading.problem(std::to_string(nics.size()) + " RDMA devices for " + G + " GPUs");
    } else if (t == "stress.hbm_bandwidth") {
        // One run per GPU, one after another. Each GPU's first reading is collected in GPU order.
        // A GPU without a reading is left out, so the list comes up short and `decide` reports the
        // count.
        Json perGpu = Json::array();
        for (int i = 0; i < g; ++i) {
            Runner one{s, {}};
            one.run({run.tool(s.vendor == "amd" ? "hip-stream" : "cuda-stream"), "--device", std::to_string(i), "-s", "268435456", "-n",
                     "100"},
                    "babelstream", "GPU " + std::to_string(i));
            if (one.reading.metrics.contains("hbm_gbs_per_gpu")) perGpu.push_back(one.reading.metrics["hbm_gbs_per_gpu"][0]);
            for (const auto &p : one.reading.problems) run.reading.problems.push_back(p);
        }
        if (!perGpu.empty()) run.reading.metrics["hbm_gbs_per_gpu"] = perGpu;
    } else if (t == "stress.gemm") {
        // The matmul loop on every GPU at once (one process per GPU, each seeing only its own),
        // BF16 over 80 shapes; 1000 timed iterations a shape keep each GPU busy for over a minute.
        const std::string visible = s.vendor == "amd" ? "HIP_VISIBLE_DEVICES" : "CUDA_VISIBLE_DEVICES";
        // Sized before the threads start; each thread assigns only its own slot.
        std::vector<ProcessResult> results(static_cast<std::size_t>(g));
        std::vector<std::thread> threads;
        std::printf("fennor-workload: running mamf-finder on %d GPUs at once\n", g);
        std::fflush(stdout);
        for (int i = 0; i < g; ++i)
            threads.emplace_back([&, i] {
                // Each process gets a visible-devices variable naming only GPU i.
                results[static_cast<std::size_t>(i)] = runProcess(mamfFinder(run, i), {{visible, std::to_string(i)}}, s.timeLimit, false);
            });
        for (auto &th : threads) th.join();
        Json perGpu = Json::array();
        for (int i = 0; i < g; ++i) {
            const ProcessResult &r = results[static_cast<std::size_t>(i)];
            std::printf("fennor-workload: GPU %d\n%s\n", i, r.output.c_str());
            const std::string label = "GPU " + std::to_string(i);
            Runner one{s, {}};
            one.account("mamf-finder", r);
            // The account problems are labelled here because `merge` labels only the adapter's
            // problems.
            for (auto &p : one.reading.problems) p = label + ": " + p;
            merge(one.reading, findAdapter("mamf-finder")->read(r.output), label);
            // Each GPU must give exactly one figure. A run with no figure and no problem gets its
            // own problem, so the gap is never silent.
            if (one.reading.metrics.contains("tflops_per_gpu") && one.reading.metrics["tflops_per_gpu"].size() == 1)
                perGpu.push_back(one.reading.metrics["tflops_per_gpu"][0]);
            else if (one.reading.problems.empty())
                one.reading.problem(label + ": not one mamf-finder summary");
            for (const auto &p : one.reading.problems) run.reading.problems.push_back(p);
        }
        std::fflush(stdout);
        // The list is set only when every GPU gave a figure. Otherwise the key is absent and
        // `decide` reports "no reading".
        if (static_cast<int>(perGpu.size()) == g) run.reading.metrics["tflops_per_gpu"] = perGpu;
    } else if (t == "stress.power" || t == "stress.memory") {
        // AMD memory goes to rvs and AMD power to the repeated matmul burn. Under the "nvidia"
        // vendor both tests run gpu_burn while nvidia-smi samples every 1000 ms.
        if (s.vendor == "amd" && t == "stress.memory") {
            amdMemoryTest(run, s);
        } else if (s.vendor == "amd") {
            amdPowerBurn(run, s);
        } else {
            Background sampler({run.tool("nvidia-smi"), "--query-gpu=index,power.draw,memory.used", "--format=csv", "-lms", "1000"},
                               {}, false);
            std::vector<std::string> burn = {run.tool("gpu_burn")};
            // The memory test uses 95% of memory; the power test passes -tc. The burn length in
            // seconds goes last.
            if (t == "stress.memory") burn.insert(burn.end(), {"-m", "95%"});
            else burn.push_back("-tc");
            burn.push_back(std::to_string(s.stressSeconds));
            run.run(burn, "gpu-burn");
            // `sampler.stop()` supplies the sampled text for the adapter.
            merge(run.reading, findAdapter("smi-samples")->read(sampler.stop()), "nvidia-smi");
            // The power test drops `miscompares`, which is not one of its figures.
            if (t == "stress.power") run.reading.metrics.erase("miscompares");
        }
    } else if (t == "stress.nvlink_p2p_soak") {
        // The link error counters before and after the transfers: what the soak added.
        // NVIDIA: NVLink counters and nvbandwidth; AMD: the xGMI RAS counts and TransferBench.
        const bool amd = s.vendor == "amd";
        // Each counter reading uses a fresh runner whose problems are copied across. It returns
        // the total, or nothing when the adapter gave no `link_errors_total`.
        auto linkErrors = [&](const char *when) -> std::optional<double> {
            Runner one{s, {}};
            if (amd) one.run({run.tool("amd-smi"), "metric", "-k"}, "amd-smi-xgmi", std::string("xGMI counters ") + when);
            else one.run({run.tool("nvidia-smi"), "nvlink", "-e"}, "nvlink-errors", std::string("NVLink counters ") + when);
            for (const auto &p : one.reading.problems) run.reading.problems.push_back(p);
            if (!one.reading.metrics.contains("link_errors_total")) return std::nullopt;
            return one.reading.metrics["link_errors_total"].get<double>();
        };
        auto before = linkErrors("before");
        if (amd) run.run({run.tool("TransferBench"), "p2p"}, "transferbench-p2p", {}, {{"SHOW_BORDERS", "0"}});  // plain tables
        else
            run.run({run.tool("nvbandwidth"), "-t", "device_to_device_memcpy_read_ce", "host_to_device_memcpy_ce",
                     "device_to_host_memcpy_ce", "-i", "3"},
                    "nvbandwidth");
        auto after = linkErrors("after");
        // The delta is clamped at 0 when the counters went back. If either reading is missing,
        // `link_error_delta` stays absent and `decide` reports it.
        if (before && after) run.reading.metrics["link_error_delta"] = std::max(0.0, *after - *before);
    } else if (t.rfind("training.", 0) == 0) {
        // A small decoder on synthetic data, data-parallel over every GPU of every node.
        std::vector<std::string> a = {run.tool("torchrun"), "--nnodes", std::to_string(s.worldSize), "--node_rank", std::to_string(s.rank),
                                      "--nproc_per_node", G, "--master_addr", multi ? s.masterAddr : "127.0.0.1", "--master_port",
                                      "29500", "/opt/fennor/megatron/pretrain_gpt.py", "--mock-data", "--tokenizer-type",
                                      "NullTokenizer", "--vocab-size", "32000", "--num-layers", "12", "--hidden-size", "2048",
                                      "--num-attention-heads", "16", "--seq-length", "2048", "--max-position-embeddings", "2048",
                                      "--micro-batch-size", "4", "--global-batch-size", std::to_string(4 * g * s.worldSize),
                                      "--train-iters", "60", "--log-interval", "10", "--log-throughput", "--bf16", "--lr",
                                      "1e-4", "--eval-iters", "0", "--transformer-impl", "local", "--no-gradient-accumulation-fusion"};
        // The global batch is the micro-batch of 4 times every process, for example 4 × 8 GPUs × 2
        // nodes = 64.
        run.run(a, "megatron");
        if (multi && s.rank != s.worldSize - 1) {
            // Megatron logs the iterations on the last rank only: the others report what failed.
            std::vector<std::string> failures;
            // Only "failed: " problems are kept, dropping the adapter's complaints about absent
            // iterations. If none remain, a placeholder keeps this rank from reading as ok.
            for (const auto &p : run.reading.problems)
                if (p.rfind("failed: ", 0) == 0) failures.push_back(p);
            run.reading.problems = failures;
            if (failures.empty()) run.reading.problem("rank " + std::to_string(s.rank) + " logs no iterations");
        }
    } else if (t.rfind("inference.", 0) == 0) {
        // The model's architecture with dummy weights: nothing is downloaded. Across nodes the
        // engine runs on a Ray cluster: rank 0 holds its head, the other ranks join it with
        // their GPUs, tensor-parallel within a node and pipeline-parallel across the nodes.
        const std::string model = t.substr(10, t.find('.', 10) - 10);
        std::map<std::string, std::string> env = {{"HF_HUB_OFFLINE", "1"}};
        std::vector<std::string> serve = {run.tool("vllm"), "serve", s.modelDir + "/" + model, "--load-format", "dummy",
                                          "--tensor-parallel-size", G, "--port", "8000", "--disable-log-requests"};
        bool ready = true;
        std::unique_ptr<Background> head;
        if (multi) {
            // The rank-ordered rendezvous list gives this node's own address.
            const std::string own = addresses[static_cast<std::size_t>(s.rank)];
            env["VLLM_HOST_IP"] = own;  // the address the other nodes reach this one at
            std::vector<std::string> ray = {run.tool("ray"), "start", "--block", "--node-ip-address", own, "--num-gpus", G,
                                            "--disable-usage-stats"};
            // The exchanged message is "ok ready" or "failed <reason>". An agreed answer starting
            // "failed " carries its reason after the 7-character prefix.
            std::string mine = "ok ready";
            if (s.rank == 0) {
                ray.insert(ray.end(), {"--head", "--port", std::to_string(s.rayPort)});
                head = std::make_unique<Background>(ray, env, true);
                if (!head->started()) mine = "failed cannot start ray on rank 0 (not in this image)";
            }
            // The head is up before the others join it.
            auto joined = rendezvous->exchange(mine, s.rendezvousLimit);
            // The other ranks join the head only after the exchange, so the head has been started
            // before anyone joins.
            if (!joined) run.reading.problem("failed: " + rendezvous->error());
            else if (joined->rfind("failed ", 0) == 0) run.reading.problem("failed: " + joined->substr(7));
            else if (s.rank != 0) {
                ray.insert(ray.end(), {"--address", s.masterAddr + ":" + std::to_string(s.rayPort)});
                lent = std::make_unique<Background>(ray, env, true);
                if (!lent->started()) run.reading.problem("failed: cannot start ray (not in this image)");
            }
            // Ranks other than 0 serve nothing. Their placeholder problem makes their own verdict
            // not ok, and the verdict exchange decides what they print.
            if (s.rank != 0) {
                run.reading.problem("rank " + std::to_string(s.rank) + " runs no tool of its own");  // replaced by rank 0's line
                ready = false;
            } else if (run.reading.problems.empty()) {
                // Every node with all its GPUs in the Ray cluster, within the rendezvous limit.
                const double wantGpus = static_cast<double>(g) * s.worldSize;
                const auto deadline = std::chrono::steady_clock::now() + s.rendezvousLimit;
                Reading last;
                while (true) {
                    ProcessResult st = runProcess({run.tool("ray"), "status", "--address", s.masterAddr + ":" + std::to_string(s.rayPort)},
                                                  env, std::chrono::seconds(60), false);
                    last = findAdapter("ray-status")->read(st.output);
                    // `value` falls back to 0 when a key is missing, so an unreadable status never
                    // counts as gathered.
                    if (last.metrics.value("ray_nodes", 0.0) >= s.worldSize && last.metrics.value("ray_gpus", 0.0) >= wantGpus) break;
                    if (std::chrono::steady_clock::now() >= deadline || !head->running()) {
                        // The failure shows the node count when it was read, else the adapter's
                        // first problem, else "no answer".
                        std::string seen = last.metrics.contains("ray_nodes")
                                               ? std::to_string(static_cast<int>(last.metrics["ray_nodes"].get<double>())) + " of " +
                                                     std::to_string(s.worldSize) + " nodes"
                                               : (last.problems.empty() ? std::string("no answer") : last.problems.front());
                        run.reading.problem("failed: the Ray cluster did not gather " + std::to_string(s.worldSize) + " nodes with " +
                                            std::to_string(static_cast<int>(wantGpus)) + " GPUs within " +
                                            std::to_string(s.rendezvousLimit.count()) + " s (" + seen + ")");
                        ready = false;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                }
                // The pipeline flags are added after the loop even when it failed; then `ready` is
                // false and `serve` is not used.
                serve.insert(serve.end(), {"--pipeline-parallel-size", std::to_string(s.worldSize), "--distributed-executor-backend", "ray"});
            } else {
                // Rank 0 with an earlier problem (failed exchange or ray start) starts no server.
                ready = false;
            }
        }
        if (ready) {
            Background server(serve, env, true);
            bool up = false;
            // Up to 600 health checks about 1 s apart, each limited to 5 s; it stops as soon as
            // the server exits or answers.
            for (int i = 0; i < 600 && server.running() && !up; ++i) {
                ProcessResult h = runProcess({run.tool("curl"), "-sf", "http://127.0.0.1:8000/health"}, {}, std::chrono::seconds(5), false);
                up = h.started && h.exitCode == 0;
                if (!up) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            if (!up) run.reading.problem("failed: the vLLM server did not start");
            else
                run.run({run.tool("vllm"), "bench", "serve", "--model", s.modelDir + "/" + model, "--dataset-name", "random",
                         "--random-input-len", "1024", "--random-output-len", "256", "--num-prompts", "512", "--max-concurrency",
                         "64", "--ignore-eos", "--port", "8000"},
                        "vllm-bench", {}, {{"HF_HUB_OFFLINE", "1"}});
            // The server is stopped after the benchmark; the Ray head is stopped after it.
            server.stop();
        }
        if (head) head->stop();
    }

    // `decide` runs on this node's own reading before any verdict exchange.
    Verdict v = decide(t, g, run.reading);
    if (multi) {
        // Every node ends with the same verdict: a fault anywhere, else the rank that read the figures.
        bool failure = false;  // a tool that did not start, failed or ran out of time on this node
        // True when any reason begins "failed: ", the prefix `account` and the failure messages
        // above give.
        for (const auto &r : v.reasons) failure = failure || r.rfind("failed: ", 0) == 0;
        // The message is a prefix (ok, fault, failed or missing) followed by this rank's own
        // verdict line.
        std::string mine = (v.ok ? "ok " : v.fault ? "fault " : failure ? "failed " : "missing ") + v.line();
        // Non-zero ranks of a GPU collective, and of inference without a failure of their own,
        // have no figures by design. They send a bare "missing ", so their placeholder line can
        // never become the group's verdict.
        if (!v.ok && !v.fault && s.rank != 0 && !s.cpuForm &&
            (isCollective(t) || (t.rfind("inference.", 0) == 0 && !failure)))
            mine = "missing ";
        // The limit adds the time limit because rank 0 may still be running the tool.
        auto agreed = rendezvous->exchange(mine, s.rendezvousLimit + s.timeLimit);
        // The lent sshd or Ray worker is stopped only once the exchange has ended.
        if (lent) lent->stop();
        // A failed exchange replaces the verdict with the rendezvous error, which prints as ERROR.
        if (!agreed) {
            v = Verdict{};
            v.reasons.push_back(rendezvous->error());
        } else if (agreed->rfind("ok ", 0) == 0 || agreed->rfind("fault ", 0) == 0 || agreed->rfind("failed ", 0) == 0 ||
                   agreed->rfind("missing VELTO", 0) == 0) {
            // Prints the agreed line without its prefix, exiting 0 only for ok. Any other answer,
            // such as a bare "missing ", falls through to this node's own verdict.
            std::printf("%s\n", agreed->substr(agreed->find(' ') + 1).c_str());
            return agreed->rfind("ok ", 0) == 0 ? 0 : 1;
        }
    }
    // Each reason is printed on its own line before the verdict line.
    for (const auto &r : v.reasons) std::printf("fennor-workload: %s\n", r.c_str());
    std::printf("%s\n", v.line().c_str());
    return v.ok ? 0 : 1;
}

}  // namespace velto::workload
