/*
 * Runs a SessionService on a thread of its own for as long as the object lives. The constructor
 * fills in the database path, loopback address and token, then builds the service on that thread
 * and waits until it exists or until its exception is rethrown here. The destructor destroys the
 * service on that thread, then stops and deletes the thread. shared() gives out one instance while
 * any holder keeps it alive.
 */
#include "session/embedded_session.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRandomGenerator>
#include <QThread>

#include <exception>
#include <mutex>

#include "session/session_service.h"

namespace velto::session {

namespace {
QByteArray randomToken() {
    // 32 bytes filled as eight 32-bit words, returned as 64 hex characters.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(bytes.data()),
                                         reinterpret_cast<quint32 *>(bytes.data() + bytes.size()));
    return bytes.toHex();
}
}  // namespace

EmbeddedSessionService::EmbeddedSessionService(QString database)
    : EmbeddedSessionService([&] {
          ServiceOptions options;
          options.database = database;
          return options;
      }()) {}

EmbeddedSessionService::EmbeddedSessionService(ServiceOptions options) {
    if (options.database.isEmpty()) options.database = defaultDatabasePath();
    options.address = QHostAddress::LocalHost;
    if (options.token.isEmpty()) options.token = randomToken();
    m_token = options.token;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("velto-session"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    std::exception_ptr failure;
    // The blocking call runs the lambda on the service thread and waits, so the by-reference
    // captures stay valid and the service's objects belong to that thread.
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            try {
                m_service = std::make_unique<SessionService>(options);
                m_url = m_service->url();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    // A throwing constructor gets no destructor call, so the thread is stopped and freed here
    // before rethrowing.
    if (failure) {
        m_thread->quit();
        m_thread->wait();
        delete m_context;
        delete m_thread;
        std::rethrow_exception(failure);
    }
}

EmbeddedSessionService::~EmbeddedSessionService() {
    // The service's sockets and database connection belong to its thread: they are closed
    // there, then the thread ends.
    QThread *home = QThread::currentThread();
    QMetaObject::invokeMethod(
        m_context,
        [this, home] {
            m_service.reset();
            // The context moves back to the calling thread while still on its own thread, so it
            // can be deleted here after the thread ends.
            m_context->moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_context;
    delete m_thread;
}

std::shared_ptr<EmbeddedSessionService> EmbeddedSessionService::shared() {
    static std::mutex mutex;
    static std::weak_ptr<EmbeddedSessionService> current;
    std::lock_guard lock(mutex);
    // Once the last holder lets go, the next call starts a new service with a new port and token;
    // the lock keeps two threads from both starting one.
    if (auto alive = current.lock()) return alive;
    auto fresh = std::make_shared<EmbeddedSessionService>();
    current = fresh;
    return fresh;
}

}  // namespace velto::session
