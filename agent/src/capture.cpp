#include "capture.h"
#include "json_text.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velto::agent {

namespace {

const std::string kTop = "velto-capture/";

// --- POSIX tar (ustar), regular files only; names longer than the header holds use the GNU
// long-name record that tar, bsdtar and busybox all read.

void octal(char *field, std::size_t width, unsigned long long v) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v;) {
        s[i] = char('0' + (v & 7));
        v >>= 3;
    }
    std::memcpy(field, s.c_str(), width);  // with the terminating NUL
}

void header(std::ostream &out, const std::string &name, std::size_t size, char type) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, static_cast<unsigned long long>(std::time(nullptr)));
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    std::memcpy(h + 148, chk, 7);
    h[155] = ' ';
    out.write(h, 512);
}

void pad(std::ostream &out, std::size_t size) {
    static const char zeros[512] = {};
    if (size % 512) out.write(zeros, std::streamsize(512 - size % 512));
}

void addFile(std::ostream &out, const std::string &name, const std::string &data) {
    if (name.size() > 100) {
        header(out, "././@LongLink", name.size() + 1, 'L');
        out.write(name.c_str(), std::streamsize(name.size() + 1));
        pad(out, name.size() + 1);
    }
    header(out, name, data.size(), '0');
    out.write(data.data(), std::streamsize(data.size()));
    pad(out, data.size());
}

std::map<std::string, std::string> readTar(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::string> files;
    std::string longName;
    char h[512];
    if (!in.read(h, 512)) throw std::runtime_error(path + " is not a tar archive");
    for (bool first = true; first || in.read(h, 512); first = false) {
        if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
        auto field = [&](int off, int len) { return std::string(h + off, strnlen(h + off, std::size_t(len))); };
        if (field(257, 5) != "ustar") throw std::runtime_error(path + " is not a tar archive");
        std::size_t size = std::stoull("0" + field(124, 12), nullptr, 8);
        std::string data(size, '\0');
        if (size && !in.read(data.data(), std::streamsize(size))) throw std::runtime_error(path + " is cut short");
        if (size % 512) in.ignore(std::streamsize(512 - size % 512));
        const char type = h[156];
        if (type == 'L') {
            longName = data.substr(0, data.find('\0'));
            continue;
        }
        std::string name = !longName.empty() ? longName : (field(345, 155).empty() ? "" : field(345, 155) + "/") + field(0, 100);
        longName.clear();
        if (type == '0' || type == '\0') files[name] = std::move(data);
    }
    return files;
}

Json toolJson(const std::vector<std::string> &argv, const ToolResult &r, const std::string &file) {
    return {{"argv", argv}, {"found", r.found}, {"timed_out", r.timedOut}, {"exit_code", r.exitCode}, {"output", file}};
}

}  // namespace

std::optional<std::string> RecordingHost::readFile(const std::string &path) const {
    auto r = m_inner.readFile(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[path] = r;
    return r;
}

std::vector<std::string> RecordingHost::listDir(const std::string &path) const {
    auto r = m_inner.listDir(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dirs[path] = r;
    return r;
}

ToolResult RecordingHost::run(const std::vector<std::string> &argv, std::chrono::milliseconds limit) const {
    ToolResult r = m_inner.run(argv, limit);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs[joinArgs(argv)] = Run{argv, r};
    return r;
}

std::optional<DiskUsage> RecordingHost::diskUsage(const std::string &path) const {
    auto r = m_inner.diskUsage(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disks[path] = r;
    return r;
}

std::optional<std::uint64_t> RecordingHost::memlockLimit() const {
    auto r = m_inner.memlockLimit();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_memlock = r;
    return r;
}

bool RecordingHost::exists(const std::string &path) const {
    bool r = m_inner.exists(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exists[path] = r;
    return r;
}

void RecordingHost::writeArchive(const std::string &path, const Json &about) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    Json j = {{"format", "velto-capture 1"}, {"about", about}};
    Json absent = Json::array();
    for (const auto &[p, content] : m_files) {
        if (content) addFile(out, kTop + "root" + p, *content);
        else absent.push_back(p);
    }
    j["absent_files"] = absent;
    Json dirs = Json::object();
    for (const auto &[p, names] : m_dirs) dirs[p] = names;
    j["listings"] = dirs;
    Json ex = Json::object();
    for (const auto &[p, e] : m_exists) ex[p] = e;
    j["exists"] = ex;
    Json tools = Json::array();
    int n = 0;
    for (const auto &[key, run] : m_runs) {
        char name[32];
        std::snprintf(name, sizeof name, "tools/%03d", ++n);
        std::string base = name;
        addFile(out, kTop + base + ".out", run.result.out);
        if (!run.result.err.empty()) addFile(out, kTop + base + ".err", run.result.err);
        Json t = toolJson(run.argv, run.result, base + ".out");
        if (!run.result.err.empty()) t["error_output"] = base + ".err";
        tools.push_back(t);
    }
    j["tools"] = tools;
    Json disks = Json::object();
    for (const auto &[p, u] : m_disks)
        disks[p] = u ? Json{{"total_bytes", u->totalBytes}, {"avail_bytes", u->availBytes}} : Json(nullptr);
    j["disks"] = disks;
    if (m_memlock) j["memlock_bytes"] = *m_memlock ? Json(**m_memlock) : Json("unlimited");
    addFile(out, kTop + "capture.json", j.dump(2) + "\n");
    static const char end[1024] = {};
    out.write(end, sizeof end);
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> ReplayHost::listDir(const std::string &path) const {
    auto it = dirs.find(path);
    return it != dirs.end() ? it->second : MemoryHost::listDir(path);
}

bool ReplayHost::exists(const std::string &path) const {
    auto it = existence.find(path);
    return it != existence.end() ? it->second : MemoryHost::exists(path);
}

LoadedCapture loadCaptureArchive(const std::string &path) {
    auto files = readTar(path);
    auto meta = files.find(kTop + "capture.json");
    if (meta == files.end()) throw std::runtime_error(path + " holds no " + kTop + "capture.json");
    Json j = json_text::parseOrDiscarded(meta->second);
    if (j.is_discarded() || j.value("format", "") != "velto-capture 1")
        throw std::runtime_error(path + ": capture.json is not a velto capture");
    LoadedCapture c;
    c.host = std::make_unique<ReplayHost>();
    c.about = j.value("about", Json::object());
    if (c.about.contains("profile_file") && c.about["profile_file"].is_string())
        c.profileFile = c.about["profile_file"].get<std::string>();
    const std::string root = kTop + "root";
    for (auto &[name, data] : files)
        if (name.rfind(root + "/", 0) == 0) c.host->files[name.substr(root.size())] = data;
    for (auto it = j["listings"].begin(); it != j["listings"].end(); ++it)
        c.host->dirs[it.key()] = it.value().get<std::vector<std::string>>();
    for (auto it = j["exists"].begin(); it != j["exists"].end(); ++it) c.host->existence[it.key()] = it.value().get<bool>();
    for (const auto &t : j["tools"]) {
        ToolResult r;
        r.found = t.value("found", false);
        r.timedOut = t.value("timed_out", false);
        r.exitCode = t.value("exit_code", -1);
        auto out = files.find(kTop + t.value("output", ""));
        if (out != files.end()) r.out = out->second;
        if (t.contains("error_output")) {
            auto err = files.find(kTop + t["error_output"].get<std::string>());
            if (err != files.end()) r.err = err->second;
        }
        c.host->tools[joinArgs(t["argv"].get<std::vector<std::string>>())] = r;
    }
    for (auto it = j["disks"].begin(); it != j["disks"].end(); ++it)
        if (it.value().is_object())
            c.host->disks[it.key()] = {it.value()["total_bytes"].get<std::uint64_t>(), it.value()["avail_bytes"].get<std::uint64_t>()};
    if (j.contains("memlock_bytes") && j["memlock_bytes"].is_number()) c.host->memlock = j["memlock_bytes"].get<std::uint64_t>();
    return c;
}

}  // namespace velto::agent
