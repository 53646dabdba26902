/*
 * Finds or brings up the namespace test hosts through scripts/test-cluster.sh, reads the state
 * directory into a TestCluster, and runs ssh and scp against its hosts. get() builds one instance
 * on its first call: it reuses a cluster when `status` answers 0 and the state loads, otherwise it
 * runs `up` with the compiled profile list, loads the result and registers takeDown to run at
 * exit. run() and copyTo() use sshOptions and sshEnvironment to choose key or password login for
 * each user.
 */
#include "support/test_cluster.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTextStream>

#include <gtest/gtest.h>

namespace velto::test {

namespace {

// Set only inside get()'s one-time initializer; stays empty when a cluster was reused or brought
// up.
std::string g_skipReason;
// Non-null only when this program brought the cluster up itself, so takeDown never runs `down` on
// a reused cluster.
TestCluster *g_owned = nullptr;

// An empty VELTO_TEST_CLUSTER_DIR counts as unset.
QString defaultStateDir() {
    const QByteArray env = qgetenv("VELTO_TEST_CLUSTER_DIR");
    return env.isEmpty() ? QStringLiteral("/var/lib/velto-test-cluster") : QString::fromUtf8(env);
}

QString readTrimmed(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Clearing g_owned makes a second call do nothing.
void takeDown() {
    if (!g_owned) return;
    runClusterScript({QStringLiteral("down")});
    g_owned = nullptr;
}

// Each ssh process, tunnel and in-process session towards a host holds descriptors in this
// process: with hundreds of hosts the usual soft limit of 1024 runs out. Raise it to the hard
// limit and say so.
void raiseOpenFileLimit() {
    rlimit lim{};
    // Nothing changes when getrlimit fails or the soft limit already equals the hard one, e.g.
    // 1024/1024.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
        fprintf(stderr, "test cluster: raised the open-file limit of this process from %llu to %llu\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(lim.rlim_cur));
}

}  // namespace

// The path is fixed when this file is compiled, from the VELTO_SOURCE_DIR macro.
QString TestCluster::script() { return QStringLiteral(VELTO_SOURCE_DIR "/scripts/test-cluster.sh"); }

// Standard input is the null device, so the script cannot wait for input. Output and errors are
// merged. A timeout kills the script and answers -1 after still collecting its output, and a crash
// also answers -1.
int runClusterScript(const QStringList &args, QString *out, int timeoutMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral("/bin/bash"), QStringList{TestCluster::script()} + args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        if (out) *out = QString::fromUtf8(p.readAll());
        return -1;
    }
    if (out) *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool TestCluster::load(const QString &dir) {
    QFile table(dir + "/hosts.tsv");
    if (!table.open(QIODevice::ReadOnly)) return false;
    stateDir = dir;
    nodesFile = dir + "/nodes.txt";
    sshConfig = dir + "/ssh_config";
    knownHosts = dir + "/known_hosts";
    keyFile = dir + "/keys/id_ed25519";
    askpass = dir + "/askpass";
    keyUser = QStringLiteral("veltokey");
    passwordUser = QStringLiteral("veltopass");
    password = readTrimmed(dir + "/password");
    hosts.clear();
    QTextStream in(&table);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().split(QLatin1Char('\t'));
        if (f.size() < 5 || f[0] == QLatin1String("name")) continue;
        hosts.append(ClusterHost{f[0], f[1], f[2], f[3], f[4]});
    }
    return !hosts.isEmpty();
}

TestCluster *TestCluster::get() {
    // The lambda runs once; every later call answers the same pointer, nullptr included, and
    // skipReason keeps its message.
    static TestCluster *instance = []() -> TestCluster * {
        if (::geteuid() != 0) {
            g_skipReason =
                "the test hosts need root: they are network, PID and mount namespaces with veth links, "
                "accounts and one sshd each (CI runs the suite as root)";
            return nullptr;
        }
        raiseOpenFileLimit();
        auto *c = new TestCluster;
        const QString dir = defaultStateDir();
        // A cluster brought up by the CTest fixture (or by hand) and answering: use it.
        if (runClusterScript({QStringLiteral("status")}) == 0 && c->load(dir)) return c;

        const QString profiles = QStringLiteral(VELTO_TEST_CLUSTER_PROFILES);
        // One host per profile: "a,b,c" has two commas and gives 3; an empty list still gives 1.
        const int count = int(profiles.count(QLatin1Char(',')) + 1);
        // Owned by this program: another run's `down` leaves it alone, and its `up` waits.
        if (qEnvironmentVariableIsEmpty("VELTO_TEST_CLUSTER_OWNER"))
            qputenv("VELTO_TEST_CLUSTER_OWNER", QStringLiteral("%1 (pid %2)")
                                                    .arg(QCoreApplication::applicationFilePath())
                                                    .arg(QCoreApplication::applicationPid())
                                                    .toUtf8());
        // Waiting for another run's cluster ends with a message before runClusterScript gives up.
        if (qEnvironmentVariableIsEmpty("VELTO_TEST_CLUSTER_WAIT")) qputenv("VELTO_TEST_CLUSTER_WAIT", "540");
        QString output;
        const int rc = runClusterScript({QStringLiteral("up"), QString::number(count), QStringLiteral("--replace"),
                                         QStringLiteral("--simulation"), QStringLiteral("--profiles"), profiles},
                                        &output);
        if (rc != 0) {
            // Exit code 77 marks a machine where the namespaces cannot be made; any other non-zero
            // code is a failure.
            g_skipReason = (rc == 77 ? "the test hosts cannot run here: " : "bringing up the test hosts failed: ") +
                           output.trimmed().toStdString();
            delete c;
            return nullptr;
        }
        if (!c->load(dir)) {
            g_skipReason = "the test hosts came up but their state directory cannot be read: " + dir.toStdString();
            // This run brought the hosts up but cannot use them, so it takes them down before
            // giving up.
            runClusterScript({QStringLiteral("down")});
            delete c;
            return nullptr;
        }
        c->ownsCluster = true;
        g_owned = c;
        // Registered only after ownership is recorded, so takeDown finds g_owned set.
        std::atexit(takeDown);
        return c;
    }();
    return instance;
}

std::string TestCluster::skipReason() { return g_skipReason; }

// Password-only hosts get no block. Host keys are checked strictly against the cluster's
// known_hosts, and the global file is ignored. Answers false when the directory cannot be made,
// the file cannot be opened, or fewer bytes are written than the text holds.
bool TestCluster::writeOperatorConfig(const QString &home, const QList<ClusterHost> &forHosts) const {
    QString config;
    for (const ClusterHost &h : forHosts) {
        if (h.passwordOnly()) continue;
        config += "Host " + h.address + "\n  User " + h.user + "\n  IdentityFile " + keyFile +
                  "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + knownHosts +
                  "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n\n";
    }
    if (!QDir().mkpath(home + "/.ssh")) return false;
    QFile f(home + "/.ssh/config");
    return f.open(QIODevice::WriteOnly) && f.write(config.toUtf8()) == config.toUtf8().size();
}

QStringList TestCluster::addresses() const {
    QStringList list;
    for (const ClusterHost &h : hosts) list << h.address;
    return list;
}

QList<ClusterHost> TestCluster::withProfile(const QString &profile) const {
    QList<ClusterHost> list;
    for (const ClusterHost &h : hosts)
        if (h.profile == profile) list << h;
    return list;
}

// ADD_FAILURE fails the current test but lets it continue, so callers must still check the
// optional.
std::optional<ClusterHost> TestCluster::first(const QString &profile) const {
    for (const ClusterHost &h : hosts)
        if (h.profile == profile) return h;
    ADD_FAILURE() << "the test cluster has no host with profile " << profile.toStdString();
    return std::nullopt;
}

// The path is answered in every case, and an existing file of that name is truncated.
QString TestCluster::writeNodeList(const QList<ClusterHost> &list, const QString &fileName) const {
    QDir().mkpath(stateDir + "/lists");
    const QString path = stateDir + "/lists/" + fileName;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        for (const ClusterHost &h : list) f.write((h.address + "\n").toUtf8());
    }
    return path;
}

namespace {

// SSH_ASKPASS_REQUIRE=force makes ssh ask the askpass program for the password even without a
// terminal.
QProcessEnvironment sshEnvironment(const TestCluster &c, bool withPassword) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (withPassword) {
        env.insert(QStringLiteral("SSH_ASKPASS"), c.askpass);
        env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    }
    return env;
}

// Password mode is chosen when the effective user (the given one, else the host's login user) is
// passwordUser. Key logins use BatchMode so they fail instead of prompting. User= given with -o
// takes precedence over the User line of the ssh_config.
QStringList sshOptions(const TestCluster &c, const ClusterHost &host, const QString &user, bool *withPassword) {
    const QString who = user.isEmpty() ? host.user : user;
    *withPassword = who == c.passwordUser;
    QStringList args{QStringLiteral("-F"), c.sshConfig, QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10")};
    if (*withPassword) {
        args << "-o" << "PubkeyAuthentication=no" << "-o" << "PreferredAuthentications=password"
             << "-o" << "NumberOfPasswordPrompts=1";
    } else {
        args << "-o" << "BatchMode=yes";
    }
    args << "-o" << ("User=" + who);
    return args;
}

}  // namespace

// On timeout ssh is killed and -1 is answered with *out and *err left untouched. Standard output
// and error are read separately.
int TestCluster::run(const ClusterHost &host, const QString &command, QString *out, const QString &user, QString *err,
                     int timeoutMs) const {
    bool withPassword = false;
    QStringList args = sshOptions(*this, host, user, &withPassword);
    args << host.address << command;
    QProcess p;
    p.setProcessEnvironment(sshEnvironment(*this, withPassword));
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral("ssh"), args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    if (err) *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// scp takes the same -F and -o options as ssh. The empty user makes it log in as the host's login
// user. The 120 s timeout is fixed.
bool TestCluster::copyTo(const ClusterHost &host, const QString &localPath, const QString &remotePath) const {
    bool withPassword = false;
    QStringList args = sshOptions(*this, host, {}, &withPassword);
    args << "-q" << localPath << (host.address + ":" + remotePath);
    QProcess p;
    p.setProcessEnvironment(sshEnvironment(*this, withPassword));
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral("scp"), args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace velto::test
