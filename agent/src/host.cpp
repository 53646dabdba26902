/*
 * Provides the host access the checks use in two forms: RealHost reads the live system, and
 * MemoryHost answers from in-memory maps of files, tool results and disk usage. RealHost prefixes
 * file, directory, existence and statvfs paths with m_root, while its memlock and run calls act on
 * the process itself. Commands go through runProgram, which searches PATH, forks the tool with
 * piped stdout and stderr, and enforces a deadline and an output cap. joinArgs turns an argument
 * vector into the key MemoryHost uses to look up canned tool results.
 */
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto::agent {

namespace fs = std::filesystem;

std::string joinArgs(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

std::optional<std::string> RealHost::readFile(const std::string &path) const {
    // The path is joined by plain concatenation, so a root of "/srv/r" with "/proc/meminfo" opens
    // "/srv/r/proc/meminfo". An empty file yields an empty string, not nullopt.
    std::ifstream in(m_root + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::vector<std::string> RealHost::listDir(const std::string &path) const {
    std::vector<std::string> names;
    std::error_code ec;
    // An error on opening or during iteration stops the listing and returns whatever was gathered.
    // The names are sorted so callers see a stable order.
    for (fs::directory_iterator it(m_root + path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool RealHost::exists(const std::string &path) const {
    std::error_code ec;
    // With the error_code overload, a path that cannot be checked is reported as not existing.
    return fs::exists(m_root + path, ec);
}

std::optional<DiskUsage> RealHost::diskUsage(const std::string &path) const {
    struct statvfs st {};
    if (::statvfs((m_root + path).c_str(), &st) != 0) return std::nullopt;
    // Total size comes from f_blocks and available space from f_bavail, both scaled by the
    // fragment size after widening to 64 bits.
    return DiskUsage{std::uint64_t(st.f_blocks) * st.f_frsize, std::uint64_t(st.f_bavail) * st.f_frsize};
}

std::optional<std::uint64_t> RealHost::memlockLimit() const {
    struct rlimit rl {};
    // Both an unlimited limit and a failed getrlimit call return nullopt.
    if (::getrlimit(RLIMIT_MEMLOCK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return std::uint64_t(rl.rlim_cur);
}

ToolResult RealHost::run(const std::vector<std::string> &argv, std::chrono::milliseconds limit) const {
    return runProgram(argv, limit);
}

namespace {
// A name containing a slash is tested directly. Otherwise PATH entries are tried in order, empty
// entries are skipped, and the first executable found wins. A fixed list of directories is used
// when PATH is unset.
std::optional<std::string> findInPath(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream ss(p);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return std::nullopt;
}
}  // namespace

ToolResult runProgram(const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
    ToolResult r;
    if (argv.empty()) return r;
    auto exe = findInPath(argv[0]);
    // An executable that cannot be found leaves found false, which the checks report as the tool
    // being missing.
    if (!exe) return r;
    r.found = true;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these pipe ends from leaking into the exec'd tool. dup2 clears the flag on
    // the copies made for stdout and stderr.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return r;
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Standard input comes from /dev/null, so a tool waiting for input sees end-of-file
        // instead of hanging.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::execv(exe->c_str(), args.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // A failed fork is reported the same way as a missing tool.
        r.found = false;
        return r;
    }
    // One deadline covers the whole run, not each individual read.
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll timeout returns 0 and loops back, so the deadline test above then ends the run.
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, std::size_t(got));
                // A tool that floods its output is cut off rather than filling memory.
                if (r.out.size() + r.err.size() > (16u << 20)) {
                    r.timedOut = true;
                    ::kill(-pid, SIGKILL);
                    open = 0;
                    break;
                }
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // The child is reaped even after SIGKILL, with retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    else r.exitCode = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return r;
}

std::optional<std::string> MemoryHost::readFile(const std::string &path) const {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> MemoryHost::listDir(const std::string &path) const {
    std::string prefix = path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::set<std::string> names;
    // Directories exist only implicitly through file keys. Under "/sys/x", the keys
    // "/sys/x/mc0/ue_count" and "/sys/x/mc0/ce_count" yield the single child "mc0", and the set
    // removes the duplicate.
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        std::string rest = it->first.substr(prefix.size());
        names.insert(rest.substr(0, rest.find('/')));
    }
    return {names.begin(), names.end()};
}

ToolResult MemoryHost::run(const std::vector<std::string> &argv, std::chrono::milliseconds) const {
    // Canned results are keyed by the space-joined command line. An unknown command returns a
    // default-constructed ToolResult.
    auto it = tools.find(joinArgs(argv));
    if (it == tools.end()) return {};
    return it->second;
}

std::optional<DiskUsage> MemoryHost::diskUsage(const std::string &path) const {
    auto it = disks.find(path);
    if (it == disks.end()) return std::nullopt;
    return it->second;
}

}  // namespace velto::agent
