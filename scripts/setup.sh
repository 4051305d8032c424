#!/usr/bin/env bash
# Installs everything the project builds, tests and benchmarks with, from
# Debian's packages. Does nothing when all of it is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libasio-dev libssl-dev zlib1g-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux nftables
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
  lld llvm osslsigncode zip unzip
  clang libclang-rt-14-dev clang-format clang-tidy
  socat python3 valgrind tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
