#pragma once

#include <cstdint>

namespace velto {

// Raises this process's soft limit of open files to its hard limit (at most 1,048,576). Every
// node of a run holds a few descriptors at once (an ssh process's pipes, a tunnel, a
// connection to its agent), so a cluster of a few hundred nodes passes the usual soft limit
// of 1,024. Answers the soft limit in force afterwards; a refusal is logged, never fatal.
std::uint64_t raiseOpenFileLimit();

}  // namespace velto
