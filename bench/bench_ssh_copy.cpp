// Copy throughput of one image archive to a node: the OpenSSH path (scp, key login) against
// the in-process path (SFTP, password login). Run by bench/ssh_bench.sh, which starts the
// loopback server and passes: NATIVE_HOST IN_PROCESS_HOST PORT USER KEY SIZE_MIB; the password of
// USER comes on standard input.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <iostream>
#include <string>

#include "clients/ssh/ssh_client.h"

using namespace velto;

namespace {

struct Result {
    bool done = false;
    SshResult value;
};

QCoro::Task<void> deploy(SshClient *client, std::string host, SshSettings settings, std::string path, Result *out) {
    out->value = co_await client->deployContainerImage(std::move(host), std::move(settings), std::move(path));
    out->done = true;
    QCoreApplication::quit();
}

double timeDeploy(SshClient &client, const std::string &host, const SshSettings &settings, const std::string &path) {
    Result r;
    QElapsedTimer timer;
    timer.start();
    auto task = deploy(&client, host, settings, path, &r);
    if (!r.done) QCoreApplication::exec();
    const double secs = timer.nsecsElapsed() / 1e9;
    if (!r.value.success) {
        std::cerr << "deploy to " << host << " failed: " << r.value.error.value_or("") << "\n";
        return -1;
    }
    return secs;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 7) {
        std::cerr << "usage: bench_ssh_copy NATIVE_HOST IN_PROCESS_HOST PORT USER KEY SIZE_MIB < password\n";
        return 2;
    }
    const std::string nativeHost = argv[1], inHost = argv[2], user = argv[4], key = argv[5];
    const int port = std::atoi(argv[3]);
    const qint64 mib = std::atoll(argv[6]);
    std::string password;
    std::getline(std::cin, password);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fennor-bench-image.tar"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
        for (qint64 i = 0; i < mib; ++i) {
            block[0] = char(i);
            f.write(block);
        }
    }
    SshClient client;
    const double native = timeDeploy(client, nativeHost, SshSettings{"", 0, std::nullopt, std::nullopt}, path.toStdString());
    const double inproc =
        timeDeploy(client, inHost, SshSettings{user, port, password, std::nullopt}, path.toStdString());
    (void)key;
    std::cout << "archive: " << mib << " MiB\n";
    if (native > 0) std::cout << "native (scp + load):     " << native << " s, " << mib / native << " MiB/s\n";
    if (inproc > 0) std::cout << "in-process (SFTP + load): " << inproc << " s, " << mib / inproc << " MiB/s\n";
    // Peak resident memory of this process: the archive is streamed, so it stays far below
    // the archive's size.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:")) std::cout << "peak RSS: " << line.mid(6).trimmed().toStdString() << "\n";
    if (native > 0 && inproc > 0) std::cout << "ratio in-process/native time: " << inproc / native << "\n";
    return native > 0 && inproc > 0 ? 0 : 1;
}
