#include "session/session_service.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

#include "session/suggestion_refiner.h"

namespace velto::session {

SessionService::SessionService(const ServiceOptions &options) : m_options(options) {
    const DatabaseUrl database = DatabaseUrl::parse(options.database);
    m_store = std::make_unique<SessionStore>(database);
    if (!options.llm.url.isEmpty()) m_refiner = std::make_unique<SuggestionRefiner>(*m_store, options.llm);
    ServerOptions server;
    server.token = options.token;
    server.maxBodyBytes = options.maxBodyBytes;
    server.http = options.http;
    server.workers = std::max(0, options.workers);
    server.database = database;
    m_server = std::make_unique<SessionHttpServer>(*m_store, server);
    if (m_refiner) {
        // Called in a worker's thread: the refiner and its store live in this one.
        SuggestionRefiner *refiner = m_refiner.get();
        m_server->onSuggestions = [refiner](const std::string &, std::vector<StoredSuggestion> created) {
            QMetaObject::invokeMethod(
                refiner, [refiner, created = std::move(created)]() mutable { refiner->refine(std::move(created)); },
                Qt::QueuedConnection);
        };
    }
    m_port = m_server->listen(options.address, options.port);
    if (m_port == 0)
        throw std::runtime_error("cannot listen on " + options.address.toString().toStdString() + ":" +
                                 std::to_string(options.port));
}

SessionService::~SessionService() {
    // The server goes first: no request may reach the store or the refiner after this.
    m_server.reset();
    m_refiner.reset();
    m_store.reset();
}

QString SessionService::url() const {
    QString host = m_options.address.toString();
    if (m_options.address.protocol() == QAbstractSocket::IPv6Protocol) host = "[" + host + "]";
    return QStringLiteral("http://%1:%2").arg(host).arg(m_port);
}

QString defaultDatabasePath() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
    const QString dir = base + QStringLiteral("/velto-fennor");
    QDir().mkpath(dir);
    // The sessions are the operator's alone: other local users may not even read them.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir + QStringLiteral("/sessions.sqlite");
}

}  // namespace velto::session
