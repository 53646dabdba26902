#pragma once

#include <QByteArray>

#include "model/json.h"

namespace velto::session {

// The JSON object of a request body. Throws RequestError(422) for text that is not JSON, is
// nested deeper than json_decode::kMaxJsonDepth (refused before the value is built), is not an
// object, or holds a NUL character in any key or text (PostgreSQL cannot store one, so it is
// refused alike on every database). The checks are BodyText's.
Json parseRequestBody(const QByteArray &bytes);

}  // namespace velto::session
