#!/bin/sh
# Runs a command with a private D-Bus bus as its system bus, on which
# python3-dbusmock publishes logind, UPower and NetworkManager from its
# templates (the interfaces and object paths those services publish).
set -e
dir="$(mktemp -d)"
cat > "$dir/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-pid=3 3>"$dir/pid" &
busproc=$!
mocks=""
cleanup() {
  for p in $mocks; do kill "$p" 2>/dev/null || true; done
  kill "$busproc" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
i=0
while [ ! -S "$dir/bus" ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "no private bus" >&2; exit 1; }
  sleep 0.05
done
for t in logind upower networkmanager; do
  /usr/bin/python3 -m dbusmock --system --template "$t" >"$dir/$t.log" 2>&1 &
  mocks="$mocks $!"
done
for name in org.freedesktop.login1 org.freedesktop.UPower org.freedesktop.NetworkManager; do
  i=0
  until gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$name" 2>/dev/null | grep -q true; do
    i=$((i + 1)); [ $i -lt 400 ] || { echo "no $name on the private bus" >&2; cat "$dir"/*.log >&2; exit 1; }
    sleep 0.05
  done
done
KMS_DBUSMOCK=1 "$@"
