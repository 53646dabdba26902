// Target resolution: home directory, configuration parsing, Host matching and the merge of the
// operator's settings with the configuration.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "clients/ssh/ssh_target.h"
#include "support/env_guard.h"

using namespace velto;
using namespace velto::ssh_detail;

namespace {

std::vector<SshConfigEntry> parse(const char *text) { return parseSshConfig(QByteArray(text), "test"); }

using velto::test::EnvGuard;

}  // namespace

TEST(SshHome, SandboxHomeIsSkippedAndExpansionOnlyTakesTildeSlash) {
    QTemporaryDir tmp;
    const QString sandbox = tmp.path() + "/Users/op/Library/Containers/app/Data";
    const QString profile = tmp.path() + "/profile";
    QDir().mkpath(sandbox);
    QDir().mkpath(profile);
    EnvGuard h("HOME"), u("USERPROFILE");
    qputenv("HOME", sandbox.toUtf8());
    qputenv("USERPROFILE", profile.toUtf8());
    EXPECT_EQ(resolveHomeDir().value_or("<none>"), profile);

    qputenv("HOME", (tmp.path() + "/does-not-exist").toUtf8());
    EXPECT_EQ(resolveHomeDir().value_or("<none>"), profile);  // a missing directory is skipped too

    const std::optional<QString> home = QStringLiteral("/h/op");
    EXPECT_EQ(expandHome("~/.ssh/id_rsa", home), "/h/op/.ssh/id_rsa");
    EXPECT_EQ(expandHome("~op/.ssh/id_rsa", home), "~op/.ssh/id_rsa");
    EXPECT_EQ(expandHome("$HOME/.ssh/id_rsa", home), "$HOME/.ssh/id_rsa");
    EXPECT_EQ(expandHome("~/.ssh/id_rsa", std::nullopt), "~/.ssh/id_rsa");
}

TEST(SshConfigParse, OddLinesAreHandledAsDocumented) {
    const std::string longValue(100000, 'x');
    const std::string text = std::string("# comment\n"
                                         "User ignored-before-any-host\n"
                                         "Host\tgpu-*   lab-?  \n"
                                         "  User\tadmin\n"
                                         "  user second-value-loses\n"
                                         "  Port=2222\n"
                                         "  Include other.conf\n"
                                         "  Match host x\n"
                                         "  ProxyCommand   ssh -W %h:%p   jump  \n"
                                         "  IdentityFile ") +
                             longValue + "\r\nHost other\n  Port = 2200\n";
    const auto entries = parseSshConfig(QByteArray::fromStdString(text), "test");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].patterns, (QStringList{"gpu-*", "lab-?"}));
    EXPECT_EQ(entries[0].options.at("user"), "admin");
    EXPECT_FALSE(entries[0].options.count("port"));  // "Port=2222" is one piece
    EXPECT_EQ(entries[0].options.at("include"), "other.conf");
    EXPECT_EQ(entries[0].options.at("match"), "host x");
    EXPECT_EQ(entries[0].options.at("proxycommand"), "ssh -W %h:%p   jump");
    EXPECT_EQ(entries[0].options.at("identityfile").size(), int(longValue.size()));
    EXPECT_EQ(entries[1].options.at("port"), "= 2200");
    EXPECT_FALSE(mergeConfigForHost(entries, "other").port.has_value());  // "= 2200" is no number
    const auto gpu = mergeConfigForHost(entries, "gpu-1");
    EXPECT_TRUE(gpu.hasProxy);
    EXPECT_FALSE(gpu.port.has_value());
}

TEST(SshConfigParse, InvalidUtf8IsAnErrorAndIsNotCached) {
    QTemporaryDir tmp;
    QDir().mkpath(tmp.path() + "/.ssh");
    EnvGuard h("HOME");
    qputenv("HOME", tmp.path().toUtf8());
    {
        QFile f(tmp.path() + "/.ssh/config");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Host a\n  User \xff\xfe\n");
    }
    resetSshConfigCache();
    EXPECT_THROW(loadSshConfigEntries(), SshConfigError);
    {
        QFile f(tmp.path() + "/.ssh/config");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("Host a\n  User ok\n");
    }
    const auto entries = loadSshConfigEntries();  // tried again, since nothing was cached
    ASSERT_EQ(entries.size(), 1u);
    // Filled once, never refreshed.
    QFile::remove(tmp.path() + "/.ssh/config");
    EXPECT_EQ(loadSshConfigEntries().size(), 1u);
    resetSshConfigCache();
    EXPECT_TRUE(loadSshConfigEntries().empty());
    resetSshConfigCache();
}

TEST(SshConfigMatch, GlobsNegationsAndCase) {
    struct Case {
        QStringList patterns;
        const char *host;
        bool expected;
    } cases[] = {
        {{"*.lab", "!bad.lab"}, "a.lab", true},
        {{"*.lab", "!bad.lab"}, "bad.lab", false},
        {{"!bad.lab", "*.lab"}, "bad.lab", false},
        {{"!bad.lab"}, "a.lab", false},  // a negation alone records no match
        {{"GPU-01"}, "gpu-01", false},
        {{"gpu-0?"}, "gpu-07", true},
        {{"gpu-0?"}, "gpu-007", false},
        {{"10.0.0.*"}, "10.0.0.5", true},
        {{"10.0.0.*"}, "10x0x0x5", false},  // dots are literal
        {{"*"}, "anything", true},
        {{"a+b"}, "a+b", true},
        {{"a+b"}, "aab", false},
    };
    for (const auto &c : cases) {
        SshConfigEntry e;
        e.patterns = c.patterns;
        EXPECT_EQ(entryMatchesHost(e, c.host), c.expected) << c.patterns.join(' ').toStdString() << " vs " << c.host;
    }
}

TEST(SshResolve, MergesOperatorSettingsWithTheConfiguration) {
    const auto entries = parse(
        "Host gpu-*\n  User admin\n  Port 2201\n  IdentityFile ~/.ssh/gpu_key\n"
        "Host gpu-07 nouser-*\n  Port 2299\n  HostName 10.9.9.9\n"
        "Host jump-*\n  ProxyJump bastion\n");
    const std::optional<QString> home = QStringLiteral("/home/op");
    auto resolve = [&](const char *host, SshSettings s) {
        return resolveTarget(host, mergeConfigForHost(entries, normalizeHost(host)), s, home);
    };

    auto t = resolve("gpu-07", SshSettings{"root", 22, std::nullopt, std::nullopt});
    EXPECT_EQ(t.user, "admin");
    EXPECT_EQ(t.port, 2201);  // the first block that sets Port wins
    EXPECT_EQ(t.keyFilePath.value_or(""), "/home/op/.ssh/gpu_key");
    EXPECT_EQ(t.host, "gpu-07");  // never the configured HostName
    EXPECT_TRUE(t.useNative);

    t = resolve("gpu-07", SshSettings{"ops", 2022, std::string("pw"), std::string("~/.ssh/mine")});
    EXPECT_EQ(t.user, "ops");
    EXPECT_EQ(t.port, 2022);
    EXPECT_EQ(t.keyFilePath.value_or(""), "/home/op/.ssh/mine");
    EXPECT_TRUE(t.useNative);  // a matching block wins over the password

    t = resolve("nouser-1", SshSettings{"root", 0, std::nullopt, std::nullopt});
    EXPECT_EQ(t.user, "");  // no login name is passed
    EXPECT_EQ(t.port, 2299);

    t = resolve("10.0.0.5", SshSettings{"root", 22, std::string("pw"), std::nullopt});
    EXPECT_EQ(t.user, "root");
    EXPECT_EQ(t.port, 22);
    EXPECT_FALSE(t.useNative);  // password and no block: in-process

    t = resolve("10.0.0.5", SshSettings{"", 0, std::string(""), std::nullopt});
    EXPECT_TRUE(t.useNative);  // an empty password counts as none

    t = resolve("\xEF\xBB\xBF \"'gpu-03'\" ", SshSettings{"", 0, std::string("pw"), std::nullopt});
    EXPECT_EQ(t.host, "gpu-03");
    EXPECT_EQ(t.user, "admin");

    const auto star = parse("Host *\n  Port 2222\n");
    auto s = resolveTarget("10.0.0.5", mergeConfigForHost(star, "10.0.0.5"),
                           SshSettings{"", 0, std::string("pw"), std::nullopt}, home);
    EXPECT_TRUE(s.useNative);
    EXPECT_EQ(s.port, 2222);
}

TEST(SshResolve, UnsafeAddressesAreRecognised) {
    for (const char *ok : {"10.0.0.1", "gpu-01.lab", "::1", "node_7"}) EXPECT_TRUE(isSafeHost(ok)) << ok;
    for (const char *bad : {"", "-oProxyCommand=x", "a b", "a;b", "a$(x)", "a`x`", "a\nb", "a|b", "a'b", "u@h", "a/b"})
        EXPECT_FALSE(isSafeHost(QString::fromUtf8(bad))) << bad;
}
