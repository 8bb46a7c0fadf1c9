#!/usr/bin/env bash
# keelhubd's resident memory (VmRSS) with thousands of idle TLS connections
# and under unauthenticated senders of large bodies, on loopback.
#
#   bench/host/keelhubd_memory.sh [BUILD_DIR]    (a Release build; default build)
#
# Rows: before any connection; with IDLE_CONNECTIONS idle TLS connections
# (handshake done, no request), in all and per connection; after they closed;
# the peak while SENDERS connections each announce a body of 16 MiB - 1 with
# no credentials and go on sending it. Each row has its goal and "met" or
# "NOT met". Closed connections give their memory back: what stays is under
# a third of what they took. The senders' goal: the daemon refuses them from
# their headers and drops their bytes through a small buffer, so the peak
# grows by no more than SENDER_BOUND_KB (128) per sender over the idle
# daemon.
# Environment: IDLE_CONNECTIONS (5000), SENDERS (64), GOAL_MB (100),
# SENDER_BOUND_KB (128), NETWORK_THREADS (keelhubd's default when unset).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/host/keelhubd_start.sh
build=${1:-build}
keelhubd=$build/bin/keelhubd
bundle=$build/test-bundles/keelhub_hosttest.bundle
idle=${IDLE_CONNECTIONS:-5000}
senders=${SENDERS:-64}
goal_mb=${GOAL_MB:-100}
sender_bound_kb=${SENDER_BOUND_KB:-128}
threads=()
[ -z "${NETWORK_THREADS:-}" ] || threads=(--network-threads "$NETWORK_THREADS")
command -v python3 >/dev/null || { echo "keelhubd_memory: needs python3 (scripts/setup)" >&2; exit 1; }
[ -x "$keelhubd" ] && [ -d "$bundle" ] || { echo "keelhubd_memory: build keelhubd and keelhub_hosttest in $build" >&2; exit 1; }
[ "$(ulimit -n)" -gt $((idle + 200)) ] || ulimit -n $((idle + 1000))

root=$(mktemp -d /tmp/keelhubd-memory-XXXXXX)
chmod 755 "$root"
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/usr/share/keelhubd/bundles"
cp -r "$bundle" "$root/usr/share/keelhubd/bundles/"
"$keelhubd" --root "$root" --foreground --bind 127.0.0.1 --https-port 0 --http-port -1 --auth file \
  "${threads[@]}" --idle-interval 3600 \
  --max-connections $((idle + 1000)) --max-connections-per-address $((idle + 500)) --read-timeout 300 \
  --log-file "$root/keelhubd.log" >"$root/keelhubd.out" 2>&1 &
daemon=$!
port=$(keelhubd_https_port "$root" keelhubd_memory)

python3 - "$port" "$idle" "$senders" "$daemon" "$goal_mb" "$sender_bound_kb" <<'PY'
import socket, ssl, sys, time
port, idle, senders, pid, goal_mb, bound_kb = (int(a) for a in sys.argv[1:])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE

def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        return int([l for l in f if l.startswith("VmRSS")][0].split()[1])

def row(what, value, goal, met):
    print(f"{what:<46} {value:>12}   goal {goal:<40} {'met' if met else 'NOT met'}")

def settle():
    time.sleep(2)
    return rss_kb()

# A request on one connection first, so the daemon has served once.
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
while s.recv(65536):
    pass
s.close()
before = settle()
print("keelhubd resident memory (VmRSS)")
row("before the idle connections", f"{before} kB", "-", True)

held = []
for _ in range(idle):
    held.append(ctx.wrap_socket(socket.create_connection(("127.0.0.1", port))))
with_idle = settle()
row(f"with {len(held)} idle TLS connections", f"{with_idle} kB", f"under {goal_mb * 1024} kB", with_idle < goal_mb * 1024)
each = (with_idle - before) * 1024 // len(held)
room = (goal_mb * 1024 - before) * 1024 // idle
row("  each, over the daemon before them", f"{each} B", f"under {room} B", each < room)
for c in held:
    c.close()
held = []
time.sleep(3)
after = rss_kb()
kept = after - before
row("after they closed", f"{after} kB", f"keeps under a third of the {with_idle - before} kB", kept * 3 < with_idle - before)

size = 16 * 1024 * 1024 - 1
base = rss_kb()
peak = base
for _ in range(senders):
    c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    c.sendall(b"POST /commands/keelhub_hosttest HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
    c.setblocking(False)
    held.append(c)
chunk = b"<" * 65536
sent = [0] * len(held)
end = time.time() + 6
while time.time() < end:
    for i, c in enumerate(held):
        if sent[i] >= size:
            continue
        try:
            sent[i] += c.send(chunk[: size - sent[i]])
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
        except OSError:
            sent[i] = size
    peak = max(peak, rss_kb())
bound = base + senders * bound_kb
row(f"peak under {senders} unauthenticated senders", f"{peak} kB", f"at most {bound} kB ({base} + {senders} x {bound_kb})", peak <= bound)
print(f"  they sent {sum(min(n, size) for n in sent) // (1 << 20)} MiB in all in 6 s")
for c in held:
    c.close()
PY
