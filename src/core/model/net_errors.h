#pragma once

#include <stdexcept>
#include <string>

namespace velto {

// Errors of the HTTP transport and of reply decoding. The two network clients throw their own
// protocol exceptions (A2aException, CloudException) and let these pass through unchanged, so
// that a caller can tell a refused connection from a bad status or a malformed body.

// The connection failed: refused, reset, dropped in the middle of a reply, or the client was
// closed while the request was running.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const std::string &message)
        : std::runtime_error("NetworkError: " + message) {}
};

// A request that carries its own time limit waited that long without an answer.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string &message)
        : std::runtime_error("TimeoutError: " + message) {}
};

// A reply body that is not JSON text.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string &message)
        : std::runtime_error("FormatException: " + message) {}
};

// A JSON reply whose shape or value types are not the expected ones.
class TypeError : public std::runtime_error {
public:
    explicit TypeError(const std::string &message) : std::runtime_error("TypeError: " + message) {}
};

}  // namespace velto
