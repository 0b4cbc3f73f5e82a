#!/bin/bash
# Runs a test program against a keyring of its own: a private session bus with gnome-keyring-daemon,
# its login keyring created and unlocked in scratch folders, so the user's own keyring is never touched.
# Usage: run_with_keyring.sh PROGRAM [ARGS...]
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/keyring-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/data" "$scratch/runtime"

export XDG_DATA_HOME="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime"
export TARNWICK_TEST_KEYRING=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

dbus-run-session -- bash -c \
  'eval "$(printf %s pass | gnome-keyring-daemon --unlock --components=secrets)"; export GNOME_KEYRING_CONTROL; "$@"' \
  run_with_keyring "$@"
