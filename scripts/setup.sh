#!/usr/bin/env bash
# Installs, from Debian's packages, what one purpose needs; does nothing when
# all of it is present.
#   scripts/setup.sh run     building and running the Linux client
#   scripts/setup.sh bench   that and the benchmarks (scripts/bench.sh)
#   scripts/setup.sh [all]   everything the project builds, tests, packages and
#                            benchmarks with (scripts/test.sh)
#   scripts/setup.sh --list [PURPOSE]   the packages, one a line, installs nothing
# Each package is listed once: a purpose takes its own list and those before it.
set -euo pipefail

run_packages=(
  cmake ninja-build g++
  libasio-dev libssl-dev zlib1g-dev ca-certificates
)
bench_packages=(
  libbenchmark-dev openssl socat python3 util-linux
)
# The tests, the Windows cross-build, its package and the lints.
all_packages=(
  pkg-config
  libgtest-dev libgmock-dev
  iproute2 nftables
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
  lld llvm osslsigncode zip unzip
  clang libclang-rt-14-dev clang-format clang-tidy
  valgrind tmux
)

usage() {
  echo "usage: scripts/setup.sh [--list] [run|bench|all]" >&2
  exit 2
}

list=0
if [[ ${1:-} == --list ]]; then
  list=1
  shift
fi
[[ $# -le 1 ]] || usage
case ${1:-all} in
  run) packages=("${run_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${bench_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${bench_packages[@]}" "${all_packages[@]}") ;;
  *) usage ;;
esac
if [[ $list == 1 ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root, or install sudo, to install them" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
