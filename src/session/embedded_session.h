#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "session/session_service.h"

class QObject;
class QThread;

namespace velto::session {

// The session service on its own thread, on 127.0.0.1 with a free port and a random access
// token that only this process knows: another local user can reach the port but cannot read
// or write the operator's sessions. Stopped when the object goes away.
class EmbeddedSessionService {
public:
    // database empty: defaultDatabasePath(). Throws when the service cannot start.
    explicit EmbeddedSessionService(QString database = {});
    // The same with every option given; the address is always loopback, and an empty token
    // is replaced by a random one.
    explicit EmbeddedSessionService(ServiceOptions options);
    ~EmbeddedSessionService();
    EmbeddedSessionService(const EmbeddedSessionService &) = delete;
    EmbeddedSessionService &operator=(const EmbeddedSessionService &) = delete;

    const QString &url() const { return m_url; }
    const QByteArray &token() const { return m_token; }

    // The one instance of this process, started on first use and kept while a holder lives.
    static std::shared_ptr<EmbeddedSessionService> shared();

private:
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
    std::unique_ptr<SessionService> m_service;
    QString m_url;
    QByteArray m_token;
};

}  // namespace velto::session
