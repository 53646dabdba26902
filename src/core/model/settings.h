#pragma once

#include <QString>

namespace velto::settings {

// Default cloud service address; VELTO_CLOUD_URL overrides it.
inline constexpr const char *kDefaultCloudUrl = "https://cloud.veltofennor.example";
// Default support mail address; VELTO_SUPPORT_EMAIL overrides it.
inline constexpr const char *kDefaultSupportEmail = "support@veltofennor.example";

QString cloudBaseUrl();
QString supportEmail();

}  // namespace velto::settings
