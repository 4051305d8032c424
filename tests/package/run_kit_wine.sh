#!/usr/bin/env bash
# Runs the test kit's runner from Linux, its Windows programs through wine in
# a prefix of its own. The prefix's server starts here, so it lives in the
# caller's network namespace, where the relay's fixed port is free.
#   run_kit_wine.sh KIT_DIR WINEPREFIX LOG [RUNNER OPTIONS...]
# Run it on a terminal (script): the unit tests need a console.
set -uo pipefail
kit=$1 prefix=$2 log=$3
shift 3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No prompts to install wine's .NET or HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1
(cd "$(dirname "$log")" && python3 "$kit/run_kit.py" --launcher wine "$@") >"$log" 2>&1
rc=$?
# The registry reaches the disk as the server ends.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
exit "$rc"
