#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto::workload {

// The nodes of a multi-node test meet before the launcher starts and again after it ended.
// Rank 0 listens on `port`; every other rank connects to MASTER_ADDR:port (retrying until the
// limit) and says which rank it is. Once all WORLD_SIZE ranks are there, rank 0 answers each
// with the list of addresses in rank order (its own is MASTER_ADDR, the others as their
// connections came from). At the end every rank hands in its verdict ("fault ...", "failed
// ...", "ok ...", "missing ..."); rank 0 sends all of them the first fault, else the first
// failure, else the first result, else the first other answer.
class Rendezvous {
public:
    Rendezvous(std::string master, int port, int worldSize, int rank);
    ~Rendezvous();
    Rendezvous(const Rendezvous &) = delete;
    Rendezvous &operator=(const Rendezvous &) = delete;

    // The addresses of all ranks, or nullopt when the group was not complete within `limit`
    // (the reason in error()).
    std::optional<std::vector<std::string>> meet(std::chrono::milliseconds limit);
    // The result line the group agrees on ("" when no rank had one).
    std::optional<std::string> exchange(const std::string &mine, std::chrono::milliseconds limit);
    // Every rank's line in rank order, on every rank (rank 0 gathers them and sends the list
    // back), or nullopt when a rank did not hand its line in within `limit`.
    std::optional<std::vector<std::string>> gather(const std::string &mine, std::chrono::milliseconds limit);
    const std::string &error() const { return m_error; }

private:
    std::string m_master;
    int m_port, m_worldSize, m_rank;
    int m_listen = -1;
    std::vector<int> m_peers;  // rank 0: one socket per rank (index = rank; 0 unused)
    int m_toMaster = -1;       // other ranks
    std::string m_error;
};

}  // namespace velto::workload
