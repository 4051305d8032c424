#!/usr/bin/env bash
# Checks the sources against the project's .clang-format and .clang-tidy.
#   scripts/lint.sh format        every C++ file is formatted as clang-format would
#   scripts/lint.sh tidy BUILD    clang-tidy over src/ and tools/, with BUILD's compile commands
# Tidy takes the Linux sources (the Windows ones are not in a Linux build's
# compile commands) and about two minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  format)
    git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
    ;;
  tidy)
    build=${2:?usage: scripts/lint.sh tidy BUILD_DIR}
    [[ -f $build/compile_commands.json ]] || { echo "lint.sh: no $build/compile_commands.json" >&2; exit 2; }
    # Asio looks for clang's coroutines where libstdc++ has none; the GCC
    # build's commands do not say otherwise.
    git ls-files -z 'src/*.cpp' 'tools/*.cpp' | grep -zvE '_(windows|schannel)\.cpp$' |
      xargs -0 -P2 -n4 clang-tidy -p "$build" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1
    ;;
  *)
    echo "usage: scripts/lint.sh format | tidy BUILD_DIR" >&2
    exit 2
    ;;
esac
