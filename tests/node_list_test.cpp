// Node list files: lines, comments, CSV columns, quotes, byte order marks and address checks.

#include <gtest/gtest.h>

#include "controllers/node_list.h"

using namespace velto;

TEST(NodeList, ParsesLinesCommentsColumnsAndQuotes) {
    const QByteArray plain = "10.0.0.1\ngpu-a\n# rack 2\n\n10.0.0.7, gpu-a # rack 3\n\"10.0.0.8\",x\n'gpu-b'\n10.0.0.1\n";
    const auto p = parseIpFile(plain);
    EXPECT_EQ(p.valid, (std::vector<std::string>{"10.0.0.1", "gpu-a", "10.0.0.7", "10.0.0.8", "gpu-b", "10.0.0.1"}));
    EXPECT_TRUE(p.invalid.empty());

    QByteArray windows = "\xEF\xBB\xBF" + plain;
    windows.replace("\n", "\r\n");
    EXPECT_EQ(parseIpFile(windows).valid, p.valid);

    const auto draft = makeIpUploadDraft("nodes.csv", p);
    EXPECT_EQ(draft.count.value_or(-1), 6);
    EXPECT_EQ(draft.addresses, p.valid);
    const auto empty = makeIpUploadDraft("empty.txt", parseIpFile("# nothing\n\n"));
    EXPECT_FALSE(empty.count.has_value());
    EXPECT_TRUE(empty.addresses.empty());
    EXPECT_TRUE(parseIpFile(QByteArray()).valid.empty());
}

TEST(NodeList, ClassifiesEntries) {
    const auto p = parseIpFile("10.0.0.256\n999.1.1.1\nnode_1\n-lead\ngpu a\nok-1\n\xff\xfe\n-oProxyCommand=x\nhost;rm\n");
    EXPECT_EQ(p.valid, (std::vector<std::string>{"10.0.0.256", "999.1.1.1", "ok-1"}));
    ASSERT_EQ(p.invalid.size(), 6u);
    EXPECT_EQ(p.invalid[0], "node_1");
    EXPECT_EQ(p.invalid[1], "-lead");
    EXPECT_EQ(p.invalid[2], "gpu a");
    EXPECT_EQ(p.invalid[3], "\xEF\xBF\xBD\xEF\xBF\xBD");  // replaced, not fatal

    EXPECT_TRUE(isValidIp("255.255.255.255"));
    EXPECT_TRUE(isValidIp("0.0.0.0"));
    EXPECT_FALSE(isValidIp("10.0.0.256"));
    EXPECT_FALSE(isValidIp("1.2.3"));
    EXPECT_FALSE(isValidIp("1.2.3.4.5"));
    EXPECT_FALSE(isValidIp("1.2.3.1234"));
    EXPECT_FALSE(isValidIp(QString::fromUtf8("1.2.3.\xD9\xA3")));  // an Arabic-Indic digit is no \d
}
