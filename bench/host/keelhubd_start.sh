# Sourced by the keelhubd benchmarks.

# keelhubd_https_port ROOT NAME: the HTTPS port of the keelhubd just started
# on ROOT, once its ports file is written (within 10 s); otherwise NAME's
# complaint and the daemon's output, and a failure.
keelhubd_https_port() {
  local root=$1 name=$2 port=
  for _ in $(seq 1 200); do
    [ -s "$root/var/run/keelhubd_ports.plist" ] && break
    sleep 0.05
  done
  port=$(grep -A1 '<key>https</key>' "$root/var/run/keelhubd_ports.plist" 2>/dev/null |
    sed -n 's/.*<integer>\([0-9]*\)<.*/\1/p') || true
  [ -n "$port" ] || { echo "$name: keelhubd did not start" >&2; cat "$root/keelhubd.out" >&2; return 1; }
  echo "$port"
}
