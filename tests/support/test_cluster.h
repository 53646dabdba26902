#pragma once

// Test hosts for the tests of one program: network, PID and mount namespaces on this machine,
// each with its own sshd, accounts and stand-in GPU and container tools
// (scripts/test-cluster.sh). Under CTest one cluster is brought up by the fixture test
// `test_cluster_up` and shared by every test program whose name begins with "cluster_";
// `get()` then reads that cluster. Run on its own, a program brings up the default cluster
// itself and takes it down when it exits.

#include <optional>
#include <string>

#include <QList>
#include <QString>
#include <QStringList>

namespace velto::test {

struct ClusterHost {
    QString name;     // "vtc-h1", also its hostname
    QString address;  // "10.213.1.2"
    QString profile;  // a file name of tests/cluster/profiles without ".env"
    QString user;     // the login user of this host
    QString auth;     // "key" or "password"

    bool passwordOnly() const { return auth == QLatin1String("password"); }
};

class TestCluster {
public:
    // The running cluster; nullptr when it cannot run here (see skipReason()).
    static TestCluster *get();
    static std::string skipReason();
    // scripts/test-cluster.sh of this source tree.
    static QString script();

    QString stateDir;
    QString nodesFile;   // every host's address, one a line
    QString sshConfig;   // operator-side ssh_config: one Host block per address
    QString knownHosts;  // the hosts' own host keys
    QString keyFile;     // private key of the key user
    QString askpass;     // prints the password user's password (SSH_ASKPASS)
    QString keyUser;
    QString passwordUser;
    QString password;
    QList<ClusterHost> hosts;

    QStringList addresses() const;
    QList<ClusterHost> withProfile(const QString &profile) const;
    // The first host with `profile`; fails the calling test's expectations when there is none.
    std::optional<ClusterHost> first(const QString &profile) const;

    // Writes a node list with the addresses of `hosts` (outside /tmp, in the state directory)
    // and answers its path.
    QString writeNodeList(const QList<ClusterHost> &hosts, const QString &fileName) const;

    // Writes `home`/.ssh/config for the operator side: a Host block for each of `hosts` that
    // logs in with the key (password-only hosts get none, so they are reached in-process),
    // with the hosts' pinned keys. Answers false when it cannot be written.
    bool writeOperatorConfig(const QString &home, const QList<ClusterHost> &hosts) const;

    // Runs `command` on `host` over ssh with the cluster's ssh_config, as `user` (the host's
    // login user when empty; the password user logs in with its password). Answers the exit
    // status (255 for an ssh failure, -1 when ssh did not end within `timeoutMs`); standard
    // output into *out and standard error into *err when given.
    int run(const ClusterHost &host, const QString &command, QString *out = nullptr, const QString &user = {},
            QString *err = nullptr, int timeoutMs = 60000) const;
    // Copies a local file to `remotePath` on `host` as its login user (scp); answers success.
    bool copyTo(const ClusterHost &host, const QString &localPath, const QString &remotePath) const;

    // Reads the cluster described by the state directory; false when there is none.
    bool load(const QString &stateDir);

private:
    bool ownsCluster = false;
};

// Runs the cluster script with `args`; answers its exit code, output and errors together in *out.
int runClusterScript(const QStringList &args, QString *out = nullptr, int timeoutMs = 600000);

}  // namespace velto::test
