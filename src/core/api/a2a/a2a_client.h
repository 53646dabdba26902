#pragma once

#include <QObject>

namespace velto {

// Client of the worker agents' JSON-RPC protocol. Owns its own network access manager.
class A2aClient {
public:
    A2aClient() = default;
    A2aClient(const A2aClient &) = delete;
    A2aClient &operator=(const A2aClient &) = delete;

    void close() { m_closed = true; }
    bool isClosed() const { return m_closed; }

private:
    bool m_closed = false;
};

}  // namespace velto
