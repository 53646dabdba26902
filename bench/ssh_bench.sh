#!/usr/bin/env bash
# SSH benchmarks against a loopback OpenSSH server started here (run as root):
#  1. `fennor-cli nodes test` on 64 targets, next to pdsh running the same remote command on
#     the same targets at fan-out 64 (pdsh is installed here when missing; the tests do not
#     need it);
#  2. copy throughput of a 256 MiB image archive on the native path (scp) and the in-process
#     path (SFTP).
# The 64 targets are Host aliases node-01 .. node-64 of a private ssh configuration, all
# pointing at the one server, so both tools resolve and log in the same way.
#
# Usage: bench/ssh_bench.sh BUILD_DIR   (configured with -DVELTO_BUILD_BENCH=ON and built)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
CLI="$BUILD/src/cli/fennor-cli"
COPY="$BUILD/bench/bench_ssh_copy"
RUNS=${RUNS:-3}
[ "$(id -u)" -eq 0 ] || { echo "run as root (sshd must switch users)" >&2; exit 2; }
[ -x "$CLI" ] && [ -x "$COPY" ] || { echo "build fennor-cli and bench_ssh_copy first" >&2; exit 2; }
if ! command -v pdsh >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends pdsh >/dev/null
fi

T=$(mktemp -d /tmp/velto-bench-XXXXXX)
chmod 755 "$T"
SSHD_PID=""
cleanup() { [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

ssh-keygen -q -N '' -t ed25519 -f "$T/host_key"
ssh-keygen -q -N '' -t ed25519 -f "$T/client_key"
cp "$T/client_key.pub" "$T/authorized_keys"
mkdir -p "$T/bin" "$T/home/.ssh" "$T/remote-home"
chmod 700 "$T/home/.ssh"
# docker on the node: a no-op load, so that the copy dominates the figure.
printf '#!/bin/sh\necho "Loaded image: bench"\n' > "$T/bin/docker"
chmod 755 "$T/bin" "$T/bin/docker"

id -u veltotest >/dev/null 2>&1 || useradd -m -s /bin/sh veltotest
PW=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
echo "veltotest:$PW" | chpasswd

PORT=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then PORT=$p; break; fi
done
mkdir -p /run/sshd
cat > "$T/sshd_config" <<CFG
Port $PORT
ListenAddress 127.0.0.1
HostKey $T/host_key
PidFile $T/sshd.pid
AuthorizedKeysFile $T/authorized_keys
StrictModes no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin yes
UsePAM no
MaxStartups 512:30:1024
MaxSessions 512
LogLevel ERROR
Subsystem sftp internal-sftp
# root's sessions get a HOME of their own: the machine's own shell start-up files stay out
# of the figures.
Match User root
  SetEnv PATH=$T/bin:/usr/local/bin:/usr/bin:/bin HOME=$T/remote-home
Match User veltotest
  SetEnv PATH=$T/bin:/usr/local/bin:/usr/bin:/bin
CFG
/usr/sbin/sshd -D -f "$T/sshd_config" -E "$T/sshd.log" &
SSHD_PID=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done

export HOME="$T/home"
echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$T/host_key.pub")" > "$HOME/.ssh/known_hosts"
cat > "$HOME/.ssh/config" <<CFG
UserKnownHostsFile $HOME/.ssh/known_hosts
GlobalKnownHostsFile /dev/null
Host node-*
  HostName 127.0.0.1
  Port $PORT
  User root
  IdentityFile $T/client_key
  IdentitiesOnly yes
CFG
for i in $(seq -w 1 64); do echo "node-$i"; done > "$T/nodes.txt"
for i in $(seq 1 64); do echo "127.0.0.1"; done > "$T/nodes-inprocess.txt"

if [ -n "${SETUP_ONLY:-}" ]; then echo "T=$T PORT=$PORT PW=$PW"; trap - EXIT; exit 0; fi

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

fennor_times=(); pdsh_times=(); inproc_times=()
for r in $(seq "$RUNS"); do
  s=$(now); "$CLI" nodes test --nodes "$T/nodes.txt" > "$T/cli.json" || { cat "$T/cli.json"; exit 1; }; e=$(now)
  fennor_times+=("$(awk -v a="$s" -v b="$e" "BEGIN{printf \"%.3f\", b-a}")")
  s=$(now)
  PDSH_SSH_ARGS="-F $HOME/.ssh/config -o BatchMode=yes -o ConnectTimeout=10 %h" \
    pdsh -R ssh -f 64 -w "node-[01-64]" 'hostname && uname -a' > "$T/pdsh.out"
  e=$(now)
  pdsh_times+=("$(awk -v a="$s" -v b="$e" "BEGIN{printf \"%.3f\", b-a}")")
  s=$(now)
  echo "$PW" | "$CLI" nodes test --nodes "$T/nodes-inprocess.txt" --user veltotest --port "$PORT" --password-stdin \
    > "$T/cli-in.json" || { cat "$T/cli-in.json"; exit 1; }
  e=$(now)
  inproc_times+=("$(awk -v a="$s" -v b="$e" "BEGIN{printf \"%.3f\", b-a}")")
done
[ "$(grep -c '"reachable"' "$T/cli.json")" -eq 64 ] || { echo "not every node reachable" >&2; exit 1; }
[ "$(wc -l < "$T/pdsh.out")" -eq 128 ] || { echo "pdsh answered $(wc -l < "$T/pdsh.out") lines" >&2; exit 1; }
F=$(printf '%s\n' "${fennor_times[@]}" | median)
P=$(printf '%s\n' "${pdsh_times[@]}" | median)
I=$(printf '%s\n' "${inproc_times[@]}" | median)
echo "64 targets, median of $RUNS runs:"
echo "  fennor-cli nodes test (ssh programs): ${F} s   runs: ${fennor_times[*]}"
echo "  pdsh -f 64 (same command):            ${P} s   runs: ${pdsh_times[*]}"
echo "  fennor-cli nodes test (in-process):   ${I} s   runs: ${inproc_times[*]}"
echo "  ratio fennor-cli/pdsh: $(awk -v a="$F" -v b="$P" "BEGIN{printf \"%.2f\", a/b}")"
echo "  ratio in-process/pdsh: $(awk -v a="$I" -v b="$P" "BEGIN{printf \"%.2f\", a/b}")"
echo
echo "$PW" | "$COPY" node-01 127.0.0.1 "$PORT" veltotest "$T/client_key" "${SIZE_MIB:-256}"
