#include "model/settings.h"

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

}  // namespace velto::settings
