/*
 * Copies an archive to cluster nodes by SSH pulls between the nodes themselves, so the workstation
 * sends only seeds and fallbacks. prepare must run first: it makes a key pair for this
 * distribution, installs the private key and a forced-command authorized_keys line on each node,
 * and records for each node whether it can take part. distribute hashes the archive, then works in
 * rounds that pair each unfinished member with one free, untried, trusted holder, runs that
 * round's pulls and direct copies concurrently, and grows the holder list from the verified
 * results. finish removes the key line and relay directory from the nodes prepare marked ready,
 * and deletes the local key directory.
 */
#include "services/cloud/image_relay.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include "services/fan_out.h"

namespace velto {

using namespace std::chrono_literals;

// Filled in by prepare for each address; peer is how other nodes reach this one, and notReady is
// left empty when ready is true.
struct ImageRelay::Node {
    bool ready = false;  // prepared: it may pull and serve
    SshClient::PeerAddress peer;
    std::string notReady;  // why it takes direct copies only
};

namespace {

std::string randomId() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    // Ten characters drawn from 36 by the system generator; the id names the remote directory and
    // tags the key comment that finish matches with grep.
    for (int i = 0; i < 10; ++i) id += digits[QRandomGenerator::system()->bounded(36)];
    return id;
}

bool isPlainLogin(const std::string &user) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    // An empty login passes, and pullOne then adds no -l option; any other login must be a plain
    // name, because it is pasted into a single-quoted shell argument on the peer.
    return user.empty() || plain.match(QString::fromStdString(user)).hasMatch();
}

// SHA-256 of a file, read in blocks on a worker thread.
QCoro::Task<std::string> fileSha256(std::string path) {
    auto work = [path]() -> std::string {
        QFile f(QString::fromStdString(path));
        // An empty string means the file could not be opened or read; distribute treats that as a
        // missing file.
        if (!f.open(QIODevice::ReadOnly)) return {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!hash.addData(&f)) return {};
        return hash.result().toHex().toStdString();
    };
    // The hashing runs on a QtConcurrent worker so a large archive does not hold up the event
    // loop; the coroutine resumes when the future finishes.
    QFuture<std::string> future = QtConcurrent::run(std::move(work));
    co_return co_await future;
}

// The last line of a remote script's output that starts with "VELTO_RELAY_".
std::string relayStatus(const SshResult &r) {
    const std::string &out = r.stdOut;
    // rfind takes the last occurrence, so earlier markers are ignored: output
    // "x\nVELTO_RELAY_OK\n" gives "VELTO_RELAY_OK" without its newline, and no marker gives an
    // empty string.
    const auto at = out.rfind("VELTO_RELAY_");
    if (at == std::string::npos) return {};
    const auto end = out.find('\n', at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    // Newlines become spaces and the text is capped at 300 characters plus "...", so node output
    // fits in one status message.
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    return text;
}

}  // namespace

ImageRelay::ImageRelay(SshClient &ssh, SshSettings settings, std::vector<std::string> nodes)
    : m_ssh(ssh), m_settings(std::move(settings)), m_addresses(std::move(nodes)), m_nodes(m_addresses.size()) {}

ImageRelay::~ImageRelay() = default;

QCoro::Task<void> ImageRelay::prepare() {
    // Each prepare call draws a new id, so the remote directory, the key's comment and the
    // authorized_keys line belong to this distribution alone.
    m_id = randomId();
    m_remoteDir = "/tmp/velto-relay." + m_id;
    m_keyDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velto-relay-key-XXXXXX"));
    if (!m_keyDir->isValid()) throw std::runtime_error("cannot create a temporary directory for the relay key");
    // Owner-only access on the key directory is set before ssh-keygen writes the private key into
    // it.
    QFile::setPermissions(m_keyDir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString keyPath = m_keyDir->filePath(QStringLiteral("key"));
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (keygen.isEmpty()) throw std::runtime_error("ssh-keygen not found: images cannot be relayed between nodes");
    {
        QProcess p;
        // An Ed25519 key with an empty passphrase, so nodes use it without prompting; the comment
        // "velto-relay-<id>" is the tag finish later matches.
        p.start(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                         QStringLiteral("-C"), QString::fromStdString("velto-relay-" + m_id), QStringLiteral("-f"), keyPath});
        // Blocks for up to 30 seconds; a timeout, a crash or a non-zero exit throws.
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            throw std::runtime_error("ssh-keygen failed while making the relay key");
    }
    QFile priv(keyPath), pub(keyPath + QStringLiteral(".pub"));
    if (!priv.open(QIODevice::ReadOnly) || !pub.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the relay key");
    const QByteArray privateKey = priv.readAll();
    const QByteArray publicKey = pub.readAll().trimmed();
    // The private key file is removed once read; only the in-memory copy goes to the nodes.
    QFile::remove(keyPath);

    // The peers may only stream a verified archive of this distribution, from an offset; the
    // line stops working by itself two days on (in the node's time) if it is never removed.
    const std::string expiry = QDateTime::currentDateTimeUtc().addDays(2).toString(QStringLiteral("yyyyMMddHHmm")).toStdString();
    // The forced command splits the client's request into two words with globbing off: the first
    // must be 64 lowercase hex digits, the second 1 to 15 decimal digits, else exit 2. Only
    // "<dir>/<hash>.tar" is served, never a ".part", with exit 3 when it is absent, and tail -c
    // +(offset+1) skips the bytes the puller already has: offset 1000 streams from byte 1001.
    m_authorizedLine = "restrict,expiry-time=\"" + expiry +
                       "\",command=\"sh -c 'set -f; set -- $SSH_ORIGINAL_COMMAND; case $1 in *[!0-9a-f]*) exit 2;; "
                       "esac; case $2 in *[!0-9]*) exit 2;; esac; [ ${#1} -eq 64 ] && [ ${#2} -gt 0 ] && [ ${#2} -lt 16 ] || exit 2; f=" +
                       m_remoteDir + "/$1.tar; [ -f $f ] || exit 3; exec tail -c +$(($2+1)) $f'\" " +
                       publicKey.toStdString();

    // The node's input: the private key, then the authorized_keys line as the last line.
    const QByteArray input = privateKey + QByteArray::fromStdString(m_authorizedLine) + "\n";
    // Without ssh or sha256sum the script drains its input and prints NO_TOOLS with exit 0, so
    // that case is told apart by its marker. Otherwise it recreates the relay directory
    // owner-only, keeps everything up to the key's END line as the key and the last input line as
    // the authorized line, adds a missing final newline to authorized_keys, and appends the line
    // only when that exact line is absent.
    const std::string setup =
        "command -v ssh >/dev/null 2>&1 && command -v sha256sum >/dev/null 2>&1 || { cat >/dev/null; "
        "echo VELTO_RELAY_NO_TOOLS; exit 0; }; umask 077; R='" + m_remoteDir +
        "'; rm -rf \"$R\"; mkdir -m 700 \"$R\" || exit 1; cat >\"$R/in\"; "
        "sed -n '1,/END OPENSSH PRIVATE KEY/p' \"$R/in\" >\"$R/key\"; L=$(tail -n 1 \"$R/in\"); rm -f \"$R/in\"; "
        "A=\"$HOME/.ssh/authorized_keys\"; [ -d \"$HOME/.ssh\" ] || mkdir -m 700 \"$HOME/.ssh\"; touch \"$A\"; "
        "if [ -s \"$A\" ] && [ -n \"$(tail -c 1 \"$A\")\" ]; then echo >>\"$A\"; fi; "
        "grep -qxF \"$L\" \"$A\" || printf '%s\\n' \"$L\" >>\"$A\"; echo VELTO_RELAY_READY";

    SshClient *ssh = &m_ssh;
    // The pointer and a copy of the settings are captured by value, so each coroutine made from
    // prepareOne holds its own copies of all it uses.
    const SshSettings settings = m_settings;
    auto prepareOne = [ssh, settings, input, setup](std::string address) -> QCoro::Task<Node> {
        Node n;
        auto resolve = ssh->peerAddress(address, settings);
        n.peer = co_await std::move(resolve);
        // Non-native sessions, and below them unusable login names, are marked not ready without
        // running the setup script.
        if (!n.peer.native) {
            n.notReady = "in-process session";
            co_return n;
        }
        if (!isPlainLogin(n.peer.user)) {
            n.notReady = "login name not usable by peers";
            co_return n;
        }
        auto run = ssh->runCommandWithInput(address, settings, setup, input, 30s);
        const SshResult r = co_await std::move(run);
        // Ready needs both a successful command and READY as the last marker; a NO_TOOLS node gets
        // its own reason, and any other failure gets the SSH error or the script's output.
        n.ready = r.success && relayStatus(r) == "VELTO_RELAY_READY";
        if (!n.ready)
            n.notReady = relayStatus(r) == "VELTO_RELAY_NO_TOOLS" ? std::string("ssh or sha256sum missing on the node")
                                                                  : oneLine(r.error.value_or(r.stdOut));
        co_return n;
    };
    // One task per address; the results become m_nodes, which the rest of the class indexes by
    // node position just like m_addresses.
    auto prepared = fanOut<Node>(m_addresses.size(), [&](std::size_t i) { return prepareOne(m_addresses[i]); });
    m_nodes = co_await std::move(prepared);
    // Set only once every node has been handled, so when prepare throws earlier, finish does
    // nothing on the nodes.
    m_prepared = true;
}

QCoro::Task<RelayCopy> ImageRelay::directCopy(std::size_t node, std::string localPath, std::string sha, qint64 size) {
    RelayCopy c;
    c.source = "workstation";
    // The archive arrives as "<sha>.tar.part" and takes its final name only after its hash
    // matches, so the forced command on this node only ever serves verified copies.
    const std::string file = m_remoteDir + "/" + sha + ".tar";
    const std::string address = m_addresses[node];
    auto copy = m_ssh.copyFile(address, m_settings, localPath, file + ".part", 600s);
    const SshResult sent = co_await std::move(copy);
    // Counted as soon as the copy call returns, whether or not it succeeded.
    m_directBytes += std::uint64_t(size);
    if (!sent.success) {
        c.error = sent.error.value_or("the copy failed");
        co_return c;
    }
    const std::string verify = "F='" + file + "'; S='" + sha +
                               "'; H=$(sha256sum \"$F.part\" | cut -d' ' -f1); if [ \"$H\" = \"$S\" ]; then mv \"$F.part\" "
                               "\"$F\"; echo VELTO_RELAY_OK; else rm -f \"$F.part\"; echo VELTO_RELAY_BAD; fi";
    auto check = m_ssh.runCommand(address, m_settings, verify, 300s);
    const SshResult checked = co_await std::move(check);
    // Three outcomes: OK, BAD (the part file is already removed), or neither, such as a failed
    // command, which is reported with the SSH error.
    if (relayStatus(checked) == "VELTO_RELAY_OK") {
        c.verified = true;
        c.path = file;
    } else if (relayStatus(checked) == "VELTO_RELAY_BAD") {
        c.error = "the copy on the node does not match the archive's SHA-256";
    } else {
        c.error = checked.error.value_or("the node did not check its copy");
    }
    co_return c;
}

QCoro::Task<std::vector<RelayCopy>> ImageRelay::distribute(std::string localPath, std::vector<std::size_t> members) {
    // One entry per member, in the order of members; throughout this function k and h are
    // positions in members, not indices into the node list.
    std::vector<RelayCopy> copies(members.size());
    auto hashing = fileSha256(localPath);
    const std::string sha = co_await std::move(hashing);
    const qint64 size = QFileInfo(QString::fromStdString(localPath)).size();
    // An empty hash means the archive could not be read; every member gets the same error and
    // nothing is sent.
    if (sha.empty()) {
        for (auto &c : copies) c.error = "File not found: " + localPath;
        co_return copies;
    }
    const std::string file = m_remoteDir + "/" + sha + ".tar";

    // Per member: done (verified or given up), the holders it tried, why the last pull failed.
    struct State {
        bool done = false;
        std::set<std::size_t> tried;
        std::string lastFailure;
    };
    std::vector<State> state(members.size());
    std::vector<std::size_t> holders;  // member positions holding a verified copy, able to serve
    std::set<std::size_t> dropped;     // holders that served a copy that did not match
    // Members that cannot take part are sent their copy by the caller's own path: only marked.
    for (std::size_t k = 0; k < members.size(); ++k) {
        // A member prepare did not mark ready is finished here with takeDirect, so it is never
        // seeded, pulled or sent anything by this function.
        if (m_nodes[members[k]].ready) continue;
        state[k].done = true;
        copies[k].takeDirect = true;
        copies[k].source = "workstation";
        copies[k].fallback = m_nodes[members[k]].notReady;
    }

    // Rounds: every holder serves at most one member; members that are served join the holders.
    // While no member holds a verified copy, one is sent the archive from here (the seed).
    for (int round = 0;; ++round) {
        // The hook sees the holders as they stand before the round, including any in dropped.
        if (m_roundHook) {
            std::vector<std::string> holding;
            for (std::size_t h : holders) holding.push_back(m_addresses[members[h]]);
            m_roundHook(round, holding, file);
        }
        std::vector<std::pair<std::size_t, std::size_t>> pulls;  // (member, holder)
        std::vector<std::size_t> fallbacks;
        std::set<std::size_t> busy;
        std::vector<std::size_t> seeds;
        // Dropped holders do not count; if every holder is dropped, the round seeds from the
        // workstation again.
        const bool anyHolder = std::any_of(holders.begin(), holders.end(), [&](std::size_t h) { return !dropped.count(h); });
        for (std::size_t k = 0; k < members.size(); ++k) {
            if (state[k].done) continue;
            if (!anyHolder) {
                // With no usable holder only the first unfinished member is seeded and the rest
                // wait: five members give one seed in round 0, one pull in round 1, two in round 2
                // and one in round 3.
                if (seeds.empty()) seeds.push_back(k);
                continue;
            }
            std::optional<std::size_t> from;
            bool untriedLeft = false;
            // Takes the first holder, in the order holders joined, that is neither dropped,
            // already tried by this member, nor busy this round; untriedLeft records that an
            // untried trusted holder exists even when all of them are busy.
            for (std::size_t h : holders) {
                if (dropped.count(h) || state[k].tried.count(h)) continue;
                untriedLeft = true;
                if (!busy.count(h)) {
                    from = h;
                    break;
                }
            }
            if (from) {
                busy.insert(*from);
                pulls.push_back({k, *from});
            } else if (int(state[k].tried.size()) >= kRelayAttempts || !untriedLeft) {
                fallbacks.push_back(k);
            }
        }
        // The loop ends only on a pass with nothing to pull, fall back or seed, which with every
        // member done is the pass after the last copies.
        if (pulls.empty() && fallbacks.empty() && seeds.empty()) break;
        // Seeds take the same direct-copy path as fallbacks; the seeds list tells them apart when
        // results are read.
        fallbacks.insert(fallbacks.end(), seeds.begin(), seeds.end());

        struct Step {
            std::string status;
            SshResult run;
        };
        auto pullOne = [this, file, sha](std::string address, SshClient::PeerAddress from) -> QCoro::Task<Step> {
            // isPlainLogin vetted the login in prepare, which is what lets it sit inside single
            // quotes here.
            const std::string login = from.user.empty() ? std::string() : " -l '" + from.user + "'";
            // An existing final file counts as OK at once; otherwise the size of any ".part"
            // becomes the offset sent to the forced command and the stream is appended to it, so a
            // cut pull resumes where it stopped. -F /dev/null and IdentitiesOnly make the relay
            // key the only identity offered. A failed ssh reports CUT with its exit code and the
            // last 300 bytes of its error output, and the ".part" is kept.
            const std::string script =
                "R='" + m_remoteDir + "'; S='" + sha + "'; F='" + file +
                "'; if [ -f \"$F\" ]; then echo VELTO_RELAY_OK; exit 0; fi; "
                "O=$(stat -c %s \"$F.part\" 2>/dev/null || echo 0); "
                "ssh -F /dev/null -i \"$R/key\" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no "
                "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=10 -o ServerAliveInterval=5 "
                "-o ServerAliveCountMax=3 -p " + std::to_string(from.port) + login + " '" + from.host +
                "' \"$S $O\" >>\"$F.part\" 2>\"$R/pull.err\"; C=$?; "
                "if [ $C -ne 0 ]; then echo \"VELTO_RELAY_CUT exit $C: $(tail -c 300 \"$R/pull.err\" | tr '\\n' ' ')\"; exit 0; fi; "
                "H=$(sha256sum \"$F.part\" | cut -d' ' -f1); if [ \"$H\" = \"$S\" ]; then mv \"$F.part\" \"$F\"; "
                "echo VELTO_RELAY_OK; else rm -f \"$F.part\"; echo VELTO_RELAY_BAD; fi";
            Step s;
            // Up to an hour per pull.
            auto run = m_ssh.runCommand(address, m_settings, script, 3600s);
            s.run = co_await std::move(run);
            s.status = relayStatus(s.run);
            co_return s;
        };
        const std::size_t count = pulls.size() + fallbacks.size();
        // Indices below pulls.size() are pulls and the rest map to fallbacks in order, so steps
        // lines up with both lists.
        auto stepping = fanOut<Step>(count, [&](std::size_t i) -> QCoro::Task<Step> {
            if (i < pulls.size())
                return pullOne(m_addresses[members[pulls[i].first]], m_nodes[members[pulls[i].second]].peer);
            const std::size_t k = fallbacks[i - pulls.size()];
            // The immediately invoked coroutine takes its inputs as parameters, so they live in
            // its own frame rather than in captures of a temporary lambda object.
            return [](ImageRelay *self, std::size_t node, std::string path, std::string s, qint64 n) -> QCoro::Task<Step> {
                auto copy = self->directCopy(node, path, s, n);
                const RelayCopy c = co_await std::move(copy);
                Step step;
                // A direct copy is turned into a Step with the same OK marker, so the result loops
                // read both kinds alike.
                step.status = c.verified ? "VELTO_RELAY_OK" : "VELTO_RELAY_DIRECT_FAILED";
                step.run = c.verified ? SshResult::ok(c.path) : SshResult::failure(c.error);
                co_return step;
            }(this, members[k], localPath, sha, size);
        });
        const std::vector<Step> steps = co_await std::move(stepping);

        std::vector<std::size_t> suspects;
        for (std::size_t i = 0; i < pulls.size(); ++i) {
            const auto [k, h] = pulls[i];
            const Step &s = steps[i];
            // The holder is recorded as tried whatever the outcome; this set is what
            // kRelayAttempts is checked against.
            state[k].tried.insert(h);
            const std::string from = m_addresses[members[h]];
            if (s.status == "VELTO_RELAY_OK") {
                state[k].done = true;
                copies[k].verified = true;
                copies[k].path = file;
                copies[k].source = from;
                // A member served this round becomes a holder for the next, which is how the
                // holders double.
                holders.push_back(k);
            } else if (s.status == "VELTO_RELAY_BAD") {
                state[k].lastFailure = "the copy from " + from + " did not match the archive's SHA-256";
                // A mismatched copy makes the serving holder a suspect: it stops serving at once,
                // and its own copy is checked after this round; the member stays unfinished.
                dropped.insert(h);
                suspects.push_back(h);
            } else {
                // A CUT status carries its reason after the 16-character "VELTO_RELAY_CUT "
                // prefix; other failures use the SSH error or the output.
                const std::string why = s.status.rfind("VELTO_RELAY_CUT ", 0) == 0 ? s.status.substr(16)
                                                                                 : s.run.error.value_or(s.run.stdOut);
                state[k].lastFailure = "the copy from " + from + " failed (" + oneLine(why) + ")";
            }
        }
        for (std::size_t i = 0; i < fallbacks.size(); ++i) {
            const std::size_t k = fallbacks[i];
            const Step &s = steps[pulls.size() + i];
            const bool seed = std::find(seeds.begin(), seeds.end(), k) != seeds.end();
            state[k].done = true;
            copies[k].source = "workstation";
            // A seed on its first try gets no fallback reason; a member that reaches a direct copy
            // after failed pulls gets the last failure, else "no peer could serve it".
            if (!seed || !state[k].lastFailure.empty())
                copies[k].fallback = state[k].lastFailure.empty() ? std::string("no peer could serve it") : state[k].lastFailure;
            if (s.status == "VELTO_RELAY_OK") {
                copies[k].verified = true;
                copies[k].path = file;
                // A verified seed or fallback serves other members in later rounds too.
                holders.push_back(k);
            } else {
                // A failed direct copy is final: the member stays done with this error and is not
                // tried again.
                copies[k].error = s.run.error.value_or("the copy failed");
            }
        }
        // A holder whose copy did not arrive intact checks its own: a copy that no longer
        // matches is removed and the holder fetches it again like any other member.
        for (std::size_t h : suspects) {
            const std::string recheck = "F='" + file + "'; [ \"$(sha256sum \"$F\" 2>/dev/null | cut -d' ' -f1)\" = '" + sha +
                                        "' ] && echo VELTO_RELAY_OK || { rm -f \"$F\"; echo VELTO_RELAY_BAD; }";
            auto run = m_ssh.runCommand(m_addresses[members[h]], m_settings, recheck, 300s);
            const SshResult r = co_await std::move(run);
            // An intact copy lifts the suspicion and the holder serves again, though never to a
            // member that already tried it.
            if (relayStatus(r) == "VELTO_RELAY_OK") {
                dropped.erase(h);
                continue;
            }
            // Otherwise the recheck has removed the file: the holder leaves holders and its entry
            // and state are reset, so the next round handles it as an unfinished member that has
            // tried no one.
            holders.erase(std::remove(holders.begin(), holders.end(), h), holders.end());
            copies[h] = RelayCopy{};
            state[h] = State{};
        }
    }
    co_return copies;
}

QCoro::Task<void> ImageRelay::finish() {
    // Without a completed prepare there is nothing on the nodes to remove; clearing m_prepared
    // first turns a second call into a no-op.
    if (!m_prepared) co_return;
    m_prepared = false;
    SshClient *ssh = &m_ssh;
    const SshSettings settings = m_settings;
    // Removes this distribution's line (matched by its key's comment) and directory.
    const std::string cleanup = "A=\"$HOME/.ssh/authorized_keys\"; if [ -f \"$A\" ] && grep -q ' velto-relay-" + m_id +
                                "$' \"$A\"; then grep -v ' velto-relay-" + m_id +
                                "$' \"$A\" >\"$A.velto-relay\"; cat \"$A.velto-relay\" >\"$A\"; rm -f \"$A.velto-relay\"; fi; "
                                "rm -rf '" + m_remoteDir + "'";
    // Only nodes marked ready are cleaned; the results are awaited but not looked at.
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].ready) ready.push_back(i);
    auto cleaning = fanOut<SshResult>(ready.size(), [&](std::size_t k) {
        return ssh->runCommand(m_addresses[ready[k]], settings, cleanup, 30s);
    });
    co_await std::move(cleaning);
    // Deletes the local temporary directory that held the key.
    m_keyDir.reset();
}

}  // namespace velto
