#include "clients/a2a/a2a_client.h"

#include <QNetworkAccessManager>
#include <QUuid>

#include "clients/http/http_call.h"
#include "model/net_errors.h"

namespace velto {

namespace {
std::string newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }
}  // namespace

A2aClient::A2aClient() : httpClient(std::make_unique<QNetworkAccessManager>()) {}

A2aClient::~A2aClient() { close(); }

void A2aClient::close() {
    m_closed = true;
    if (httpClient) http::abortAll(httpClient.get());
}

QNetworkAccessManager *A2aClient::manager() {
    if (m_closed) throw NetworkError("the agent client is closed");
    return httpClient.get();
}

std::string A2aClient::agentCardUrl(const std::string &baseUrl) {
    if (!baseUrl.empty() && baseUrl.back() == '/') return baseUrl + ".well-known/agent.json";
    return baseUrl + "/.well-known/agent.json";
}

Json A2aClient::buildJsonRpc(const std::string &skill, const Json &data) {
    Json values = Json::object();
    values["skill"] = skill;
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) values[it.key()] = it.value();

    Json part = Json::object();
    part["type"] = "data";
    part["data"] = std::move(values);

    Json message = Json::object();
    message["messageId"] = newUuid();
    message["role"] = "user";
    message["parts"] = Json::array({std::move(part)});

    Json envelope = Json::object();
    envelope["jsonrpc"] = "2.0";
    envelope["id"] = newUuid();
    envelope["method"] = "message/send";
    envelope["params"] = Json::object({{"message", std::move(message)}});
    return envelope;
}

QCoro::Task<AgentCard> A2aClient::discover(std::string baseUrl) {
    QNetworkAccessManager *nam = manager();
    const http::HttpReply reply = co_await http::send(
        nam, http::Method::Get, http::makeRequest(QString::fromStdString(agentCardUrl(baseUrl))));
    if (reply.status != 200)
        throw A2aException("Agent card fetch failed: " + std::to_string(reply.status));
    co_return a2a_wire::decodeAgentCard(
        std::string_view(reply.body.constData(), static_cast<std::size_t>(reply.body.size())));
}

QCoro::Task<A2aMessage> A2aClient::sendMessage(std::string url, Json data, std::string skill) {
    QNetworkAccessManager *nam = manager();
    const std::string text = buildJsonRpc(skill, data).dump(-1, ' ', false, Json::error_handler_t::replace);
    QNetworkRequest request = http::makeRequest(QString::fromStdString(url));
    request.setRawHeader("Content-Type", "application/json");
    const http::HttpReply reply =
        co_await http::send(nam, http::Method::Post, std::move(request),
                            QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    if (reply.status != 200)
        throw A2aException("message/send failed: " + std::to_string(reply.status));
    co_return a2a_wire::decodeSendMessageReply(
        std::string_view(reply.body.constData(), static_cast<std::size_t>(reply.body.size())));
}

QCoro::Task<bool> A2aClient::httpGet(std::string url,
                                     std::optional<std::chrono::milliseconds> limit) {
    QNetworkAccessManager *nam = manager();
    const http::HttpReply reply = co_await http::send(
        nam, http::Method::Get, http::makeRequest(QString::fromStdString(url)), {}, limit);
    co_return reply.status == 200;
}

}  // namespace velto
