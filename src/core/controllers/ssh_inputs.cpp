/*
 * Turns the wizard's raw SSH text fields into settings, trimming user, port and key path, and
 * reading the port as a signed decimal number.
 */
#include "controllers/ssh_inputs.h"

#include <charconv>
#include <QString>

namespace velto {

namespace {
std::string trimmed(const std::string &text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

int parsePort(const std::string &text) {
    std::string digits = trimmed(text);
    if (digits.empty()) return 0;
    // A single leading sign is allowed; "-22" passes the digit check and is returned as -22, while
    // "+" or "-" alone gives 0.
    std::size_t start = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (start == digits.size()) return 0;
    for (std::size_t i = start; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9') return 0;
    int value = 0;
    // The '+' is skipped because from_chars does not accept it, while it does read a leading '-'.
    const char *first = digits.data() + (digits[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), value);
    // A value outside int, such as "99999999999", gives 0.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;  // overflow
    return value;
}
}  // namespace

SshSettings parseSshInputs(const std::string &user, const std::string &password, const std::string &port,
                           const std::string &keyFile) {
    SshSettings settings;
    settings.user = trimmed(user);
    // The password is kept untrimmed, since blanks may be part of it.
    if (!password.empty()) settings.password = password;
    settings.port = parsePort(port);
    const std::string key = trimmed(keyFile);
    if (!key.empty()) settings.keyFilePath = key;
    return settings;
}

}  // namespace velto
