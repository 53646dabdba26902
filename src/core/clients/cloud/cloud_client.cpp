/*
 * Builds the cloud service's REST calls and sends them over one QNetworkAccessManager that the
 * client owns, one coroutine per endpoint. Each endpoint method builds a path and a JSON object
 * body, passing ids through segment so that each id becomes exactly one path segment. It then goes
 * through postJson or getJson, which add the bearer token in requestFor, await http::send, turn
 * any status other than 200 into CloudException and decode the body with cloud_wire. close sets
 * the flag that manager() checks, so every later request throws NetworkError before anything is
 * sent, and it aborts the requests still running.
 */
#include "clients/cloud/cloud_client.h"

#include <QNetworkAccessManager>
#include <QUrl>

#include <stdexcept>

#include "clients/http/http_call.h"
#include "model/net_errors.h"
#include "model/settings.h"

namespace velto {

namespace {
// Borrows the reply bytes without copying them. The view is only valid while the QByteArray lives,
// which holds here because every caller passes reply.body of a reply that is still in scope.
std::string_view view(const QByteArray &bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
// Ids become single path segments: reserved characters are percent-encoded so that an id can
// never add segments, a query or a fragment. "." and ".." would still be resolved as dot
// segments by the URL layer (even percent-encoded), so they are refused.
std::string segment(const std::string &id) {
    if (id == "." || id == "..")
        throw std::invalid_argument("\"" + id + "\" cannot be used as an id in a request path");
    // Example: the id "a/b?c" becomes "a%2Fb%3Fc", so the path keeps its shape whatever the id
    // holds.
    return QUrl::toPercentEncoding(QString::fromStdString(id)).toStdString();
}
std::string sessionPath(const std::string &sessionId) {
    // Every per-session endpoint builds its path here, so a refused session id throws
    // invalid_argument before any request is made.
    return "/api/v1/sessions/" + segment(sessionId);
}
}  // namespace

CloudClient::CloudClient(QString baseUrl)
    : m_baseUrl(std::move(baseUrl)), m_token(settings::cloudToken()),
      httpClient(std::make_unique<QNetworkAccessManager>()) {
    while (m_baseUrl.endsWith(QLatin1Char('/'))) m_baseUrl.chop(1);
}

// Closing first aborts the replies still running while the manager they belong to still exists.
CloudClient::~CloudClient() { close(); }

void CloudClient::close() {
    // The flag is set before the aborts, so any request started in reaction to them is already
    // refused by manager().
    m_closed = true;
    if (httpClient) http::abortAll(httpClient.get());
}

QNetworkAccessManager *CloudClient::manager() {
    // Every request path goes through here. Once closed, the client refuses all new work, because
    // the flag is never cleared.
    if (m_closed) throw NetworkError("the cloud client is closed");
    return httpClient.get();
}

QString CloudClient::urlFor(const std::string &path) const {
    return m_baseUrl + QString::fromStdString(path);
}

QNetworkRequest CloudClient::requestFor(const std::string &path) const {
    QNetworkRequest request = http::makeRequest(urlFor(path));
    // An empty token sends no Authorization header at all, rather than an empty bearer value.
    if (!m_token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
    return request;
}

QCoro::Task<Json> CloudClient::postJson(std::string path, Json body,
                                     std::optional<std::chrono::milliseconds> limit) {
    QNetworkAccessManager *nam = manager();
    // Compact output with non-ASCII left as UTF-8. With the replace handler, invalid UTF-8 inside
    // strings is swapped for U+FFFD instead of making dump throw.
    const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    QNetworkRequest request = requestFor(path);
    request.setRawHeader("Content-Type", "application/json");
    const http::HttpReply reply =
        co_await http::send(nam, http::Method::Post, std::move(request),
                            QByteArray(text.data(), static_cast<qsizetype>(text.size())), limit);
    // Only exactly 200 counts as success, so a 201 or 204 also raises CloudException. The
    // exception carries the status for callers to branch on.
    if (reply.status != 200)
        throw CloudException(cloud_wire::postFailureDetail(reply.status, view(reply.body)),
                             reply.status);
    co_return cloud_wire::decodeObject(view(reply.body));
}

QCoro::Task<Json> CloudClient::getJson(std::string path) {
    QNetworkAccessManager *nam = manager();
    const http::HttpReply reply =
        co_await http::send(nam, http::Method::Get, requestFor(path));
    if (reply.status != 200)
        throw CloudException(cloud_wire::getFailureDetail(path, reply.status), reply.status);
    co_return cloud_wire::decodeObject(view(reply.body));
}

QCoro::Task<Json> CloudClient::createSession(std::string sessionId,
                                             std::vector<std::string> clusterIps) {
    Json body = Json::object();
    body["session_id"] = sessionId;
    // The vector becomes a JSON array of strings; an empty vector gives [].
    body["cluster_ips"] = clusterIps;
    co_return co_await postJson("/api/v1/sessions", std::move(body));
}

QCoro::Task<Json> CloudClient::getStepConfig(std::string sessionId) {
    co_return co_await getJson(sessionPath(sessionId) + "/steps/health.1/config");
}

QCoro::Task<void> CloudClient::pushInventory(std::string sessionId, Json inventory) {
    Json body = Json::object();
    body["inventory"] = std::move(inventory);
    // Only the status matters here: the decoded reply is discarded.
    co_await postJson(sessionPath(sessionId) + "/inventory", std::move(body));
}

QCoro::Task<Json> CloudClient::submitStep(std::string sessionId, std::string stepId,
                                          std::int64_t round, Json results) {
    Json body = Json::object();
    body["step"] = stepId;
    body["round"] = round;
    body["results"] = std::move(results);
    // The step id is also encoded as a single segment, so a step id of "." or ".." throws like a
    // bad session id does.
    co_return co_await postJson(sessionPath(sessionId) + "/steps/" + segment(stepId) + "/submit",
                             std::move(body));
}

QCoro::Task<std::int64_t> CloudClient::pushLogs(std::string sessionId, Json logs) {
    Json body = Json::object();
    body["logs"] = std::move(logs);
    const Json reply = co_await postJson(sessionPath(sessionId) + "/logs", std::move(body));
    // A reply without an "inserted" count yields 0, through integerOrZero.
    co_return cloud_wire::integerOrZero(reply, "inserted");
}

QCoro::Task<std::vector<Json>> CloudClient::getSuggestions(std::string sessionId) {
    const Json reply = co_await getJson(sessionPath(sessionId) + "/suggestions");
    co_return cloud_wire::objectListOrEmpty(reply, "suggestions");
}

QCoro::Task<std::int64_t> CloudClient::clearSuggestions(std::string sessionId) {
    QNetworkAccessManager *nam = manager();
    const http::HttpReply reply = co_await http::send(
        nam, http::Method::Delete, requestFor(sessionPath(sessionId) + "/suggestions"));
    // Unlike the other calls, any non-200 status is swallowed and reported as 0 cleared. A closed
    // client, network failures and a malformed 200 body still throw.
    if (reply.status != 200) co_return 0;
    const Json decoded = cloud_wire::decodeObject(view(reply.body));
    co_return cloud_wire::integerOrZero(decoded, "cleared");
}

QCoro::Task<std::vector<Json>> CloudClient::getPendingDiagnostics(std::string sessionId) {
    const Json reply = co_await getJson(sessionPath(sessionId) + "/diagnostics/pending");
    co_return cloud_wire::objectListOrEmpty(reply, "requests");
}

QCoro::Task<void> CloudClient::submitDiagnosticResult(std::string sessionId, std::string requestId,
                                                      Json result) {
    Json body = Json::object();
    body["result"] = std::move(result);
    co_await postJson(sessionPath(sessionId) + "/diagnostics/" + segment(requestId) + "/result",
                   std::move(body));
}

QCoro::Task<Json> CloudClient::generateReport(std::string sessionId) {
    // This is the only call given a time limit, m_reportLimit, so it is the only one that can end
    // in TimeoutError.
    co_return co_await postJson(sessionPath(sessionId) + "/reports/generate", Json::object(),
                             m_reportLimit);
}

}  // namespace velto
