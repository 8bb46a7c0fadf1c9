#!/bin/sh
# The example alerting rules: promtool accepts them, they fire in the cases
# of alerts_test.yml and only there, and every metric they use is one that
# keelhubd or the SAN plug-in exports and docs/ADMIN.md names.
# Usage: check_alerts.sh SOURCE_DIR (check|test|names)
set -eu
src=$1
what=$2
rules=$src/docs/alerts.yml

if [ "$what" != names ]; then
  promtool=$(command -v promtool || true)
  if [ -z "$promtool" ]; then
    echo "promtool is not installed (Debian: the prometheus package); skipped"
    exit 77
  fi
fi

case $what in
  check) exec "$promtool" check rules "$rules" ;;
  test) exec "$promtool" test rules "$src/tests/alerts/alerts_test.yml" ;;
  names)
    status=0
    for name in $(grep -o 'vorn_[a-z_]*' "$rules" | sort -u); do
      if ! grep -q "\"$name\"" "$src/host/keelhubd/prometheus_text.cpp" "$src/talmofss/talmofss_gauges.cpp"; then
        echo "$name: used by the rules but exported by nobody"
        status=1
      fi
      if ! grep -q "\`$name" "$src/docs/ADMIN.md"; then
        echo "$name: used by the rules but not named in docs/ADMIN.md"
        status=1
      fi
    done
    exit $status
    ;;
  *) echo "usage: $0 SOURCE_DIR (check|test|names)" >&2; exit 2 ;;
esac
