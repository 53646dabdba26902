#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <QString>

namespace velto::settings {

// Default cloud service address; VELTO_CLOUD_URL overrides it.
inline constexpr const char *kDefaultCloudUrl = "https://cloud.veltofennor.example";
// Default support mail address; VELTO_SUPPORT_EMAIL overrides it.
inline constexpr const char *kDefaultSupportEmail = "support@veltofennor.example";

QString cloudBaseUrl();
// Whether VELTO_CLOUD_URL names a cloud service; unset (or blank): the embedded session service.
bool cloudUrlConfigured();
// Access token for a shared session service (VELTO_CLOUD_TOKEN); empty when unset.
QString cloudToken();
QString supportEmail();
// How a failed step is narrowed down: "bisection" (the default) or "adaptive"; VELTO_ISOLATION
// sets it, setIsolationMode overrides it for this process (a command-line option).
std::string isolationMode();
void setIsolationMode(const std::string &mode);
// How many groups the adaptive isolation runs at the same time (and splits the nodes into in its
// first round): VELTO_ISOLATION_GROUPS, an integer from 1 to kMaxIsolationGroups, else 16;
// setIsolationGroups overrides it for this process (a command-line option).
inline constexpr std::size_t kDefaultIsolationGroups = 16;
inline constexpr std::size_t kMaxIsolationGroups = 1024;
std::size_t isolationGroups();
void setIsolationGroups(std::size_t groups);
// "N" as a group count from 1 to kMaxIsolationGroups; nullopt otherwise.
std::optional<std::size_t> isolationGroupsFromText(const std::string &text);

// How many nodes an operation on the cluster (SSH test, agent install, image load, agent
// start) works on at once. Default kDefaultFanout, sized for a workstation; VELTO_FANOUT sets
// it, setFanout overrides it for this process (a command-line option). Always at least 1.
inline constexpr int kDefaultFanout = 32;
inline constexpr int kMaxFanout = 1024;
int fanout();
void setFanout(int window);
// A window read from text: a whole number from 1 to kMaxFanout, else nothing.
std::optional<int> fanoutFromText(const std::string &text);

}  // namespace velto::settings
