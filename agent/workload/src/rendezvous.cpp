#include "rendezvous.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::workload {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

bool sendLine(int fd, const std::string &line) {
    std::string s = line + "\n";
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// One line from fd before the deadline; a line longer than 1 MiB is refused.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0) return std::nullopt;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
        if (line.size() > (1u << 20)) return std::nullopt;
    }
}

}  // namespace

Rendezvous::Rendezvous(std::string master, int port, int worldSize, int rank)
    : m_master(std::move(master)), m_port(port), m_worldSize(worldSize), m_rank(rank) {}

Rendezvous::~Rendezvous() {
    for (int fd : m_peers)
        if (fd >= 0) close(fd);
    if (m_listen >= 0) close(m_listen);
    if (m_toMaster >= 0) close(m_toMaster);
}

std::optional<std::vector<std::string>> Rendezvous::meet(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> addresses(static_cast<std::size_t>(m_worldSize));
    addresses[0] = m_master;
    if (m_rank == 0) {
        m_peers.assign(static_cast<std::size_t>(m_worldSize), -1);
        m_listen = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1, zero = 0;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(m_listen, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(m_port));
        if (bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0) {
            m_error = "rendezvous: cannot listen on port " + std::to_string(m_port) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        int joined = 1;
        while (joined < m_worldSize) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0) break;
            sockaddr_in6 from{};
            socklen_t len = sizeof from;
            int fd = accept4(m_listen, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto hello = readLine(fd, std::min(deadline, Clock::now() + std::chrono::seconds(10)));
            int rank = -1;
            if (hello && hello->rfind("rank ", 0) == 0) rank = std::atoi(hello->c_str() + 5);
            if (rank < 1 || rank >= m_worldSize || m_peers[static_cast<std::size_t>(rank)] >= 0) {
                close(fd);
                continue;
            }
            char host[INET6_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET6, &from.sin6_addr, host, sizeof host);
            std::string h = host;
            if (h.rfind("::ffff:", 0) == 0) h = h.substr(7);
            addresses[static_cast<std::size_t>(rank)] = h;
            m_peers[static_cast<std::size_t>(rank)] = fd;
            ++joined;
        }
        if (joined < m_worldSize) {
            std::string missing;
            for (int r = 1; r < m_worldSize; ++r)
                if (m_peers[static_cast<std::size_t>(r)] < 0) missing += (missing.empty() ? "" : ", ") + std::to_string(r);
            m_error = "rendezvous did not complete within " + std::to_string(limit.count() / 1000) + " s: " +
                      std::to_string(joined) + " of " + std::to_string(m_worldSize) + " nodes arrived (missing rank " + missing + ")";
            return std::nullopt;
        }
        std::string list = "go";
        for (const auto &a : addresses) list += " " + a;
        for (int r = 1; r < m_worldSize; ++r) sendLine(m_peers[static_cast<std::size_t>(r)], list);
        return addresses;
    }
    // Other ranks: connect until the limit, then wait for the list.
    while (msLeft(deadline) > 0) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(m_master.c_str(), std::to_string(m_port).c_str(), &hints, &res) == 0) {
            for (addrinfo *ai = res; ai && m_toMaster < 0; ai = ai->ai_next) {
                int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
                if (fd < 0) continue;
                if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) m_toMaster = fd;
                else close(fd);
            }
            freeaddrinfo(res);
        }
        if (m_toMaster >= 0) break;
        usleep(static_cast<useconds_t>(std::min(500, msLeft(deadline)) * 1000));
    }
    if (m_toMaster < 0 || !sendLine(m_toMaster, "rank " + std::to_string(m_rank))) {
        m_error = "rendezvous did not complete within " + std::to_string(limit.count() / 1000) + " s: rank 0 at " + m_master +
                  ":" + std::to_string(m_port) + " not reachable";
        return std::nullopt;
    }
    auto go = readLine(m_toMaster, deadline);
    if (!go || go->rfind("go ", 0) != 0) {
        m_error = "rendezvous did not complete within " + std::to_string(limit.count() / 1000) + " s: rank 0 (" + m_master +
                  ") did not see all " + std::to_string(m_worldSize) + " nodes";
        return std::nullopt;
    }
    std::vector<std::string> got;
    std::size_t pos = 3;
    while (pos <= go->size()) {
        auto sp = go->find(' ', pos);
        got.push_back(go->substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    if (static_cast<int>(got.size()) != m_worldSize) {
        m_error = "rendezvous: rank 0 sent " + std::to_string(got.size()) + " addresses for " + std::to_string(m_worldSize) + " ranks";
        return std::nullopt;
    }
    return got;
}

std::optional<std::string> Rendezvous::exchange(const std::string &mine, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (m_rank == 0) {
        std::vector<std::string> all = {mine};
        for (int r = 1; r < m_worldSize; ++r) {
            auto line = readLine(m_peers[static_cast<std::size_t>(r)], deadline);
            if (!line) {
                m_error = "rank " + std::to_string(r) + " did not hand in its result";
                return std::nullopt;
            }
            all.push_back(*line);
        }
        // A fault on any node first, then a tool that failed on any node, then a complete
        // result, then the first other answer.
        std::string chosen;
        for (const char *kind : {"fault ", "failed ", "ok ", ""})
            for (const auto &line : all)
                if (chosen.empty() && !line.empty() && line.rfind(kind, 0) == 0 && line != "missing ") chosen = line;
        for (int r = 1; r < m_worldSize; ++r) sendLine(m_peers[static_cast<std::size_t>(r)], chosen);
        return chosen;
    }
    if (!sendLine(m_toMaster, mine)) {
        m_error = "rank 0 went away before the results were gathered";
        return std::nullopt;
    }
    auto line = readLine(m_toMaster, deadline);
    if (!line) m_error = "rank 0 sent no result within the limit";
    return line;
}

std::optional<std::vector<std::string>> Rendezvous::gather(const std::string &mine, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> all;
    if (m_rank == 0) {
        all.push_back(mine);
        for (int r = 1; r < m_worldSize; ++r) {
            auto line = readLine(m_peers[static_cast<std::size_t>(r)], deadline);
            if (!line) {
                m_error = "rank " + std::to_string(r) + " did not hand in its figures";
                return std::nullopt;
            }
            all.push_back(*line);
        }
        for (int r = 1; r < m_worldSize; ++r)
            for (const auto &line : all) sendLine(m_peers[static_cast<std::size_t>(r)], line);
        return all;
    }
    if (!sendLine(m_toMaster, mine)) {
        m_error = "rank 0 went away before the figures were gathered";
        return std::nullopt;
    }
    for (int r = 0; r < m_worldSize; ++r) {
        auto line = readLine(m_toMaster, deadline);
        if (!line) {
            m_error = "rank 0 sent no figures within the limit";
            return std::nullopt;
        }
        all.push_back(*line);
    }
    return all;
}

}  // namespace velto::workload
