// The session service under hostile requests, as an attacker on the same network would send
// them: each is answered with an error, memory stays bounded, and the service keeps serving.
// The crashes and wedges run against the fennor-session program; the time-outs and caps
// against the service in this process with short limits.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>

#include <fstream>
#include <sstream>
#include <thread>

#include "model/json.h"
#include "model/json_decode.h"
#include "session/embedded_session.h"
#include "session/session_service.h"
#include "support/raw_http.h"

using namespace velto;
using velto::test::RawAnswer;
using velto::test::RawConnection;
using velto::test::rawExchange;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "hostile-test-token";

// fennor-session on 127.0.0.1 and a free port, on an SQLite file of its own.
class SessionProgram {
public:
    // `openFiles` ("SOFT:HARD"), when given, starts the program under that open-file limit.
    explicit SessionProgram(const QString &openFiles = {}) {
        const QString program = qEnvironmentVariable("VELTO_BUILD_DIR") + QStringLiteral("/src/session/fennor-session");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELTO_SESSION_TOKEN"), QString::fromStdString(kToken));
        m_process.setProcessEnvironment(env);
        const QStringList args = {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--db"),
                                  m_dir.filePath(QStringLiteral("s.sqlite"))};
        if (openFiles.isEmpty())
            m_process.start(program, args);
        else  // prlimit runs the program in its own process
            m_process.start(QStringLiteral("prlimit"), QStringList{QStringLiteral("--nofile=") + openFiles, program} + args);
        if (!m_process.waitForReadyRead(20000)) return;
        const QString line = QString::fromUtf8(m_process.readLine());
        m_port = line.section(' ', 3, 3).section(':', 2, 2).toInt();
    }
    ~SessionProgram() {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) m_process.kill();
        m_process.waitForFinished(5000);
    }
    int port() const { return m_port; }
    long pid() const { return long(m_process.processId()); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

std::string request(const std::string &method, const std::string &path, const std::string &body,
                    const std::string &extraHeaders = {}, bool token = true) {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (token) out += "Authorization: Bearer " + kToken + "\r\n";
    out += extraHeaders;
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
}

std::string detailOf(const RawAnswer &answer) {
    const Json body = Json::parse(answer.body, nullptr, false);
    return body.is_object() && body["detail"].is_string() ? body["detail"].get<std::string>() : "(no detail) " + answer.all.substr(0, 200);
}

// The service answers a plain request on a fresh connection.
void expectServing(int port, const char *from = "127.0.0.1") {
    const RawAnswer health = rawExchange(port, request("GET", "/api/v1/health", ""), 10s, from);
    EXPECT_EQ(health.status, 200) << health.all.substr(0, 300);
}

}  // namespace

// The depth limit scans the text before the parse: brackets inside strings (escaped quotes
// among them) do not count, the limit itself passes and one more is refused, and text that
// breaks before its deep part stays a syntax error.
TEST(SessionHostile, DepthLimitCountsOnlyContainersOutsideStrings) {
    const auto nest = [](int depth, const std::string &inner) {
        return std::string(std::size_t(depth), '[') + inner + std::string(std::size_t(depth), ']');
    };
    const std::string deepText = "\"" + std::string(200, '[') + "\"";
    struct Case {
        const char *what;
        std::string text;
        const char *outcome;  // "parsed", "too deep", "not JSON"
    };
    const std::vector<Case> cases = {
        {"64 levels", nest(64, "1"), "parsed"},
        {"65 levels", nest(65, "1"), "too deep"},
        {"brackets inside a string", nest(63, deepText), "parsed"},
        {"an escaped quote before brackets in a string", "{\"a\":\"\\\"" + std::string(200, '{') + "\"}", "parsed"},
        {"an escaped backslash ends the string", nest(64, "\"\\\\\""), "parsed"},
        {"deep containers after a string that ends in an escaped backslash",
         "[\"\\\\\"," + nest(64, "1") + "]", "too deep"},
        {"deep containers after a string with an escaped quote", "[\"\\\"\"," + nest(64, "1") + "]", "too deep"},
        {"a syntax error before the deep part", "[1,}" + nest(100, "1"), "not JSON"},
        {"a string cut after a backslash", "[\"abc\\", "not JSON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string outcome;
        try {
            outcome = json_decode::parseLimited(c.text) ? "parsed" : "not JSON";
        } catch (const json_decode::JsonTooDeep &) {
            outcome = "too deep";
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    // The values are the parser's own.
    const std::string list = R"({"results":[{"a":1,"b":[2,3]},{"a":"[{x"},null]})";
    EXPECT_EQ(json_decode::parseLimited(list).value(), Json::parse(list));
}

TEST(SessionHostile, CrashesAndWedgesAreRefusedAndTheProgramKeepsServing) {
    SessionProgram service;
    ASSERT_GT(service.port(), 0);
    const int port = service.port();
    ASSERT_EQ(rawExchange(port, request("POST", "/api/v1/sessions", R"({"session_id":"h1","cluster_ips":["10.0.0.1"]})")).status,
              200);
    const std::string nested = std::string(50000, '[') + std::string(50000, ']');
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        const char *detail;
    };
    const std::vector<Case> cases = {
        {"a value nested 50,000 deep followed by another key",
         request("POST", "/api/v1/sessions", "{\"cluster_ips\":" + nested + ",\"session_id\":\"x\"}"), 422, "nested deeper"},
        {"the same on a submission",
         request("POST", "/api/v1/sessions/h1/steps/R1/submit", "{\"step\":\"R1\",\"round\":1,\"results\":[{\"test_id\":\"t\",\"node\":\"n\",\"data\":" + nested + "}]}"),
         422, "nested deeper"},
        {"round 10^7", request("POST", "/api/v1/sessions/h1/steps/R1/submit", R"({"step":"R1","round":10000000,"results":[]})"), 422,
         "round"},
        {"round 2^63-1",
         request("POST", "/api/v1/sessions/h1/steps/R1/submit", R"({"step":"R1","round":9223372036854775807,"results":[]})"), 422,
         "round"},
        {"two Content-Length headers that differ",
         "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
             "\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
         400, "conflicting Content-Length"},
        {"a chunked body", "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                               "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         501, "Transfer-Encoding"},
        {"a 4 MiB header", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4 << 20, 'a') + "\r\n\r\n", 431,
         "head is larger"},
        {"a body over the limit, announced", "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                                                 "\r\nContent-Length: 1099511627776\r\n\r\n{",
         413, "body is larger"},
    };
    for (const Case &c : cases) {
        const RawAnswer answer = rawExchange(port, c.bytes, 20s);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.all.substr(0, 300);
        EXPECT_NE(detailOf(answer).find(c.detail), std::string::npos) << c.what << ": " << detailOf(answer);
        ASSERT_TRUE(service.running()) << c.what;
    }
    // Round 1 is still taken after the refused rounds (a huge one once wedged the session).
    const RawAnswer first =
        rawExchange(port, request("POST", "/api/v1/sessions/h1/steps/R1/submit", R"({"step":"R1","round":1,"results":[]})"));
    EXPECT_EQ(first.status, 200) << first.all;
    // HEAD answers the head alone.
    const RawAnswer head = rawExchange(port, request("HEAD", "/api/v1/health", ""));
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("Content-Length: 15"), std::string::npos) << head.head;
    EXPECT_EQ(head.all.substr(head.all.find("\r\n\r\n") + 4), "");
    // A client that waits for leave to send its body gets "100 Continue" after the head, and
    // one without the token is refused before it sends anything.
    {
        const std::string body = R"({"session_id":"h2","cluster_ips":["10.0.0.2"]})";
        RawConnection waiting(port);
        waiting.send("POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                     "\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        const RawAnswer leave = waiting.receiveOne(5s);
        EXPECT_EQ(leave.status, 100) << leave.all;
        waiting.send(body);
        const RawAnswer created = waiting.receive(5s);
        EXPECT_NE(created.all.find("HTTP/1.1 200 OK"), std::string::npos) << created.all;
        const RawAnswer refused = rawExchange(port, "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                                    "Content-Length: 1000000\r\n\r\n");
        EXPECT_EQ(refused.status, 401) << refused.all;
    }
    expectServing(port);
    EXPECT_TRUE(service.running());
}

TEST(SessionHostile, BodiesWithoutTheTokenAreNeverHeld) {
    SessionProgram service;
    ASSERT_GT(service.port(), 0);
    const long before = velto::test::peakResidentKiB(service.pid());
    ASSERT_GT(before, 0);
    // 256 MiB announced and sent without a token: refused on the head, the body discarded.
    RawConnection c(service.port());
    ASSERT_TRUE(c.connected());
    c.send("POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n");
    const std::string chunk(1 << 20, 'x');
    int sent = 0;
    while (sent < 256 && c.send(chunk)) ++sent;
    const RawAnswer answer = c.receive(5s);
    // The refusal was written before the body; the client may see it or a reset.
    if (answer.status != 0) {
        EXPECT_EQ(answer.status, 401);
        EXPECT_NE(detailOf(answer).find("access token"), std::string::npos);
    }
    const long after = velto::test::peakResidentKiB(service.pid());
    EXPECT_LT(after - before, 32 * 1024) << "peak memory grew from " << before << " to " << after << " KiB after " << sent
                                         << " MiB were sent";
    expectServing(service.port());
}

TEST(SessionHostile, IdleAndSlowClientsAreClosedAndCapped) {
    QTemporaryDir dir;
    session::ServiceOptions options;
    options.database = dir.filePath(QStringLiteral("s.sqlite"));
    options.token = QByteArray::fromStdString(kToken);
    options.http.headTimeoutMs = 1000;
    options.http.idleTimeoutMs = 1500;
    options.http.maxConnectionsPerClient = 8;
    options.http.maxConnections = 16;
    session::EmbeddedSessionService service(options);
    const int port = QUrl(service.url()).port();

    // One address holds its share; the next connection from it is answered 503, another
    // address is served.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
    std::this_thread::sleep_for(200ms);
    const RawAnswer over = rawExchange(port, request("GET", "/api/v1/health", ""), 5s, "127.0.0.2");
    EXPECT_EQ(over.status, 503) << over.all;
    EXPECT_NE(detailOf(over).find("too many connections"), std::string::npos);
    expectServing(port, "127.0.0.1");

    // The total cap: 8 more from a third address fill it, a fourth address is refused. (The
    // service first sees the served client's connection close.)
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.3"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rawExchange(port, request("GET", "/api/v1/health", ""), 5s, "127.0.0.4").status, 503);

    // Idle connections are closed after the idle time-out, and the service takes clients again.
    for (auto &c : idle) {
        const RawAnswer closed = c->receive(5s);
        EXPECT_TRUE(closed.closed);
        EXPECT_EQ(closed.all, "");
    }
    idle.clear();
    expectServing(port, "127.0.0.4");

    // A head sent a piece at a time is answered 408 once its time-out passes.
    RawConnection slow(port, "127.0.0.5");
    slow.send("GET /api/v1/health HTTP/1.1\r\n");
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
        std::this_thread::sleep_for(100ms);
        cut = !slow.send("X-Slow: 1\r\n");
    }
    const RawAnswer timedOut = slow.receive(5s);
    EXPECT_EQ(timedOut.status, 408) << timedOut.all;
    EXPECT_TRUE(cut || timedOut.closed);
    expectServing(port);
}

TEST(SessionHostile, TheProgramRaisesItsOpenFileLimit) {
    // Every client connection is a descriptor: started under a soft limit of 256, the program
    // raises it to the hard limit before it listens.
    SessionProgram service(QStringLiteral("256:8192"));
    ASSERT_GT(service.port(), 0);
    std::ifstream limits("/proc/" + std::to_string(service.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "8192") << line;
    EXPECT_EQ(hard, "8192") << line;
    expectServing(service.port());
}
