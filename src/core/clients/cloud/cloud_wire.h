#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"

namespace velto {

// A status failure of the cloud service. Its text form is "CloudException: " + detail.
class CloudException : public std::runtime_error {
public:
    CloudException(const std::string &detail, int statusCode)
        : std::runtime_error("CloudException: " + detail), m_detail(detail),
          m_statusCode(statusCode) {}
    const std::string &detail() const noexcept { return m_detail; }
    int statusCode() const noexcept { return m_statusCode; }

private:
    std::string m_detail;
    int m_statusCode;
};

// Decoding of cloud replies, independent of the network layer.
namespace cloud_wire {

// The body of a status-200 reply: FormatError when it is not JSON, TypeError when not an object.
Json decodeObject(std::string_view body);

// The detail of a failed POST: the body's "detail" when the body is a JSON object whose "detail"
// is a string, else "HTTP " + status.
std::string postFailureDetail(int status, std::string_view body);

// The detail of a failed GET: "GET " + path + " failed: " + status.
std::string getFailureDetail(const std::string &path, int status);

// An integer of a reply ("inserted", "cleared"): 0 when absent or null, TypeError for another
// type.
std::int64_t integerOrZero(const Json &reply, const char *key);

// A list of objects of a reply ("suggestions", "requests"): empty when absent or null,
// TypeError when it is not a list of objects.
std::vector<Json> objectListOrEmpty(const Json &reply, const char *key);

}  // namespace cloud_wire

}  // namespace velto
