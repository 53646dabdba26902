// fennor-cpu-bench: the tools of the CPU workload images, one program. Every figure comes from
// the computation it reports on; results are checked where they can be.
//
//   fennor-cpu-bench gemm    --slots N [--n 1024] [--ms 2000]          SGEMM through OpenBLAS
//   fennor-cpu-bench triad   --slots N [--mib 64]                      a[i] = b[i] + s*c[i]
//   fennor-cpu-bench memtest --slots N [--mib 64]                      patterns written and verified
//   fennor-cpu-bench allreduce|alltoall MESH [--mib 16] [--iters 5]    over TCP, results checked
//   fennor-cpu-bench train   MESH [--steps 8] [--batch 256]            data-parallel step of a small decoder
//   fennor-cpu-bench ring    MESH [--pairs N] [--mib 16]             to the next rank, from the previous
//   fennor-cpu-bench infer   [--prompts 16] [--prompt-len 64] [--gen 32] [--ms 0]  random-weight model
//                            (--ms: no further prompt once that much time has gone; 0 = all)
//   fennor-cpu-bench p2psoak --slots N [--mib 16] [--ms 2000]        copies between two processes
// MESH: --rank R --world W --peers ADDR,... [--local L] [--port 29402] [--wait 60]
//   W nodes (the peers' addresses in rank order), L ranks per node (threads): rank g is on
//   node g / L and listens on port + g (distinct even for nodes that share an address). A peer that does not arrive within --wait seconds
//   ends the run with the missing ranks named.
// Output: "RESULT key value" lines (one per figure, "key[i]" for per-slot lists) and
// "PROBLEM text" lines; exit status 0 without problems.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::mutex g_out;
void result(const std::string &key, double v) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("RESULT %s %.6g\n", key.c_str(), v);
}
std::atomic<int> g_problems{0};
void problem(const std::string &text) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("PROBLEM %s\n", text.c_str());
    ++g_problems;
}

// ------------------------------------------------------------------ OpenBLAS (dlopen)

enum { RowMajor = 101, NoTrans = 111, Trans = 112 };
using SgemmFn = void (*)(int, int, int, int, int, int, float, const float *, int, const float *, int, float, float *, int);
SgemmFn g_sgemm = nullptr;
std::string g_blasName;

void loadBlas() {
    for (const char *lib : {"libopenblas.so.0", "libopenblasp.so.0", "libcblas.so.3", "libblas.so.3"}) {
        if (void *h = dlopen(lib, RTLD_NOW)) {
            if (auto f = reinterpret_cast<SgemmFn>(dlsym(h, "cblas_sgemm"))) {
                g_sgemm = f;
                g_blasName = lib;
                return;
            }
        }
    }
    throw std::runtime_error("no BLAS library with cblas_sgemm (libopenblas.so.0)");
}

// C[m,n] (+)= op(A) op(B), row major.
void gemm(bool ta, bool tb, int m, int n, int k, const float *a, const float *b, float *c, float beta = 0) {
    g_sgemm(RowMajor, ta ? Trans : NoTrans, tb ? Trans : NoTrans, m, n, k, 1.0f, a, ta ? m : k, b, tb ? k : n, beta, c, n);
}

// ------------------------------------------------------------------ options

struct Args {
    std::map<std::string, std::string> v;
    std::string get(const std::string &k, const std::string &d) const {
        auto it = v.find(k);
        return it == v.end() ? d : it->second;
    }
    long num(const std::string &k, long d, long lo, long hi) const {
        auto it = v.find(k);
        if (it == v.end()) return d;
        char *end = nullptr;
        long x = std::strtol(it->second.c_str(), &end, 10);
        if (!end || *end || x < lo || x > hi)
            throw std::runtime_error("--" + k + " must be a number in " + std::to_string(lo) + ".." + std::to_string(hi));
        return x;
    }
};

// ------------------------------------------------------------------ single-node tests

void runGemm(const Args &a) {
    const int slots = int(a.num("slots", 1, 1, 64)), n = int(a.num("n", 1024, 64, 8192));
    const double seconds = double(a.num("ms", 1000 * a.num("seconds", 2, 1, 600), 10, 600000)) / 1000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> A(size_t(n) * n), B(size_t(n) * n), C(size_t(n) * n);
    for (auto &x : A) x = dist(rng);
    for (auto &x : B) x = dist(rng);
    for (int s = 0; s < slots; ++s) {
        gemm(false, false, n, n, n, A.data(), B.data(), C.data());  // warm-up
        int runs = 0;
        auto t0 = Clock::now();
        do {
            gemm(false, false, n, n, n, A.data(), B.data(), C.data());
            ++runs;
        } while (secondsSince(t0) < seconds);
        double t = secondsSince(t0);
        // A few elements against a plain dot product: a wrong BLAS result is a fault.
        int wrong = 0;
        for (int probe = 0; probe < 8; ++probe) {
            int i = int(rng() % unsigned(n)), j = int(rng() % unsigned(n));
            double ref = 0;
            for (int k = 0; k < n; ++k) ref += double(A[size_t(i) * n + k]) * B[size_t(k) * n + j];
            if (std::fabs(ref - C[size_t(i) * n + j]) > 1e-3 * n) ++wrong;
        }
        if (wrong) problem("slot " + std::to_string(s) + ": " + std::to_string(wrong) + " of 8 checked GEMM elements wrong");
        result("gflops[" + std::to_string(s) + "]", 2.0 * n * n * double(n) * runs / t / 1e9);
    }
}

void runTriad(const Args &a) {
    const int slots = int(a.num("slots", 1, 1, 64));
    const size_t n = size_t(a.num("mib", 64, 1, 65536)) * (1 << 20) / sizeof(double);
    std::vector<double> A(n), B(n, 1.5), C(n, 2.0);
    const double s = 3.0;
    for (int slot = 0; slot < slots; ++slot) {
        double best = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
            auto t0 = Clock::now();
            for (size_t i = 0; i < n; ++i) A[i] = B[i] + s * C[i];
            best = std::min(best, secondsSince(t0));
        }
        size_t bad = 0;
        for (size_t i = 0; i < n; i += 4099) bad += A[i] != 7.5;
        if (bad) problem("slot " + std::to_string(slot) + ": triad results wrong");
        result("triad_gbs[" + std::to_string(slot) + "]", 3.0 * sizeof(double) * double(n) / best / 1e9);
    }
}

void runMemtest(const Args &a) {
    const int slots = int(a.num("slots", 1, 1, 64));
    const size_t mib = size_t(a.num("mib", 64, 1, 65536)), n = mib * (1 << 20) / sizeof(uint64_t);
    long long miscompares = 0;
    for (int slot = 0; slot < slots; ++slot) {
        std::vector<uint64_t> m(n);
        const uint64_t patterns[] = {0, ~0ull, 0xAAAAAAAAAAAAAAAAull, 0x5555555555555555ull};
        for (uint64_t p : patterns) {
            for (size_t i = 0; i < n; ++i) m[i] = p;
            for (size_t i = 0; i < n; ++i) miscompares += m[i] != p;
        }
        for (size_t i = 0; i < n; ++i) m[i] = uint64_t(i) * 0x9E3779B97F4A7C15ull;  // address in address
        for (size_t i = 0; i < n; ++i) miscompares += m[i] != uint64_t(i) * 0x9E3779B97F4A7C15ull;
        result("used_mb[" + std::to_string(slot) + "]", double(mib));
    }
    result("miscompares", double(miscompares));
    if (miscompares) problem(std::to_string(miscompares) + " miscompares in the memory test");
}

// The CPU form of the peer-to-peer soak: per slot, two worker processes share one region of
// memory (the "link"); for the soak time the first writes a fresh pattern into it and the
// second copies it out and checks every word, in turns. Figures: the pair's copy rate
// (p2p), the rate into and out of the shared region from private memory (h2d, d2h), and
// the words that arrived wrong (the CPU's counterpart of link errors).
void runP2pSoak(const Args &a) {
    const int slots = int(a.num("slots", 1, 1, 64));
    const size_t bytes = size_t(a.num("mib", 16, 1, 4096)) << 20, words = bytes / 8;
    const double seconds = double(a.num("ms", 2000, 10, 3600000)) / 1000;
    double p2pMin = 1e30, h2dMin = 1e30, d2hMin = 1e30;
    long long errors = 0;
    for (int slot = 0; slot < slots; ++slot) {
        auto *link = static_cast<uint64_t *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (link == MAP_FAILED) throw std::runtime_error("cannot map the shared region");
        std::vector<uint64_t> mine(words);
        // h2d / d2h: private memory into and out of the shared region, best of 3.
        double h2d = 1e30, d2h = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            for (size_t i = 0; i < words; ++i) mine[i] = i ^ uint64_t(rep);
            auto t0 = Clock::now();
            std::memcpy(link, mine.data(), bytes);
            h2d = std::min(h2d, secondsSince(t0));
            t0 = Clock::now();
            std::memcpy(mine.data(), link, bytes);
            d2h = std::min(d2h, secondsSince(t0));
        }
        // The pair: turns handed over through two pipes (one byte per turn).
        int toReader[2], toWriter[2];
        if (pipe(toReader) != 0 || pipe(toWriter) != 0) throw std::runtime_error("cannot make pipes");
        const pid_t reader = fork();
        if (reader == 0) {
            ::close(toReader[1]);
            ::close(toWriter[0]);
            std::vector<uint64_t> got(words);
            long long wrong = 0;
            uint64_t turn;
            while (::read(toReader[0], &turn, sizeof turn) == sizeof turn) {
                std::memcpy(got.data(), link, bytes);
                for (size_t i = 0; i < words; ++i) wrong += got[i] != (i * 0x9E3779B97F4A7C15ull ^ turn);
                if (::write(toWriter[1], &wrong, sizeof wrong) != sizeof wrong) break;
            }
            _exit(0);
        }
        ::close(toReader[0]);
        ::close(toWriter[1]);
        long long wrong = 0;
        uint64_t turns = 0;
        double copying = 0;
        const auto start = Clock::now();
        do {
            ++turns;
            for (size_t i = 0; i < words; ++i) mine[i] = i * 0x9E3779B97F4A7C15ull ^ turns;
            auto t0 = Clock::now();
            std::memcpy(link, mine.data(), bytes);
            if (::write(toReader[1], &turns, sizeof turns) != sizeof turns || ::read(toWriter[0], &wrong, sizeof wrong) != sizeof wrong) {
                problem("slot " + std::to_string(slot) + ": the second worker went away during the soak");
                break;
            }
            copying += secondsSince(t0);
        } while (secondsSince(start) < seconds);
        ::close(toReader[1]);
        ::close(toWriter[0]);
        waitpid(reader, nullptr, 0);
        munmap(link, bytes);
        errors += wrong;
        // Each turn moves the region twice: into the link and out of it.
        p2pMin = std::min(p2pMin, 2.0 * double(bytes) * double(turns) / copying / 1e9);
        h2dMin = std::min(h2dMin, double(bytes) / h2d / 1e9);
        d2hMin = std::min(d2hMin, double(bytes) / d2h / 1e9);
    }
    result("p2p_gbs_min", p2pMin);
    result("h2d_gbs_min", h2dMin);
    result("d2h_gbs_min", d2hMin);
    result("link_error_delta", double(errors));
    if (errors) problem(std::to_string(errors) + " wrong words copied between the workers");
}

// ------------------------------------------------------------------ mesh over TCP

bool sendAll(int fd, const void *p, size_t n) {
    auto c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}
bool recvAll(int fd, void *p, size_t n) {
    auto c = static_cast<char *>(p);
    while (n) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

struct Mesh {
    int rank = 0, size = 1;
    std::vector<int> fd;  // one socket per other rank
    ~Mesh() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Sends `out` to rank `to` while receiving `in` from rank `from`.
    bool exchange(int to, const void *out, size_t outBytes, int from, void *in, size_t inBytes) {
        bool sent = true;
        std::thread t([&] { sent = sendAll(fd[size_t(to)], out, outBytes); });
        bool got = recvAll(fd[size_t(from)], in, inBytes);
        t.join();
        return sent && got;
    }
};

struct MeshSpec {
    int node = 0, nodes = 1, local = 1, port = 29402, waitS = 60;
    std::vector<std::string> peers;
};

MeshSpec meshSpec(const Args &a) {
    MeshSpec m;
    m.nodes = int(a.num("world", 1, 1, 4096));
    m.node = int(a.num("rank", 0, 0, m.nodes - 1));
    m.local = int(a.num("local", 1, 1, 64));
    m.port = int(a.num("port", 29402, 1024, 60000));
    m.waitS = int(a.num("wait", 60, 1, 3600));
    std::string p = a.get("peers", "127.0.0.1");
    for (size_t pos = 0;;) {
        size_t c = p.find(',', pos);
        m.peers.push_back(p.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    if (int(m.peers.size()) != m.nodes) throw std::runtime_error("--peers must name " + std::to_string(m.nodes) + " addresses");
    return m;
}

// Connects rank `g` of the mesh: it accepts the ranks above it and connects to those below.
// Empty string when complete, else why not.
std::string connectMesh(const MeshSpec &spec, int g, Mesh &mesh) {
    const int total = spec.nodes * spec.local;
    mesh.rank = g;
    mesh.size = total;
    mesh.fd.assign(size_t(total), -1);
    const auto deadline = Clock::now() + std::chrono::seconds(spec.waitS);
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(spec.port + g));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
        ::close(ls);
        return "rank " + std::to_string(g) + " cannot listen on port " + std::to_string(spec.port + g) + ": " +
               std::strerror(errno);
    }
    std::string error;
    std::thread acceptor([&] {
        int want = total - 1 - g;
        while (want > 0) {
            timeval tv{1, 0};
            setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int c = ::accept(ls, nullptr, nullptr);
            if (c < 0) {
                if (Clock::now() > deadline) return;
                continue;
            }
            int32_t who = -1;
            timeval rt{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
            if (!recvAll(c, &who, 4) || who <= g || who >= total || mesh.fd[size_t(who)] >= 0) {
                ::close(c);
                continue;
            }
            timeval none{0, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            mesh.fd[size_t(who)] = c;
            --want;
        }
    });
    for (int j = 0; j < g; ++j) {
        const std::string &host = spec.peers[size_t(j / spec.local)];
        const std::string port = std::to_string(spec.port + j);
        int c = -1;
        while (c < 0 && Clock::now() < deadline) {
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
                c = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(c, res->ai_addr, res->ai_addrlen) != 0) {
                    ::close(c);
                    c = -1;
                }
                freeaddrinfo(res);
            }
            if (c < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (c < 0) continue;
        int32_t me = g;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!sendAll(c, &me, 4)) {
            ::close(c);
            continue;
        }
        mesh.fd[size_t(j)] = c;
    }
    acceptor.join();
    ::close(ls);
    std::string missing;
    for (int j = 0; j < total; ++j)
        if (j != g && mesh.fd[size_t(j)] < 0) missing += (missing.empty() ? "" : ", ") + std::to_string(j);
    if (!missing.empty())
        return "rank " + std::to_string(g) + ": no connection with rank(s) " + missing + " within " + std::to_string(spec.waitS) + " s";
    return {};
}

// Ring all-reduce (reduce-scatter, then all-gather) of `v` over the mesh.
bool allReduce(Mesh &m, std::vector<float> &v) {
    const int n = m.size;
    if (n == 1) return true;
    const size_t chunk = (v.size() + size_t(n) - 1) / size_t(n);
    v.resize(chunk * size_t(n), 0.0f);
    std::vector<float> in(chunk);
    const int next = (m.rank + 1) % n, prev = (m.rank + n - 1) % n;
    for (int s = 0; s < n - 1; ++s) {
        int sendC = (m.rank - s + n) % n, recvC = (m.rank - s - 1 + 2 * n) % n;
        if (!m.exchange(next, &v[size_t(sendC) * chunk], chunk * 4, prev, in.data(), chunk * 4)) return false;
        float *dst = &v[size_t(recvC) * chunk];
        for (size_t i = 0; i < chunk; ++i) dst[i] += in[i];
    }
    for (int s = 0; s < n - 1; ++s) {
        int sendC = (m.rank + 1 - s + n) % n, recvC = (m.rank - s + n) % n;
        if (!m.exchange(next, &v[size_t(sendC) * chunk], chunk * 4, prev, &v[size_t(recvC) * chunk], chunk * 4)) return false;
    }
    return true;
}

// Runs `body` for every rank of this node (one thread each).
template <class F> void onEveryLocalRank(const MeshSpec &spec, F body) {
    std::vector<std::thread> ts;
    for (int l = 0; l < spec.local; ++l)
        ts.emplace_back([&, l] {
            Mesh mesh;
            const int g = spec.node * spec.local + l;
            std::string err = connectMesh(spec, g, mesh);
            if (!err.empty()) {
                problem(err);
                return;
            }
            body(mesh, g == spec.node * spec.local);
        });
    for (auto &t : ts) t.join();
}

void runCollective(const Args &a, bool alltoall) {
    const MeshSpec spec = meshSpec(a);
    const size_t floats = size_t(a.num("mib", 16, 1, 4096)) * (1 << 20) / 4;
    const int iters = int(a.num("iters", 5, 1, 1000));
    onEveryLocalRank(spec, [&](Mesh &m, bool report) {
        const int n = m.size;
        double seconds = 0;
        long long wrong = 0;
        if (!alltoall) {
            std::vector<float> v;
            for (int it = 0; it < iters; ++it) {
                v.assign(floats, 0);
                for (size_t i = 0; i < floats; ++i) v[i] = float((m.rank + 1) * (int(i % 13) + 1));
                auto t0 = Clock::now();
                if (!allReduce(m, v)) {
                    problem("rank " + std::to_string(m.rank) + ": a peer closed its connection during the all-reduce");
                    return;
                }
                seconds += secondsSince(t0);
                const float sumRanks = float(n) * float(n + 1) / 2;
                for (size_t i = 0; i < floats; ++i) wrong += v[i] != sumRanks * float(int(i % 13) + 1);
            }
        } else {
            const size_t block = floats / size_t(n);
            std::vector<float> out(block * size_t(n)), in(block * size_t(n));
            auto value = [](int src, int dst, size_t i) { return float(src * 1000 + dst) + float(i % 7); };
            for (int it = 0; it < iters; ++it) {
                for (int d = 0; d < n; ++d)
                    for (size_t i = 0; i < block; ++i) out[size_t(d) * block + i] = value(m.rank, d, i);
                auto t0 = Clock::now();
                std::copy_n(&out[size_t(m.rank) * block], block, &in[size_t(m.rank) * block]);
                for (int s = 1; s < n; ++s) {
                    int to = (m.rank + s) % n, from = (m.rank - s + n) % n;
                    if (!m.exchange(to, &out[size_t(to) * block], block * 4, from, &in[size_t(from) * block], block * 4)) {
                        problem("rank " + std::to_string(m.rank) + ": a peer closed its connection during the all-to-all");
                        return;
                    }
                }
                seconds += secondsSince(t0);
                for (int src = 0; src < n; ++src)
                    for (size_t i = 0; i < block; ++i) wrong += in[size_t(src) * block + i] != value(src, m.rank, i);
            }
        }
        if (wrong) problem("rank " + std::to_string(m.rank) + ": " + std::to_string(wrong) + " wrong values");
        // Bus bandwidth as the collective benchmarks define it: the algorithm bandwidth times
        // 2(n-1)/n for all-reduce, (n-1)/n for all-to-all.
        const double bytes = double(floats) * 4 * iters;
        const double algbw = bytes / seconds / 1e9;
        const double busbw = n == 1 ? algbw : algbw * (alltoall ? 1.0 : 2.0) * (n - 1) / n;
        if (report) {
            result("busbw_gbs", busbw);
            result("wrong", double(wrong));
            result("ranks", n);
        }
    });
}

// Each rank writes to its successor in the ring while reading from its predecessor (the CPU
// form of the GPU-NIC pair test): one figure per pair, in Gb/s.
void runRing(const Args &a) {
    const MeshSpec spec = meshSpec(a);
    const int pairs = int(a.num("pairs", 1, 1, 64));
    const size_t bytes = size_t(a.num("mib", 16, 1, 4096)) << 20;
    onEveryLocalRank(spec, [&](Mesh &m, bool report) {
        std::vector<char> out(bytes, char(m.rank + 1)), in(bytes);
        const int next = (m.rank + 1) % m.size, prev = (m.rank + m.size - 1) % m.size;
        if (!m.exchange(next, out.data(), bytes / 8, prev, in.data(), bytes / 8)) {  // warm-up
            problem("rank " + std::to_string(m.rank) + ": a peer closed its connection");
            return;
        }
        for (int p = 0; p < pairs; ++p) {
            auto t0 = Clock::now();
            if (!m.exchange(next, out.data(), bytes, prev, in.data(), bytes)) {
                problem("rank " + std::to_string(m.rank) + ": a peer closed its connection");
                return;
            }
            const double s = secondsSince(t0);
            if (in[0] != char(prev + 1) || in[bytes - 1] != char(prev + 1)) problem("rank " + std::to_string(m.rank) + ": wrong data received");
            if (report) result("gbits[" + std::to_string(p) + "]", double(bytes) * 8 / s / 1e9);
        }
    });
}

// ------------------------------------------------------------------ a small decoder

// Embedding (V x d), one hidden layer with ReLU (d x h), output projection (h x V): a
// next-token model on synthetic sequences (the next token is a fixed permutation of the
// current one), trained with plain SGD.
struct Model {
    int V = 2048, d = 128, h = 512;
    std::vector<float> E, W1, W2;
    // Weights uniform in [-a, a] with the spread (0.05) of the normal start they stand for,
    // from splitmix64: a tenth of the time of normal samples from mt19937, which was most of
    // the CPU time of a small inference run (on a node slowed by a CPU quota, seconds).
    explicit Model(unsigned seed) {
        std::uint64_t state = seed;
        const float a = 0.05f * std::sqrt(3.0f);
        auto next = [&state, a] {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            return (float(z >> 40) * (1.0f / 16777216.0f) * 2.0f - 1.0f) * a;
        };
        E.resize(size_t(V) * d);
        W1.resize(size_t(d) * h);
        W2.resize(size_t(h) * V);
        for (auto *w : {&E, &W1, &W2})
            for (auto &x : *w) x = next();
    }
    size_t params() const { return E.size() + W1.size() + W2.size(); }
    // Logits (B x V) of a batch; X and H kept for the backward pass.
    void forward(const std::vector<int> &tok, std::vector<float> &X, std::vector<float> &H, std::vector<float> &Z) const {
        const int B = int(tok.size());
        X.resize(size_t(B) * d);
        H.resize(size_t(B) * h);
        Z.resize(size_t(B) * V);
        for (int b = 0; b < B; ++b) std::copy_n(&E[size_t(tok[size_t(b)]) * d], d, &X[size_t(b) * d]);
        gemm(false, false, B, h, d, X.data(), W1.data(), H.data());
        for (auto &x : H) x = std::max(0.0f, x);
        gemm(false, false, B, V, h, H.data(), W2.data(), Z.data());
    }
};

void runTrain(const Args &a) {
    const MeshSpec spec = meshSpec(a);
    const int steps = int(a.num("steps", 8, 1, 10000)), B = int(a.num("batch", 256, 1, 65536));
    onEveryLocalRank(spec, [&](Mesh &m, bool report) {
        Model model(1);  // the same start on every rank
        std::vector<int> perm(size_t(model.V));
        for (int i = 0; i < model.V; ++i) perm[size_t(i)] = (i * 17 + 3) % model.V;
        std::mt19937 rng(unsigned(100 + m.rank));
        std::vector<float> X, H, Z, dH, dX, grad(model.params());
        double firstLoss = 0, loss = 0;
        auto t0 = Clock::now();
        for (int step = 0; step < steps; ++step) {
            std::vector<int> tok(static_cast<size_t>(B)), target(static_cast<size_t>(B));
            for (int b = 0; b < B; ++b) {
                tok[size_t(b)] = int(rng() % unsigned(model.V));
                target[size_t(b)] = perm[size_t(tok[size_t(b)])];
            }
            model.forward(tok, X, H, Z);
            loss = 0;
            for (int b = 0; b < B; ++b) {  // softmax cross-entropy; Z becomes dLoss/dZ
                float *z = &Z[size_t(b) * model.V];
                float mx = *std::max_element(z, z + model.V);
                double sum = 0;
                for (int v = 0; v < model.V; ++v) sum += std::exp(double(z[v] - mx));
                loss += -(double(z[target[size_t(b)]] - mx) - std::log(sum));
                for (int v = 0; v < model.V; ++v) z[v] = float(std::exp(double(z[v] - mx)) / sum) / float(B);
                z[target[size_t(b)]] -= 1.0f / float(B);
            }
            loss /= B;
            if (step == 0) firstLoss = loss;
            float *gE = grad.data(), *gW1 = gE + model.E.size(), *gW2 = gW1 + model.W1.size();
            std::fill(grad.begin(), grad.end(), 0.0f);
            gemm(true, false, model.h, model.V, B, H.data(), Z.data(), gW2);       // dW2 = H^T dZ
            dH.resize(H.size());
            gemm(false, true, B, model.h, model.V, Z.data(), model.W2.data(), dH.data());  // dH = dZ W2^T
            for (size_t i = 0; i < H.size(); ++i)
                if (H[i] <= 0) dH[i] = 0;
            gemm(true, false, model.d, model.h, B, X.data(), dH.data(), gW1);      // dW1 = X^T dH
            dX.resize(X.size());
            gemm(false, true, B, model.d, model.h, dH.data(), model.W1.data(), dX.data());  // dX = dH W1^T
            for (int b = 0; b < B; ++b)
                for (int k = 0; k < model.d; ++k) gE[size_t(tok[size_t(b)]) * model.d + k] += dX[size_t(b) * model.d + k];
            if (!allReduce(m, grad)) {
                problem("rank " + std::to_string(m.rank) + ": a peer closed its connection during the gradient all-reduce");
                return;
            }
            const float lr = 0.5f / float(m.size);
            size_t i = 0;
            for (auto *w : {&model.E, &model.W1, &model.W2})
                for (auto &x : *w) x -= lr * grad[i++];
        }
        const double seconds = secondsSince(t0);
        if (!std::isfinite(loss)) problem("rank " + std::to_string(m.rank) + ": loss is NaN");
        if (report) {
            result("tokens_per_second", double(B) * m.size * steps / seconds);
            result("loss_first", firstLoss);
            result("loss_last", loss);
            result("ranks", m.size);
        }
    });
}

void runInfer(const Args &a) {
    const int prompts = int(a.num("prompts", 16, 1, 10000)), len = int(a.num("prompt-len", 64, 1, 8192)),
              gen = int(a.num("gen", 32, 1, 8192));
    // A time budget ends the run after the prompt that reaches it (at least one prompt): a
    // node slowed a hundredfold reports its rate over fewer prompts instead of taking a
    // hundred times as long; a node that finishes within the budget is not affected.
    const double budgetS = a.num("ms", 0, 0, 3600000) / 1000.0;
    Model model(2);
    std::mt19937 rng(3);
    std::vector<float> X, H, Z;
    std::vector<double> ttft;
    long long generated = 0;
    auto t0 = Clock::now();
    for (int p = 0; p < prompts; ++p) {
        std::vector<int> prompt(static_cast<size_t>(len));
        for (auto &t : prompt) t = int(rng() % unsigned(model.V));
        auto start = Clock::now();
        model.forward(prompt, X, H, Z);  // prefill: the whole prompt in one pass
        const float *last = &Z[size_t(len - 1) * model.V];
        int tok = int(std::max_element(last, last + model.V) - last);
        ttft.push_back(secondsSince(start) * 1000);
        ++generated;
        for (int g = 1; g < gen; ++g) {
            model.forward({tok}, X, H, Z);
            tok = int(std::max_element(Z.begin(), Z.end()) - Z.begin());
            if (tok < 0 || tok >= model.V) {
                problem("generated token out of range");
                return;
            }
            ++generated;
        }
        if (budgetS > 0 && secondsSince(t0) >= budgetS) break;
    }
    const double seconds = secondsSince(t0);
    std::sort(ttft.begin(), ttft.end());
    result("tokens_per_second", double(generated) / seconds);
    result("ttft_ms_p99", ttft[std::min(ttft.size() - 1, size_t(std::ceil(0.99 * double(ttft.size()))) - 1)]);
    result("prompts", double(ttft.size()));
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: fennor-cpu-bench gemm|triad|memtest|allreduce|alltoall|train|infer [--key value]...\n");
        return 2;
    }
    try {
        Args a;
        for (int i = 2; i < argc; ++i) {
            std::string k = argv[i];
            if (k.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("arguments are --key value pairs");
            a.v[k.substr(2)] = argv[++i];
        }
        const std::string cmd = argv[1];
        if (cmd != "triad" && cmd != "memtest" && cmd != "ring" && cmd != "p2psoak") {
            loadBlas();
            std::printf("fennor-cpu-bench: BLAS %s\n", g_blasName.c_str());
        }
        if (cmd == "gemm") runGemm(a);
        else if (cmd == "triad") runTriad(a);
        else if (cmd == "memtest") runMemtest(a);
        else if (cmd == "allreduce" || cmd == "alltoall") runCollective(a, cmd == "alltoall");
        else if (cmd == "train") runTrain(a);
        else if (cmd == "ring") runRing(a);
        else if (cmd == "infer") runInfer(a);
        else if (cmd == "p2psoak") runP2pSoak(a);
        else throw std::runtime_error("unknown test \"" + cmd + "\"");
    } catch (const std::exception &e) {
        problem(e.what());
    }
    return g_problems ? 1 : 0;
}
