#!/usr/bin/env bash
# Checks the sources against the project's .clang-format and .clang-tidy.
#   scripts/lint.sh format        every C++ file is formatted as clang-format would
#   scripts/lint.sh tidy BUILD    clang-tidy over src/ and tools/, with BUILD's compile commands
#   scripts/lint.sh codec BUILD   no qm_codec source includes Asio or a socket header, directly or not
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
  codec)
    build=${2:?usage: scripts/lint.sh codec BUILD_DIR}
    [[ -f $build/compile_commands.json ]] || { echo "lint.sh: no $build/compile_commands.json" >&2; exit 2; }
    # Each codec source compiled as the build does, but asked for its headers
    # (-M lists system headers too, where Asio lives): not linking Asio would
    # let a header-only use of it through.
    python3 - "$build/compile_commands.json" <<'PY'
import json, re, shlex, subprocess, sys
entries = [e for e in json.load(open(sys.argv[1])) if "/qm_codec.dir/" in e.get("output", e.get("command", ""))]
if not entries:
    sys.exit("lint.sh: no qm_codec sources in the compile commands")
banned = re.compile(r"(^|/)(asio\.hpp|asio/|sys/socket\.h|netinet/|arpa/inet\.h|netdb\.h|winsock2?\.h|ws2tcpip\.h|mswsock\.h)")
failed = False
for e in entries:
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    kept, i = [], 0
    while i < len(args):
        if args[i] in ("-o", "-MT", "-MF"):
            i += 2
            continue
        if args[i] not in ("-c", "-MD", "-MMD"):
            kept.append(args[i])
        i += 1
    deps = subprocess.run(kept + ["-M"], cwd=e["directory"], capture_output=True, text=True)
    if deps.returncode != 0:
        sys.exit(f"lint.sh: could not list the headers of {e['file']}:\n{deps.stderr}")
    headers = deps.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    for h in headers:
        if banned.search(h):
            print(f"{e['file']}: includes {h}", file=sys.stderr)
            failed = True
sys.exit(1 if failed else 0)
PY
    ;;
  *)
    echo "usage: scripts/lint.sh format | tidy BUILD_DIR | codec BUILD_DIR" >&2
    exit 2
    ;;
esac
