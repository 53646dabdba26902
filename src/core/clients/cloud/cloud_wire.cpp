/*
 * Turns cloud replies into the values the client hands back: it parses reply bodies, builds the
 * detail texts of CloudException, and pulls optional counts and object lists out of a decoded
 * reply. A missing count becomes 0 and a missing list becomes empty. A list item that is not an
 * object raises TypeError naming the key and the item's type.
 */
#include "clients/cloud/cloud_wire.h"

#include "model/json_decode.h"
#include "model/net_errors.h"

namespace velto::cloud_wire {

Json decodeObject(std::string_view body) { return json_decode::parseObject(body); }

std::string postFailureDetail(int status, std::string_view body) {
    // A failure body need not be JSON at all. When no string "detail" can be read from it, the
    // status alone is used; for example, a 503 gives "HTTP 503".
    if (auto detail = json_decode::textAt(json_text::parseOrDiscarded(body), "detail")) return *detail;
    return "HTTP " + std::to_string(status);
}

std::string getFailureDetail(const std::string &path, int status) {
    return "GET " + path + " failed: " + std::to_string(status);
}

std::int64_t integerOrZero(const Json &reply, const char *key) {
    return json_decode::optionalInt(reply, key, "cloud reply").value_or(0);
}

std::vector<Json> objectListOrEmpty(const Json &reply, const char *key) {
    std::vector<Json> out;
    const Json *list = json_decode::optionalList(reply, key, "cloud reply");
    if (!list) return out;
    out.reserve(list->size());
    for (const Json &item : *list) {
        // One bad item rejects the whole list rather than being skipped.
        if (!item.is_object())
            throw TypeError(std::string("cloud reply \"") + key + "\" must hold objects, not " +
                            json_decode::typeName(item));
        out.push_back(item);
    }
    return out;
}

}  // namespace velto::cloud_wire
