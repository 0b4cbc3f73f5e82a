#!/usr/bin/env bash
# Runs the end-to-end tests against the real app: a virtual display, a session bus with an unlocked
# keyring, and the demo service started by each test.
#   tests/e2e/run.sh <build-dir> [test files...]
# Each file has 5 minutes, a benchmark (a file in bench/) two hours; TARNWICK_E2E_TEST_TIMEOUT (ms) sets
# another limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-build-test}")
shift || true
files=("$@")
if ((${#files[@]} == 0)); then mapfile -t files < <(ls tests/e2e/*.test.mjs); fi
timeout=300000
for file in "${files[@]}"; do
  case "$file" in bench/* | */bench/*) timeout=7200000 ;; esac
done
timeout=${TARNWICK_E2E_TEST_TIMEOUT:-$timeout}

scratch=$(mktemp -d /tmp/tarnwick-e2e.XXXXXX)
display_number=$((100 + RANDOM % 400))
Xvfb ":$display_number" -screen 0 1280x900x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  # The session bus may have started the document portal, which mounts itself in the runtime folder.
  fusermount -u "$scratch/runtime/doc" 2>/dev/null || umount -l "$scratch/runtime/doc" 2>/dev/null || true
  rm -rf "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done

mkdir -p "$scratch/runtime" "$scratch/data"
chmod 700 "$scratch/runtime"
export DISPLAY=":$display_number" TARNWICK_BUILD_DIR="$build_dir" XDG_RUNTIME_DIR="$scratch/runtime" \
  XDG_DATA_HOME="$scratch/data" TARNWICK_E2E_SCRATCH="$scratch" NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
# The session bus and the desktop services it starts talk a lot on standard error: keep that in a file.
dbus-run-session -- bash -c '
  eval "$(printf %s e2e | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  timeout=$1
  shift
  node --test --test-concurrency=1 --test-timeout="$timeout" "$@" 2>&1
' bash "$timeout" "${files[@]}" 2>"$scratch/session-bus.log"
