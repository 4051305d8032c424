#!/bin/sh
# Runs a test program in a private network namespace: the fixed relay port of
# the end-to-end client build, and every port a test listens on, are its own.
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
