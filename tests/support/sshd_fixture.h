#pragma once

// A real OpenSSH server on a free loopback port, shared by every SSH test of one test
// program. It has its own host key, configuration and authorized keys; sessions of root get
// a PATH whose first entries are stand-in programs (sudo, docker, GPU tools) and a HOME of
// their own, so nothing of the machine's own accounts is touched. A password login uses a
// dedicated test account, created when the tests run as root.
//
// Starting the fixture also points this process's HOME at a fresh directory whose
// .ssh/config pins the ssh program's known-hosts file there, so the operator's real ~/.ssh
// is never read or written.

#include <optional>
#include <string>

#include <QString>

namespace velto::test {

class SshdFixture {
public:
    // The running server, started on first use; nullptr when it cannot run here (see
    // skipReason()).
    static SshdFixture *get();
    static std::string skipReason();

    int port = 0;
    int barePort = 0;     // same server; sessions get a PATH of basic tools only (no curl, docker)
    QString dir;          // the fixture's own directory
    QString clientHome;   // HOME of this process while tests run
    QString clientKey;    // ed25519 key authorized for root
    QString rsaPemKey;    // RSA key (PEM) authorized for root
    QString otherKey;     // a key the server does not accept
    QString binDir;       // stand-ins on the remote PATH
    QString bareDir;      // the PATH of sessions on barePort
    QString gpuDir;       // tests place GPU tool stand-ins here (also on the remote PATH)
    QString ctlDir;       // switches and records of the stand-ins (world-writable)
    QString remoteHome;   // HOME of root's sessions
    QString testUser;     // password account (empty when it could not be made)
    QString testPassword;
    QString hostPublicKey;  // "ssh-ed25519 AAAA..."

    // Writes clientHome/.ssh/config: the fixed top-level lines followed by `hostBlocks`, and
    // forgets the parsed configuration so the next operation reads it again.
    void writeClientConfig(const QString &hostBlocks = {});
    // Removes clientHome/.ssh/known_hosts.
    void forgetKnownHosts();
    // Sets or clears a switch file in ctlDir.
    void setSwitch(const QString &name, bool on);

private:
    SshdFixture() = default;
    bool start(std::string *why);
};

// Runs a shell command line synchronously; answers its exit code (stdout into *out when given).
int runShell(const QString &commandLine, QString *out = nullptr);

}  // namespace velto::test
