#pragma once

#include <QString>

namespace velto {

// Client of the cloud service's REST interface. Owns its own network access manager.
class CloudClient {
public:
    explicit CloudClient(QString baseUrl) : m_baseUrl(std::move(baseUrl)) {
        while (m_baseUrl.endsWith(QLatin1Char('/'))) m_baseUrl.chop(1);
    }
    CloudClient(const CloudClient &) = delete;
    CloudClient &operator=(const CloudClient &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    void close() { m_closed = true; }
    bool isClosed() const { return m_closed; }

private:
    QString m_baseUrl;
    bool m_closed = false;
};

}  // namespace velto
