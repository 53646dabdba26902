#include "model/settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <QByteArray>
#include <QtGlobal>

namespace velto::settings {

namespace {
QString fromEnvOr(const char *name, const char *fallback) {
    const QByteArray value = qgetenv(name).trimmed();
    return value.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(value);
}
}  // namespace

QString cloudBaseUrl() { return fromEnvOr("VELTO_CLOUD_URL", kDefaultCloudUrl); }
bool cloudUrlConfigured() { return !qgetenv("VELTO_CLOUD_URL").trimmed().isEmpty(); }
QString cloudToken() { return QString::fromUtf8(qgetenv("VELTO_CLOUD_TOKEN").trimmed()); }
QString supportEmail() { return fromEnvOr("VELTO_SUPPORT_EMAIL", kDefaultSupportEmail); }

namespace {
std::mutex isolationMutex;
std::string isolationOverride;
}  // namespace

std::string isolationMode() {
    {
        std::lock_guard lock(isolationMutex);
        if (!isolationOverride.empty()) return isolationOverride;
    }
    return fromEnvOr("VELTO_ISOLATION", "bisection").toStdString();
}

void setIsolationMode(const std::string &mode) {
    std::lock_guard lock(isolationMutex);
    isolationOverride = mode;
}

namespace {
std::size_t isolationGroupsOverride = 0;  // 0: none
std::atomic<int> fanoutOverride{0};
}  // namespace

std::optional<std::size_t> isolationGroupsFromText(const std::string &text) {
    const QByteArray value = QByteArray::fromStdString(text).trimmed();
    bool ok = false;
    const qulonglong n = value.toULongLong(&ok, 10);
    if (!ok || n < 1 || n > kMaxIsolationGroups) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::size_t isolationGroups() {
    {
        std::lock_guard lock(isolationMutex);
        if (isolationGroupsOverride > 0) return isolationGroupsOverride;
    }
    return isolationGroupsFromText(qgetenv("VELTO_ISOLATION_GROUPS").toStdString()).value_or(kDefaultIsolationGroups);
}

void setIsolationGroups(std::size_t groups) {
    std::lock_guard lock(isolationMutex);
    isolationGroupsOverride = groups;
}

std::optional<int> fanoutFromText(const std::string &text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaxFanout) return std::nullopt;
    return value;
}

int fanout() {
    if (const int set = fanoutOverride.load(); set > 0) return set;
    return fanoutFromText(qgetenv("VELTO_FANOUT").trimmed().toStdString()).value_or(kDefaultFanout);
}

void setFanout(int window) { fanoutOverride.store(std::clamp(window, 0, kMaxFanout)); }

}  // namespace velto::settings
