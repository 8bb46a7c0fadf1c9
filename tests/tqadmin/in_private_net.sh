#!/bin/sh
# Runs a test program in network, mount and PID namespaces of its own: its
# own loopback, a veth interface with 10.99.0.1, its own rpcbind and /run.
# The program is the namespace's first process, so every process started in
# it ends when the program does. Without the rights for that, the program
# runs as it is and its tests that need the namespace skip.
if [ "$(id -u)" != 0 ] || ! unshare -n -m -p -f --mount-proc true 2>/dev/null || [ ! -x /usr/sbin/rpcbind ]; then
  exec "$@"
fi
exec unshare -n -m -p -f --mount-proc sh -c '
  set -e
  mount --make-rprivate /
  mount -t tmpfs none /run
  ip link set lo up
  ip link add vorn0 type veth peer name vorn1
  ip addr add 10.99.0.1/24 dev vorn0
  ip link set vorn0 up
  ip link set vorn1 up
  /usr/sbin/rpcbind -f -w &
  i=0
  until rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -lt 200 ] || { echo "rpcbind did not start" >&2; exit 1; }
    sleep 0.05
  done
  export VORN_PRIVATE_NET=10.99.0.1
  exec "$@"' sh "$@"
