#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "clients/a2a/a2a_models.h"
#include "model/json.h"

class QNetworkAccessManager;

namespace velto {

// Client of the worker agents' JSON-RPC protocol ("message/send" over HTTP POST, plus the agent
// card for discovery). One client serves any number of overlapping requests and keeps no state
// between them. It applies no time limit: a caller that needs one adds it.
//
// Failures reach the caller as exceptions: A2aException for a status other than 200 and for a
// JSON-RPC error; NetworkError for a failed or dropped connection; FormatError for a body that
// is not JSON; TypeError for a reply of the wrong shape.
class A2aClient {
public:
    A2aClient();
    ~A2aClient();
    A2aClient(const A2aClient &) = delete;
    A2aClient &operator=(const A2aClient &) = delete;

    // Fetches and parses the agent card below the base URL.
    QCoro::Task<AgentCard> discover(std::string baseUrl);
    // Sends one "message/send" to the agent's JSON-RPC endpoint (the URL is used unchanged).
    QCoro::Task<A2aMessage> sendMessage(std::string url, Json data, std::string skill);
    // True exactly when a GET of the URL answers with status 200. The client itself sets no
    // limit; a caller that must not wait longer than `limit` passes it, and a request still
    // running then is aborted with a TimeoutError.
    QCoro::Task<bool> httpGet(std::string url,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Aborts running requests (their callers get a NetworkError) and refuses new ones.
    void close();
    bool isClosed() const { return m_closed; }

    // The JSON-RPC envelope for one request, keys in wire order, with fresh ids.
    static Json buildJsonRpc(const std::string &skill, const Json &data);

    // The card URL for a base URL, with or without a trailing "/".
    static std::string agentCardUrl(const std::string &baseUrl);

private:
    QNetworkAccessManager *manager();

    std::unique_ptr<QNetworkAccessManager> httpClient;
    bool m_closed = false;
};

}  // namespace velto
