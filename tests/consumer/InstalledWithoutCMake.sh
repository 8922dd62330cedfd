#!/usr/bin/env bash
# Installs the build tree and uses the installed package as a project without CMake would: builds
# the consumer with `pkg-config --cflags --libs mervalox` and runs it; builds the README's two
# programs from its text with its own commands, as they stand, and runs them against each other
# with nothing set for the loader; checks the SONAMEs, the man pages against --help, the examples,
# the documents and the systemd user unit the install put in place.
#   InstalledWithoutCMake.sh BUILD_DIR LIBDIR WORK_DIR README CXX [CXX_FLAGS]
set -euo pipefail
build=$1 libdir=$2 work=$3 readme=$4 cxx=$5 flags=${6:-}
here="$(cd "$(dirname "$0")" && pwd)"
fail() {
  echo "$*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/install"
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
unset LD_LIBRARY_PATH
# word splitting of the flags is wanted below
# shellcheck disable=SC2086
compile() { "$cxx" -std=c++20 $flags "$1" $(pkg-config --cflags --libs mervalox) -o "$2"; }

version="$(pkg-config --modversion mervalox)"
major="${version%%.*}"
compile "$here/main.cpp" "$work/consumer"
out="$(LD_LIBRARY_PATH="$prefix/$libdir" MERVALOX_RUNTIME_DIR="$work/consumer-runtime" "$work/consumer")"
[ "$out" = "report.pdf x3" ] || fail "the pkg-config consumer wrote '$out'"

for lib in mervalox quorl_ipc quorl_diag quorl_pallondra; do
  dynamic="$(readelf -d "$prefix/$libdir/lib$lib.so")"
  grep -q "Library soname: \[lib$lib.so.$major\]" <<<"$dynamic" ||
    fail "lib$lib.so does not carry the SONAME lib$lib.so.$major"
done

# The README's C++ blocks, in order: the server, then the client; and its shell block that builds
# them, its commands run as they stand but for the install directory (and the sanitizers' flags).
readme_dir="$work/readme"
mkdir -p "$readme_dir"
awk -v dir="$readme_dir" '/^```cpp$/ { n++; file = dir "/" (n == 1 ? "server" : n == 2 ? "client" : n) ".cpp"; next }
                         /^```$/ { file = ""; next }
                         file != "" { print > file }' "$readme"
[ -f "$readme_dir/client.cpp" ] && [ ! -f "$readme_dir/3.cpp" ] || fail "the README has not exactly two C++ blocks"
build_lines="$(awk '/^```sh$/ { block = ""; inside = 1; next }
                    /^```$/ { if (inside && block ~ /pkg-config --cflags --libs mervalox/) print block; inside = 0; next }
                    inside { block = block $0 "\n" }' "$readme" | grep -E '^(export PKG_CONFIG_PATH=|c\+\+ )' || true)"
[ "$(grep -c '^c++ ' <<<"$build_lines")" -eq 2 ] || fail "the README has no shell block that builds server.cpp and client.cpp"
build_lines="$(sed -e "s|DIR/lib/|$prefix/$libdir/|g" -e "s|^c++ -std=c++20 |$cxx -std=c++20 $flags |" <<<"$build_lines")"
(cd "$readme_dir" && eval "$build_lines") || fail "the README's build commands failed: $build_lines"
mv "$readme_dir/server" "$work/readme-server"
mv "$readme_dir/client" "$work/readme-client"
runtime="$work/readme-runtime"
mkdir -m 700 "$runtime"
MERVALOX_RUNTIME_DIR="$runtime" "$work/readme-server" >"$work/readme-server.out" 2>&1 &
server=$!
trap 'kill -KILL "$server" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q "serving until" "$work/readme-server.out" && break
  kill -0 "$server" 2>/dev/null || fail "the README's server ended: $(cat "$work/readme-server.out")"
  sleep 0.1
done
grep -q "serving until" "$work/readme-server.out" || fail "the README's server did not start within 60 s"
out="$(MERVALOX_RUNTIME_DIR="$runtime" "$work/readme-client")" || fail "the README's client failed: $out"
[ "$out" = "<JDF .../>" ] || fail "the README's client wrote '$out'"
kill -TERM "$server"
status=0
wait "$server" || status=$?
trap - EXIT  # reaped: its pid may belong to another process from now on
[ "$status" -eq 0 ] || fail "the README's server exited with $status on SIGTERM"

# Every long option that --help shows is in the man page.
for program in jdf-encode jdf-encoder-server; do
  page="$prefix/share/man/man1/$program.1"
  [ -f "$page" ] || fail "no man page $page"
  text="$(sed 's/\\-/-/g' "$page")"
  for option in $("$prefix/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "$program(1) does not describe $option"
  done
done

[ -f "$prefix/share/doc/mervalox/examples/ticket.json" ] || fail "examples/ is not installed"
for doc in README.md windows.md socket-transport.md jdf-tickets.md benchmarks.md; do
  [ -f "$prefix/share/doc/mervalox/$doc" ] || fail "$doc is not installed in share/doc/mervalox"
done
# --help names the sample where this installation put it, whatever prefix was configured.
# Read whole before grep looks: grep -q leaves at its match, and the writer would die of SIGPIPE.
help="$("$prefix/bin/jdf-encode" --help)"
grep -qF "(every key: $prefix/share/doc/mervalox/examples/ticket.json)" <<<"$help" ||
  fail "jdf-encode --help does not name $prefix/share/doc/mervalox/examples/ticket.json"
unit="$prefix/lib/systemd/user/jdf-encoder-server.service"
grep -qx "ExecStart=$prefix/bin/jdf-encoder-server --verbose" "$unit" || fail "$unit does not start the installed server"
grep -qx "Type=notify" "$unit" || fail "$unit does not wait for the server's readiness"
grep -qx "Environment=MERVALOX_RUNTIME_DIR=%t/mervalox" "$unit" || fail "$unit does not serve at \$XDG_RUNTIME_DIR/mervalox"
if command -v systemd-analyze >/dev/null; then
  # The unit's syntax, its program and its documentation, installed outside /usr.
  grep -qx "Documentation=file://$prefix/share/man/man1/jdf-encoder-server.1" "$unit" ||
    fail "$unit does not name its man page where it is installed"
  systemd-analyze verify "$unit" || fail "systemd-analyze refuses $unit"
  # How much the sandbox leaves exposed, 0 to 10; an older systemd-analyze cannot rate a unit file.
  if rating="$(systemd-analyze security --offline=yes "$unit" 2>/dev/null)"; then
    exposure="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$rating")"
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e < 4) }' ||
      fail "systemd-analyze security rates $unit ${exposure:-(no rating)}, not below 4: $rating"
  fi
fi
echo "installed package: pkg-config consumer, README programs, SONAMEs, man pages, examples and unit are fine"
