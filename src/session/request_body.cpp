#include "session/request_body.h"

#include <string_view>
#include <vector>

#include "model/json_decode.h"
#include "session/session_error.h"

namespace velto::session {

Json parseRequestBody(const QByteArray &bytes) {
    std::optional<Json> body;
    try {
        body = json_decode::parseLimited(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    } catch (const json_decode::JsonTooDeep &) {
        throw RequestError(422, "the body is " + json_text::tooDeepReason());
    }
    if (!body) throw RequestError(422, "the body is not JSON");
    if (!body->is_object()) throw RequestError(422, "the body must be a JSON object");
    // PostgreSQL cannot hold a NUL in a text; SQLite could. The same rule on both: refused.
    std::vector<const Json *> pending{&*body};
    while (!pending.empty()) {
        const Json *value = pending.back();
        pending.pop_back();
        if (value->is_string() && value->get_ref<const std::string &>().find('\0') != std::string::npos)
            throw RequestError(422, "texts may not contain NUL characters");
        if (value->is_object())
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (it.key().find('\0') != std::string::npos)
                    throw RequestError(422, "texts may not contain NUL characters");
                pending.push_back(&it.value());
            }
        else if (value->is_array())
            for (const Json &item : *value) pending.push_back(&item);
    }
    return std::move(*body);
}

}  // namespace velto::session
