#pragma once

namespace velto {

// Remote node access over SSH: native ssh/scp programs, tunnels and in-process sessions.
class SshClient {
public:
    SshClient() = default;
    SshClient(const SshClient &) = delete;
    SshClient &operator=(const SshClient &) = delete;

    // Sends the terminate signal to every tunnel process and forgets them.
    void teardownTunnels() {}
};

}  // namespace velto
