# shellcheck shell=bash
# Shared by tests/e2e/run and bench/run (sourced, not executed): one run directory per run,
# one run at a time (the test user and its home are shared), and a cleanup that ends every
# process the run started, each by its own id.

VELTO_E2E_USER=${VELTO_E2E_USER:-velto-e2e}

# Checks what every run needs; prints what is missing and returns 1.
velto_e2e_preflight() {
  local e2e_dir=$1 missing=() tool
  if [ "$(id -u)" -ne 0 ]; then
    echo "must run as root: it creates the OS user $VELTO_E2E_USER and runs the app as that user" >&2
    return 1
  fi
  for tool in node Xvfb xauth dbus-daemon runuser useradd getent xdotool xwininfo xprop flock; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "missing tools: ${missing[*]} (scripts/setup installs them)" >&2
    return 1
  fi
  if [ ! -d "$e2e_dir/node_modules/puppeteer-core" ] || [ ! -d "$e2e_dir/node_modules/dbus-next" ]; then
    echo "the harness's npm packages are missing: run (cd tests/e2e && npm ci), or scripts/setup" >&2
    return 1
  fi
}

# Takes the machine-wide lock of the harness (waits for a running harness to finish).
velto_e2e_lock() {
  exec 9>/tmp/velto-e2e.lock
  if ! flock -w "${VELTO_E2E_LOCK_WAIT:-1800}" 9; then
    echo "another end-to-end run or benchmark holds /tmp/velto-e2e.lock" >&2
    return 1
  fi
}

# Prints a new run directory, readable by the test user; the app binary is copied into it,
# as the build tree may not be reachable by other users.
velto_e2e_rundir() {
  local binary=$1 dir
  dir=$(mktemp -d /tmp/velto-e2e-run.XXXXXX)
  chmod 0755 "$dir"
  mkdir -p "$dir/bin"
  install -m 0755 "$binary" "$dir/bin/velto-desktop"
  echo "$dir"
}

_velto_e2e_start_time() {
  local stat rest
  [ -r "/proc/$1/stat" ] || return 1
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo "${20}"
}

# Ends what the run left behind: every process in the pid list that is still the same
# process, then any process still running as the dedicated test user.
velto_e2e_cleanup() {
  local dir=$1 keep=${2:-0} pid start uid
  if [ -f "$dir/pids" ]; then
    while read -r pid start; do
      if [ "$(_velto_e2e_start_time "$pid")" = "$start" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    done <"$dir/pids"
  fi
  if uid=$(id -u "$VELTO_E2E_USER" 2>/dev/null); then
    for pid in $(ps -o pid= -u "$uid"); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [ "$keep" = 1 ]; then
    rm -rf "${dir:?}/bin"
    echo "logs of this run are kept in $dir" >&2
  else
    rm -rf "$dir"
  fi
}
