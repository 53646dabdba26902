#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <QCoroTask>

#include "clients/cloud/cloud_wire.h"
#include "model/json.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace velto {

// Client of the cloud service's REST interface; the only code that talks to the service.
// Every body and reply is a JSON object. Only status 200 is success: other statuses raise
// CloudException (clearSuggestions answers 0 instead). Network failures (NetworkError), the
// time-out of generateReport (TimeoutError) and malformed 200 replies (FormatError, TypeError)
// pass through as they are. Never retries; serves overlapping requests.
class CloudClient {
public:
    // The base address without a trailing "/" (trailing slashes are dropped). The access token
    // is VELTO_CLOUD_TOKEN's value until setBearerToken replaces it.
    explicit CloudClient(QString baseUrl);
    ~CloudClient();
    CloudClient(const CloudClient &) = delete;
    CloudClient &operator=(const CloudClient &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }
    // When not empty, every request carries "Authorization: Bearer <token>" (a shared or
    // embedded session service requires it).
    void setBearerToken(QString token) { m_token = std::move(token); }
    bool hasBearerToken() const { return !m_token.isEmpty(); }

    QCoro::Task<Json> createSession(std::string sessionId, std::vector<std::string> clusterIps);
    // Always asks for the step "health.1".
    QCoro::Task<Json> getStepConfig(std::string sessionId);
    QCoro::Task<void> pushInventory(std::string sessionId, Json inventory);
    QCoro::Task<Json> submitStep(std::string sessionId, std::string stepId, std::int64_t round,
                                 Json results);
    QCoro::Task<std::int64_t> pushLogs(std::string sessionId, Json logs);
    QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId);
    QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId);
    QCoro::Task<std::vector<Json>> getPendingDiagnostics(std::string sessionId);
    QCoro::Task<void> submitDiagnosticResult(std::string sessionId, std::string requestId,
                                             Json result);
    // Limited to reportTimeLimit (120 s); a slower service ends in TimeoutError.
    QCoro::Task<Json> generateReport(std::string sessionId);

    // Aborts running requests (their callers get a NetworkError) and refuses new ones.
    void close();
    bool isClosed() const { return m_closed; }

    static constexpr std::chrono::milliseconds reportTimeLimit{120000};
    // Replaces the report's limit for this client (tests use a short one).
    void setReportTimeLimit(std::chrono::milliseconds limit) { m_reportLimit = limit; }

private:
    QCoro::Task<Json> postJson(std::string path, Json body,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);
    QCoro::Task<Json> getJson(std::string path);
    QNetworkAccessManager *manager();
    QString urlFor(const std::string &path) const;
    QNetworkRequest requestFor(const std::string &path) const;

    QString m_baseUrl;
    QString m_token;
    std::unique_ptr<QNetworkAccessManager> httpClient;
    bool m_closed = false;
    std::chrono::milliseconds m_reportLimit = reportTimeLimit;
};

}  // namespace velto
