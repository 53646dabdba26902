// fennor-session: the session service as a program, for a team that shares one service.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "model/process_limits.h"
#include "session/session_service.h"

using namespace velto::session;

namespace {
int signalPipe[2] = {-1, -1};
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

bool isLoopback(const QString &host) {
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}
}  // namespace

int main(int argc, char **argv) {
    // A round's requests are megabytes each, one after the other: keep the freed memory for
    // the next request instead of unmapping it and faulting fresh pages in again (the
    // default thresholds return a freed request body to the system at once). The peak stays
    // what the largest requests at once need; that much memory stays with the process.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fennor-session"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The validation session service. A listen address other than loopback needs an access "
        "token in VELTO_SESSION_TOKEN; every request must then carry it as a bearer token. The "
        "refinement key is read from VELTO_LLM_API_KEY."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("listen"), QStringLiteral("Address and port (default 127.0.0.1:8470)."),
                      QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:8470")});
    parser.addOption({QStringLiteral("db"),
                      QStringLiteral("sqlite:PATH or postgresql://USER[:PASSWORD]@HOST[:PORT]/DB "
                                     "(default: SQLite under the user's data directory)."),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("llm-url"),
                      QStringLiteral("OpenAI-compatible endpoint that refines suggestions."), QStringLiteral("URL")});
    parser.addOption({QStringLiteral("llm-model"), QStringLiteral("Model name for --llm-url."),
                      QStringLiteral("NAME"), QStringLiteral("default")});
    parser.addOption({QStringLiteral("llm-timeout-ms"), QStringLiteral("Time-out of one refinement."),
                      QStringLiteral("MS"), QStringLiteral("20000")});
    parser.addOption({QStringLiteral("max-body-mb"), QStringLiteral("Largest request body (default 64)."),
                      QStringLiteral("MB"), QStringLiteral("64")});
    parser.addOption({QStringLiteral("workers"),
                      QStringLiteral("Threads that handle requests, each with its own database connection (default 2)."),
                      QStringLiteral("N"), QStringLiteral("2")});
    parser.process(app);

    const QString listen = parser.value(QStringLiteral("listen"));
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = colon > 0 ? listen.mid(colon + 1).toUInt(&portOk) : 0;
    QString host = colon > 0 ? listen.left(colon) : QString();
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    if (!portOk || port > 65535 || host.isEmpty()) {
        std::fprintf(stderr, "fennor-session: --listen needs ADDR:PORT\n");
        return 2;
    }
    ServiceOptions options;
    options.address = host == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    if (options.address.isNull()) {
        std::fprintf(stderr, "fennor-session: %s is not an IP address\n", qPrintable(host));
        return 2;
    }
    options.port = quint16(port);
    options.token = qgetenv("VELTO_SESSION_TOKEN").trimmed();
    if (!isLoopback(host) && options.token.isEmpty()) {
        std::fprintf(stderr,
                     "fennor-session: refusing to listen on %s without an access token; set VELTO_SESSION_TOKEN\n",
                     qPrintable(host));
        return 2;
    }
    options.database = parser.isSet(QStringLiteral("db")) ? parser.value(QStringLiteral("db")) : defaultDatabasePath();
    options.maxBodyBytes = parser.value(QStringLiteral("max-body-mb")).toLongLong() * 1024 * 1024;
    if (options.maxBodyBytes <= 0) options.maxBodyBytes = 64ll * 1024 * 1024;
    bool workersOk = false;
    options.workers = parser.value(QStringLiteral("workers")).toInt(&workersOk);
    if (!workersOk || options.workers < 1 || options.workers > 64) {
        std::fprintf(stderr, "fennor-session: --workers takes 1 to 64\n");
        return 2;
    }
    options.llm.url = parser.value(QStringLiteral("llm-url"));
    options.llm.model = parser.value(QStringLiteral("llm-model"));
    options.llm.apiKey = qgetenv("VELTO_LLM_API_KEY");
    options.llm.timeoutMs = parser.value(QStringLiteral("llm-timeout-ms")).toInt();
    if (options.llm.timeoutMs <= 0) options.llm.timeoutMs = 20000;

    // Every client connection is a descriptor; the service caps them below the raised limit.
    velto::raiseOpenFileLimit();
    std::unique_ptr<SessionService> service;
    try {
        service = std::make_unique<SessionService>(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fennor-session: %s\n", e.what());
        return 1;
    }
    // SIGTERM and SIGINT end the event loop, so the database is closed cleanly.
    if (::pipe(signalPipe) == 0) {
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    std::printf("fennor-session listening on %s (%s)\n", qPrintable(service->url()),
                qPrintable(DatabaseUrl::parse(options.database).redacted()));
    std::fflush(stdout);
    const int rc = app.exec();
    service.reset();
    return rc;
}
