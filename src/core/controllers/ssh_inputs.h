#pragma once

#include <optional>
#include <string>

namespace velto {

// The four SSH inputs of the setup wizard, as the facade takes them.
struct SshSettings {
    std::string user;
    std::optional<std::string> password;
    int port = 0;
    std::optional<std::string> keyFilePath;
};

// User: surrounding blanks removed. Password: exactly as typed, absent when empty. Port: blanks
// removed, read as a decimal integer, 0 when empty or not a number. Identity file: blanks
// removed, absent when that leaves nothing.
SshSettings parseSshInputs(const std::string &user, const std::string &password, const std::string &port,
                           const std::string &keyFile);

}  // namespace velto
