/*
 * Builds the support contact link: a mailto URI whose subject names the session and whose body
 * lists the session id, status, round and issue count, with subject and body percent-encoded byte
 * by byte so that any UTF-8 text fits in the query.
 */
#include "controllers/support_mail.h"

#include <cstring>

namespace velto {

std::string encodeUriComponent(const std::string &utf8) {
    static const char *kHex = "0123456789ABCDEF";
    std::string out;
    // Reserves for the worst case, in which each byte becomes three characters.
    out.reserve(utf8.size() * 3);
    for (unsigned char c : utf8) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                (c != 0 && std::strchr("-_.!~*'()", c) != nullptr);
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble first, then low: the byte 0xC3 gives %C3, and a space (0x20) gives %20.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string buildSupportMailLink(const std::string &supportAddress, const std::string &sessionId,
                                 const std::string &status, std::int64_t round, std::size_t issueCount) {
    const std::string subject = "Support Request \xE2\x80\x94 Session " + sessionId;  // em dash
    const std::string body = "Session ID: " + sessionId + "\n" + "Status: " + status + "\n" +
                             "Round: " + std::to_string(round) + "\n" + "Issues: " + std::to_string(issueCount) +
                             "\n" + "\n" + "Please describe your issue below:\n";
    return "mailto:" + supportAddress + "?subject=" + encodeUriComponent(subject) +
           "&body=" + encodeUriComponent(body);
}

}  // namespace velto
