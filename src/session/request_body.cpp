#include "session/request_body.h"

#include "session/body_text.h"

namespace velto::session {

Json parseRequestBody(const QByteArray &bytes) {
    // Checked by the same reader as the large requests (one grammar, one set of refusals),
    // then built. The reader also refuses a NUL byte outside a text, where a tree parser of
    // NUL-terminated text would stop and accept whatever came before it.
    const BodyText text(bytes);
    return Json::parse(text.text());
}

}  // namespace velto::session
