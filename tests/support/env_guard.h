#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace velto::test {

// Sets (or, with no value, unsets) an environment variable for the guard's lifetime and puts
// back what was there before, also when an assertion ends the test early.
class EnvGuard {
public:
    explicit EnvGuard(const char *name) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {}
    EnvGuard(const char *name, const QByteArray &value) : EnvGuard(name) { qputenv(m_name, value); }
    ~EnvGuard() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

}  // namespace velto::test
