#!/usr/bin/env bash
# Runs the test kit's runner from Linux, its Windows programs through wine in
# a prefix of its own. The prefix's server starts here, so it lives in the
# caller's network namespace, where the relay's fixed port is free.
#   run_kit_wine.sh KIT_DIR WINEPREFIX LOG [RUNNER OPTIONS...]
# KIT_DIR is the unzipped kit, WINEPREFIX a prefix of its own (made if
# missing), LOG the runner's output; the runner starts in LOG's folder, where
# its report goes unless --report says otherwise. The status is the runner's.
# Run it on a terminal (script) in a network namespace of its own
# (tests/e2e/run_isolated.sh): the unit tests need a console.
set -uo pipefail
if [[ $# -lt 3 || ! -f $1/run_kit.py ]]; then
  sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
absolute() { if [[ $1 == /* ]]; then echo "$1"; else echo "$PWD/$1"; fi; }
kit=$(absolute "$1") prefix=$(absolute "$2") log=$(absolute "$3")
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
