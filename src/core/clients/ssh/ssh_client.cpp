/*
 * Runs operations on cluster nodes either through the system's ssh and scp programs or through an
 * in-process session on a worker thread, chosen per call by the resolved target's useNative flag.
 * Each public operation first resolves the target from the merged SSH config, refuses a host that
 * fails isSafeHost, builds one shell command and runs it, then reads the result. A failed native
 * run whose output reports a name-resolution error is retried once through the operator's login
 * shell. Uploads go into a mktemp staging directory whose name is checked before use and which the
 * consuming command removes. Remote scripts report missing programs with a marker line that
 * missingToolError turns into an operator message.
 */
#include "clients/ssh/ssh_client.h"

#include <algorithm>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include "clients/ssh/ssh_process.h"
#include "clients/ssh/ssh_session.h"
#include "model/errors.h"

namespace velto {

using namespace std::chrono_literals;
using ssh_detail::ResolvedSshTarget;

namespace {

// Serializes every appendDebugLog call, across all clients and threads, so that a rotation and an
// append never interleave.
std::mutex g_logMutex;

// Whitespace is trimmed before conversion; byte arrays are read as UTF-8.
std::string trimmed(const QString &s) { return s.trimmed().toStdString(); }
std::string trimmed(const QByteArray &b) { return QString::fromUtf8(b).trimmed().toStdString(); }
QString orNone(const std::optional<QString> &v) { return v ? *v : QStringLiteral("<none>"); }

// The failure answered when a node address could be read as an option or holds characters
// that a shell or the programs would interpret.
SshResult unsafeHostResult(const QString &host) {
    // Most operations answer this result; setupTunnel and forwardAgentPort throw a BadStateError
    // carrying its error text instead.
    return SshResult::failure("Refused node address \"" + ssh_detail::printableForError(host).toStdString() +
                              "\": an address may hold only letters, digits, '.', '-', '_' and ':' and may "
                              "not begin with '-'");
}

// The known-hosts file of the operator, used by in-process sessions.
std::optional<QString> knownHostsFile() {
    const auto home = ssh_detail::resolveHomeDir();
    // Without a home directory the session gets no known-hosts file at all (nullopt), not an empty
    // path.
    if (!home) return std::nullopt;
    return *home + QStringLiteral("/.ssh/known_hosts");
}

// Maps uname -m output onto the names used elsewhere: "x86_64" becomes "amd64", and "aarch64" or
// "arm64" become "arm64"; any other text, say "riscv64", passes through trimmed but otherwise
// unchanged.
QString normalizeArch(const QString &raw) {
    const QString a = raw.trimmed();
    if (a == QLatin1String("x86_64")) return QStringLiteral("amd64");
    if (a == QLatin1String("aarch64") || a == QLatin1String("arm64")) return QStringLiteral("arm64");
    return a;
}

QString normalizeVendor(const QString &raw) {
    // Case is folded first, so "NVIDIA\n" gives "nvidia"; empty output, an error text or any other
    // vendor gives "unknown".
    const QString v = raw.trimmed().toLower();
    if (v == QLatin1String("nvidia") || v == QLatin1String("amd")) return v;
    return QStringLiteral("unknown");
}

// A node id reaches the launch command; only plain names are let through.
bool isSafeNodeId(const std::string &id) {
    // An empty id or a leading '-' is refused as well as any character outside letters, digits,
    // '-', '_' and '.': "gpu-01.a" passes, while "n 1" and "a;b" fail.
    if (id.empty() || id.front() == '-') return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

bool isSafeFileName(const QString &name) {
    // "." and ".." would name directories, not files; the loop compares code units with ASCII
    // ranges, so letters outside ASCII are refused even where QChar would call them letters.
    if (name.isEmpty() || name.startsWith('-') || name == "." || name == "..") return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
              u == '-' || u == '_' || u == '+'))
            return false;
    }
    return true;
}

using Job = std::function<SshResult(ssh_detail::InProcessSession &)>;

// Runs one in-process operation on a worker thread: connect, the job, close. Every failure
// becomes a result with empty outputs and the error's text.
QCoro::Task<SshResult> runSessionJob(ResolvedSshTarget target, std::chrono::milliseconds timeout, Job job) {
    // Resolved on the calling thread, before the work moves to the pool.
    auto knownHosts = knownHostsFile();
    // The lambda owns moved copies of everything it needs, so the worker thread touches no caller
    // state; the session is built, connected and destroyed inside the worker, which closes it on
    // every way out.
    auto work = [target = std::move(target), timeout, knownHosts = std::move(knownHosts),
                 job = std::move(job)]() -> SshResult {
        try {
            ssh_detail::InProcessSession session(target, timeout, knownHosts);
            session.connect();
            return job(session);
        } catch (const std::exception &e) {
            // The exception's text becomes the result's error; stdout and stderr stay empty.
            return SshResult::failure(e.what());
        } catch (...) {
            return SshResult::failure("unknown SSH error");
        }
    };
    // The job runs on the session thread pool; co_await on the QFuture suspends this coroutine
    // until the job finishes, so the caller's thread is not blocked.
    QFuture<SshResult> future = QtConcurrent::run(&ssh_detail::sessionThreadPool(), std::move(work));
    SshResult result = co_await future;
    co_return result;
}

QString errorFromRun(const QString &prefix, int exitCode, const QString &out, const QString &err,
                     const std::optional<QString> &home, const std::optional<QString> &cfg, const QString &exe) {
    QString message = err.trimmed();
    if (message.isEmpty()) message = out.trimmed();
    const QString bracket =
        QStringLiteral(" [home=%1, cfg=%2, exe=%3]").arg(orNone(home), orNone(cfg), exe);
    if (!message.isEmpty()) return message + bracket;
    return prefix + QString::number(exitCode) + bracket;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------

SshClient::SshClient() : SshClient(Options{}) {}
// The stored options supply the login shell used for retries and the two debug log paths.
SshClient::SshClient(Options options) : m_options(std::move(options)) {}
SshClient::~SshClient() = default;

// ---- targets ------------------------------------------------------------------------------

QCoro::Task<ResolvedSshTarget> SshClient::targetFor(std::string rawHost, SshSettings settings) {
    // The raw host goes to resolveTarget; the normalized form only selects the config entries. The
    // config file is read again on each call, so an edit to it applies to the next operation.
    const QString host = QString::fromStdString(rawHost);
    const QString normalized = ssh_detail::normalizeHost(host);
    const auto entries = ssh_detail::loadSshConfigEntries();
    const auto config = ssh_detail::mergeConfigForHost(entries, normalized);
    co_return ssh_detail::resolveTarget(host, config, settings, ssh_detail::resolveHomeDir());
}

// ---- native programs ----------------------------------------------------------------------

QString SshClient::shellQuote(const QString &text) {
    QString q = text;
    // Each embedded quote closes the quoted run, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

bool SshClient::shouldRetryInShell(const QString &stderrText, const QString &stdoutText) {
    // Both streams are searched without regard to case; only name-resolution messages cause a
    // retry: "ssh: Could not resolve hostname n4" matches, "Permission denied" does not.
    const QString all = (stderrText + QLatin1Char('\n') + stdoutText).toLower();
    return all.contains(QLatin1String("could not resolve hostname")) ||
           all.contains(QLatin1String("nodename nor servname provided")) ||
           all.contains(QLatin1String("name or service not known"));
}

QString SshClient::debugLogDirectory() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative or empty XDG_STATE_HOME is ignored in favour of ~/.local/state.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
    const QString dir = base + QStringLiteral("/velto-fennor");
    // The directory is created if needed and restricted to its owner (0700) on every call.
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

QString SshClient::defaultDebugLogPath(const QString &fileName) {
    const QString flag = qEnvironmentVariable("VELTO_SSH_DEBUG").trimmed().toLower();
    // Only "1" or "true" (trimmed, any case) turn logging on; otherwise the empty path tells
    // appendDebugLog to do nothing.
    if (flag != QLatin1String("1") && flag != QLatin1String("true")) return {};
    return debugLogDirectory() + QLatin1Char('/') + fileName;
}

void SshClient::appendDebugLog(const QString &path, const QString &text) const {
    if (path.isEmpty()) return;
    std::lock_guard lock(g_logMutex);
    // One entry is bounded too: a remote program's output is cut.
    QByteArray bytes = text.toUtf8();
    constexpr qsizetype kMaxEntry = 16 * 1024;
    // Each entry is capped at 16 KiB: a 20000-byte entry keeps its first 16384 bytes followed by
    // the "[cut]" marker.
    if (bytes.size() > kMaxEntry) bytes = bytes.left(kMaxEntry) + "\n  [cut]\n\n";
    const QFileInfo info(path);
    // When the existing file plus this entry would pass kDebugLogMaxBytes, the file becomes ".1",
    // replacing any older ".1", so at most two log files exist.
    if (info.exists() && info.size() + bytes.size() > kDebugLogMaxBytes) {
        const QString previous = path + QStringLiteral(".1");
        QFile::remove(previous);
        QFile::rename(path, previous);
    }
    // Created for the user alone, before anything is written to it.
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link at the path and O_CLOEXEC keeps the descriptor out of
    // child processes; the 0600 mode applies only to a new file, hence the fchmod that follows for
    // an existing one.
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    // Partial writes are continued; an error or a zero-byte write ends the entry silently, so
    // logging trouble never changes an operation's outcome.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, std::size_t(left));
        if (n <= 0) break;
        data += n;
        left -= n;
    }
    ::close(fd);
}

// Quotes the program and every argument and hands the joined line to the configured login shell
// with -lc, so the shell's login profile (PATH included) applies to the retried program.
QCoro::Task<SshClient::ProcessResult> SshClient::runViaLoginShell(QStringList args, QString executable,
                                                                   std::chrono::milliseconds timeout,
                                                                   QByteArray input) {
    QStringList pieces;
    pieces << shellQuote(executable);
    for (const QString &a : args) pieces << shellQuote(a);
    const auto home = ssh_detail::resolveHomeDir();
    QStringList shellArgs;
    shellArgs << QStringLiteral("-lc") << pieces.join(QLatin1Char(' '));
    // The same stdin bytes are fed again, so a retried run sees the input the first attempt saw.
    auto outcome = co_await ssh_detail::runProcess(m_options.loginShell, shellArgs, home, timeout, input);
    co_return ProcessResult{outcome.exitCode, outcome.stdOut, outcome.stdErr};
}

QCoro::Task<SshResult> SshClient::runNativeSsh(ResolvedSshTarget target, QString command,
                                                std::chrono::milliseconds timeout, QByteArray input) {
    // Resolved before the try block so that the exception message below can still name the
    // program.
    const QString exe = ssh_detail::sshExecutable();
    std::optional<QString> home;
    std::optional<QString> cfg;
    try {
        home = ssh_detail::resolveHomeDir();
        cfg = ssh_detail::sshConfigPath();
        // Base options come first, then the shared-connection options of the port-forward manager,
        // then the host, with the remote command as the last argument.
        QStringList args = ssh_detail::nativeSshBaseArgs(target, timeout);
        args << m_portForwards.sharedConnectionArgs(target) << target.host << command;

        appendDebugLog(m_options.sshDebugLogPath,
                       QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + " runNativeSsh\n" +
                           "  exe: " + exe + "\n" + "  args: [" + args.join(QStringLiteral(", ")) + "]\n" +
                           "  timeout: " + QString::number(timeout.count() / 1000) + "s\n" +
                           "  HOME: " + (home ? *home : QStringLiteral("null")) + "\n");

        // The debug entry above lists the full argument vector before the program starts; this one
        // adds its outcome.
        auto run = co_await ssh_detail::runProcess(exe, args, home, timeout, input);
        appendDebugLog(m_options.sshDebugLogPath, "  exitCode: " + QString::number(run.exitCode) + "\n" +
                                                     "  stdout: " + run.stdOut.trimmed() + "\n" +
                                                     "  stderr: " + run.stdErr.trimmed() + "\n\n");
        // Decides success and may retry through the login shell with the same arguments and input.
        SshResult result = co_await finishNativeRun(QStringLiteral("ssh"), run.exitCode, run.stdOut,
                                                     run.stdErr, args, exe, timeout, home, cfg, input);
        co_return result;
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        appendDebugLog(m_options.sshDebugLogPath, "  EXCEPTION: " + text + "\n\n");
        co_return SshResult::failure(QStringLiteral("native ssh failed (%1): %2 [home=%3, cfg=%4]")
                                         .arg(exe, text, orNone(home), orNone(cfg))
                                         .toStdString());
    }
}

// Maps a finished ssh or scp run onto its result: success on exit 0; otherwise one retry
// through the login shell when the output says the program or a name could not be found.
QCoro::Task<SshResult> SshClient::finishNativeRun(QString program, int exitCode, QString out, QString err,
                                                   QStringList args, QString exe,
                                                   std::chrono::milliseconds timeout, std::optional<QString> home,
                                                   std::optional<QString> cfg, QByteArray input) {
    // Exit 0 is success with trimmed outputs; on any non-zero code the outputs are kept beside the
    // error.
    if (exitCode == 0) co_return SshResult::ok(trimmed(out), trimmed(err));
    if (!shouldRetryInShell(err, out)) {
        co_return SshResult::failure(
            errorFromRun(program + QStringLiteral(" exit "), exitCode, out, err, home, cfg, exe).toStdString(),
            trimmed(out), trimmed(err));
    }
    // The retry reuses the arguments, program, timeout and input; "(shell)" in the prefix marks
    // errors that come from it.
    auto again = co_await runViaLoginShell(args, exe, timeout, input);
    if (again.exitCode == 0) co_return SshResult::ok(trimmed(again.stdOut), trimmed(again.stdErr));
    const QString error = errorFromRun(program + QStringLiteral("(shell) exit "), again.exitCode, again.stdOut,
                                       again.stdErr, home, cfg, exe);
    co_return SshResult::failure(error.toStdString(), trimmed(again.stdOut), trimmed(again.stdErr));
}

QCoro::Task<SshResult> SshClient::runNativeScp(ResolvedSshTarget target, QString localPath, QString remotePath,
                                                std::chrono::milliseconds timeout) {
    const QString exe = ssh_detail::scpExecutable();
    std::optional<QString> home;
    std::optional<QString> cfg;
    try {
        home = ssh_detail::resolveHomeDir();
        cfg = ssh_detail::sshConfigPath();
        // The login name becomes part of the destination argument, where a leading "-" would
        // be read as an option and "@", ":" or blanks would change the destination.
        static const QRegularExpression unsafeUser(QStringLiteral("^-|[\\s@:\\x00-\\x1f\\x7f]"));
        if (target.user.contains(unsafeUser))
            co_return SshResult::failure("Refused login name \"" +
                                         ssh_detail::printableForError(target.user).toStdString() +
                                         "\" for a copy: it may not begin with '-' or hold blanks, '@' or ':'");
        // scp takes its port with "-P", where ssh takes "-p"; the flag name is handed to the
        // shared argument builder.
        QStringList args = ssh_detail::nativeCommonArgs(target, timeout, "-P");
        args << m_portForwards.sharedConnectionArgs(target);
        // Without a login name the destination is "host:/path"; with one it is "ops@n1:/path".
        const QString dest = target.user.isEmpty() ? target.host + ":" + remotePath
                                                   : target.user + "@" + target.host + ":" + remotePath;
        args << localPath << dest;
        // scp gets no stdin input.
        auto run = co_await ssh_detail::runProcess(exe, args, home, timeout);
        SshResult result = co_await finishNativeRun(QStringLiteral("scp"), run.exitCode, run.stdOut,
                                                     run.stdErr, args, exe, timeout, home, cfg);
        co_return result;
    } catch (const std::exception &e) {
        co_return SshResult::failure(QStringLiteral("native scp failed (%1): %2 [home=%3, cfg=%4]")
                                         .arg(exe, QString::fromUtf8(e.what()), orNone(home), orNone(cfg))
                                         .toStdString());
    }
}

// ---- shared connections and forwards -----------------------------------------------------

void SshClient::beginSharedConnection(const std::string &host) { m_portForwards.beginSharedConnection(host); }

QCoro::Task<void> SshClient::endSharedConnection(std::string host, SshSettings settings) {
    // When releasing the shared connection answers false nothing more is done here.
    const std::string key = ssh_detail::normalizeHost(QString::fromStdString(host)).toStdString();
    if (!m_portForwards.releaseSharedConnection(key)) co_return;
    ResolvedSshTarget target;
    try {
        target = co_await targetFor(host, settings);
    } catch (const std::exception &) {
        // A target that no longer resolves leaves the connection forgotten rather than closed, so
        // this call never throws for resolution.
        m_portForwards.forgetSharedConnection(key);
        co_return;
    }
    co_await m_portForwards.closeSharedConnection(key, std::move(target));
}

QCoro::Task<int> SshClient::setupTunnel(std::string host, SshSettings settings) {
    // An open tunnel is answered before any resolution, so only a new tunnel checks the host; a
    // host that fails isSafeHost throws instead of answering a result.
    const std::optional<int> kept = co_await m_portForwards.reusableTunnel(host);
    if (kept) co_return *kept;
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) throw BadStateError(*unsafeHostResult(target.host).error);
    co_return co_await m_portForwards.openTunnel(std::move(host), target);
}

QCoro::Task<int> SshClient::forwardAgentPort(std::string host, SshSettings settings) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) throw BadStateError(*unsafeHostResult(target.host).error);
    // The agent port rides a shared native connection, so an in-process login is refused by
    // throwing.
    if (!target.useNative) throw BadStateError("no shared connection for an in-process login");
    co_return co_await m_portForwards.forwardAgentPort(std::move(host), target);
}

void SshClient::teardownTunnels() { m_portForwards.teardown(); }

// ---- in-process ---------------------------------------------------------------------------

QCoro::Task<SshResult> SshClient::runInProcess(ResolvedSshTarget target, QString command,
                                                std::chrono::milliseconds timeout) {
    // The session runs without a status pointer, so this result is a success whenever the session
    // does not throw, whatever the command's exit status.
    Job job = [command](ssh_detail::InProcessSession &s) { return SshResult::ok(trimmed(s.run(command))); };
    co_return co_await runSessionJob(std::move(target), timeout, std::move(job));
}

// ---- operations ---------------------------------------------------------------------------

QCoro::Task<SshResult> SshClient::testConnection(std::string host, SshSettings settings) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    // Ten seconds for both paths; the output holds the node's hostname and uname line.
    const QString command = QStringLiteral("hostname && uname -a");
    if (target.useNative) co_return co_await runNativeSsh(target, command, 10s);
    co_return co_await runInProcess(target, command, 10s);
}

QCoro::Task<SshResult> SshClient::runCommand(std::string host, SshSettings settings, std::string command,
                                             std::chrono::milliseconds timeout) {
    // Unlike the fixed probes, the caller chooses the timeout here.
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    const QString line = QString::fromStdString(command);
    SshResult r;
    if (target.useNative) r = co_await runNativeSsh(target, line, timeout);
    else r = co_await runInProcess(target, line, timeout);
    co_return r;
}

QCoro::Task<SshResult> SshClient::detectArch(std::string host, SshSettings settings) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    const QString command = QStringLiteral("uname -m");
    // (No co_await inside a conditional expression: GCC 12 destroys its result twice.)
    SshResult r;
    if (target.useNative) r = co_await runNativeSsh(target, command, 10s);
    else r = co_await runInProcess(target, command, 10s);
    // Applied to failures too: a failure's stdout goes through normalizeArch, which only trims
    // text it does not recognize.
    r.stdOut = normalizeArch(QString::fromStdString(r.stdOut)).toStdString();
    co_return r;
}

namespace {

// A line "VELTO_MISSING_TOOL <name>" in a remote command's output says that a program the
// command needs is not on the node's PATH; the operator then reads "<name> not found on node H".
const QString kToolCheck = QStringLiteral(
    "for t in %1; do command -v \"$t\" >/dev/null 2>&1 || { echo \"VELTO_MISSING_TOOL $t\"; exit 127; }; done; ");

// Fills the tool list into the check loop: requireTools("mktemp tar") tests mktemp then tar, and
// the first one missing prints the marker and exits 127, so nothing after it runs.
QString requireTools(const QString &tools) { return kToolCheck.arg(tools); }

std::optional<std::string> missingToolError(const std::string &host, const std::string &out) {
    // Only a line of its own counts: the process listing of a failed start shows the command
    // line, which holds the marker's text too.
    static const std::string marker = "VELTO_MISSING_TOOL ";
    // rfind at position 0 is a prefix test: the marker counts at the very start of the output or,
    // below, right after a newline.
    std::size_t at = out.rfind(marker, 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) {
        const auto nl = out.find("\n" + marker);
        if (nl == std::string::npos) return std::nullopt;
        at = nl + 1;
    }
    const auto begin = at + marker.size();
    const auto stop = out.find_first_of("\r\n", begin);
    // The tool's name runs to the end of its line: "VELTO_MISSING_TOOL docker\n" from host n2
    // gives "docker not found on node n2".
    const std::string tool = out.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
    return tool + " not found on node " + host;
}

// Runs a command in an in-process session and throws when it ends with a non-zero status, so
// a failed step is never reported as done.
QByteArray checkedRun(ssh_detail::InProcessSession &s, const QString &command) {
    // Starts at -1, so a status the session never sets counts as a failure.
    int status = -1;
    const QByteArray out = s.run(command, &status);
    if (status != 0) {
        const std::string text = trimmed(out);
        // runSessionJob catches this and turns its text, output plus exit status, into the
        // failure's error.
        throw ssh_detail::SshSessionError((text.empty() ? std::string("remote command failed") : text) +
                                          " (exit status " + std::to_string(status) + ")");
    }
    return out;
}

// Uploads are staged in a fresh private directory made on the node by mktemp; its name comes
// back over the wire and is used in later commands only when it has exactly the shape asked for.
bool isStagingDir(const QString &dir, const QString &prefix) {
    // Only the three kinds and exactly eight letters or digits after the dot pass, matching
    // mktemp's eight X's; any extra text, such as a login banner printed with the path, fails the
    // match.
    static const QRegularExpression shape(QStringLiteral("^/tmp/velto-(agent|image|keys)\\.[A-Za-z0-9]{8}$"));
    return dir.startsWith(prefix) && shape.match(dir).hasMatch();
}

// A failure when the node answered something else than a staging directory of `kind`.
std::optional<SshResult> refusedStagingDir(const std::string &host, const QString &stage, const QString &kind) {
    // The prefix ties the answer to the kind asked for: "/tmp/velto-agent.Ab12Cd34" is refused
    // when kind is "image". nullopt means the directory is accepted.
    if (isStagingDir(stage, QStringLiteral("/tmp/velto-") + kind + QStringLiteral("."))) return std::nullopt;
    return SshResult::failure("Unexpected staging directory from node " + host + ": " +
                              ssh_detail::printableForError(stage).toStdString());
}

// Checks for mktemp, then makes the directory and prints its path, which is all the caller expects
// in stdout.
QString makeStagingCommand(const QString &kind) {
    return requireTools(QStringLiteral("mktemp")) + QStringLiteral("mktemp -d /tmp/velto-") + kind +
           QStringLiteral(".XXXXXXXX");
}

// Moves the staged executable into place (with sudo when it is allowed without a password,
// else under the login's home) and removes the staging directory in every case.
// The install itself, on the executable at "$STAGE/velto-agent".
const QString kInstallBody = QStringLiteral(
    "set -e; "
    "if sudo -n true 2>/dev/null; then sudo -n sh -c 'mkdir -p /opt/velto-agent && mv \"$1\" "
    "/opt/velto-agent/velto-agent && chmod +x /opt/velto-agent/velto-agent && ls -lh "
    "/opt/velto-agent/velto-agent' sh \"$STAGE/velto-agent\"; else mkdir -p "
    "${HOME:-/tmp}/.velto-agent && mv \"$STAGE/velto-agent\" ${HOME:-/tmp}/.velto-agent/velto-agent "
    "&& chmod +x ${HOME:-/tmp}/.velto-agent/velto-agent && ls -lh "
    "${HOME:-/tmp}/.velto-agent/velto-agent; fi");

QString installCommand(const QString &stage) {
    // The stage path is placed between single quotes; it cannot hold one, having matched the
    // staging shape. The EXIT trap removes the stage even when set -e in the body stops at a
    // failing step.
    return QStringLiteral("STAGE='") + stage + QStringLiteral("'; trap 'rm -rf \"$STAGE\"' EXIT; ") + kInstallBody;
}

QString loadCommand(const QString &stage, const QString &name) {
    // The name has passed isSafeFileName, so it can sit inside double quotes; a plain docker load
    // is tried first and the sudo one only when it fails.
    const QString file = QStringLiteral("\"$STAGE/") + name + QStringLiteral("\"");
    return QStringLiteral("STAGE='") + stage + QStringLiteral("'; trap 'rm -rf \"$STAGE\"' EXIT; ") +
           requireTools(QStringLiteral("docker")) + QStringLiteral("(docker load -i ") + file +
           QStringLiteral(") || (sudo docker load -i ") + file + QStringLiteral(")");
}

}  // namespace

// Three steps, each its own ssh run: make the stage, copy the file into it, answer the stage's
// path in stdOut. The caller runs the command that uses and removes it.
QCoro::Task<SshResult> SshClient::stageNativeUpload(ResolvedSshTarget target, std::string host, QString kind,
                                                     QString localPath, QString remoteName,
                                                     std::chrono::milliseconds timeout) {
    // Commands are built before they are awaited: GCC 12 destroys the temporaries of an
    // awaited call expression twice.
    const QString makeCommand = makeStagingCommand(kind);
    SshResult made = co_await runNativeSsh(target, makeCommand, timeout);
    // Checked before success, since a missing mktemp ends the run with 127 and would otherwise
    // read as a plain failure.
    if (auto missing = missingToolError(host, made.stdOut)) co_return SshResult::failure(*missing);
    if (!made.success) co_return made;
    // The trimmed output must be exactly the directory; anything else is refused by the shape
    // check below.
    const QString stage = QString::fromStdString(made.stdOut).trimmed();
    if (auto refused = refusedStagingDir(host, stage, kind)) co_return *refused;
    const QString remotePath = stage + QStringLiteral("/") + remoteName;
    SshResult copy = co_await runNativeScp(target, localPath, remotePath, timeout);
    if (!copy.success) {
        // After a failed copy the stage is removed on a best-effort basis within ten seconds; that
        // removal's outcome is ignored and the copy's failure is answered.
        const QString removeCommand = QStringLiteral("rm -rf '") + stage + QStringLiteral("'");
        co_await runNativeSsh(target, removeCommand, 10s);
        co_return copy;
    }
    co_return SshResult::ok(stage.toStdString());
}

QCoro::Task<SshResult> SshClient::deployAgent(QByteArray bytes, std::string host, SshSettings settings,
                                              std::chrono::milliseconds timeout) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    if (target.useNative) {
        // The local temporary directory is held by a unique_ptr and removed with it when the
        // coroutine ends, whichever branch returns.
        auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velto-agent-XXXXXX"));
        if (!dir->isValid()) throw std::runtime_error("Cannot create a temporary directory: " + dir->errorString().toStdString());
        const QString local = dir->filePath(QStringLiteral("velto-agent"));
        {
            QFile f(local);
            // A failed open, short write or failed flush throws instead of answering a failure
            // result, so the caller sees an exception.
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush())
                throw std::runtime_error("Cannot write " + local.toStdString() + ": " + f.errorString().toStdString());
            f.close();
        }
        const QString kind = QStringLiteral("agent"), remoteName = QStringLiteral("velto-agent");
        SshResult staged = co_await stageNativeUpload(target, host, kind, local, remoteName, timeout);
        if (!staged.success) co_return staged;  // the local temporary directory goes with `dir`
        // staged.stdOut is the checked stage path; the install command moves the agent out of it
        // and removes it.
        const QString install = installCommand(QString::fromStdString(staged.stdOut));
        co_return co_await runNativeSsh(target, install, timeout);
    }
    // Lowercase hex, the form sha256sum prints as its first field.
    const QByteArray checksum = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    Job job = [bytes, checksum](ssh_detail::InProcessSession &s) -> SshResult {
        // Same content already in place: nothing to copy. A build of the same size is not the same build.
        const QByteArray installed =
            s.run(QStringLiteral("sha256sum /opt/velto-agent/velto-agent 2>/dev/null | cut -d' ' -f1")).trimmed();
        // sha256sum's errors are discarded, so a missing file gives an empty string, which never
        // equals a 64-character hash.
        if (installed == checksum)
            return SshResult::ok("already installed (" + std::to_string(bytes.size()) + " bytes, sha256 " +
                                 checksum.left(12).toStdString() + ")");
        // Any running agent is stopped before its file is overwritten, with half a second for it
        // to exit; pkill's failure is ignored.
        s.run(QStringLiteral("pkill -x velto-agent 2>/dev/null || true"));
        QThread::msleep(500);
        s.openSftp();
        // Unlike the native path, the file is written straight into /opt/velto-agent over SFTP,
        // with no staging, no sudo and no home fallback.
        s.sftpMkdir(QStringLiteral("/opt"));
        s.sftpMkdir(QStringLiteral("/opt/velto-agent"));
        s.sftpWriteBytes(QStringLiteral("/opt/velto-agent/velto-agent"), bytes);
        s.closeSftp();
        // The chmod step is checked: a non-zero status throws and becomes the failure.
        return SshResult::ok(trimmed(checkedRun(
            s, QStringLiteral("chmod +x /opt/velto-agent/velto-agent && ls -lh /opt/velto-agent/velto-agent"))));
    };
    co_return co_await runSessionJob(target, timeout, std::move(job));
}

// The vendor of a node's GPUs, the same way for deployment and for the agent's start.
const QString kVendorProbe = QStringLiteral(
    "if command -v nvidia-smi >/dev/null 2>&1; then echo nvidia; elif command -v rocm-smi >/dev/null 2>&1 || "
    "command -v amd-smi >/dev/null 2>&1; then echo amd; else echo unknown; fi");

// Declared and defined outside the anonymous namespace, so the function has external linkage
// within velto.
QString launchCommand(const std::string &nodeId);
// Stops any running agent (with sudo, then without), picks /opt/velto-agent or the home fallback,
// reports AGENT_BINARY_MISSING with listings when neither is executable, and probes the vendor,
// reading "unknown" as nvidia. The agent is started detached with setsid, logging to
// /tmp/velto-agent.log, and /health is polled up to twelve times a second apart; the first healthy
// answer exits 0, otherwise AGENT_NOT_RESPONDING, a process snapshot and the log tail follow.
QString launchCommand(const std::string &nodeId) {
    // The same port serves as A2A_PORT, EXTERNAL_A2A_PORT and the health check's port; the node id
    // is placed unquoted into the environment assignments.
    const QString port = QString::number(SshClient::kAgentPort);
    return requireTools(QStringLiteral("curl setsid pkill")) +
           QStringLiteral("(sudo -n pkill -x velto-agent 2>/dev/null || pkill -x velto-agent 2>/dev/null || true); ") +
           QStringLiteral("AGENT_BIN=\"/opt/velto-agent/velto-agent\"; if [ ! -x \"$AGENT_BIN\" ] && [ -x "
                          "\"${HOME:-/tmp}/.velto-agent/velto-agent\" ]; then "
                          "AGENT_BIN=\"${HOME:-/tmp}/.velto-agent/velto-agent\"; fi; ") +
           QStringLiteral("if [ ! -x \"$AGENT_BIN\" ]; then echo \"AGENT_BINARY_MISSING\"; ls -lh "
                          "/opt/velto-agent/velto-agent 2>/dev/null || true; ls -lh "
                          "${HOME:-/tmp}/.velto-agent/velto-agent 2>/dev/null || true; fi; ") +
           QStringLiteral("VELTO_VENDOR=$(") + kVendorProbe +
           QStringLiteral("); [ \"$VELTO_VENDOR\" = unknown ] && VELTO_VENDOR=nvidia; ") +
           QStringLiteral("SIM_MODE=false VELTO_MOCK_RUN=0 VELTO_STRICT_HEALTH_CHECKS=0 VELTO_SIM_WORKLOADS=0 NODE_ID=") +
           QString::fromStdString(nodeId) + QStringLiteral(" A2A_PORT=") + port +
           QStringLiteral(" EXTERNAL_A2A_PORT=") + port +
           QStringLiteral(" VELTO_VENDOR=$VELTO_VENDOR setsid \"$AGENT_BIN\" > /tmp/velto-agent.log 2>&1 < /dev/null & ") +
           QStringLiteral("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do if curl -sf http://localhost:") + port +
           QStringLiteral("/health 2>/dev/null; then exit 0; fi; sleep 1; done; ") +
           QStringLiteral("echo \"AGENT_NOT_RESPONDING\"; echo \"PROCESS_SNAPSHOT\"; (pgrep -af velto-agent "
                          "2>/dev/null || ps -ef | grep -E \"velto-agent\" | grep -v grep || true) | head -n 5; echo "
                          "\"LOG_TAIL\"; tail -n 40 /tmp/velto-agent.log 2>/dev/null || echo \"NO_AGENT_LOG\"");
}

QCoro::Task<SshResult> SshClient::startAgent(std::string host, SshSettings settings, std::string nodeId) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    // The id lands unquoted in the launch line, so this check has to come before launchCommand.
    if (!isSafeNodeId(nodeId))
        co_return SshResult::failure("startAgent " + host + " failed: refused node id \"" +
                                     ssh_detail::printableForError(QString::fromStdString(nodeId)).toStdString() +
                                     "\"");
    const QString command = launchCommand(nodeId);
    if (target.useNative) {
        // Thirty seconds leaves room for the script's health wait of up to twelve seconds.
        SshResult run = co_await runNativeSsh(target, command, 30s);
        appendDebugLog(m_options.startDebugLogPath,
                       QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + " startAgent " +
                           QString::fromStdString(host) + "\n  useNative: true\n  success: " +
                           (run.success ? "true" : "false") + "\n  stdout: " + QString::fromStdString(run.stdOut) +
                           "\n  stderr: " + QString::fromStdString(run.stdErr) + "\n  error: " +
                           (run.error ? QString::fromStdString(*run.error) : QStringLiteral("null")) + "\n\n");
        // Checked first: the tool check's exit 127 would otherwise surface as a generic failure.
        if (auto missing = missingToolError(host, run.stdOut))
            co_return SshResult::failure("startAgent " + host + " failed: " + *missing, run.stdOut, run.stdErr);
        // The script ends with tail or its echo fallback, so a start whose agent never answered
        // usually still exits 0; the marker is what tells the two apart. AGENT_BINARY_MISSING is
        // not tested by itself: a missing binary also fails the health loop.
        const bool started = run.success && run.stdOut.find("AGENT_NOT_RESPONDING") == std::string::npos;
        if (started) co_return SshResult::ok(run.stdOut, run.stdErr);
        // The detail prefers the run's error, then stderr, then stdout.
        std::string detail = run.error ? *run.error : (!run.stdErr.empty() ? run.stdErr : run.stdOut);
        co_return SshResult::failure("startAgent " + host + " failed: " + detail, run.stdOut, run.stdErr);
    }
    SshResult run = co_await runInProcess(target, command, 30s);
    if (auto missing = missingToolError(host, run.stdOut))
        co_return SshResult::failure("startAgent " + host + " failed: " + *missing, run.stdOut, "");
    // An in-process failure comes only from the session throwing, and is answered as it is.
    if (!run.success) co_return run;
    if (run.stdOut.find("AGENT_NOT_RESPONDING") != std::string::npos)
        co_return SshResult::failure("startAgent " + host + " failed: " + run.stdOut, run.stdOut, "");
    co_return run;
}

QCoro::Task<SshResult> SshClient::detectGpuVendor(std::string host, SshSettings settings) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    // (No co_await inside a conditional expression: GCC 12 destroys its result twice.)
    SshResult r;
    if (target.useNative) r = co_await runNativeSsh(target, kVendorProbe, 10s);
    else r = co_await runInProcess(target, kVendorProbe, 10s);
    // On the native path the output is normalized even after a failure, so a failed probe reads
    // "unknown"; an in-process failure keeps its empty output.
    if (r.success || target.useNative) r.stdOut = normalizeVendor(QString::fromStdString(r.stdOut)).toStdString();
    co_return r;
}

QCoro::Task<SshResult> SshClient::deployContainerImage(std::string host, SshSettings settings,
                                                       std::string localPath) {
    const auto target = co_await targetFor(host, settings);
    const QString local = QString::fromStdString(localPath);
    // The local file is checked before the host, so a missing archive is reported even for a
    // refused host.
    if (!QFileInfo(local).isFile()) co_return SshResult::failure("File not found: " + localPath);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    // The last path component: "/data/img.tar" gives "img.tar", which is also the staged file's
    // name.
    const QString name = local.split(QLatin1Char('/')).last();
    // The file name reaches a remote shell command: only plain names are let through.
    if (!isSafeFileName(name))
        co_return SshResult::failure("Refused archive file name \"" + ssh_detail::printableForError(name).toStdString() +
                                     "\": a name may hold only letters, digits, '.', '-', '_' and '+'");
    const QString kind = QStringLiteral("image");
    // The closure keeps the archive name; uploadAndRun hands it the checked stage path.
    const std::function<QString(const QString &)> load = [name](const QString &stage) {
        return loadCommand(stage, name);
    };
    // (Made first and awaited by name: GCC 12 destroys the temporaries of an awaited call
    // expression twice.)
    auto run = uploadAndRun(target, host, kind, local, name, load, 300s);
    co_return co_await std::move(run);
}

// Stages localPath on the node as `name` in a fresh private directory of `kind` and runs the
// command made for that directory, which removes it. Native: mktemp, scp, then the command,
// each its own ssh run (one connection when shared); in-process: all in one session over SFTP.
QCoro::Task<SshResult> SshClient::uploadAndRun(ResolvedSshTarget target, std::string host, QString kind, QString local,
                                                QString name, std::function<QString(const QString &)> commandFor,
                                                std::chrono::milliseconds step) {
    // Staging checks mktemp itself; the marker check after the final command covers the tools that
    // command needs.
    if (target.useNative) {
        SshResult staged = co_await stageNativeUpload(target, host, kind, local, name, step);
        if (!staged.success) co_return staged;
        const QString line = commandFor(QString::fromStdString(staged.stdOut));
        SshResult r = co_await runNativeSsh(target, line, step);
        if (auto missing = missingToolError(host, r.stdOut)) co_return SshResult::failure(*missing);
        co_return r;
    }
    Job job = [local, name, host, kind, commandFor](ssh_detail::InProcessSession &s) -> SshResult {
        // A non-zero exit from the staging command throws out of the job, and runSessionJob turns
        // it into a failure holding the output and status.
        const QString stage = QString::fromUtf8(checkedRun(s, makeStagingCommand(kind))).trimmed();
        if (auto missing = missingToolError(host, stage.toStdString())) return SshResult::failure(*missing);
        if (auto refused = refusedStagingDir(host, stage, kind)) return *refused;
        try {
            s.openSftp();
            s.sftpWriteFile(stage + QStringLiteral("/") + name, local);
            s.closeSftp();
        } catch (...) {
            s.run(QStringLiteral("rm -rf '") + stage + QStringLiteral("'"));
            throw;
        }
        int status = -1;
        // The consuming command's own exit status decides the result; its trimmed output is kept
        // either way.
        const QByteArray out = s.run(commandFor(stage), &status);
        if (auto missing = missingToolError(host, out.toStdString())) return SshResult::failure(*missing);
        if (status != 0)
            return SshResult::failure(trimmed(out) + " (exit status " + std::to_string(status) + ")", trimmed(out));
        return SshResult::ok(trimmed(out));
    };
    // The step timeout applies to the whole session here, not to each step.
    co_return co_await runSessionJob(target, step, std::move(job));
}

namespace {

// Unpacks the staged key archive into /etc/velto-agent/ssh beside the old one, then swaps it
// in; removes the staging directory in every case. The files are root's and 0600 (the
// containers run as root); the directory is root's and 0755, so that the agent, which runs as
// the login user, sees which keys there are (and mounts them) without reading any. The steps
// run in one root shell (one sudo, not one per step: each costs a process, PAM and a log line).
QString launcherKeysBody() {
    // Expects $D (target directory) and $STAGE to be set by the enclosing command. Without
    // passwordless sudo it prints why and exits 3. D and the stage reach the root shell as $1 and
    // $2, not spliced into its text. It builds D.new, extracts the archive, fixes owners and
    // modes, swaps D.new in with the old copy moved aside and removed, then lists D; the listing
    // comes back on one line, "a b " for files a and b.
    return requireTools(QStringLiteral("tar sudo dirname")) +
           QStringLiteral("sudo -n true 2>/dev/null || { echo \"sudo without a password is needed to write $D\"; exit 3; }; "
                          "set -e; L=$(sudo -n sh -c 'set -e; D=$1; mkdir -p \"$(dirname \"$D\")\"; rm -rf \"$D.new\"; "
                          "install -d -m 0755 -o root -g root \"$D.new\"; "
                          "tar -xf \"$2/launcher-keys.tar\" -C \"$D.new\" --no-same-owner --no-same-permissions; "
                          "chown -R root:root \"$D.new\"; find \"$D.new\" -type f -exec chmod 0600 {} +; "
                          "rm -rf \"$D.old\"; if test -e \"$D\"; then mv \"$D\" \"$D.old\"; fi; "
                          "mv \"$D.new\" \"$D\"; rm -rf \"$D.old\"; ls \"$D\"' sh \"$D\" \"$STAGE\"); "
                          "printf '%s\\n' \"$L\" | tr '\\n' ' '");
}

QString launcherKeysCommand(const QString &stage, const QString &directory) {
    // Both values sit inside single quotes; neither can hold one, as the stage matched its shape
    // and the directory passed isPlainKeyDirectory.
    return QStringLiteral("STAGE='") + stage + QStringLiteral("'; D='") + directory +
           QStringLiteral("'; trap 'rm -rf \"$STAGE\"' EXIT; ") + launcherKeysBody();
}

bool isPlainKeyDirectory(const QString &dir) {
    // At least two components of letters, digits, '.', '_' or '-', and no "/." anywhere, which
    // rules out hidden names, "." and "..": "/etc/velto-agent/ssh" passes, "/ssh" and "/etc/../x"
    // fail.
    static const QRegularExpression plainPath(QStringLiteral("^(/[A-Za-z0-9._-]+){2,}$"));
    return plainPath.match(dir).hasMatch() && !dir.contains(QStringLiteral("/."));
}

// One regular file of a tar stream (ustar): a 512-byte header, the content padded to 512.
void appendTarFile(QByteArray &tar, const QByteArray &name, const QByteArray &content, int mode) {
    // Fields sit at fixed ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
    // checksum 148, type 156 ('0' for a regular file), magic 257, version 263. put cuts text to
    // the field's width, so a name over 100 bytes is truncated.
    QByteArray header(512, '\0');
    auto put = [&header](int at, int width, const QByteArray &text) {
        std::copy_n(text.constData(), std::min<qsizetype>(text.size(), width), header.data() + at);
    };
    // Zero-padded octal: mode 0755 with seven digits gives "0000755", leaving the field's eighth
    // byte NUL.
    auto octal = [](qint64 value, int digits) { return QByteArray::number(value, 8).rightJustified(digits, '0'); };
    put(0, 100, name);
    put(100, 8, octal(mode, 7));
    put(108, 8, octal(0, 7));
    put(116, 8, octal(0, 7));
    put(124, 12, octal(content.size(), 11));
    put(136, 12, octal(QDateTime::currentSecsSinceEpoch(), 11));
    // The checksum is summed with its own field filled with eight spaces, as the format requires.
    put(148, 8, QByteArray(8, ' '));
    header[156] = '0';
    put(257, 6, QByteArray("ustar", 6));
    put(263, 2, "00");
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    // Stored as six octal digits followed by NUL and a space.
    put(148, 8, octal(sum, 6) + QByteArray("\0 ", 2));
    tar += header;
    tar += content;
    // Pads the content to a multiple of 512: 1000 bytes get 24 zero bytes, and an exact multiple
    // gets none.
    tar += QByteArray((512 - content.size() % 512) % 512, '\0');
}

// The sections of the single deployment run's output: "@@velto:<part>-out", "-err" and
// "-exit N" for the parts "agent" and "keys".
struct ScriptParts {
    // Section text keyed by tag, such as "agent-out"; exit codes keyed by part, such as "agent".
    std::map<std::string, QString> text;
    std::map<std::string, int> exitCode;
};

ScriptParts readScriptParts(const QString &out) {
    ScriptParts parts;
    std::string current;
    const QStringList lines = out.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("@@velto:"))) {
            // mid(8) drops "@@velto:", leaving "agent-out" or "agent-exit 0".
            const QString tag = line.mid(8).trimmed();
            if (tag.contains(QLatin1String("-exit "))) {
                const auto space = tag.indexOf(QLatin1Char(' '));
                bool ok = false;
                const int code = tag.mid(space + 1).toInt(&ok);
                // For "agent-exit 0" the space is at 10 and left(5) is "agent"; a code that is not
                // a number is dropped, so that part counts as unanswered.
                if (ok) parts.exitCode[tag.left(space - 5).toStdString()] = code;
                // After an exit tag, lines are ignored until the next tag.
                current.clear();
            } else {
                current = tag.toStdString();
                // Creates the entry at once, so a section with no lines still exists, empty.
                parts.text[current];
            }
            continue;
        }
        // Lines before the first tag, a tool marker or a banner, say, belong to no section.
        if (current.empty()) continue;
        QString &t = parts.text[current];
        // printf's leading newline leaves a blank line before each tag; the trimming in partResult
        // removes what it adds to the previous section.
        if (!t.isEmpty()) t += QLatin1Char('\n');
        t += line;
    }
    return parts;
}

}  // namespace

QCoro::Task<SshResult> SshClient::installLauncherKeys(std::string host, SshSettings settings, std::string archivePath,
                                                      std::string directory) {
    const QString dir = QString::fromStdString(directory);
    // The directory is checked before the target is resolved, so a refusal contacts nothing.
    if (!isPlainKeyDirectory(dir))
        co_return SshResult::failure("Refused key directory \"" + ssh_detail::printableForError(dir).toStdString() + "\"");
    const auto target = co_await targetFor(host, settings);
    const QString local = QString::fromStdString(archivePath);
    if (!QFileInfo(local).isFile()) co_return SshResult::failure("File not found: " + archivePath);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    // The fixed name is the one launcherKeysBody extracts, "$2/launcher-keys.tar".
    const QString name = QStringLiteral("launcher-keys.tar");
    const QString kind = QStringLiteral("keys");
    const std::function<QString(const QString &)> install = [dir](const QString &stage) {
        return launcherKeysCommand(stage, dir);
    };
    auto run = uploadAndRun(target, host, kind, local, name, install, 60s);
    SshResult r = co_await std::move(run);
    // The install command says in its output why it refused (no sudo, say).
    if (target.useNative && !r.success && !r.stdOut.empty()) r.error = r.stdOut;
    co_return r;
}

QCoro::Task<SshClient::AgentAndKeys> SshClient::installAgentAndKeys(QByteArray bytes, std::string host,
                                                                   SshSettings settings,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::optional<std::string> keyArchivePath,
                                                                   std::string keyDirectory) {
    // answer.keys stays empty when no archive is asked for or the agent install fails.
    AgentAndKeys answer;
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) {
        answer.agent = unsafeHostResult(target.host);
        co_return answer;
    }
    // One call after the other: in-process sessions already do each in one session.
    auto separately = [this](QByteArray b, std::string h, SshSettings st, std::chrono::milliseconds t,
                             std::optional<std::string> keys, std::string dir) -> QCoro::Task<AgentAndKeys> {
        AgentAndKeys a;
        auto agent = deployAgent(b, h, st, t);
        a.agent = co_await std::move(agent);
        if (a.agent.success && keys) {
            auto put = installLauncherKeys(h, st, *keys, dir);
            a.keys = co_await std::move(put);
        }
        co_return a;
    };
    if (!target.useNative) {
        auto both = separately(bytes, host, settings, timeout, keyArchivePath, keyDirectory);
        co_return co_await std::move(both);
    }

    // The keys' own refusals, answered as installLauncherKeys answers them; the agent goes on.
    const QString dir = QString::fromStdString(keyDirectory);
    std::optional<SshResult> keysRefused;
    QByteArray keyArchive;
    // Key refusals are found locally and do not stop the agent; they are answered only after the
    // agent succeeds.
    if (keyArchivePath) {
        QFile f(QString::fromStdString(*keyArchivePath));
        if (!isPlainKeyDirectory(dir))
            keysRefused = SshResult::failure("Refused key directory \"" + ssh_detail::printableForError(dir).toStdString() + "\"");
        else if (!f.open(QIODevice::ReadOnly))
            keysRefused = SshResult::failure("File not found: " + *keyArchivePath);
        else
            keyArchive = f.readAll();
    }
    const bool withKeys = keyArchivePath && !keysRefused;

    // One tar stream: the agent as "velto-agent" (0755), the key archive when sent (0600), then
    // two zero blocks that end the archive.
    QByteArray upload;
    appendTarFile(upload, "velto-agent", bytes, 0755);
    if (withKeys) appendTarFile(upload, "launcher-keys.tar", keyArchive, 0600);
    upload += QByteArray(1024, '\0');

    // Prints one part's out and err files and its exit code as tagged sections; %2 names the shell
    // variable holding the code.
    const QString part = QStringLiteral(
        "printf '\\n@@velto:%1-out\\n'; cat \"$STAGE/%1-out\"; printf '\\n@@velto:%1-err\\n'; cat \"$STAGE/%1-err\"; "
        "printf '\\n@@velto:%1-exit %s\\n' \"$%2\"; ");
    // Makes the stage, unpacks the tar from stdin into it and runs the install body in a subshell
    // with its output captured; the body finds the agent at "$STAGE/velto-agent", where the tar
    // put it.
    QString script = requireTools(QStringLiteral("mktemp tar")) +
                     QStringLiteral("STAGE=$(mktemp -d /tmp/velto-agent.XXXXXXXX) || exit 1; trap 'rm -rf \"$STAGE\"' EXIT; "
                                    "tar -xf - -C \"$STAGE\" --no-same-owner || exit 1; (") +
                     kInstallBody + QStringLiteral(") >\"$STAGE/agent-out\" 2>\"$STAGE/agent-err\"; A=$?; ") +
                     part.arg(QStringLiteral("agent"), QStringLiteral("A"));
    // The keys are installed only when the agent's install exited 0; the body reads the archive
    // from "$STAGE", passed as its $2.
    if (withKeys)
        script += QStringLiteral("if [ \"$A\" -eq 0 ]; then D='") + dir + QStringLiteral("'; (") + launcherKeysBody() +
                  QStringLiteral(") >\"$STAGE/keys-out\" 2>\"$STAGE/keys-err\"; K=$?; ") +
                  part.arg(QStringLiteral("keys"), QStringLiteral("K")) + QStringLiteral("fi; ");
    // The script's own status reflects only staging and unpacking (exit 1 there); each part's real
    // outcome travels in its exit section.
    script += QStringLiteral("exit 0");

    // The tar stream is ssh's stdin, read by the remote "tar -xf -".
    auto run = runNativeSsh(target, script, timeout, upload);
    const SshResult r = co_await std::move(run);
    if (auto missing = missingToolError(host, r.stdOut)) {
        // Without tar on the node the agent goes the way it always went; the keys then say why
        // they could not follow.
        if (*missing == "tar not found on node " + host) {
            // Without tar on the node, both go the separate way: the agent through scp staging,
            // and the keys reporting why they could not follow.
            auto both = separately(bytes, host, settings, timeout, keyArchivePath, keyDirectory);
            co_return co_await std::move(both);
        }
        answer.agent = SshResult::failure(*missing);
        co_return answer;
    }
    const ScriptParts parts = readScriptParts(QString::fromStdString(r.stdOut));
    // No agent exit line means the script stopped before the install, for instance at mktemp or
    // extraction, or its output was lost.
    if (!r.success || !parts.exitCode.count("agent")) {
        answer.agent = r.success ? SshResult::failure("the node did not answer the install: " + r.stdOut, r.stdOut, r.stdErr)
                                 : r;
        co_return answer;
    }
    const auto home = ssh_detail::resolveHomeDir();
    const auto cfg = ssh_detail::sshConfigPath();
    // Builds a part's result from its sections in the same shape as a native run: trimmed outputs,
    // and on a non-zero code an error with the "ssh exit " prefix and bracket.
    auto partResult = [&](const std::string &name) {
        const auto textOf = [&](const std::string &key) {
            auto it = parts.text.find(key);
            return it == parts.text.end() ? QString() : it->second;
        };
        const QString out = textOf(name + "-out"), err = textOf(name + "-err");
        const int code = parts.exitCode.at(name);
        if (code == 0) return SshResult::ok(trimmed(out), trimmed(err));
        return SshResult::failure(
            errorFromRun(QStringLiteral("ssh exit "), code, out, err, home, cfg, ssh_detail::sshExecutable()).toStdString(),
            trimmed(out), trimmed(err));
    };
    answer.agent = partResult("agent");
    if (!answer.agent.success) co_return answer;
    if (keysRefused) {
        answer.keys = keysRefused;
    } else if (withKeys) {
        if (!parts.exitCode.count("keys")) {
            answer.keys = SshResult::failure("the node did not answer the key install");
        } else {
            SshResult k = partResult("keys");
            // The key body begins with its own tool check, whose marker would show in the part's
            // output.
            if (auto missing = missingToolError(host, k.stdOut)) k = SshResult::failure(*missing);
            else if (!k.success && !k.stdOut.empty()) k.error = k.stdOut;
            answer.keys = k;
        }
    }
    co_return answer;
}

// ---- node-to-node copies ------------------------------------------------------------------

namespace {
bool isPlainRemotePath(const QString &path) {
    // Every component must start with a letter, digit, '+', '_' or '-', never a dot:
    // "/var/tmp/img.tar" passes, while "relative/x", "/tmp/a b" and "/tmp/../x" fail.
    static const QRegularExpression plain(QStringLiteral("^(/[A-Za-z0-9+_-][A-Za-z0-9._+-]*)+$"));
    return plain.match(path).hasMatch() && !path.contains(QStringLiteral("/.."));
}
}  // namespace

QCoro::Task<SshClient::PeerAddress> SshClient::peerAddress(std::string host, SshSettings settings) {
    const auto target = co_await targetFor(host, settings);
    PeerAddress a;
    a.host = target.host.toStdString();
    a.user = target.user.toStdString();
    // A port of zero or less reads as 22.
    a.port = target.port > 0 ? target.port : 22;
    // native is true only for a native login to a host that passes isSafeHost.
    a.native = target.useNative && ssh_detail::isSafeHost(target.host);
    co_return a;
}

QCoro::Task<SshResult> SshClient::runCommandWithInput(std::string host, SshSettings settings, std::string command,
                                                      QByteArray input, std::chrono::milliseconds timeout) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    // Input needs the native ssh process's stdin, so in-process sessions are refused.
    if (!target.useNative) co_return SshResult::failure("not available on an in-process session");
    auto run = runNativeSsh(target, QString::fromStdString(command), timeout, input);
    co_return co_await std::move(run);
}

QCoro::Task<SshResult> SshClient::copyFile(std::string host, SshSettings settings, std::string localPath,
                                           std::string remotePath, std::chrono::milliseconds timeout) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    if (!target.useNative) co_return SshResult::failure("not available on an in-process session");
    const QString remote = QString::fromStdString(remotePath);
    // The remote path is checked before the local file exists.
    if (!isPlainRemotePath(remote))
        co_return SshResult::failure("Refused remote path \"" + ssh_detail::printableForError(remote).toStdString() + "\"");
    if (!QFileInfo(QString::fromStdString(localPath)).isFile()) co_return SshResult::failure("File not found: " + localPath);
    auto run = runNativeScp(target, QString::fromStdString(localPath), remote, timeout);
    co_return co_await std::move(run);
}

QCoro::Task<SshResult> SshClient::loadImageFile(std::string host, SshSettings settings, std::string remotePath,
                                                std::string sha256) {
    const auto target = co_await targetFor(host, settings);
    if (!ssh_detail::isSafeHost(target.host)) co_return unsafeHostResult(target.host);
    const QString remote = QString::fromStdString(remotePath);
    if (!isPlainRemotePath(remote))
        co_return SshResult::failure("Refused remote path \"" + ssh_detail::printableForError(remote).toStdString() + "\"");
    // Exactly 64 lowercase hex digits, the form sha256sum prints.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const QString sha = QString::fromStdString(sha256);
    if (!hex.match(sha).hasMatch()) co_return SshResult::failure("Refused checksum \"" + ssh_detail::printableForError(sha).toStdString() + "\"");
    const QString file = QStringLiteral("\"$F\"");
    // The EXIT trap removes the remote archive whatever happens, after a checksum mismatch or a
    // failed load too; the checksum is compared before docker sees the file.
    const QString line = QStringLiteral("F='") + remote + QStringLiteral("'; trap 'rm -f \"$F\"' EXIT; ") +
                         requireTools(QStringLiteral("docker sha256sum")) +
                         QStringLiteral("[ \"$(sha256sum \"$F\" | cut -d' ' -f1)\" = '") + sha +
                         QStringLiteral("' ] || { echo \"the archive on the node no longer matches its SHA-256\"; exit 1; }; ") +
                         QStringLiteral("(docker load -i ") + file + QStringLiteral(") || (sudo docker load -i ") + file +
                         QStringLiteral(")");
    SshResult r;
    if (target.useNative) {
        // Loading an image gets 300 seconds on both paths.
        r = co_await runNativeSsh(target, line, 300s);
    } else {
        Job job = [line](ssh_detail::InProcessSession &s) -> SshResult {
            int status = -1;
            // Unlike runInProcess, this job reads the exit status, so a failed load is answered as
            // a failure.
            const QByteArray out = s.run(line, &status);
            if (status != 0)
                return SshResult::failure(trimmed(out) + " (exit status " + std::to_string(status) + ")", trimmed(out));
            return SshResult::ok(trimmed(out));
        };
        r = co_await runSessionJob(target, 300s, std::move(job));
    }
    // A missing docker or sha256sum replaces whatever the run answered with the operator message.
    if (auto missing = missingToolError(host, r.stdOut)) co_return SshResult::failure(*missing);
    co_return r;
}

}  // namespace velto
