#pragma once

#include <optional>
#include <string>

#include "clients/ssh/ssh_target.h"

namespace velto {

// The four SSH inputs of the setup wizard as the facade takes them. User: surrounding blanks
// removed. Password: exactly as typed, absent when empty. Port: blanks removed, read as a
// decimal integer, 0 when empty or not a number. Identity file: blanks removed, absent when
// that leaves nothing.
SshSettings parseSshInputs(const std::string &user, const std::string &password, const std::string &port,
                           const std::string &keyFile);

}  // namespace velto
