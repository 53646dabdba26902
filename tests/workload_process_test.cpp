// fennor-workload as the entry point of an image: run as a process with stand-in tools in a
// tool directory (shell scripts that print captured real outputs), as the agent's run line
// starts it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"

namespace fs = std::filesystem;
using velto::workload::ProcessResult;
using velto::workload::runProcess;

namespace {

// Gives each test its own temporary directory with a bin directory of shell-script tools; run()
// starts FENNOR_WORKLOAD with VELTO_TOOL_DIR pointing at that bin directory. The destructor
// removes the whole tree, including any files the scripts wrote there.
class Image {
public:
    Image() {
        // The name joins the process id with a per-process counter. Several Images alive in one
        // test therefore get separate directories, as do two test processes running at once. For
        // example, the second Image made in process 4242 uses fennor-workload-test-4242-1.
        m_dir = fs::temp_directory_path() / ("fennor-workload-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(m_dir / "bin");
    }
    ~Image() { fs::remove_all(m_dir); }

    // A stand-in tool: a shell script with this body.
    void tool(const std::string &name, const std::string &body) {
        // The ofstream is a temporary, so the file is closed and flushed at the end of this
        // statement. That happens before the permissions are set and before anything can execute
        // it. Calling tool() again with the same name truncates the file and replaces the script.
        std::ofstream(m_dir / "bin" / name) << "#!/bin/sh\n" << body << "\n";
        // owner_all replaces the file's permission bits with rwx for the owner only. The execute
        // bit is what lets the workload start the script as a tool.
        fs::permissions(m_dir / "bin" / name, fs::perms::owner_all);
    }
    // Fixture paths depend only on the compile-time VELTO_WORKLOAD_OUTPUTS directory, not on this
    // Image. One Image's fixture() can therefore name files for scripts written into another
    // Image.
    std::string fixture(const std::string &path) const { return std::string(VELTO_WORKLOAD_OUTPUTS) + "/" + path; }
    fs::path dir() const { return m_dir; }

    // env is taken by value so that defaults can be added to it. emplace leaves any key the caller
    // already set, so a caller's VELTO_VENDOR of "amd" wins over the "nvidia" default. Without a
    // limit, a run is given 120 s.
    ProcessResult run(std::map<std::string, std::string> env, std::chrono::seconds limit = std::chrono::seconds(120)) {
        env.emplace("VELTO_TOOL_DIR", (m_dir / "bin").string());
        env.emplace("VELTO_VENDOR", "nvidia");
        env.emplace("NODE_ID", "gpu-node-01");
        return runProcess({FENNOR_WORKLOAD}, env, limit, false);
    }

private:
    // A function-local static counts the Images made in this process. Each constructor reads the
    // count and then increments it.
    static int &counter() {
        static int n = 0;
        return n;
    }
    fs::path m_dir;
};

// Trailing newlines are skipped first, and then the text after the preceding newline is taken. For
// "a\nb\n\n", end is 2 and start is 1, so the result is substr(2, 1), which is "b". For an empty
// output, end is npos and the length npos + 1 wraps to 0, giving "".
std::string lastLine(const std::string &out) {
    auto end = out.find_last_not_of('\n');
    auto start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The address is value-initialised, so sin_port is 0 and bind lets the kernel choose an ephemeral
// loopback port. getsockname reads that port back. The socket is closed before returning, so the
// port is unused when this function returns.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(WorkloadProcess, ResultLineOnlyWhenEveryMetricWasRead) {
    Image image;
    // The script writes its arguments to the args file and then prints a captured nccl-tests run.
    // This lets the test check both the command line and the figures read from it.
    image.tool("all_reduce_perf", "echo \"$@\" > " + (image.dir() / "args").string() + "\ncat " + image.fixture("nccl-tests/a100_4gpu_nvswitch.txt"));
    ProcessResult ok = image.run({{"VELTO_TEST_ID", "stress.nccl_intra"}, {"VELTO_GPU_COUNT", "4"}});
    EXPECT_EQ(ok.exitCode, 0) << ok.output;
    // 8589934592 is 8 × 2^30, the 8G end of the sweep asserted below. The busbw figure (234.72) is
    // not the "Avg bus bandwidth" line (222.066), which is still expected in the output.
    EXPECT_EQ(lastLine(ok.output), "VELTO_RESULT {\"metrics\":{\"busbw_gbs\":234.72,\"busbw_size_bytes\":8589934592.0,\"wrong\":0.0}}");
    EXPECT_NE(ok.output.find("# Avg bus bandwidth    : 222.066"), std::string::npos) << "the tool's console output is passed on";
    std::ifstream args(image.dir() / "args");
    std::string argLine;
    std::getline(args, argLine);
    // -g 4 follows the VELTO_GPU_COUNT of 4 given to this run.
    EXPECT_EQ(argLine, "-b 1G -e 8G -f 2 -g 4 -c 1 -n 20 -w 5");

    // The NVLink soak: the link counters before and after, the three bandwidths of nvbandwidth.
    Image soak;
    soak.tool("nvidia-smi", "cat " + soak.fixture("nvlink-errors/h100_elided.txt"));
    // nvbandwidth prints two captures one after the other. The four soak metrics come from
    // nvidia-smi's link counters plus the three bandwidth minimums read from this combined output.
    soak.tool("nvbandwidth", "cat " + soak.fixture("nvbandwidth/gb300_station_truncated.txt") + " " +
                                 soak.fixture("nvbandwidth/h100_8gpu_d2d_read.txt"));
    ProcessResult soaked = soak.run({{"VELTO_TEST_ID", "stress.nvlink_p2p_soak"}, {"VELTO_GPU_COUNT", "8"}});
    EXPECT_EQ(lastLine(soaked.output),
              "VELTO_RESULT {\"metrics\":{\"d2h_gbs_min\":377.15,\"h2d_gbs_min\":359.05,\"link_error_delta\":0.0,\"p2p_gbs_min\":370.26}}")
        << soaked.output;

    // Each case is one path that must end without a result: exit status 1, no VELTO_RESULT line
    // anywhere, and a VELTO_NO_RESULT last line. That last line must carry the given status and
    // contain the reason.
    struct Case {
        std::string name, test, gpus;
        std::map<std::string, std::string> tools;  // name -> body
        std::string status, reason;                // of the VELTO_NO_RESULT line
    };
    const std::string cat = "cat ";
    // The reasons written with \\\" contain a backslash and a quote, as the quoted metric names
    // appear escaped inside the JSON reason string. Cases with an empty tool map leave the bin
    // directory empty, so the needed tool cannot be started.
    const std::vector<Case> cases = {
        {"a faulty GPU with exit status 0", "stress.memory", "1",
         {{"gpu_burn", cat + image.fixture("gpu-burn/t4_faulty.txt")},
          {"nvidia-smi", cat + image.fixture("smi-samples/idle_4gpu_with_units.txt") + "; sleep 30"}},
         "FAILED", "GPU 0: FAULTY"},
        {"a failed start", "training.llama31_8b.single_node", "8",
         {{"torchrun", cat + image.fixture("megatron/deepspeed_failed_start_dataset_missing.txt") + "; exit 1"}},
         "ERROR", "torchrun exited with status 1"},
        {"a reading for one GPU of two", "stress.hbm_bandwidth", "2",
         {{"cuda-stream", "if [ \"$2\" = 0 ]; then cat " + image.fixture("babelstream/a100_cuda_v5.txt") + "; else exit 1; fi"}},
         "ERROR", "\\\"hbm_gbs_per_gpu\\\" has readings for 1 of 2 GPUs"},
        {"a metric no tool reported", "stress.nvlink_p2p_soak", "8",
         {{"nvbandwidth", cat + image.fixture("nvbandwidth/h100_8gpu_d2d_read.txt")}}, "ERROR", "no reading of \\\"link_error_delta\\\""},
        {"a tool missing from the image", "stress.nccl_intra", "8", {}, "ERROR", "cannot start all_reduce_perf (not in this image)"},
        {"a test the image does not know", "stress.rm_rf", "8", {}, "ERROR", "no workload for test"},
    };
    // Every case gets a fresh Image, so tools written for one case are never seen by another.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image img;
        for (const auto &[name, body] : c.tools) img.tool(name, body);
        // VELTO_STRESS_SECONDS of 1 keeps the timed loads in these failure cases short.
        ProcessResult r = img.run({{"VELTO_TEST_ID", c.test}, {"VELTO_GPU_COUNT", c.gpus}, {"VELTO_STRESS_SECONDS", "1"}});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_EQ(r.output.find("VELTO_RESULT "), std::string::npos) << r.output;
        const std::string last = lastLine(r.output);
        // rfind with position 0 can only match at the start, so a result of 0 means the line
        // begins with the prefix.
        EXPECT_EQ(last.rfind("VELTO_NO_RESULT {", 0), 0u) << last;
        EXPECT_NE(last.find("\"status\":\"" + c.status + "\""), std::string::npos) << last;
        EXPECT_NE(last.find(c.reason), std::string::npos) << last;
    }
}

TEST(WorkloadProcess, TimeLimitEndsTheToolsWholeProcessGroup) {
    Image image;
    const fs::path pidFile = image.dir() / "child.pid";
    // The tool leaves a child behind that would outlive it, then hangs.
    image.tool("all_reduce_perf", "echo '#  still warming up'\nsleep 300 &\necho $! > " + pidFile.string() + "\nsleep 300");
    // A time limit of 2 s against a script that sleeps 300 s means only the limit can end this
    // run.
    ProcessResult r = image.run({{"VELTO_TEST_ID", "stress.nccl_intra"}, {"VELTO_GPU_COUNT", "8"}, {"VELTO_TIME_LIMIT_S", "2"}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(lastLine(r.output).find("all_reduce_perf did not finish within 2 s"), std::string::npos) << r.output;
    // The script writes the background child's pid before it hangs. The file therefore exists once
    // the time limit has fired.
    std::ifstream in(pidFile);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // Gone, or a zombie its new parent has not reaped yet: either way no longer running.
    auto running = [&] {
        // /proc/<pid>/stat begins with the pid, "(comm)" and a one-letter state. "(sleep)" has no
        // spaces, so stream extraction splits the fields correctly. A missing file makes the
        // extraction fail, which counts as not running.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        return stat >> pid >> comm >> state && state != "Z";
    };
    EXPECT_FALSE(running()) << "the tool's child " << child << " is still running";
}

TEST(WorkloadProcess, RendezvousThatNeverCompletes) {
    Image image;
    // This mpirun would print a valid result, yet no VELTO_RESULT may appear. The rendezvous
    // failure must stop rank 0 before any result is reported.
    image.tool("mpirun", "cat " + image.fixture("nccl-tests/mi300x_rccl_8gpu.txt"));
    const std::string port = std::to_string(freePort());
    // WORLD_SIZE is 3 but only ranks 0 and 1 are started, so the group cannot fill up within the 2
    // s limit.
    std::map<std::string, std::string> env = {{"VELTO_TEST_ID", "burn_in.allreduce"}, {"VELTO_GPU_COUNT", "8"}, {"MASTER_ADDR", "127.0.0.1"},
                                              {"WORLD_SIZE", "3"}, {"VELTO_RENDEZVOUS_LIMIT_S", "2"}, {"VELTO_RENDEZVOUS_PORT", port}};
    // Rank 0 with one of its two peers: the group never completes.
    auto peer = std::async(std::launch::async, [&] {
        auto e = env;
        e["RANK"] = "1";
        // The peer runs on another thread while rank 0 runs on this one. Both processes are alive
        // at the same time and can meet at the rendezvous port.
        return image.run(e);
    });
    auto e0 = env;
    e0["RANK"] = "0";
    ProcessResult master = image.run(e0);
    ProcessResult one = peer.get();
    EXPECT_EQ(master.exitCode, 1);
    // The message counts the nodes that arrived (2 of 3) and names the rank that did not.
    EXPECT_NE(lastLine(master.output).find("rendezvous did not complete within 2 s: 2 of 3 nodes arrived (missing rank 2)"),
              std::string::npos)
        << master.output;
    EXPECT_NE(lastLine(one.output).find("rendezvous did not complete within 2 s"), std::string::npos) << one.output;
    EXPECT_EQ(master.output.find("VELTO_RESULT "), std::string::npos);

    // A peer whose rank 0 never comes.
    env["RANK"] = "2";
    ProcessResult alone = image.run(env);
    EXPECT_NE(lastLine(alone.output).find("rank 0 at 127.0.0.1:" + port + " not reachable"), std::string::npos) << alone.output;
}

TEST(WorkloadProcess, NodesMeetAndEndWithRankZerosResult) {
    Image image;
    const fs::path args = image.dir() / "mpirun.args";
    image.tool("mpirun", "echo \"$@\" > " + args.string() + "\ncat " + image.fixture("nccl-tests/mi300x_rccl_8gpu.txt"));
    // The sshd script echoes its arguments and then sleeps. The check at 452 finds "sshd -D -e -p
    // 2222" in rank 1's output, showing the workload started it on that node.
    image.tool("sshd", "echo sshd \"$@\"; sleep 300");
    const std::string port = std::to_string(freePort());
    // VELTO_VENDOR "amd" here takes precedence over run()'s "nvidia" default, because emplace does
    // not overwrite an existing key.
    std::map<std::string, std::string> env = {{"VELTO_TEST_ID", "burn_in.allreduce"}, {"VELTO_GPU_COUNT", "8"}, {"VELTO_VENDOR", "amd"},
                                              {"MASTER_ADDR", "127.0.0.1"}, {"WORLD_SIZE", "2"}, {"VELTO_RENDEZVOUS_LIMIT_S", "20"},
                                              {"VELTO_RENDEZVOUS_PORT", port}};
    auto peer = std::async(std::launch::async, [&] {
        auto e = env;
        e["RANK"] = "1";
        return image.run(e);
    });
    auto e0 = env;
    e0["RANK"] = "0";
    ProcessResult master = image.run(e0);
    ProcessResult one = peer.get();
    // Both nodes must end with this exact line and exit 0, even though mpirun is started on only
    // one of them.
    const std::string result = "VELTO_RESULT {\"metrics\":{\"busbw_gbs\":315.84,\"busbw_size_bytes\":8589934592.0,\"wrong\":0.0}}";
    EXPECT_EQ(lastLine(master.output), result) << master.output;
    EXPECT_EQ(lastLine(one.output), result) << one.output;
    EXPECT_EQ(master.exitCode, 0);
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_NE(one.output.find("sshd -D -e -p 2222"), std::string::npos) << one.output;
    std::ifstream in(args);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("-np 16 -H 127.0.0.1:8,127.0.0.1:8"), std::string::npos) << line;
}

TEST(WorkloadProcess, TrainingAcrossNodesEndsWithTheLastRanksFiguresUnlessAToolFailed) {
    struct Case {
        std::string name, rank0Body, status;
    };
    Image image;
    // The last-rank capture carries Megatron's iteration lines, which are the source of
    // tokens_per_second.
    const std::string lastRank = "cat " + image.fixture("megatron/npu_log_abridged_args.txt");
    const std::vector<Case> cases = {
        // Megatron logs the iterations on the last rank: both nodes end with its figures.
        {"healthy", "echo '> initializing torch distributed ...'", "ok"},
        // A launcher that failed on one node outweighs the figures of another.
        {"rank 0 failed", "echo 'RuntimeError: NCCL error'; exit 1", "failed"},
    };
    // The single Image is reused across cases; tool() truncates torchrun, so each case runs its
    // own script. Each case also takes a fresh port.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // torchrun --nnodes W --node_rank R ...: $4 is the node rank.
        image.tool("torchrun", "if [ \"$4\" = 1 ]; then " + lastRank + "; else " + c.rank0Body + "; fi");
        const std::string port = std::to_string(freePort());
        std::map<std::string, std::string> env = {{"VELTO_TEST_ID", "training.llama31_8b.multi_node"}, {"VELTO_GPU_COUNT", "8"},
                                                  {"MASTER_ADDR", "127.0.0.1"}, {"WORLD_SIZE", "2"}, {"VELTO_RENDEZVOUS_LIMIT_S", "20"},
                                                  {"VELTO_RENDEZVOUS_PORT", port}};
        auto peer = std::async(std::launch::async, [&] {
            auto e = env;
            e["RANK"] = "1";
            return image.run(e);
        });
        auto e0 = env;
        e0["RANK"] = "0";
        ProcessResult master = image.run(e0);
        ProcessResult last = peer.get();
        // In both cases the two nodes must agree on their final line, whether it is a result or a
        // failure.
        EXPECT_EQ(lastLine(master.output), lastLine(last.output)) << master.output << "\n" << last.output;
        if (c.status == "ok") {
            // Only the prefix up to 22741. is fixed, so the digits after the decimal point are not
            // compared.
            EXPECT_EQ(lastLine(master.output).rfind("VELTO_RESULT {\"metrics\":{\"tokens_per_second\":22741.", 0), 0u) << master.output;
        } else {
            EXPECT_NE(lastLine(master.output).find("\"status\":\"ERROR\""), std::string::npos) << master.output;
            EXPECT_NE(lastLine(master.output).find("torchrun exited with status 1"), std::string::npos) << master.output;
        }
    }
}

TEST(WorkloadProcess, GemmRunsOnEveryGpuAtOnceAndNeedsEverySummary) {
    // Each stand-in sees only its own GPU (CUDA_VISIBLE_DEVICES / HIP_VISIBLE_DEVICES) and waits
    // for the other GPU's run to have started: runs one after the other never meet and fail.
    auto standIn = [](Image &img, const std::string &visible, const std::string &gpu1Output) {
        const std::string d = img.dir().string();
        img.tool("python3", "echo \"$@\" > " + d + "/args\ntouch " + d + "/started-$" + visible + "\nother=$((1 - $" + visible +
                                "))\nfor i in $(seq 100); do [ -e " + d + "/started-$other ] && break; sleep 0.1; done\n[ -e " + d +
                                "/started-$other ] || exit 3\nif [ \"$" + visible + "\" = 0 ]; then cat " +
                                img.fixture("mamf-finder/gfx1151_v2_docker.txt") + "; else cat " + img.fixture(gpu1Output) + "; fi");
    };
    for (const std::string vendor : {"nvidia", "amd"}) {
        SCOPED_TRACE(vendor);
        Image image;
        // The index is read from CUDA_VISIBLE_DEVICES or HIP_VISIBLE_DEVICES depending on the
        // vendor. A run can only find its own GPU if the workload sets the variable for that
        // vendor.
        standIn(image, vendor == "amd" ? "HIP_VISIBLE_DEVICES" : "CUDA_VISIBLE_DEVICES", "mamf-finder/gfx1151_v2_native_no_header.txt");
        ProcessResult ok = image.run({{"VELTO_TEST_ID", "stress.gemm"}, {"VELTO_GPU_COUNT", "2"}, {"VELTO_VENDOR", vendor}});
        EXPECT_EQ(ok.exitCode, 0) << ok.output;
        // GPU 0's capture gives 35.1 and GPU 1's gives 5.0, one list entry per GPU in order.
        EXPECT_EQ(lastLine(ok.output), "VELTO_RESULT {\"metrics\":{\"tflops_per_gpu\":[35.1,5.0]}}") << ok.output;
        std::ifstream args(image.dir() / "args");
        std::string argLine;
        std::getline(args, argLine);
        // Both runs overwrite the same args file, so only the shared prefix is checked.
        EXPECT_EQ(argLine.rfind("/opt/fennor/mamf/mamf-finder.py --dtype bfloat16 ", 0), 0u) << argLine;
    }

    // One GPU's run cut off before its summary: no result, and that GPU named.
    Image cut;
    // GPU 1's capture is truncated before its summary, while GPU 0 still prints a complete run.
    standIn(cut, "CUDA_VISIBLE_DEVICES", "mamf-finder/gfx1151_v2_docker_truncated.txt");
    ProcessResult r = cut.run({{"VELTO_TEST_ID", "stress.gemm"}, {"VELTO_GPU_COUNT", "2"}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output.find("VELTO_RESULT "), std::string::npos) << r.output;
    EXPECT_NE(lastLine(r.output).find("GPU 1: 1 of 1 runs ended without a summary"), std::string::npos) << lastLine(r.output);
}

TEST(WorkloadProcess, AmdPowerBurnLoadsEveryGpuWhileRocmSmiSamples) {
    // The load: the matmul loop on each GPU (HIP_VISIBLE_DEVICES), restarted until the burn
    // length has passed; the figure: rocm-smi's power column, one list entry per GPU.
    auto image = [](Image &img, const std::string &gpu2Load, bool withSmi) {
        const std::string d = img.dir().string();
        // Each start appends one line to runs-<GPU>, so the line count is the number of load runs
        // on that GPU. The 0.3 s sleep makes each run last long enough that a 2 s burn needs
        // several.
        img.tool("python3", "echo run >> " + d + "/runs-$HIP_VISIBLE_DEVICES\nsleep 0.3\nif [ \"$HIP_VISIBLE_DEVICES\" = 2 ]; then cat " +
                                img.fixture(gpu2Load) + "; else cat " + img.fixture("mamf-finder/gfx1151_v2_docker.txt") + "; fi");
        if (withSmi) img.tool("rocm-smi", "cat " + img.fixture("rocm-smi-samples/rx7900xtx_power_vram_first_three_cards.txt"));
    };
    std::map<std::string, std::string> env = {
        {"VELTO_TEST_ID", "stress.power"}, {"VELTO_GPU_COUNT", "3"}, {"VELTO_VENDOR", "amd"}, {"VELTO_STRESS_SECONDS", "2"}};
    Image ok;
    image(ok, "mamf-finder/gfx1151_v2_docker.txt", true);
    ProcessResult r = ok.run(env);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string last = lastLine(r.output);
    // The power list comes from rocm-smi's capture, not from the load runs, and is checked as a
    // prefix because more metrics follow it.
    EXPECT_EQ(last.rfind("VELTO_RESULT {\"metrics\":{\"power_w_per_gpu\":[19.0,18.0,19.0],", 0), 0u) << last;
    for (const char *gpu : {"0", "1", "2"}) {
        std::ifstream runs(ok.dir() / (std::string("runs-") + gpu));
        int n = 0;
        for (std::string l; std::getline(runs, l);) ++n;
        // At about 0.3 s per run over a 2 s burn, one run per GPU would show that the load was not
        // restarted.
        EXPECT_GE(n, 2) << "GPU " << gpu << " was loaded again until the burn length had passed";
    }

    struct Case {
        std::string name, gpu2Load;
        bool withSmi;
        std::string reason;
    };
    // The first case cuts off GPU 2's load output. The second leaves rocm-smi out of the bin
    // directory, so it cannot be started.
    for (const Case &c : {Case{"a load run cut off", "mamf-finder/gfx1151_v2_docker_truncated.txt", true, "GPU 2, load run 1: 1 of 1 runs"},
                          Case{"no rocm-smi in the image", "mamf-finder/gfx1151_v2_docker.txt", false, "cannot start rocm-smi"}}) {
        SCOPED_TRACE(c.name);
        Image img;
        image(img, c.gpu2Load, c.withSmi);
        ProcessResult bad = img.run(env);
        EXPECT_EQ(bad.exitCode, 1) << bad.output;
        EXPECT_EQ(bad.output.find("VELTO_RESULT "), std::string::npos) << bad.output;
        EXPECT_NE(lastLine(bad.output).find(c.reason), std::string::npos) << lastLine(bad.output);
    }
}

TEST(WorkloadProcess, AmdMemoryTestRunsRvsMemWhileRocmSmiSamples) {
    // rvs's mem module with the image's configuration; rocm-smi's memory in use per GPU beside
    // rvs's miscompares, no power figure. rvs cut off, or testing fewer GPUs than the node has,
    // is no result.
    auto image = [](Image &img, const std::string &rvsBody) {
        // The rvs script records its arguments before running the body, so the configuration path
        // is checked even in the failing cases.
        img.tool("rvs", "echo \"$@\" > " + (img.dir() / "rvs-args").string() + "\n" + rvsBody);
        img.tool("rocm-smi", "cat " + img.fixture("rocm-smi-samples/mi300x_8gpu_rocm78_warning_max_power_column.txt"));
    };
    Image ok;
    const std::string capture = ok.fixture("rvs-mem/mi300x_8gpu_guide_grep_excerpts.txt");
    // The 1.5 s sleep keeps rvs running after printing its output, which is the time rocm-smi is
    // sampled alongside it.
    image(ok, "cat " + capture + "; sleep 1.5");
    ProcessResult r = ok.run({{"VELTO_TEST_ID", "stress.memory"}, {"VELTO_GPU_COUNT", "8"}, {"VELTO_VENDOR", "amd"}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(lastLine(r.output),
              "VELTO_RESULT {\"metrics\":{\"memtest_gpus\":8.0,\"memtest_tests\":1.0,\"miscompares\":0.0,\"vram_used_mb_per_gpu\":"
              "[283.9765625,283.9765625,283.9765625,283.9765625,283.9765625,283.9765625,283.9765625,283.9765625]}}")
        << r.output;
    std::ifstream args(ok.dir() / "rvs-args");
    std::string argLine;
    std::getline(args, argLine);
    EXPECT_EQ(argLine, "-c /opt/fennor/rvs/mem.conf");

    struct Case {
        std::string name, rvsBody, gpus, status, reason;
    };
    // head -12 stops the capture inside Test 1, leaving verdicts for only 3 GPUs. The full capture
    // run against 16 GPUs covers just 8 of them. An empty body means no rvs tool is written at
    // all.
    for (const Case &c : {Case{"rvs stopped inside Test 1", "head -12 " + capture + "; exit 255", "8", "ERROR", "has verdicts for 3"},
                          Case{"rvs tested fewer GPUs than the node has", "cat " + capture, "16", "ERROR", "rvs mem tested 8 of 16 GPUs"},
                          Case{"no rvs in the image", "", "8", "ERROR", "cannot start rvs (not in this image)"}}) {
        SCOPED_TRACE(c.name);
        Image img;
        if (!c.rvsBody.empty()) image(img, c.rvsBody);
        else img.tool("rocm-smi", "cat " + img.fixture("rocm-smi-samples/mi300x_8gpu_rocm78_warning_max_power_column.txt"));
        ProcessResult bad = img.run({{"VELTO_TEST_ID", "stress.memory"}, {"VELTO_GPU_COUNT", c.gpus}, {"VELTO_VENDOR", "amd"}});
        EXPECT_EQ(bad.exitCode, 1) << bad.output;
        EXPECT_EQ(bad.output.find("VELTO_RESULT "), std::string::npos) << bad.output;
        const std::string last = lastLine(bad.output);
        EXPECT_NE(last.find("\"status\":\"" + c.status + "\""), std::string::npos) << last;
        EXPECT_NE(last.find(c.reason), std::string::npos) << last;
    }
}

TEST(WorkloadProcess, AmdSoakReadsTransferBenchBetweenTwoXgmiReadings) {
    // TransferBench runs between two xGMI readings; a node whose amd-smi reports no xGMI block
    // has no link error reading: no result, and that reason.
    Image image;
    const std::string d = image.dir().string();
    // The script records both its arguments and the SHOW_BORDERS variable it was started with.
    image.tool("TransferBench", "echo \"$@ SHOW_BORDERS=$SHOW_BORDERS\" > " + d + "/args\ncat " + image.fixture("transferbench-p2p/mi350x_aligned_one_slow_link.txt"));
    // The >> appends one line per call, so two lines show amd-smi was called twice, before and
    // after TransferBench.
    image.tool("amd-smi", "echo \"$@\" >> " + d + "/smi-args\ncat " + image.fixture("amd-smi-xgmi/mi300x_umc_block_grep.txt"));
    ProcessResult r = image.run({{"VELTO_TEST_ID", "stress.nvlink_p2p_soak"}, {"VELTO_GPU_COUNT", "8"}, {"VELTO_VENDOR", "amd"}});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output.find("VELTO_RESULT "), std::string::npos) << r.output;
    const std::string last = lastLine(r.output);
    EXPECT_NE(last.find("\"status\":\"ERROR\""), std::string::npos) << last;
    // The xGMI capture has no XGMI_WAFL counter, so the run ends without a result even though
    // TransferBench printed figures.
    EXPECT_NE(last.find("xGMI counters before: no XGMI_WAFL error counter"), std::string::npos) << last;
    std::ifstream args(image.dir() / "args"), smiArgs(image.dir() / "smi-args");
    std::string line, first, second;
    std::getline(args, line);
    std::getline(smiArgs, first);
    std::getline(smiArgs, second);
    EXPECT_EQ(line, "p2p SHOW_BORDERS=0");
    EXPECT_EQ(first, "metric -k");
    EXPECT_EQ(second, "metric -k");
}

TEST(WorkloadProcess, InferenceAcrossNodesOnARayClusterWithABoundedWait) {
    struct Case {
        std::string name;
        bool workerJoins;
        std::string last;  // the line both nodes end with (a prefix of it)
    };
    const std::vector<Case> cases = {
        {"the worker joins", true, "VELTO_RESULT {\"metrics\":{\"tokens_per_second\":133.67,\"ttft_ms_p99\":137.83}}"},
        {"the worker never joins", false,
         "VELTO_NO_RESULT {\"reason\":\"failed: the Ray cluster did not gather 2 nodes with 16 GPUs within 3 s (no Ray cluster to ask"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        const std::string d = image.dir().string();
        // ray start --head / --address; ray status answers with two nodes once the worker joined.
        image.tool("ray", "case \"$*\" in\n"
                          "  *status*) if [ -e " + d + "/joined ]; then cat " + image.fixture("ray-status/two_nodes_16gpu_idle.txt") +
                              "; else cat " + image.fixture("ray-status/no_ray_instance.txt") + "; exit 1; fi;;\n"
                          "  *--address*) echo \"$@\" > " + d + "/worker.args; " + (c.workerJoins ? "touch " + d + "/joined; " : "") +
                              "sleep 300;;\n"
                          "  *) echo \"$@\" > " + d + "/head.args; sleep 300;;\n"
                          "esac");
        // vllm serve records its arguments and keeps running, while vllm bench prints the captured
        // benchmark.
        image.tool("vllm", "case \"$1\" in\n  serve) echo \"$@\" > " + d + "/serve.args; sleep 300;;\n  bench) cat " +
                               image.fixture("vllm-bench/qwen3_8b_serve_10_prompts.txt") + ";;\nesac");
        // curl always exits 0, so every request made through it succeeds at once.
        image.tool("curl", "exit 0");
        const std::string port = std::to_string(freePort()), rayPort = std::to_string(freePort());
        // The rendezvous limit of 3 s is the "within 3 s" in the expected reason.
        std::map<std::string, std::string> env = {{"VELTO_TEST_ID", "inference.llama2_70b.multi_node"}, {"VELTO_GPU_COUNT", "8"},
                                                  {"MASTER_ADDR", "127.0.0.1"}, {"WORLD_SIZE", "2"}, {"VELTO_RENDEZVOUS_LIMIT_S", "3"},
                                                  {"VELTO_RENDEZVOUS_PORT", port}, {"VELTO_RAY_PORT", rayPort}};
        auto peer = std::async(std::launch::async, [&] {
            auto e = env;
            e["RANK"] = "1";
            return image.run(e);
        });
        auto e0 = env;
        e0["RANK"] = "0";
        ProcessResult master = image.run(e0);
        ProcessResult one = peer.get();
        EXPECT_EQ(lastLine(master.output).rfind(c.last, 0), 0u) << master.output;
        EXPECT_EQ(lastLine(one.output).rfind(c.last, 0), 0u) << one.output;
        EXPECT_EQ(master.exitCode, c.workerJoins ? 0 : 1);
        EXPECT_EQ(one.exitCode, c.workerJoins ? 0 : 1);
        // A file that was never written yields an empty string. This is how the no-join case shows
        // that serve never ran.
        auto firstLine = [](const fs::path &p) {
            std::ifstream in(p);
            std::string line;
            std::getline(in, line);
            return line;
        };
        // The head uses the VELTO_RAY_PORT given here, and the worker connects to MASTER_ADDR at
        // that same port.
        EXPECT_NE(firstLine(image.dir() / "head.args").find("--head --port " + rayPort), std::string::npos);
        EXPECT_NE(firstLine(image.dir() / "worker.args").find("--address 127.0.0.1:" + rayPort), std::string::npos);
        const std::string serve = firstLine(image.dir() / "serve.args");
        if (c.workerJoins)
            EXPECT_NE(serve.find("--tensor-parallel-size 8 --port 8000 --disable-log-requests --pipeline-parallel-size 2 "
                                 "--distributed-executor-backend ray"),
                      std::string::npos)
                << serve;
        else
            EXPECT_EQ(serve, "") << "no server without the whole cluster";
    }
}
