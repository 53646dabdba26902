#pragma once

// Exit codes of every fennor-cli command.
namespace velto::cli {

inline constexpr int kExitOk = 0;       // success: written, every node reachable, run passed
inline constexpr int kExitFailed = 1;   // the work failed: a node unreachable, a run failed, a file unreadable
inline constexpr int kExitUsage = 2;    // bad usage or malformed input; nothing was done

}  // namespace velto::cli
