/*
 * Implements the FennorApi operations by handing each call to one of the parts built in the
 * constructor, all sharing the same three clients. Most methods only forward. A few do work of
 * their own: submitClusterIps drops the workers when the node list changes, deployAgents runs the
 * scheduler's checks before any install, and the scheduler helpers work out a login node. dispose
 * runs at most once, from the caller or the destructor. It first releases any scheduler job still
 * held, waiting for the release to finish, and then shuts the parts and clients down in a fixed
 * order.
 */
#include "services/cloud/cloud_fennor_api.h"

#include "model/log.h"
#include "model/settings.h"
#include "services/cloud/agent_deployment.h"
#include "services/cloud/cluster_session.h"
#include "services/cloud/session_reports.h"
#include "services/cloud/validation_wiring.h"
#include "services/cloud/worker_pool.h"

namespace velto {

// An empty cloudBaseUrl falls back to settings::cloudBaseUrl(). Members are initialised in the
// order they are declared, clients first, so each part is handed references to clients that
// already exist.
CloudFennorApi::CloudFennorApi(QString cloudBaseUrl)
    : m_a2aClient(std::make_unique<A2aClient>()),
      m_cloudClient(std::make_unique<CloudClient>(cloudBaseUrl.isEmpty() ? settings::cloudBaseUrl()
                                                                         : cloudBaseUrl)),
      m_sshClient(std::make_unique<SshClient>()),
      m_session(std::make_unique<ClusterSession>(*m_cloudClient, *m_sshClient)),
      m_deployment(std::make_unique<AgentDeployment>(*m_session, *m_sshClient)),
      m_workers(std::make_unique<WorkerPool>(*m_session, *m_sshClient, *m_a2aClient)),
      m_validation(std::make_unique<ValidationWiring>(*m_session, *m_workers, *m_a2aClient, *m_cloudClient)),
      m_reports(std::make_unique<SessionReports>(*m_session, *m_cloudClient)) {}

// The members are destroyed in reverse declaration order, so the parts go before the clients they
// reference, and dispose has already stopped the polling and tunnels.
CloudFennorApi::~CloudFennorApi() {
    if (!m_disposed) dispose();
}

QCoro::Task<SessionOutcome> CloudFennorApi::submitClusterIps(std::vector<std::string> ips) {
    // Workers belong to the nodes they were started on: a different list leaves none.
    if (ips != m_session->clusterIps()) m_workers->clear();
    auto submit = m_session->submit(std::move(ips));
    co_return co_await std::move(submit);
}

QCoro::Task<NodeTestOutcome> CloudFennorApi::testNodes() { return m_session->testNodes(); }

// The step id is unnamed and unused; the session chooses the id, preferring its own over
// sessionId.
QCoro::Task<StepConfigResponse> CloudFennorApi::getStepConfig(std::string sessionId, std::string) {
    return m_session->stepConfig(std::move(sessionId));
}

QCoro::Task<AgentDeployOutcome> CloudFennorApi::deployAgents() {
    // With no node list this throws BadStateError before the scheduler is contacted.
    m_session->requireClusterIps();
    // Through the scheduler: its checks first, so that a wrong partition or a node outside it
    // is reported before anything is installed.
    auto checking = m_workers->checkSlurm();
    // An empty string means the checks passed; otherwise it is the reason they failed.
    const std::string failure = co_await std::move(checking);
    // A refusal yields one entry per node, each carrying the same error. For example, two nodes
    // and the failure "x" give two entries with error "x", and nothing is installed.
    if (!failure.empty()) {
        AgentDeployOutcome refused;
        for (const auto &address : m_session->clusterIps()) {
            AgentInstall node;
            node.hostname = address;
            node.error = failure;
            refused.nodes.push_back(std::move(node));
        }
        co_return refused;
    }
    auto deploy = m_deployment->deployAgents();
    co_return co_await std::move(deploy);
}

void CloudFennorApi::setDeployProgress(DeployProgressSink sink) { m_deployment->setProgress(std::move(sink)); }

QCoro::Task<ContainerDeployment> CloudFennorApi::deployContainers(std::string tarDirectory) {
    return m_deployment->deployContainers(std::move(tarDirectory));
}

QCoro::Task<AgentStartOutcome> CloudFennorApi::startAgents() { return m_workers->start(); }

QCoro::Task<std::vector<AgentCard>> CloudFennorApi::discoverWorkers() { return m_workers->discover(); }

QCoro::AsyncGenerator<ValidationEvent> CloudFennorApi::runValidationStream(std::int64_t round,
                                                                           std::string sessionId) {
    return m_validation->run(round, std::move(sessionId));
}

QCoro::Task<std::vector<Json>> CloudFennorApi::getSuggestions(std::string sessionId) {
    return m_reports->suggestions(std::move(sessionId));
}

QCoro::Task<std::int64_t> CloudFennorApi::clearSuggestions(std::string sessionId) {
    return m_reports->clearSuggestions(std::move(sessionId));
}

QCoro::Task<GenerateReportResponse> CloudFennorApi::generateReport(std::string sessionId) {
    return m_reports->generateReport(std::move(sessionId));
}

std::optional<std::string> CloudFennorApi::sessionId() const { return m_session->sessionId(); }
void CloudFennorApi::setSshUser(std::string user) { m_session->sshSettings().user = std::move(user); }
void CloudFennorApi::setSshPassword(std::optional<std::string> password) {
    m_session->sshSettings().password = std::move(password);
}
void CloudFennorApi::setSshPort(int port) { m_session->sshSettings().port = port; }
void CloudFennorApi::setSshKeyFilePath(std::optional<std::string> path) {
    m_session->sshSettings().keyFilePath = std::move(path);
}

const SshSettings &CloudFennorApi::sshSettings() const { return m_session->sshSettings(); }
const std::vector<std::string> &CloudFennorApi::clusterIps() const { return m_session->clusterIps(); }
const std::vector<std::string> &CloudFennorApi::workerUrls() const { return m_workers->workerUrls(); }
const std::vector<std::size_t> &CloudFennorApi::workerNodes() const { return m_workers->workerNodes(); }
const std::vector<AgentCard> &CloudFennorApi::agentCards() const { return m_workers->agentCards(); }
DiagnosticExecutor *CloudFennorApi::diagnosticExecutor() { return m_validation->diagnosticExecutor(); }

void CloudFennorApi::setSlurm(std::optional<SlurmOptions> options) {
    // nullopt sets the shared path to "", so the deployment installs the agent itself; otherwise
    // the options' agentPath is used as given.
    m_deployment->setSharedAgentPath(options ? options->agentPath : std::string());
    m_workers->setSlurm(std::move(options));
}
const std::optional<SlurmOptions> &CloudFennorApi::slurmOptions() const { return m_workers->slurmOptions(); }
SlurmLauncher &CloudFennorApi::slurmLauncher() { return m_workers->slurmLauncher(); }
QCoro::Task<std::string> CloudFennorApi::releaseAgents() { return m_workers->releaseAgents(); }
bool CloudFennorApi::holdsAgentJob() const {
    // True while the launcher still holds a job id, that is, until releaseAgents has cancelled the
    // job.
    return m_workers->slurmLauncher().jobId().has_value();
}
bool CloudFennorApi::handsVerdictsToScheduler() const {
    // This is false when there are Slurm options but no login node can be found: no loginNode was
    // given and the node list is empty.
    return m_workers->slurmOptions().has_value() && !schedulerLoginNode().empty();
}
std::string CloudFennorApi::schedulerLoginNode() const {
    const auto &options = m_workers->slurmOptions();
    if (!options) return {};
    if (!options->loginNode.empty()) return options->loginNode;
    return m_session->clusterIps().empty() ? std::string() : m_session->clusterIps().front();
}
QCoro::Task<std::vector<SlurmNode>> CloudFennorApi::schedulerNodes() {
    const std::string login = schedulerLoginNode();
    // An empty login node means the agents were not started through Slurm, so there is no
    // scheduler to ask.
    if (login.empty()) throw SlurmError("the agents do not start through a scheduler");
    auto list = m_workers->slurmLauncher().nodes(login, m_session->sshSettings(), "");
    co_return co_await std::move(list);
}
QCoro::Task<std::vector<SchedulerChange>> CloudFennorApi::applySchedulerVerdicts(
    std::map<std::string, std::string> failed, std::vector<std::string> passed) {
    const std::string login = schedulerLoginNode();
    // This guard is the same as in schedulerNodes: without a login node no verdict is sent.
    if (login.empty()) throw SlurmError("the agents do not start through a scheduler");
    auto apply = m_workers->slurmLauncher().applyVerdicts(login, m_session->sshSettings(), std::move(failed),
                                                          std::move(passed));
    co_return co_await std::move(apply);
}

void CloudFennorApi::dispose() {
    if (m_disposed) return;
    // The flag is set before any work, so a second call or the destructor returns at once.
    m_disposed = true;
    // Agents running in a scheduler's job are not left behind: the job is cancelled first
    // (bounded: scancel and the wait for the job to end).
    if (m_workers->slurmLauncher().jobId()) {
        try {
            // waitFor blocks until the release task has finished. Both a returned error and a
            // thrown exception are only logged, so the shutdown below always runs.
            const std::string error = QCoro::waitFor(m_workers->releaseAgents());
            if (!error.empty()) qCWarning(lcSwallowed) << "releasing the scheduler's job:" << error.c_str();
        } catch (...) {
            logSwallowed("releasing the scheduler's job", std::current_exception());
        }
    }
    // Order matters: stop the diagnostic poll before the clients it uses go away, then the
    // tunnels, then the two network clients.
    m_validation->stop();
    m_sshClient->teardownTunnels();
    m_a2aClient->close();
    m_cloudClient->close();
}

}  // namespace velto
