#pragma once

#include <stdexcept>
#include <string>

namespace velto {

// A missing precondition, e.g. an operation that needs the node list before one was
// submitted. Its text form is "Bad state: " followed by the message.
class BadStateError : public std::runtime_error {
public:
    explicit BadStateError(const std::string &message)
        : std::runtime_error("Bad state: " + message), m_message(message) {}
    const std::string &message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// An operation that this build does not provide yet. Distinct from every protocol error so
// that nothing can mistake it for a real answer.
class NotAvailableError : public std::runtime_error {
public:
    explicit NotAvailableError(const std::string &operation)
        : std::runtime_error(operation + " is not available in this build") {}
};

// Text form of any exception, as shown to the operator.
inline std::string errorText(const std::exception &e) { return e.what(); }

}  // namespace velto
