// The test hosts themselves: logins per account, private trees, sudo rules, stand-in tools
// and simulation files per profile, as the deployment and validation tests rely on them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include "support/test_cluster.h"

namespace velto::test {
namespace {

class ClusterHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // When get() yields no cluster, the test is skipped with the reason, so test bodies can
        // use cluster without a null check.
        cluster = TestCluster::get();
        if (!cluster) GTEST_SKIP() << TestCluster::skipReason();
    }

    // Runs on the first host of `profile`; answers the exit status.
    int onProfile(const QString &profile, const QString &command, QString *out = nullptr,
                  const QString &user = {}) {
        // Looks up the first host with this profile; -2 lies outside the 0–255 range of process
        // exit statuses, so a profile with no host fails any expected status instead of matching
        // one.
        const auto host = cluster->first(profile);
        if (!host) return -2;
        return cluster->run(*host, command, out, user);
    }

    // Set in SetUp; stays null only when the test was skipped, and then no test body runs.
    TestCluster *cluster = nullptr;
};

TEST_F(ClusterHostsTest, EveryHostTakesItsLoginUserAndThePasswordUser) {
    ASSERT_GE(cluster->hosts.size(), 2);
    QStringList nodes;
    {
        QFile f(cluster->nodesFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // SkipEmptyParts drops the empty piece after the final newline, e.g. "a\nb\n" gives
        // ["a","b"], so the comparison with addresses() is entry by entry, order included.
        nodes = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    EXPECT_EQ(nodes, cluster->addresses());
    EXPECT_FALSE(cluster->stateDir.startsWith(QLatin1String("/tmp")));

    for (const ClusterHost &h : cluster->hosts) {
        SCOPED_TRACE(h.name.toStdString() + " " + h.profile.toStdString());
        QString out;
        // The exact expected text, e.g. "u\nh\n" for user u on host h, requires that a run without
        // a user logs in as that host's own login user.
        ASSERT_EQ(cluster->run(h, QStringLiteral("id -un; hostname"), &out), 0);
        EXPECT_EQ(out, h.user + "\n" + h.name + "\n");
        // The password user logs in everywhere, with its password only.
        ASSERT_EQ(cluster->run(h, QStringLiteral("id -un"), &out, cluster->passwordUser), 0);
        EXPECT_EQ(out.trimmed(), cluster->passwordUser);
    }
}

TEST_F(ClusterHostsTest, PasswordOnlyHostRefusesTheKeyAndOthersRefuseAWrongKey) {
    const auto pwHost = cluster->first(QStringLiteral("password-only"));
    ASSERT_TRUE(pwHost);
    // On the password-only host the login user is the password user, so a key login as keyUser has
    // no account it is expected to reach.
    EXPECT_EQ(pwHost->user, cluster->passwordUser);
    QString err;
    // 255 is the status ssh gives for its own failures, not the remote command's, so together with
    // the error text it shows the key login was refused.
    EXPECT_EQ(cluster->run(*pwHost, QStringLiteral("true"), nullptr, cluster->keyUser, &err), 255);
    EXPECT_TRUE(err.contains(QLatin1String("Permission denied"))) << err.toStdString();

    // Another key than the cluster's is refused on a key host.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString otherKey = dir.path() + "/other";
    // -N "" with -q makes an empty-passphrase key without prompts; it lives in the temporary
    // directory and is removed with it.
    ASSERT_EQ(QProcess::execute(QStringLiteral("ssh-keygen"), {"-q", "-N", "", "-t", "ed25519", "-f", otherKey}), 0);
    const auto keyHost = cluster->first(QStringLiteral("nvidia-h100"));
    ASSERT_TRUE(keyHost);
    QFile cfg(dir.path() + "/config");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    // IdentitiesOnly keeps ssh from offering any other key and BatchMode forbids password prompts;
    // strict checking against the cluster's known hosts means the host key is accepted, so the 255
    // below can come only from the refused key.
    cfg.write(QStringLiteral("Host *\n  User %1\n  IdentityFile %2\n  IdentitiesOnly yes\n  UserKnownHostsFile %3\n"
                             "  StrictHostKeyChecking yes\n  BatchMode yes\n")
                  .arg(cluster->keyUser, otherKey, cluster->knownHosts)
                  .toUtf8());
    cfg.close();
    // -F replaces every other ssh configuration, so only the settings written above apply.
    EXPECT_EQ(QProcess::execute(QStringLiteral("ssh"), {"-F", cfg.fileName(), keyHost->address, "true"}), 255);
}

TEST_F(ClusterHostsTest, EachHostHasItsOwnHostKey) {
    QFile f(cluster->knownHosts);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QSet<QString> keys;
    int lines = 0;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Field three of a known_hosts line ("host type key") is the key itself; the set merges
        // equal keys.
        keys.insert(line.section(QLatin1Char(' '), 2, 2));
        ++lines;
    }
    EXPECT_EQ(lines, cluster->hosts.size());
    // One line per host plus one distinct key per host means no two hosts share a key; e.g. five
    // hosts with two sharing a key give five lines but four keys.
    EXPECT_EQ(keys.size(), cluster->hosts.size());
}

TEST_F(ClusterHostsTest, OptTmpAndHomeArePrivateToEachHost) {
    const auto a = cluster->first(QStringLiteral("nvidia-h100"));
    const auto b = cluster->first(QStringLiteral("amd-mi300x"));
    ASSERT_TRUE(a && b);
    // Id128 gives the UUID as bare hex digits, a fresh name each run, so leftovers from an earlier
    // run cannot satisfy the checks below.
    const QString mark = QStringLiteral("vtc-mark-") + QUuid::createUuid().toString(QUuid::Id128);
    // /opt needs root; sudo -n fails instead of prompting, and this profile is expected to grant
    // sudo.
    ASSERT_EQ(cluster->run(*a, QStringLiteral("touch /tmp/%1 ~/%1 && sudo -n touch /opt/%1").arg(mark)), 0);
    QString out;
    ASSERT_EQ(cluster->run(*a, QStringLiteral("ls /tmp/%1 ~/%1 /opt/%1").arg(mark), &out), 0);
    // ls prints each of the three paths once, so three occurrences mean all three files exist.
    EXPECT_EQ(out.count(mark), 3);
    // Neither the other host nor this machine sees them.
    EXPECT_NE(cluster->run(*b, QStringLiteral("ls /tmp/%1").arg(mark)), 0);
    EXPECT_NE(cluster->run(*b, QStringLiteral("ls ~/%1").arg(mark)), 0);
    EXPECT_NE(cluster->run(*b, QStringLiteral("ls /opt/%1").arg(mark)), 0);
    EXPECT_FALSE(QFileInfo::exists("/tmp/" + mark));
    EXPECT_FALSE(QFileInfo::exists("/opt/" + mark));
    EXPECT_FALSE(QFileInfo::exists("/home/" + cluster->keyUser + "/" + mark));
    // Cleanup status is ignored; it runs only when every ASSERT above passed, since a failed
    // ASSERT returns from the test.
    cluster->run(*a, QStringLiteral("rm -f /tmp/%1 ~/%1; sudo -n rm -f /opt/%1").arg(mark));

    // Processes too: the host sees its own init, sshd and session, nothing of this machine.
    ASSERT_EQ(cluster->run(*a, QStringLiteral("ps -e -o pid=,comm= | wc -l; ps -p 1 -o args="), &out), 0);
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    // A count under 15 shows the host's process list holds only its own few processes, not those
    // of this machine.
    EXPECT_LT(lines[0].trimmed().toInt(), 15) << out.toStdString();
    EXPECT_TRUE(lines[1].contains(QLatin1String("host-init.sh"))) << out.toStdString();
}

TEST_F(ClusterHostsTest, SudoFollowsTheProfile) {
    struct Case {
        const char *profile;
        bool sudo;
    } cases[] = {{"nvidia-h100", true}, {"amd-mi300x", true}, {"no-sudo", false}, {"password-only", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        QString out;
        // sudo -n fails at once where no password-free sudo is granted, so the refused profiles
        // answer non-zero instead of waiting for a password.
        const int rc = onProfile(QString::fromLatin1(c.profile), QStringLiteral("sudo -n id -un"), &out);
        if (c.sudo) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out.trimmed(), QStringLiteral("root"));
        } else {
            EXPECT_NE(rc, 0);
        }
    }
}

TEST_F(ClusterHostsTest, StandInToolsAnswerPerProfile) {
    // The vendor and architecture commands that deployment runs on a node.
    const QString vendor = QStringLiteral(
        "if command -v nvidia-smi >/dev/null 2>&1; then echo nvidia; elif command -v rocm-smi >/dev/null 2>&1 || "
        "command -v amd-smi >/dev/null 2>&1; then echo amd; else echo unknown; fi");
    struct Case {
        const char *profile;
        QString command;
        int status;
        QString expected;  // a regular expression the whole output must match
    } cases[] = {
        {"nvidia-h100", vendor, 0, "nvidia\n"},
        {"amd-mi300x", vendor, 0, "amd\n"},
        {"no-gpu", vendor, 0, "unknown\n"},
        {"nvidia-h100", "uname -m", 0, "x86_64\n"},
        {"arm64", "uname -m", 0, "aarch64\n"},
        {"arm64", "uname -a", 0, "Linux vtc-h\\d+ .* aarch64 GNU/Linux\n"},
        {"nvidia-h100", "nvidia-smi -L | grep -c '^GPU [0-7]: NVIDIA H100 80GB HBM3 (UUID: GPU-'", 0, "8\n"},
        {"nvidia-h100", "nvidia-smi --query-gpu=index,pci.bus_id --format=csv,noheader | tail -n 1", 0,
         "7, 00000000:DB:00.0\n"},
        {"nvidia-h100", "nvidia-smi --query-gpu=bogus --format=csv", 2, "Field \"bogus\" is not a valid field to query.\n"},
        {"nvidia-h100", "journalctl -k -b | grep -c 'NVRM: Xid'", 1, "0\n"},
        // GPU 3 fell off the bus: seven GPUs listed, the lost one reported, exit status 15.
        {"nvidia-xid79", "nvidia-smi -L", 15,
         "(GPU [0-24-7]: NVIDIA H100 80GB HBM3 \\(UUID: GPU-[0-9a-f-]+\\)\n){7}"
         "Unable to determine the device handle for GPU00000000:5D:00.0: GPU is lost.  Reboot the system to recover "
         "this GPU\n"},
        {"nvidia-xid79", "journalctl -k -b | grep 'NVRM: Xid' | sed 's/^.* kernel: //'", 0,
         "NVRM: Xid \\(PCI:0000:5d:00\\): 79, pid=0, name=, GPU has fallen off the bus.\n"},
        {"nvidia-xid79", "dmesg | grep -c 'Xid (PCI:0000:5d:00): 79'", 0, "1\n"},
        {"amd-mi300x", "amd-smi list --json | grep -o '\"bdf\"' | wc -l", 0, "8\n"},
        {"amd-mi300x", "rocm-smi --showproductname | grep -c 'Card Series: .*AMD Instinct MI300X'", 0, "8\n"},
        {"amd-mi300x", "command -v nvidia-smi", 1, ""},
        {"no-gpu", "command -v nvidia-smi || command -v amd-smi || command -v rocm-smi", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + ": " + c.command.toStdString());
        QString out;
        // grep -c prints "0" yet exits 1 when nothing matches, which is why the journal case
        // expects status 1; command -v likewise exits 1 with no output.
        EXPECT_EQ(onProfile(QString::fromLatin1(c.profile), c.command, &out), c.status);
        // anchoredPattern makes the whole output match, so extra lines fail and an empty pattern
        // accepts only empty output; in the Xid case the class [0-24-7] admits GPU indices 0–2 and
        // 4–7, so the seven listed lines must leave out GPU 3.
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.expected)).match(out).hasMatch())
            << out.toStdString();
    }
}

TEST_F(ClusterHostsTest, SimulationFilesFollowTheProfile) {
    struct Case {
        const char *profile;
        const char *json;
    } cases[] = {
        {"nvidia-h100", R"({"profile": "h100", "faults": []})"},
        {"amd-mi300x", R"({"profile": "mi300x", "faults": []})"},
        {"nvidia-xid79", R"({"profile": "h100", "faults": ["xid79:gpu3"]})"},
        {"no-gpu", R"({"profile": "none", "faults": []})"},
        {"password-only", R"({"profile": "h100", "faults": []})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        QString out;
        // cat fails if either file is missing, so every profile needs both the system copy and the
        // home copy.
        ASSERT_EQ(onProfile(QString::fromLatin1(c.profile),
                            QStringLiteral("cat /opt/velto-agent/simulation.json ~/.velto-agent/simulation.json"), &out),
                  0);
        // The JSON twice, each ending in a newline, so both copies must be identical byte for
        // byte.
        EXPECT_EQ(out, QString::fromLatin1(c.json) + "\n" + QString::fromLatin1(c.json) + "\n");
    }
}

TEST_F(ClusterHostsTest, DockerLoadsArchivesRunsImagesAndRefusesCorruptOnes) {
    // qEnvironmentVariable gives an empty string when the variable is unset; the path then points
    // at /containers/dist, the archive is absent and the test is skipped.
    const QString dist = qEnvironmentVariable("VELTO_BUILD_DIR") + "/containers/dist";
    const QString archive = dist + "/fennor-inference-nvidia.tar";
    if (!QFileInfo::exists(archive)) GTEST_SKIP() << "no image archives in " << dist.toStdString() << " (build target container_archives)";
    const auto host = cluster->first(QStringLiteral("nvidia-h100"));
    ASSERT_TRUE(host);
    ASSERT_TRUE(cluster->copyTo(*host, archive, QStringLiteral("/tmp/fennor-inference-nvidia.tar")));
    QString out, err;
    ASSERT_EQ(cluster->run(*host, QStringLiteral("docker load -i /tmp/fennor-inference-nvidia.tar"), &out), 0);
    EXPECT_EQ(out, QStringLiteral("Loaded image: velto/fennor-inference:nvidia\n"));
    ASSERT_EQ(cluster->run(*host, QStringLiteral("docker images"), &out), 0);
    // The image ID column holds 12 hex digits, so the pattern ties repository, tag and ID on one
    // line.
    EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("velto/fennor-inference\\s+nvidia\\s+[0-9a-f]{12}"))))
        << out.toStdString();
    // The pipeline's status is that of wc, so a failing docker run shows up as a wrong line count
    // rather than a non-zero status.
    ASSERT_EQ(cluster->run(*host, QStringLiteral("docker run --rm --gpus all velto/fennor-inference:nvidia nvidia-smi -L | wc -l"),
                           &out),
              0);
    EXPECT_EQ(out.trimmed(), QStringLiteral("8"));

    // A truncated archive, and an image that was never loaded.
    EXPECT_EQ(cluster->run(*host,
                           QStringLiteral("head -c 3000 /tmp/fennor-inference-nvidia.tar > /tmp/broken.tar && "
                                          "docker load -i /tmp/broken.tar"),
                           &out, {}, &err),
              1);
    // Cutting the archive to its first 3000 bytes leaves a broken tar that docker load refuses
    // with status 1.
    EXPECT_TRUE(err.contains(QLatin1String("Error processing tar file"))) << err.toStdString();
    EXPECT_EQ(cluster->run(*host, QStringLiteral("docker load -i /tmp/missing.tar"), &out, {}, &err), 1);
    EXPECT_TRUE(err.contains(QLatin1String("no such file or directory"))) << err.toStdString();
    // 125 is the status docker run gives when it fails itself, before any container starts.
    EXPECT_EQ(cluster->run(*host, QStringLiteral("docker run --rm velto/fennor-training:nvidia"), &out, {}, &err), 125);
    EXPECT_TRUE(err.contains(QLatin1String("Unable to find image 'velto/fennor-training:nvidia' locally")));

    // A detached container shows in `docker ps` until it is removed.
    ASSERT_EQ(cluster->run(*host, QStringLiteral("docker run -d --name probe velto/fennor-inference:nvidia"), &out), 0);
    ASSERT_EQ(cluster->run(*host, QStringLiteral("docker ps"), &out), 0);
    EXPECT_TRUE(out.contains(QLatin1String("probe")));
    // grep -c prints 0 and exits 1 when no line matches, so status 1 means the probe container no
    // longer appears.
    EXPECT_EQ(cluster->run(*host, QStringLiteral("docker rm -f probe && docker ps | grep -c probe"), &out), 1);

    // Images are per host.
    const auto other = cluster->withProfile(QStringLiteral("nvidia-h100")).value(1);
    if (!other.name.isEmpty()) {
        ASSERT_EQ(cluster->run(other, QStringLiteral("docker images -q | wc -l"), &out), 0);
        EXPECT_EQ(out.trimmed(), QStringLiteral("0"));
    }
    // Reached only when every ASSERT passed, so a failed test leaves the loaded image and the
    // archives on the host.
    cluster->run(*host, QStringLiteral("docker rmi velto/fennor-inference:nvidia; rm -f /tmp/*.tar"));
}

}  // namespace
}  // namespace velto::test
