#!/bin/sh
# Runs a command inside a private D-Bus session with a real notification
# server: dunst on its own Xvfb display, and dbus-monitor writing every
# org.freedesktop.Notifications call to $KMS_NOTIFY_LOG for the test to read.
set -e
home="$(mktemp -d)"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" KMS_NOTIFY_LOG="$home/notify.log"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/dunst"
# Nothing expires while the test looks at it.
printf '[global]\n    idle_threshold = 0\n[urgency_normal]\n    timeout = 0\n' >"$XDG_CONFIG_HOME/dunst/dunstrc"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$home/display" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
i=0
while [ ! -s "$home/display" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(cat "$home/display")"
dbus-run-session -- sh -c '
  dbus-monitor --session "interface=org.freedesktop.Notifications" >"$KMS_NOTIFY_LOG" 2>/dev/null &
  mon=$!
  dunst -config "$XDG_CONFIG_HOME/dunst/dunstrc" >/dev/null 2>&1 &
  d=$!
  i=0
  # Asked without activating it: the bus would start a second dunst.
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "dunst did not start" >&2; exit 1; }
    sleep 0.05
  done
  rc=0
  "$@" || rc=$?
  kill $d $mon 2>/dev/null
  exit $rc
' sh "$@"
