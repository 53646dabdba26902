#pragma once

// Agents started through the scheduler of a cluster managed by Slurm: the application reaches
// a login node over SSH, submits one job that holds the listed nodes and runs one agent per
// node in it (srun), and cancels the job when the agents are no longer needed. Verdicts go back
// to the scheduler on request: failed nodes drained with their reason, nodes that pass again
// and were drained by an earlier validation resumed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/ssh/ssh_client.h"

namespace velto {

// The operator's choice of how agents start.
struct SlurmOptions {
    std::string loginNode;    // address of the login node; "" = the first node of the list
    std::string partition;    // "" = the scheduler's default partition
    std::string reservation;  // "" = none
    std::string agentPath;    // the agent executable on a shared path; "" = the deployed one
    std::chrono::seconds startWait{120};  // how long the allocation may stay pending
};

// One node as the scheduler lists it (sinfo -N -o '%N|%n|%o|%T|%E').
struct SlurmNode {
    std::string name;      // NodeName
    std::string hostName;  // NodeHostName
    std::string address;   // NodeAddr
    std::string state;     // e.g. "idle", "allocated", "drained", "draining", "down"
    std::string reason;    // "none" when there is none
};

// The state of a job (squeue -h -j J -o '%T|%r'); empty state: the scheduler no longer lists it.
struct SlurmJobState {
    std::string state;   // "PENDING", "RUNNING", ...
    std::string reason;  // "None", "Resources", "ReqNodeNotAvail, UnavailableNodes:n4", ...
    // False when the scheduler gave no answer (a busy or unreachable controller, a broken
    // connection): the job's state is unknown, not ended; `reason` then says why.
    bool answered = true;
};

// One change made in the scheduler after a validation.
struct SchedulerChange {
    std::string address;
    std::string node;    // the scheduler's node name
    std::string action;  // "drain" or "resume"
    std::string reason;  // the drain reason; "" for resume
    bool applied = false;
    std::string error;   // why it was not applied
};

namespace slurm {

// The prefix of every reason this application writes; only nodes drained with it are resumed.
inline constexpr const char *kReasonPrefix = "velto: ";

// A name the scheduler may be handed on a command line (partition, reservation, node).
bool isSafeName(const std::string &name);
// An absolute path of plain names.
bool isSafePath(const std::string &path);

// Lines of `sinfo -h -N -o '%N|%n|%o|%T|%E'`, one node once (sinfo repeats a node for each of
// its partitions).
std::vector<SlurmNode> parseNodes(const std::string &text);
SlurmJobState parseJobState(const std::string &text);
// The answer to jobQueryCommand(): squeue's output and its exit status. Only a listed job or
// squeue's "Invalid job id specified" (the job is gone) is an answer; any other failure is not.
SlurmJobState parseJobQuery(const std::string &text);
std::string jobQueryCommand(const std::string &jobId);
// `sbatch --parsable` answers "ID" or "ID;CLUSTER"; nullopt when there is no job id.
std::optional<std::string> parseJobId(const std::string &text);

// The scheduler's node for a listed address: NodeAddr, NodeHostName or NodeName equal to it.
const SlurmNode *findNode(const std::vector<SlurmNode> &nodes, const std::string &address);

// The drain reason of a failed node: "velto: TEST FAULT", on one line, without quotes, at most
// 200 characters.
std::string drainReason(const std::string &testId, const std::string &fault);

// The batch script that starts one agent on each node of the job: the node's id found by the
// scheduler's node name, the agent from `agentPath` or where deployment put it.
std::string batchScript(const std::map<std::string, std::string> &nodeIdByName, const std::string &agentPath,
                        int agentPort);

// The job's output file (srun's own errors and the tasks' stderr), in the job's working
// directory on the node that runs the batch script.
std::string jobOutputPath(const std::string &jobId);

// Lines of srun's output that concern one node (its scheduler name as a whole word), joined by
// "; ", at most `maxChars` characters (the last ones kept).
std::string outputAbout(const std::string &output, const std::string &nodeName, std::size_t maxChars = 400);

}  // namespace slurm

// An error an operator can act on: no scheduler on the login node, an unknown partition or
// reservation, nodes outside it, an allocation that did not start.
class SlurmError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SlurmLauncher {
public:
    explicit SlurmLauncher(SshClient &ssh) : m_ssh(ssh) {}

    // The login node's checks, before anything is installed or allocated: Slurm is there, the
    // partition and reservation exist, every address is a node of the scheduler and of them.
    // Answers the scheduler's name of each address, side by side. Throws SlurmError.
    QCoro::Task<std::vector<std::string>> check(SlurmOptions options, SshSettings ssh,
                                                std::vector<std::string> addresses);
    // Holds the listed nodes in one job and starts one agent per node in it; answers when the
    // job runs, after the checks of check(). nodeIds are the nodes' ids, side by side with `addresses`. Throws SlurmError.
    QCoro::Task<void> start(SlurmOptions options, SshSettings ssh, std::vector<std::string> addresses,
                            std::vector<std::string> nodeIds);
    // Cancels the job (when there is one) and waits until the scheduler no longer runs it.
    // Answers "" or why it could not be released.
    QCoro::Task<std::string> release();
    // The job that holds the nodes, when one does.
    const std::optional<std::string> &jobId() const { return m_jobId; }
    const std::string &loginNode() const { return m_loginNode; }
    // The scheduler's name of a node checked by check(); "" when unknown.
    std::string nodeName(const std::string &address) const;
    // The end of the job's output file (srun's errors), read from the node that runs the batch
    // script; "" when there is no job or the file cannot be read.
    QCoro::Task<std::string> jobOutput();

    // Drains the failed nodes (address -> reason) and resumes the passed ones that an earlier
    // validation drained. Throws SlurmError when the scheduler cannot be reached at all.
    QCoro::Task<std::vector<SchedulerChange>> applyVerdicts(std::string loginNode, SshSettings ssh,
                                                            std::map<std::string, std::string> failed,
                                                            std::vector<std::string> passed);

    // The scheduler's nodes, as seen from the login node (partition "" = all). Throws SlurmError.
    QCoro::Task<std::vector<SlurmNode>> nodes(std::string loginNode, SshSettings ssh, std::string partition);

    // A command sent to the login node (shown in errors and tests).
    static std::string probeCommand(const SlurmOptions &options);

private:
    QCoro::Task<SlurmJobState> jobState(std::string jobId);
    QCoro::Task<SshResult> run(std::string command, std::chrono::milliseconds timeout);

    SshClient &m_ssh;
    std::string m_loginNode;
    SshSettings m_settings;
    std::optional<std::string> m_jobId;
    std::map<std::string, std::string> m_nameByAddress;
    std::map<std::string, std::string> m_addressByName;
    std::string m_batchHost;  // address of the node that runs the batch script
};

}  // namespace velto
