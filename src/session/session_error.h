#pragma once

#include <stdexcept>
#include <string>

namespace velto::session {

// A refusal of one request: the HTTP status and the "detail" text the client reads.
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string &detail) : std::runtime_error(detail), m_status(status) {}
    int status() const noexcept { return m_status; }

private:
    int m_status;
};

// A failure of the database itself (connection lost, disk full, constraint the code did not
// expect). Answered with 500; the transaction is rolled back, so nothing is stored half.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velto::session
