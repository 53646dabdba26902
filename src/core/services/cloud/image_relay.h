#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QTemporaryDir>

#include "clients/ssh/ssh_client.h"

namespace velto {

// Where one node's copy of an archive came from, and whether it holds a verified one.
struct RelayCopy {
    bool verified = false;
    bool takeDirect = false;  // the node cannot take part: the caller sends its copy its own way
    std::string path;      // the verified archive on the node (absolute), when verified
    std::string source;    // "workstation" or the address of the node it was copied from
    std::string fallback;  // why a direct copy was made after relaying failed ("" = none)
    std::string error;     // why the node has no verified copy
};

// Image archives copied node to node. The workstation sends an archive to one node (the seed);
// every node holding a copy whose SHA-256 it has checked serves it to one more node at a time,
// so the holders double each round and the bytes leaving the workstation stay near one copy
// whatever the node count. A node pulls from its peer over SSH with a key pair made for this
// distribution: the public key sits in the login's authorized_keys with "restrict", an expiry
// time and a forced command that can only stream a verified archive of this distribution from
// a given offset. A copy is moved to its final name only after its checksum matches; a pull cut
// short is resumed from its end at the next holder, a copy that does not match is removed and
// fetched again. A node that two holders could not serve, or that could not take part at all
// (in-process session, no ssh or sha256sum), gets the direct copy from the workstation.
class ImageRelay {
public:
    ImageRelay(SshClient &ssh, SshSettings settings, std::vector<std::string> nodes);
    ~ImageRelay();

    // Makes the key pair and prepares every node (the window at a time). Nodes that cannot
    // take part are only ever sent direct copies. Throws when the key pair cannot be made.
    QCoro::Task<void> prepare();
    // Distributes the local archive to the nodes at `members` (indices into the node list);
    // answers one entry per member, in that order.
    QCoro::Task<std::vector<RelayCopy>> distribute(std::string localPath, std::vector<std::size_t> members);
    // Removes the archives, the key and the authorized_keys line from every prepared node.
    QCoro::Task<void> finish();

    // Bytes of archives copied from the workstation so far (seeds and fallbacks).
    std::uint64_t bytesFromWorkstation() const { return m_directBytes; }
    // The directory of this distribution on every node.
    const std::string &remoteDirectory() const { return m_remoteDir; }

    // Called before every round of a distribution with the addresses of the members holding a
    // verified copy and the archive's path on the nodes (tests damage or cut off copies here).
    using RoundHook = std::function<void(int round, const std::vector<std::string> &holders, const std::string &file)>;
    void setRoundHook(RoundHook hook) { m_roundHook = std::move(hook); }

    // At most this many relay attempts from distinct holders before the direct copy.
    static constexpr int kRelayAttempts = 2;

private:
    struct Node;
    QCoro::Task<RelayCopy> directCopy(std::size_t node, std::string localPath, std::string sha, qint64 size);

    SshClient &m_ssh;
    SshSettings m_settings;
    std::vector<std::string> m_addresses;
    std::vector<Node> m_nodes;
    std::unique_ptr<QTemporaryDir> m_keyDir;
    std::string m_id;
    std::string m_remoteDir;
    std::string m_authorizedLine;
    std::uint64_t m_directBytes = 0;
    bool m_prepared = false;
    RoundHook m_roundHook;
};

}  // namespace velto
