// Feeds arbitrary bytes to the session service's request decoding: the head as the HTTP front
// decodes it (request line, headers, the body's length) and the JSON body as every route reads
// it. The first byte picks the part; with 2 the input is a whole request, head and body. A
// refusal is an answer with a status of 400 to 505 and a "detail"; RequestError is the only
// exception the body decoding may throw. Anything else, and every crash, leak, stack overflow
// or undefined behaviour, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <QByteArray>

#include "model/json_decode.h"
#include "session/body_text.h"
#include "session/http_front.h"
#include "session/request_body.h"
#include "session/session_error.h"

using namespace velto;
using namespace velto::session;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void head(const QByteArray &bytes) {
    const DecodedHead d = decodeRequestHead(bytes);
    if (d.refusal) {
        check(d.refusal->status >= 400 && d.refusal->status <= 505);
        const Json body = Json::parse(d.refusal->body.toStdString(), nullptr, false);
        check(body.is_object() && body.contains("detail") && body["detail"].is_string());
        return;
    }
    check(!d.request.method.isEmpty() && !d.request.target.isEmpty());
    check(d.length >= -1);
    // A length is given once or as copies of one number, never two ways.
    if (d.length >= 0) check(d.request.headers.count("content-length") == 1);
    check(d.request.headers.count("transfer-encoding") == 0);
}

// Every value of a checked body, walked as the large requests walk it: each key and text
// decodes, and each member and item is a value of its own.
void walk(std::string_view value) {
    using namespace body_text;
    check(valueAt(value) == value);
    if (isString(value)) (void)decodeString(value);
    if (isObject(value))
        forEachMember(value, [](std::string_view key, std::string_view member) {
            check(isString(key));
            (void)decodeString(key);
            walk(member);
        });
    if (isArray(value)) forEachItem(value, [](std::string_view item) { walk(item); });
}

bool hasNul(const Json &value) {
    if (value.is_string()) return value.get_ref<const std::string &>().find('\0') != std::string::npos;
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key().find('\0') != std::string::npos || hasNul(it.value())) return true;
    if (value.is_array())
        for (const Json &item : value)
            if (hasNul(item)) return true;
    return false;
}

// The body as the tree parser reads it: the value, or the refusal's detail.
std::optional<Json> reference(const QByteArray &bytes, std::string &refusal) {
    std::optional<Json> body;
    try {
        body = json_decode::parseLimited(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    } catch (const json_decode::JsonTooDeep &) {
        refusal = "the body is nested deeper than 64 levels";
        return std::nullopt;
    }
    if (!body) refusal = "the body is not JSON";
    else if (!body->is_object()) refusal = "the body must be a JSON object";
    else if (hasNul(*body))
        refusal = "texts may not contain NUL characters";
    if (!refusal.empty()) return std::nullopt;
    return body;
}

void body(const QByteArray &bytes) {
    std::optional<Json> parsed;
    std::string refusal;
    try {
        parsed = parseRequestBody(bytes);
        check(parsed->is_object());
        (void)parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
        walk(BodyText(bytes).text());
    } catch (const RequestError &e) {
        check(e.status() == 422);
        refusal = e.what();
    }
    // The same refusal or the same value as the tree parser, except where a NUL byte stands
    // outside a text (the tree parser stops there; the body is refused as not JSON).
    if (bytes.contains('\0')) return;
    std::string expected;
    const std::optional<Json> want = reference(bytes, expected);
    check(want.has_value() == parsed.has_value());
    if (want) check(*want == *parsed);
    else check(expected == refusal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: head(bytes); break;
    case 1: body(bytes); break;
    default: {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        if (end < 0) {
            head(bytes);
        } else {
            head(bytes.left(end));
            body(bytes.mid(end + 4));
        }
    }
    }
    return 0;
}
