/*
 * Starts agents on Slurm compute nodes through commands sent over SSH to a login node, and drains
 * or resumes nodes according to test verdicts. The slurm namespace holds pure helpers that build
 * shell commands and parse sinfo, squeue and sbatch output; SlurmLauncher chains them. check
 * probes the login node and maps each address to a scheduler node name. start submits one batch
 * job that runs the agent on every node and waits until it runs. release cancels that job and
 * waits until the scheduler no longer lists it. check stores the login node, the SSH settings and
 * the name maps that start, jobState, release, jobOutput and nodeName then rely on. nodes and
 * applyVerdicts take their own login node and settings and use none of that state.
 */
#include "clients/ssh/slurm_launcher.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>

#include <QCoroTimer>
#include <QElapsedTimer>

namespace velto {

using namespace std::chrono_literals;

namespace slurm {
namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank input gives an empty string.
std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// getline drops the newlines, and a trailing newline adds no empty last line. A CR from CRLF
// output stays, which is why callers trim each line.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Splits at most maxParts-1 times, so the last part keeps any further separators. Example:
// split("a|b|c", '|', 2) gives {"a", "b|c"}. There is always at least one part: the whole line
// when sep is absent.
std::vector<std::string> split(const std::string &line, char sep, std::size_t maxParts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const auto at = line.find(sep, start);
        if (at == std::string::npos) break;
        parts.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

}  // namespace

// A first letter or digit, then up to 127 more letters, digits, '.', '_' or '-', so 128 characters
// at most. Names that pass contain no quote, space or '$', and are pasted into the shell commands
// built here as they are.
bool isSafeName(const std::string &name) {
    static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
    return std::regex_match(name, re);
}

// An absolute path made of one or more "/name" parts, shorter than 1024 characters. "/.." anywhere
// is refused even though the pattern would allow it; for example, "/opt/../bin" fails, and so does
// "/opt/..x".
bool isSafePath(const std::string &path) {
    static const std::regex re("^(/[A-Za-z0-9._+-]+)+$");
    return path.size() < 1024 && std::regex_match(path, re) && path.find("/..") == std::string::npos;
}

// Reads sinfo lines with five fields in kNodesFormat order. Lines without exactly five fields, or
// with an empty first field, are skipped. A node name that appears on several lines keeps only its
// first line. The fifth field is taken whole, so a '|' inside a reason survives.
std::vector<SlurmNode> parseNodes(const std::string &text) {
    std::vector<SlurmNode> nodes;
    std::set<std::string> seen;
    for (const std::string &raw : lines(text)) {
        const std::string line = trim(raw);
        const auto parts = split(line, '|', 5);
        if (parts.size() != 5 || parts[0].empty() || !seen.insert(parts[0]).second) continue;
        nodes.push_back({parts[0], parts[1], parts[2], parts[3], trim(parts[4])});
    }
    return nodes;
}

// Only the first non-blank line counts: the state before its first '|' and the reason after it.
// Text with no such line gives {}, the same value parseJobQuery uses for a job that is gone.
SlurmJobState parseJobState(const std::string &text) {
    for (const std::string &raw : lines(text)) {
        const std::string line = trim(raw);
        if (line.empty()) continue;
        const auto parts = split(line, '|', 2);
        return {trim(parts[0]), parts.size() > 1 ? trim(parts[1]) : std::string()};
    }
    return {};
}

std::string jobQueryCommand(const std::string &jobId) {
    // squeue's exit status is echoed after its merged output, so parseJobQuery can tell a failing
    // squeue from one that printed nothing. Example: a pending job gives "PENDING|Resources"
    // followed by "@@rc 0".
    return "squeue -h -j " + jobId + " -o '%T|%r' 2>&1; echo \"@@rc $?\"";
}

SlurmJobState parseJobQuery(const std::string &text) {
    // rfind takes the last marker, so everything before it is squeue's output. Without any marker,
    // the answer is returned as unanswered, and start keeps waiting on that.
    const auto at = text.rfind("@@rc ");
    if (at == std::string::npos) return {"", "no answer from squeue", false};
    const std::string output = text.substr(0, at);
    const std::string rc = trim(text.substr(at + 5));
    if (rc == "0") return parseJobState(output);
    // A job the controller no longer knows (ended, past MinJobAge): gone.
    if (output.find("Invalid job id specified") != std::string::npos) return {};
    // Any other failure keeps squeue's text, flattened to one line, as the reason. When squeue
    // printed nothing, the reason names the exit status instead.
    std::string why = trim(output);
    std::replace(why.begin(), why.end(), '\n', ' ');
    return {"", why.empty() ? "squeue exited with status " + rc : why, false};
}

// sbatch --parsable prints the id, optionally followed by ";cluster". The first line that matches
// gives the digits, so the warnings that stderr merges around it are skipped. Example: "1234;west"
// gives "1234".
std::optional<std::string> parseJobId(const std::string &text) {
    static const std::regex re("^([0-9]+)(;.*)?$");
    for (const std::string &raw : lines(text)) {
        std::smatch m;
        const std::string line = trim(raw);
        if (std::regex_match(line, m, re)) return m[1].str();
    }
    return std::nullopt;
}

// Exact address matches are tried over the whole list before host or node names. So an address
// that happens to equal another node's name still finds its own node.
const SlurmNode *findNode(const std::vector<SlurmNode> &nodes, const std::string &address) {
    for (const auto &n : nodes)
        if (n.address == address) return &n;
    for (const auto &n : nodes)
        if (n.hostName == address || n.name == address) return &n;
    return nullptr;
}

// Example: testId "t7" with fault " gpu $x  lost\n" gives kReasonPrefix + "t7 gpu x lost": the '$'
// is dropped, the newline becomes a space, and the runs of spaces collapse into one. applyVerdicts
// later looks for kReasonPrefix so that it resumes only these drains.
std::string drainReason(const std::string &testId, const std::string &fault) {
    std::string text = std::string(kReasonPrefix) + testId;
    const std::string f = trim(fault);
    if (!f.empty()) text += " " + f;
    std::string out;
    bool blank = false;
    for (unsigned char c : text) {
        // One line of plain text: the reason goes into a quoted argument of a remote command.
        if (c == '\'' || c == '"' || c == '\\' || c == '`' || c == '$') continue;
        // Control characters become spaces before the collapse, so a line break between two words
        // leaves exactly one space.
        if (c < 0x20 || c == 0x7f) c = ' ';
        if (c == ' ') {
            if (blank) continue;
            blank = true;
        } else {
            blank = false;
        }
        out += static_cast<char>(c);
    }
    out = trim(out);
    // Capped at 200 characters, then trimmed again so the cut never leaves a trailing space.
    if (out.size() > 200) out = trim(out.substr(0, 200));
    return out;
}

// The task text is held in a quoted heredoc, so the outer script expands nothing inside it. srun
// runs it under bash once per node, and there $SLURMD_NODENAME picks NODE_ID from the case list
// built from nodeIdByName; a node not on the list exits 3. Any velto-agent already running for the
// same user is killed first. Without agentPath, the fixed /opt path is used, falling back to the
// home-directory copy; a missing agent exits 4. VELTO_VENDOR is nvidia when nvidia-smi exists, amd
// for rocm-smi or amd-smi, and nvidia otherwise.
std::string batchScript(const std::map<std::string, std::string> &nodeIdByName, const std::string &agentPath,
                        int agentPort) {
    const std::string port = std::to_string(agentPort);
    std::string cases;
    for (const auto &[name, id] : nodeIdByName) cases += "  " + name + ") NODE_ID=" + id + " ;;\n";
    std::string agent =
        agentPath.empty()
            ? "AGENT_BIN=/opt/velto-agent/velto-agent\n"
              "if [ ! -x \"$AGENT_BIN\" ] && [ -x \"${HOME:-/tmp}/.velto-agent/velto-agent\" ]; then "
              "AGENT_BIN=\"${HOME:-/tmp}/.velto-agent/velto-agent\"; fi\n"
            : "AGENT_BIN=" + agentPath + "\n";
    // The task runs in the foreground of its job step: cancelling the job ends it.
    return "#!/bin/bash\n"
           "TASK=$(cat <<'VELTO_TASK'\n"
           "case \"$SLURMD_NODENAME\" in\n" +
           cases +
           "  *) echo \"velto: node $SLURMD_NODENAME is not on the list\" >&2; exit 3 ;;\n"
           "esac\n"
           "pkill -u \"$(id -u)\" -x velto-agent 2>/dev/null; sleep 0.2\n" +
           agent +
           "[ -x \"$AGENT_BIN\" ] || { echo \"velto: no agent at $AGENT_BIN on $SLURMD_NODENAME\" >&2; exit 4; }\n"
           "if command -v nvidia-smi >/dev/null 2>&1; then VELTO_VENDOR=nvidia; elif command -v rocm-smi >/dev/null "
           "2>&1 || command -v amd-smi >/dev/null 2>&1; then VELTO_VENDOR=amd; else VELTO_VENDOR=nvidia; fi\n"
           "export SIM_MODE=false VELTO_MOCK_RUN=0 VELTO_STRICT_HEALTH_CHECKS=0 VELTO_SIM_WORKLOADS=0 NODE_ID "
           "A2A_PORT=" + port + " EXTERNAL_A2A_PORT=" + port + " VELTO_VENDOR\n"
           "exec \"$AGENT_BIN\" >/tmp/velto-agent.log 2>&1 </dev/null\n"
           "VELTO_TASK\n"
           ")\n"
           "exec srun --ntasks-per-node=1 --kill-on-bad-exit=0 /bin/bash -c \"$TASK\"\n";
}

// Matches start's --output=velto-agents-%j.out under --chdir=/tmp, so release and jobOutput can
// find the file from the job id alone.
std::string jobOutputPath(const std::string &jobId) { return "/tmp/velto-agents-" + jobId + ".out"; }

// Collects the trimmed lines that name nodeName as a whole word, joined by "; ". When the result
// is longer than maxChars, only its last maxChars characters are kept, behind "...". Example: for
// "node1", "error on node1." matches, while "node12 down" and "node1.example down" do not. Every
// occurrence on a line is tried until one qualifies.
std::string outputAbout(const std::string &output, const std::string &nodeName, std::size_t maxChars) {
    if (nodeName.empty()) return {};
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; };
    std::string out;
    for (const std::string &raw : lines(output)) {
        const std::string line = trim(raw);
        bool about = false;
        for (auto at = line.find(nodeName); at != std::string::npos && !about; at = line.find(nodeName, at + 1)) {
            const auto end = at + nodeName.size();
            // "node1" is not "node12" nor "node1.example"; a '.' that ends a sentence ends the name.
            const bool before = at == 0 || !wordChar(line[at - 1]);
            const bool after = end == line.size() || !wordChar(line[end]) ||
                               ((line[end] == '.') && (end + 1 == line.size() || line[end + 1] == ' '));
            about = before && after;
        }
        if (about) out += (out.empty() ? "" : "; ") + line;
    }
    if (out.size() > maxChars) out = "..." + out.substr(out.size() - maxChars);
    return out;
}

}  // namespace slurm

namespace {

// Sections of the probe's output ("@@name" lines).
std::map<std::string, std::string> sections(const std::string &text) {
    std::map<std::string, std::string> out;
    std::string current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("@@", 0) == 0) {
            current = line.substr(2);
            while (!current.empty() && (current.back() == '\r' || current.back() == ' ')) current.pop_back();
            // The entry is created even when no line follows the header, so a bare "@@missing" or
            // "@@nopartition" is still found by count.
            out[current];
            continue;
        }
        // Lines before the first header are dropped, and every kept line gets its newline back.
        if (!current.empty()) out[current] += line + "\n";
    }
    return out;
}

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// One node per line, with no header, in the five-field order that parseNodes reads.
const char *kNodesFormat = "sinfo -h -N -o '%N|%n|%o|%T|%E'";

// Runs the scheduler's admin command as the login user, else through sudo without a password.
std::string adminCommand(const std::string &args) {
    // Prints "OK" when either attempt succeeds. Otherwise it prints "FAILED " followed by the sudo
    // attempt's output. sudo -n fails at once instead of prompting for a password. applyVerdicts
    // reads this one line from each section.
    return "out=$(scontrol " + args + " 2>&1) || out=$(sudo -n scontrol " + args +
           " 2>&1) || { echo \"FAILED $out\"; exit 0; }; echo OK";
}

}  // namespace

// The sections come in this order. "@@missing" with the first absent tool ends the probe at once;
// otherwise "@@nodes" carries the sinfo list. Then, when set, "@@partition" carries its member
// names or "!missing", and "@@reservation" carries its Nodes= list expanded to one host per line,
// or "!missing". The probe exits 0 after its own findings so that the text reaches the parser.
// check validates both names before this is built.
std::string SlurmLauncher::probeCommand(const SlurmOptions &options) {
    std::string cmd =
        "for t in sbatch srun squeue scancel sinfo scontrol; do command -v $t >/dev/null 2>&1 || "
        "{ echo \"@@missing\"; echo $t; exit 0; }; done; echo '@@nodes'; " +
        std::string(kNodesFormat) + " 2>&1; ";
    if (!options.partition.empty())
        cmd += "echo '@@partition'; scontrol show partition '" + options.partition +
               "' -o >/dev/null 2>&1 && sinfo -h -N -p '" + options.partition + "' -o '%N' 2>&1 || echo '!missing'; ";
    if (!options.reservation.empty())
        cmd += "echo '@@reservation'; r=$(scontrol show reservation '" + options.reservation +
               "' -o 2>&1) || { echo '!missing'; exit 0; }; n=$(printf '%s\\n' \"$r\" | tr ' ' '\\n' | sed -n "
               "'s/^Nodes=//p' | head -n 1); [ -n \"$n\" ] && scontrol show hostnames \"$n\"; ";
    return cmd;
}

QCoro::Task<SshResult> SlurmLauncher::run(std::string command, std::chrono::milliseconds timeout) {
    auto r = m_ssh.runCommand(m_loginNode, m_settings, std::move(command), timeout);
    co_return co_await std::move(r);
}

QCoro::Task<std::vector<std::string>> SlurmLauncher::check(SlurmOptions options, SshSettings ssh,
                                                          std::vector<std::string> addresses) {
    // Every check happens before anything is sent, because these values are pasted into shell
    // commands. The login node defaults to the first address.
    if (addresses.empty()) throw SlurmError("no nodes to start agents on");
    m_loginNode = options.loginNode.empty() ? addresses.front() : options.loginNode;
    m_settings = std::move(ssh);
    if (!options.partition.empty() && !slurm::isSafeName(options.partition))
        throw SlurmError("refused partition name \"" + options.partition + "\"");
    if (!options.reservation.empty() && !slurm::isSafeName(options.reservation))
        throw SlurmError("refused reservation name \"" + options.reservation + "\"");
    if (!options.agentPath.empty() && !slurm::isSafePath(options.agentPath))
        throw SlurmError("refused agent path \"" + options.agentPath + "\": an absolute path of plain names");

    // The probe exits 0 on its own findings, so success being false means the SSH call itself
    // failed.
    const SshResult probe = co_await run(probeCommand(options), 60s);
    if (!probe.success)
        throw SlurmError("cannot reach the login node " + m_loginNode + ": " + probe.error.value_or(probe.stdErr));
    auto parts = sections(probe.stdOut);
    if (parts.count("missing"))
        throw SlurmError("no Slurm on the login node " + m_loginNode + ": " + oneLine(parts["missing"]) +
                         " is not installed or not on the PATH");
    // An empty node list is reported together with sinfo's own text, which may hold its error.
    const std::vector<SlurmNode> known = slurm::parseNodes(parts["nodes"]);
    if (known.empty())
        throw SlurmError("the scheduler on " + m_loginNode + " lists no nodes: " + oneLine(parts["nodes"]));

    std::vector<std::string> names;
    std::vector<std::string> unknown;
    for (const auto &a : addresses) {
        const SlurmNode *n = slurm::findNode(known, a);
        // Scheduler node names come from sinfo rather than from the caller, yet they too go into
        // commands, so they are checked as well.
        if (n && !slurm::isSafeName(n->name))
            throw SlurmError("refused scheduler node name \"" + n->name + "\" of " + a);
        if (n) names.push_back(n->name);
        else unknown.push_back(a);
    }
    // Every unknown address is reported in one error, not just the first.
    if (!unknown.empty())
        throw SlurmError("not nodes of the Slurm cluster on " + m_loginNode + ": " + joined(unknown));
    // The maps are rebuilt only after every address has resolved, so a failed check leaves the
    // previous maps in place. The login node and settings, however, have already been replaced.
    m_nameByAddress.clear();
    m_addressByName.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        m_nameByAddress[addresses[i]] = names[i];
        m_addressByName[names[i]] = addresses[i];
    }

    // Reads one node name per line, with spaces and CR removed. Every address whose scheduler name
    // is not a member is reported as "address (name)". A "!missing" anywhere in the section means
    // the partition or reservation was not found.
    auto checkMembers = [&](const std::string &what, const std::string &name, const std::string &text) {
        if (text.find("!missing") != std::string::npos)
            throw SlurmError(what + " \"" + name + "\" does not exist on " + m_loginNode);
        std::set<std::string> members;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\r'; }),
                       line.end());
            if (!line.empty()) members.insert(line);
        }
        std::vector<std::string> outside;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!members.count(names[i])) outside.push_back(addresses[i] + " (" + names[i] + ")");
        if (!outside.empty())
            throw SlurmError("nodes not in " + what + " \"" + name + "\": " + joined(outside));
    };
    if (!options.partition.empty()) checkMembers("partition", options.partition, parts["partition"]);
    if (!options.reservation.empty()) checkMembers("reservation", options.reservation, parts["reservation"]);
    co_return names;
}

QCoro::Task<void> SlurmLauncher::start(SlurmOptions options, SshSettings ssh, std::vector<std::string> addresses,
                                       std::vector<std::string> nodeIds) {
    // An earlier job is released first. Its result text is not checked; the new submission goes
    // ahead regardless.
    if (m_jobId) {
        auto old = release();
        co_await std::move(old);
    }
    // The checks again: the scheduler may have changed since deployment.
    auto checking = check(options, std::move(ssh), addresses);
    const std::vector<std::string> names = co_await std::move(checking);

    std::map<std::string, std::string> idByName;
    std::string nodeList;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Node ids pair with addresses by position. When there are fewer ids than nodes, the
        // remaining nodes use their scheduler name as their id. Example: names {n1, n2} with ids
        // {"a"} give n1→a and n2→n2.
        idByName[names[i]] = i < nodeIds.size() ? nodeIds[i] : names[i];
        nodeList += (nodeList.empty() ? "" : ",") + names[i];
    }
    // Cleared before submitting, so jobOutput and release never use the previous job's batch host.
    m_batchHost.clear();
    // With --parsable the reply is just the job id. The script follows as a quoted heredoc on
    // sbatch's stdin, so the login shell expands nothing in it. The output file lands in /tmp on
    // the node that runs the batch script, under the name jobOutputPath gives.
    std::string submit = "sbatch --parsable --job-name=velto-agents --nodes=" + std::to_string(names.size()) +
                         " --ntasks-per-node=1 --nodelist=" + nodeList + " --chdir=/tmp --output=velto-agents-%j.out";
    if (!options.partition.empty()) submit += " --partition=" + options.partition;
    if (!options.reservation.empty()) submit += " --reservation=" + options.reservation;
    submit += " 2>&1 <<'VELTO_BATCH'\n" +
              slurm::batchScript(idByName, options.agentPath, SshClient::kAgentPort) + "VELTO_BATCH\n";
    const SshResult submitted = co_await run(submit, 60s);
    const auto jobId = slurm::parseJobId(submitted.stdOut);
    if (!jobId)
        throw SlurmError("the scheduler refused the allocation on " + m_loginNode + ": " +
                         oneLine(submitted.stdOut.empty() ? submitted.error.value_or("") : submitted.stdOut));
    // From here on the job belongs to the launcher. A job that does not start is released before
    // the error is thrown.
    m_jobId = *jobId;

    // Bounded wait until the job runs, with the scheduler's reason when it does not.
    QElapsedTimer clock;
    clock.start();
    SlurmJobState state;
    for (;;) {
        // Each poll can take up to 30 s, plus the 500 ms pause. startWait is checked only between
        // polls, so the wait may overrun it by one poll.
        state = co_await jobState(*jobId);
        if (state.state == "RUNNING") {
            // Where srun's errors are written: the node that runs the batch script.
            const SshResult batch = co_await run("squeue -h -j " + *jobId + " -o %B 2>/dev/null", 30s);
            // The %B host is trimmed and mapped back to an address. A batch host that is not among
            // the job's nodes leaves m_batchHost empty, and jobOutput then reads from the login
            // node.
            const auto named = m_addressByName.find(slurm::trim(batch.stdOut));
            m_batchHost = named != m_addressByName.end() ? named->second : std::string();
            co_return;
        }
        // No answer is not an ended job: a controller busy with a large allocation answers late.
        const bool waiting = !state.answered || state.state == "PENDING" || state.state == "CONFIGURING";
        // The wait ends at once for any answered state other than PENDING or CONFIGURING, for
        // example FAILED, or an empty state for a job that is gone. A silent controller or a
        // pending job is waited on until startWait has passed.
        if (!waiting || clock.elapsed() >= std::chrono::duration_cast<std::chrono::milliseconds>(options.startWait).count()) {
            // A job that ended at once (its script or step failed): srun's last words say why.
            std::string said;
            if (!waiting) {
                auto reading = jobOutput();
                const std::vector<std::string> out = slurm::lines(co_await std::move(reading));
                // Only the last three lines of the job output, with blank ones skipped, go into
                // the message.
                for (std::size_t i = out.size() > 3 ? out.size() - 3 : 0; i < out.size(); ++i)
                    if (!slurm::trim(out[i]).empty()) said += (said.empty() ? "" : "; ") + slurm::trim(out[i]);
            }
            // The job is released before throwing. If the cancel could not be confirmed, its text
            // replaces "it was cancelled" in the message.
            auto cancel = release();
            const std::string released = co_await std::move(cancel);
            // There are three wordings. Unanswered gives the SSH or squeue reason. An empty state
            // means squeue no longer knows the job. Otherwise the state and the scheduler's reason
            // are shown.
            std::string what = !state.answered   ? "the scheduler did not answer (" + state.reason + ")"
                               : state.state.empty() ? std::string("ended before it ran")
                                                     : state.state + " (" + state.reason + ")";
            if (!said.empty()) what += " [" + said + "]";
            throw SlurmError(
                (waiting ? "the allocation (job " + *jobId + ") did not start within " +
                               std::to_string(options.startWait.count()) + " s: "
                         : "the allocation (job " + *jobId + ") " ) +
                what + (released.empty() ? "; it was cancelled" : "; " + released));
        }
        // Polls every 500 ms.
        co_await QCoro::sleepFor(500ms);
    }
}

QCoro::Task<SlurmJobState> SlurmLauncher::jobState(std::string jobId) {
    // A failed SSH call whose output still holds the "@@rc" marker is parsed anyway, because
    // squeue's own exit status was captured. Without the marker, the result counts as unanswered,
    // with the SSH error as its reason.
    const SshResult r = co_await run(slurm::jobQueryCommand(jobId), 30s);
    if (!r.success && r.stdOut.find("@@rc ") == std::string::npos)
        co_return SlurmJobState{"", r.error.value_or("no answer from the login node"), false};
    co_return slurm::parseJobQuery(r.stdOut);
}

QCoro::Task<std::string> SlurmLauncher::release() {
    // An empty string means there is nothing to report: either no job, or a job confirmed gone.
    if (!m_jobId) co_return std::string();
    const std::string job = *m_jobId;
    const SshResult cancel = co_await run("scancel " + job + " 2>&1", 30s);
    // The job's output goes with it (best effort: a node that cannot be reached keeps its file).
    if (cancel.success && !m_batchHost.empty()) {
        auto removing = m_ssh.runCommand(m_batchHost, m_settings, "rm -f " + slurm::jobOutputPath(job), 30s);
        co_await std::move(removing);
    }
    // When scancel itself fails, m_jobId stays set, so a later release or start tries again.
    if (!cancel.success) co_return "job " + job + " not cancelled: " + cancel.error.value_or(cancel.stdOut);
    // Cancelled jobs stay listed while their processes end (up to the scheduler's KillWait).
    QElapsedTimer clock;
    clock.start();
    qint64 lastCancel = 0;
    while (clock.elapsed() < 60000) {
        const SlurmJobState s = co_await jobState(job);
        // An empty state, meaning squeue no longer knows the job, or a finished state ends the
        // wait and forgets the job id. An unanswered poll never ends it.
        if (s.answered && (s.state.empty() || s.state == "CANCELLED" || s.state == "COMPLETED" || s.state == "FAILED")) {
            m_jobId.reset();
            co_return std::string();
        }
        // A scancel that a busy controller did not take: asked again while the job still runs.
        if (s.answered && (s.state == "RUNNING" || s.state == "PENDING" || s.state == "CONFIGURING") &&
            clock.elapsed() - lastCancel >= 10000) {
            // scancel is sent again at most once every 10 s while the job is still listed as
            // running or waiting.
            lastCancel = clock.elapsed();
            auto again = run("scancel " + job + " 2>&1", 30s);
            co_await std::move(again);
        }
        co_await QCoro::sleepFor(500ms);
    }
    // m_jobId is kept here too, so a later release can retry.
    co_return "job " + job + " still listed 60 s after scancel";
}

// Gives an empty string for an address that the last successful check did not map.
std::string SlurmLauncher::nodeName(const std::string &address) const {
    const auto at = m_nameByAddress.find(address);
    return at != m_nameByAddress.end() ? at->second : std::string();
}

// Reads the last 64 KiB of the job's output file. Any SSH failure, or a missing file, gives an
// empty string rather than an error.
QCoro::Task<std::string> SlurmLauncher::jobOutput() {
    if (!m_jobId) co_return std::string();
    // The batch script's node when known, else the login node (a working directory it shares).
    const std::string host = m_batchHost.empty() ? m_loginNode : m_batchHost;
    auto reading = m_ssh.runCommand(host, m_settings, "tail -c 65536 " + slurm::jobOutputPath(*m_jobId) + " 2>/dev/null", 30s);
    const SshResult r = co_await std::move(reading);
    co_return r.success ? r.stdOut : std::string();
}

QCoro::Task<std::vector<SlurmNode>> SlurmLauncher::nodes(std::string loginNode, SshSettings ssh,
                                                         std::string partition) {
    // Independent of check: this uses its own login node and settings, and the partition is
    // validated here before it is quoted into the command.
    if (!partition.empty() && !slurm::isSafeName(partition))
        throw SlurmError("refused partition name \"" + partition + "\"");
    std::string cmd = "command -v sinfo >/dev/null 2>&1 || { echo '@@missing'; exit 0; }; echo '@@nodes'; ";
    if (!partition.empty())
        cmd += "scontrol show partition '" + partition + "' -o >/dev/null 2>&1 || { echo '@@nopartition'; exit 0; }; ";
    cmd += std::string(kNodesFormat) + (partition.empty() ? "" : " -p '" + partition + "'");
    auto call = m_ssh.runCommand(loginNode, std::move(ssh), cmd, 60s);
    const SshResult r = co_await std::move(call);
    // A missing sinfo or partition comes back as a section, so only an SSH-level failure lands
    // here.
    if (!r.success) throw SlurmError("cannot reach the login node " + loginNode + ": " + r.error.value_or(""));
    auto parts = sections(r.stdOut);
    if (parts.count("missing")) throw SlurmError("no Slurm on the login node " + loginNode);
    if (parts.count("nopartition"))
        throw SlurmError("partition \"" + partition + "\" does not exist on " + loginNode);
    co_return slurm::parseNodes(parts["nodes"]);
}

QCoro::Task<std::vector<SchedulerChange>> SlurmLauncher::applyVerdicts(std::string loginNode, SshSettings ssh,
                                                                       std::map<std::string, std::string> failed,
                                                                       std::vector<std::string> passed) {
    // Every verdict is resolved against the full node list, with no partition filter.
    auto list = nodes(loginNode, ssh, "");
    const std::vector<SlurmNode> known = co_await std::move(list);
    std::vector<SchedulerChange> changes;
    std::string script;
    // Each failed address becomes a drain entry. An address that is not a node, or whose scheduler
    // name fails isSafeName, keeps an empty node plus an error and is never sent.
    for (const auto &[address, reason] : failed) {
        SchedulerChange c{address, "", "drain", reason, false, ""};
        const SlurmNode *n = slurm::findNode(known, address);
        if (!n || !slurm::isSafeName(n->name)) {
            c.error = "not a node of the Slurm cluster";
            changes.push_back(std::move(c));
            continue;
        }
        c.node = n->name;
        changes.push_back(std::move(c));
    }
    for (const auto &address : passed) {
        const SlurmNode *n = slurm::findNode(known, address);
        // Only nodes this application drained: another administrator's reason is left alone.
        if (!n || !slurm::isSafeName(n->name) || n->state.find("drain") == std::string::npos || n->reason.rfind(slurm::kReasonPrefix, 0) != 0)
            continue;
        changes.push_back({address, n->name, "resume", "", false, ""});
    }
    // Section names are indexes into changes, counting the skipped entries too, so each output
    // maps back to its own change. Example: changes {unknown, n2} send only "@@1".
    std::size_t index = 0;
    for (const auto &c : changes) {
        if (!c.node.empty()) {
            const std::string args = c.action == "drain"
                                         ? "update NodeName=" + c.node + " State=DRAIN Reason='" + c.reason + "'"
                                         : "update NodeName=" + c.node + " State=RESUME";
            script += "echo '@@" + std::to_string(index) + "'; " + adminCommand(args) + "; ";
        }
        ++index;
    }
    // Nothing to send: the list goes back holding only errors and unapplied entries.
    if (script.empty()) co_return changes;
    // stderr is merged into the output, so error texts land inside their own sections.
    auto call = m_ssh.runCommand(loginNode, std::move(ssh), "(" + script + ") 2>&1", 120s);
    const SshResult r = co_await std::move(call);
    auto parts = sections(r.stdOut);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].node.empty()) continue;
        // A section that reads exactly "OK" marks the change as applied. Otherwise its text, with
        // a leading "FAILED " removed, becomes the error. An empty or absent section, for example
        // after a failed SSH call, takes the SSH error or "no answer from the login node".
        const std::string out = oneLine(parts[std::to_string(i)]);
        if (out == "OK") changes[i].applied = true;
        else changes[i].error = out.empty() ? r.error.value_or("no answer from the login node") : out.substr(out.rfind("FAILED ", 0) == 0 ? 7 : 0);
    }
    co_return changes;
}

}  // namespace velto
