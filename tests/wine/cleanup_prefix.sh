#!/usr/bin/env bash
# Stops whatever wine server still runs on the shared prefix and removes it.
set -uo pipefail
work=$1
if [[ -d $work/prefix ]]; then WINEPREFIX=$work/prefix wineserver -k 2>/dev/null; fi
rm -rf "$work"
exit 0
