#!/usr/bin/env bash
# Installs what is missing, builds the default preset and starts the application in development
# mode (MIRTEL_DEV=1) against the bundled development site on http://localhost:3100.
# Without a display it runs under Xvfb, saves a screenshot to build/mirtel-dev.png and stops.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build"

"$root/scripts/install-deps.sh"
cmake --preset default
cmake --build --preset default

devsite_log="$build/mirtel-devsite.log"
"$build/mirtel-devsite" >"$devsite_log" 2>&1 &
devsite_pid=$!
stop_devsite() {
  kill "$devsite_pid" 2>/dev/null || true
  wait "$devsite_pid" 2>/dev/null || true
}
trap stop_devsite EXIT

for _ in $(seq 1 100); do
  grep -q "serving" "$devsite_log" && break
  kill -0 "$devsite_pid" 2>/dev/null || { cat "$devsite_log" >&2; exit 1; }
  sleep 0.1
done

if [ -n "${DISPLAY:-}" ]; then
  echo "Mirtel runs until its window is closed; development site log: $devsite_log"
  MIRTEL_DEV=1 "$build/mirtel"
  exit 0
fi

screenshot="$build/mirtel-dev.png"
# The page has loaded once its script has been fetched; a moment later it has been painted.
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  MIRTEL_DEV=1 "$1" >"$1-dev.log" 2>&1 &
  app=$!
  for _ in $(seq 1 300); do
    grep -q "GET /devsite.js" "$2" && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  sleep 3
  import -window root "$3"
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
' run-dev "$build/mirtel" "$devsite_log" "$screenshot"
echo "Screenshot of the development run: $screenshot"
