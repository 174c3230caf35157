#!/bin/sh
# Stands in for systemd-inhibit in the self-update test builds: appends its own process id, its
# watcher's and the watcher's command line to $MIRTEL_E2E_AWAKE_LOG, and holds the watcher as
# the real program does.
shift 4
"$@" &
printf '%s %s %s\n' "$$" "$!" "$*" >> "$MIRTEL_E2E_AWAKE_LOG"
wait
