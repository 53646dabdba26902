#pragma once

#include <cstdint>
#include <string>

namespace velto {

// Percent-encodes text as a URI component: letters, digits and - _ . ! ~ * ' ( ) stay,
// every other byte of the UTF-8 text becomes %XX (upper-case hex).
std::string encodeUriComponent(const std::string &utf8);

// "mailto:" link for contacting support about the given session.
std::string buildSupportMailLink(const std::string &supportAddress, const std::string &sessionId,
                                 const std::string &status, std::int64_t round, std::size_t issueCount);

}  // namespace velto
