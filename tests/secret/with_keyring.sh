#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring
# daemon, unlocked with an empty password (one empty line on its input), in a throw-away HOME.
set -e
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
dbus-run-session -- sh -c 'printf "\n" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null && KMS_KEYRING=1 "$@"' sh "$@"
