# The set-up the whole-run tests of tests/cluster share; sourced after ROOT is set.
#   cluster_test_begin NAME   owner of the test hosts, $STATE, a scratch $work (removed on exit
#                             with the hosts), $failures with fail/pass
#   cluster_up ARGS...        scripts/test-cluster.sh up ARGS; exit 77 where no hosts can be made
#   operator_home [DIST]      $work/home with the hosts' SSH configuration and, given DIST, the
#                             archives where deployment looks first ($work/containers/dist)

cluster_test_begin() {
  export VELTO_TEST_CLUSTER_OWNER="$1-$$"
  STATE=${VELTO_TEST_CLUSTER_DIR:-/var/lib/velto-test-cluster}
  work=$(mktemp -d "/var/tmp/velto-$1.XXXXXX")
  failures=0
  trap cleanup EXIT
  trap 'exit 1' INT TERM
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
cleanup() { bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1 || true; rm -rf "$work"; }

cluster_up() {
  bash "$ROOT/scripts/test-cluster.sh" up "$@" || {
    local rc=$?
    [ "$rc" -eq 77 ] && { echo "skip: this machine cannot make test hosts"; exit 77; }
    echo "could not bring up the hosts"; exit 1; }
}

operator_home() {
  mkdir -p "$work/home/.ssh"
  chmod 0700 "$work/home" "$work/home/.ssh"
  cp "$STATE/ssh_config" "$work/home/.ssh/config"
  if [ -n "${1:-}" ]; then
    mkdir -p "$work/containers"
    ln -s "$1" "$work/containers/dist"
  fi
}
