#!/usr/bin/env bash
# The daily road of Kez beside svn and git, end to end through each tool's real client and server on loopback.
#
# Three deterministic trees (bench/peers/peers_tool.cpp makes them): a game-like one (2,000 files, about 300 MB: a
# third incompressible, a third compressible binary, a third small text, in nested folders), one of 8,000 small files
# and one of 16,000 small files (about 190 MB of text and small binaries, like a game's source tree).
# Each repetition starts a new `kez-cli server`, an svnserve and a git daemon, each with a new repository, on free
# loopback ports, and runs every workload interleaved (Kez, then svn, then git, workload by workload):
#   initial commit (svn add + commit; git add + commit + push), clean get (kez get; svn checkout; git clone),
#   commit of 1 % of the files, the get of it in the other workspace (svn update; git pull), a no-op status
#   (kez-cli changes; svn status; git status).
# Every tree a get wrote is compared with its source byte for byte. In the same run: the cipher limit L = the tree's
# bytes / one core's ChaCha20-Poly1305 speed (Mbed TLS, 16 KiB records), the copy limit C = `cp -r` of the tree,
# plain LZ4-HC level 1 of the same bytes on one core, and the CPU time to read and XXH64 the files. Everything runs
# under `taskset -c 0,1`. The table shows medians (and the range) of the repetitions; each goal prints ok or short.
# The clean get's CPU is shown per side: the client's (its own process) and the server's (its CPU time across the
# get, from /proc); on the game tree the two over twice the wall time is how busy the two cores were.
#
# Needs a Release build with the benchmarks (kez-cli and peers_tool) and the svn and git clients and servers
# (scripts/setup.sh --bench installs them):
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEZ_TESTS=OFF -DKEZ_BENCH=ON
#   cmake --build build/release --target kez-cli peers_tool
#   bench/peers/peers_bench.sh [--build build/release] [--scale 0.1] [--reps 3] [--trees game,small,many]
# Every process it starts is stopped by its pid at the end; its temporary folder is removed (--keep keeps it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/release"
scale=1
reps=3
trees="game,small,many"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --scale) scale="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --trees) trees="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/peers/peers_bench.sh [--build DIR] [--scale 0<S<=1] [--reps N] [--trees game,small,many]" \
            "[--keep]" >&2
       exit 2 ;;
  esac
done

# Two cores for everything, the servers included.
if [ "${PEERS_BENCH_PINNED:-}" != 1 ]; then
  PEERS_BENCH_PINNED=1 exec taskset -c 0,1 "$0" --build "$build" --scale "$scale" --reps "$reps" --trees "$trees" \
    $([ "$keep" = 1 ] && echo --keep)
fi

kez="$build/kez-cli"
tool="$build/peers_tool"
for program in "$kez" "$tool"; do
  [ -x "$program" ] || { echo "Missing $program: build kez-cli and peers_tool in a Release tree first." >&2; exit 1; }
done
for program in svn svnadmin svnserve git script; do
  command -v "$program" >/dev/null || { echo "Missing $program: run scripts/setup.sh --bench." >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kez_peers.XXXXXX")"
chmod 700 "$work"
pids=()
cleanup() {
  local pid
  # A background job of a script ignores SIGINT unless it sets its own handler (kez-cli does): SIGTERM too.
  for pid in "${pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  if [ "$keep" = 1 ]; then echo "Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
fail() { echo "peers_bench: $*" >&2; exit 1; }

# Waits (up to 60 s) until `test` succeeds, or fails naming `what` when the process `pid` ended first.
await() {
  local what="$1" pid="$2"; shift 2
  local deadline=$((SECONDS + 60))
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "$what ended before it was ready"
    [ $SECONDS -lt $deadline ] || fail "$what was not ready within 60 s"
    sleep 0.05
  done
}
# Whether a TCP connection to 127.0.0.1:port is accepted (bash's own /dev/tcp, nothing installed).
listens() { (: <> "/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A loopback port no one listens on, from a range the kernel does not hand out on its own.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    listens "$port" || { echo "$port"; return; }
  done
}
# Stops a process this script started: `signal` (the server's own stop), then SIGKILL after 10 s.
stop_pid() {
  local pid="$1" signal="$2" i
  kill "-$signal" "$pid" 2>/dev/null || true
  for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept=()
  for i in "${pids[@]}"; do [ "$i" = "$pid" ] || kept+=("$i"); done
  pids=("${kept[@]+"${kept[@]}"}")
}

# The CPU seconds (user + system) a running process has used so far, from /proc/<pid>/stat.
cpu_of() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  # The fields after the command's name, which is in parentheses; utime and stime are the 14th and 15th fields.
  sed 's/^.*) //' "/proc/$1/stat" | awk -v t="$ticks" '{ printf "%.3f\n", ($12 + $13) / t }'
}

# Runs a command as a measured step: its wall and CPU seconds are added to the figures file `$1` (two numbers).
measure() {
  local figures="$1"; shift
  "$tool" time "$work/last" "$@" || fail "failed ($?): $*"
  local wall cpu old_wall=0 old_cpu=0
  read -r wall cpu < "$work/last"
  [ -f "$figures" ] && read -r old_wall old_cpu < "$figures"
  awk -v a="$old_wall" -v b="$wall" -v c="$old_cpu" -v d="$cpu" 'BEGIN { printf "%.3f %.3f\n", a + b, c + d }' \
    > "$figures"
}
# Appends a step's figures to the results: results/<tree>/<workload>.<tool> gets one "<wall> <cpu>" line per rep.
record() {
  local figures="$1" tree="$2" workload="$3" who="$4"
  mkdir -p "$work/results/$tree"
  cat "$figures" >> "$work/results/$tree/$workload.$who"
  rm -f "$figures"
}
# Runs kez-cli in the workspace `folder` as a measured step (into $work/step); its output must hold `expected`.
kez_step() {
  local folder="$1" expected="$2"; shift 2
  (cd "$folder" && measure "$work/step" "$kez" "$@" < /dev/null > "$work/kez.out" 2>&1) ||
    fail "kez-cli $* failed: $(tail -5 "$work/kez.out")"
  grep -q "$expected" "$work/kez.out" || fail "kez-cli $* did not say \"$expected\": $(tail -5 "$work/kez.out")"
}
same_tree() {
  diff -r -q --exclude='.kez*' --exclude=.svn --exclude=.git "$1" "$2" > "$work/diff.txt" 2>&1 ||
    fail "$3: the tree differs from its source: $(head -5 "$work/diff.txt")"
}

# The Kez server's TLS identity, made once (a 4,096-bit key takes seconds) and copied into every new server folder.
kez_identity="$work/kez-identity"
start_kez_server() {
  local folder="$1" port="$2"
  mkdir -p "$folder"
  chmod 700 "$folder"
  local extra=()
  if [ -f "$kez_identity/ssl_private_key.pem" ]; then
    install -m 600 "$kez_identity/ssl_private_key.pem" "$kez_identity/ssl_certificate.pem" "$folder/"
    extra=(-allow_non_empty_path true)
  fi
  KEZ_TEST_BIND_ADDRESS=127.0.0.1 "$kez" server -path "$folder" -port "$port" "${extra[@]+"${extra[@]}"}" \
    > "$folder.console" 2>&1 < /dev/null &
  kez_server_pid=$!
  pids+=("$kez_server_pid")
  await "kez-cli server" "$kez_server_pid" \
    grep -qs "Listening on port '$port' (IPv4)" "$folder/logs/log.txt"
}

# The references of one tree in this run.
measure_references() {
  local tree="$1" source="$2"
  rm -rf "$work/copy"
  measure "$work/step" cp -r "$source" "$work/copy"
  record "$work/step" "$tree" copy ref
  rm -rf "$work/copy"
  echo "$("$tool" lz4hc "$source" 2>/dev/null) 0" >> "$work/results/$tree/lz4hc.ref"
  echo "$("$tool" hash "$source" 2>/dev/null) 0" >> "$work/results/$tree/hash.ref"
  "$tool" cipher >> "$work/results/$tree/cipher.ref"
}

run_rep() {
  local tree="$1" source="$2" changed="$3" rep="$4"
  local here="$work/rep"
  rm -rf "$here"
  mkdir -p "$here"
  measure_references "$tree" "$source"

  # The servers, each with a new repository.
  local kez_port svn_port git_port
  kez_port="$(free_port)"
  start_kez_server "$here/kez-server" "$kez_port"
  svn_port="$(free_port)"
  svnadmin create "$here/svn-repo"
  printf '[general]\nanon-access = write\n' > "$here/svn-repo/conf/svnserve.conf"
  svnserve -d --foreground --listen-host 127.0.0.1 --listen-port "$svn_port" -r "$here/svn-repo" \
    > "$here/svnserve.log" 2>&1 < /dev/null &
  local svn_pid=$!
  pids+=("$svn_pid")
  await svnserve "$svn_pid" listens "$svn_port"
  git_port="$(free_port)"
  mkdir -p "$here/git-root"
  git init -q --bare -b main "$here/git-root/repo.git"
  # git-daemon itself rather than `git daemon`, whose wrapper would leave the server behind when it is killed.
  "$(git --exec-path)/git-daemon" --reuseaddr --base-path="$here/git-root" --export-all --enable=receive-pack \
    --listen=127.0.0.1 --port="$git_port" > "$here/git-daemon.log" 2>&1 < /dev/null &
  local git_pid=$!
  pids+=("$git_pid")
  await "git daemon" "$git_pid" listens "$git_port"

  # Each tool's own HOME; Kez's first login types the password on a terminal (script's pseudo-terminal).
  export HOME="$here/home" GIT_CONFIG_NOSYSTEM=1
  mkdir -p "$HOME"
  git config --global user.name bench
  git config --global user.email bench@kez.test
  git config --global pull.ff only
  local kez1="$here/kez1" kez2="$here/kez2" svn1="$here/svn1" svn2="$here/svn2" git1="$here/git1" git2="$here/git2"
  mkdir -p "$kez1" "$kez2"
  local password="peers-bench-$RANDOM$RANDOM"
  (cd "$kez1" && printf '%s\r%s\r' "$password" "$password" |
     script -qefc "$(printf '%q ' "$kez" init -email bench@kez.test -host "127.0.0.1:$kez_port")" /dev/null \
     > "$here/kez-init.log" 2>&1) || fail "kez-cli init failed: $(tail -5 "$here/kez-init.log")"
  (cd "$kez2" &&
     "$kez" init -email bench@kez.test -host "127.0.0.1:$kez_port" < /dev/null > "$here/kez-init2.log" 2>&1) ||
    fail "the second kez-cli init failed: $(tail -5 "$here/kez-init2.log")"
  svn checkout -q "svn://127.0.0.1:$svn_port/" "$svn1"
  git init -q -b main "$git1"
  git -C "$git1" remote add origin "git://127.0.0.1:$git_port/repo.git"
  for folder in "$kez1" "$svn1" "$git1"; do cp -r "$source/." "$folder/"; done

  log "$tree, repetition $rep: initial commit"
  kez_step "$kez1" "Committed changelist" commit -ws_cl 0 -message initial
  record "$work/step" "$tree" initial kez
  (cd "$svn1" && measure "$work/step" svn add -q --force . && measure "$work/step" svn commit -q -m initial)
  record "$work/step" "$tree" initial svn
  (cd "$git1" && measure "$work/step" git add -A && measure "$work/step" git commit -q -m initial &&
     measure "$work/step" git push -q origin main)
  record "$work/step" "$tree" initial git

  log "$tree, repetition $rep: clean get"
  local server_before
  server_before="$(cpu_of "$kez_server_pid")"
  kez_step "$kez2" "succeeded" get -cl latest
  echo "$(awk -v a="$server_before" -v b="$(cpu_of "$kez_server_pid")" 'BEGIN { printf "%.3f", b - a }') 0" \
    >> "$work/results/$tree/get_server.kez"
  record "$work/step" "$tree" get kez
  same_tree "$source" "$kez2" "kez-cli get"
  measure "$work/step" svn checkout -q "svn://127.0.0.1:$svn_port/" "$svn2"
  record "$work/step" "$tree" get svn
  same_tree "$source" "$svn2" "svn checkout"
  measure "$work/step" git clone -q "git://127.0.0.1:$git_port/repo.git" "$git2"
  record "$work/step" "$tree" get git
  same_tree "$source" "$git2" "git clone"

  log "$tree, repetition $rep: commit of 1 % of the files"
  for folder in "$kez1" "$svn1" "$git1"; do "$tool" change "$folder" 1; done
  same_tree "$changed" "$kez1" "the changed Kez workspace"
  kez_step "$kez1" "Committed changelist" commit -ws_cl 0 -message change
  record "$work/step" "$tree" change kez
  (cd "$svn1" && measure "$work/step" svn commit -q -m change)
  record "$work/step" "$tree" change svn
  (cd "$git1" && measure "$work/step" git commit -q -a -m change && measure "$work/step" git push -q origin main)
  record "$work/step" "$tree" change git

  log "$tree, repetition $rep: get of the change"
  kez_step "$kez2" "succeeded" get -cl latest
  record "$work/step" "$tree" update kez
  same_tree "$changed" "$kez2" "kez-cli get of the change"
  (cd "$svn2" && measure "$work/step" svn update -q)
  record "$work/step" "$tree" update svn
  same_tree "$changed" "$svn2" "svn update"
  (cd "$git2" && measure "$work/step" git pull -q)
  record "$work/step" "$tree" update git
  same_tree "$changed" "$git2" "git pull"

  log "$tree, repetition $rep: no-op status"
  kez_step "$kez1" "No changes in workspace." changes
  record "$work/step" "$tree" status kez
  (cd "$svn1" && measure "$work/step" svn status -q)
  record "$work/step" "$tree" status svn
  (cd "$git1" && measure "$work/step" git status > /dev/null)
  record "$work/step" "$tree" status git

  stop_pid "$kez_server_pid" INT
  stop_pid "$svn_pid" TERM
  stop_pid "$git_pid" TERM
  rm -rf "$here"
}

# The median, min and max of column `col` of a results file.
stats() {
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}
median() { stats "$1" "${2:-1}" | cut -d' ' -f1; }
cell() {
  local file="$1" col="${2:-1}" m lo hi
  read -r m lo hi < <(stats "$file" "$col")
  if [ "$(awk -v a="$lo" -v b="$hi" 'BEGIN { print (a == b) }')" = 1 ]; then printf '%.2f s' "$m"
  else printf '%.2f s (%.2f..%.2f)' "$m" "$lo" "$hi"; fi
}
two() { printf '%.2f' "$1"; }
# Arithmetic on the figures (numbers this script wrote), with max().
calc() { awk "function max(a, b) { return a > b ? a : b } BEGIN { printf \"%.2f\", $1 }"; }
# One goal's line: its text and ok or short as `condition` holds.
goal() {
  printf '    %s: %s\n' "$1" \
    "$(awk "function max(a, b) { return a > b ? a : b } BEGIN { print (($2) ? \"ok\" : \"short\") }")"
}

report_tree() {
  local tree="$1" source="$2" r="$work/results/$1"
  local files bytes
  files="$(find "$source" -type f | wc -l)"
  bytes="$(du -sb --apparent-size "$source" | cut -f1)"
  local speed copy lz4 hash limit
  speed="$(median "$r/cipher.ref")"
  copy="$(median "$r/copy.ref")"
  lz4="$(median "$r/lz4hc.ref")"
  hash="$(median "$r/hash.ref")"
  limit="$(awk -v b="$bytes" -v s="$speed" 'BEGIN { printf "%.3f", b / s }')"
  echo
  printf '%s tree: %d files, %.1f MB; %d repetitions, medians (range)\n' "$tree" "$files" \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$(wc -l < "$r/copy.ref")"
  printf '  references: cipher limit L = %.2f s (ChaCha20-Poly1305 %.0f MB/s on one core); copy limit C = cp -r %s;\n' \
    "$limit" "$(awk -v s="$speed" 'BEGIN { print s / 1e6 }')" "$(cell "$r/copy.ref")"
  printf '              LZ4-HC level 1 on one core %s; read + XXH64 of the files %s CPU\n' "$(cell "$r/lz4hc.ref")" \
    "$(cell "$r/hash.ref")"
  printf '  %-28s %-24s %-24s %-24s\n' workload Kez svn git
  local workload name
  for workload in initial get change update status; do
    case "$workload" in
      initial) name="initial commit" ;;
      get) name="clean get" ;;
      change) name="commit of 1 % of the files" ;;
      update) name="get of that commit" ;;
      status) name="no-op status" ;;
    esac
    printf '  %-28s %-24s %-24s %-24s\n' "$name" "$(cell "$r/$workload.kez")" "$(cell "$r/$workload.svn")" \
      "$(cell "$r/$workload.git")"
  done
  printf '  %-28s %-24s\n' "client CPU, initial commit" "$(cell "$r/initial.kez" 2)"
  printf '  %-28s client %s, server %s\n' "CPU of the clean get" "$(cell "$r/get.kez" 2)" \
    "$(cell "$r/get_server.kez")"

  # Medians: m_<workload>_<tool>.
  local who
  for workload in initial get change update status; do
    for who in kez svn git; do local "m_${workload}_$who=$(median "$r/$workload.$who")"; done
  done
  local cpu
  cpu="$(median "$r/initial.kez" 2)"
  echo "  goals:"
  goal "clean get $(two "$m_get_kez") s <= 2 x max(L, C) = $(calc "2 * max($limit, $copy)") s" \
    "$m_get_kez <= 2 * max($limit, $copy)"
  if [ "$tree" = game ]; then
    local get_cpu server_cpu
    get_cpu="$(median "$r/get.kez" 2)"
    server_cpu="$(median "$r/get_server.kez")"
    local busy
    busy="$(calc "100 * ($get_cpu + $server_cpu) / (2 * $m_get_kez)")"
    goal "clean get: the two cores busy $busy % of its wall time (>= 80 %)" \
      "$get_cpu + $server_cpu >= 0.8 * 2 * $m_get_kez"
  else
    goal "clean get: svn checkout / Kez = $(calc "$m_get_svn / $m_get_kez") (>= 3)" "$m_get_svn >= 3 * $m_get_kez"
    goal "clean get: git clone / Kez = $(calc "$m_get_git / $m_get_kez") (>= 1)" "$m_get_git >= $m_get_kez"
  fi
  goal "initial commit $(two "$m_initial_kez") s <= 1.15 x max(L, LZ4-HC) = $(calc "1.15 * max($limit, $lz4)") s" \
    "$m_initial_kez <= 1.15 * max($limit, $lz4)"
  goal "initial commit faster than svn ($(two "$m_initial_svn") s) and git ($(two "$m_initial_git") s)" \
    "$m_initial_kez < $m_initial_svn && $m_initial_kez < $m_initial_git"
  goal "commit of 1 % of the files $(two "$m_change_kez") s <= git $(two "$m_change_git") s" \
    "$m_change_kez <= $m_change_git"
  goal "get of that commit $(two "$m_update_kez") s <= git $(two "$m_update_git") s" "$m_update_kez <= $m_update_git"
  goal "no-op changes $(two "$m_status_kez") s <= 0.3 s + git status $(two "$m_status_git") s" \
    "$m_status_kez <= 0.3 + $m_status_git"
  # The client's CPU goal is the large tree's.
  if [ "$tree" = game ]; then
    local bound
    bound="$(calc "1.5 * $hash")"
    goal "client CPU of the initial commit $(two "$cpu") s <= 1.5 x read + XXH64 $(two "$hash") s = $bound s" \
      "$cpu <= 1.5 * $hash"
  fi
}

log "Work folder $work; making the Kez server's TLS identity"
port="$(free_port)"
start_kez_server "$kez_identity" "$port"
stop_pid "$kez_server_pid" INT
[ -f "$kez_identity/ssl_private_key.pem" ] && [ -f "$kez_identity/ssl_certificate.pem" ] ||
  fail "the server made no ssl_private_key.pem and ssl_certificate.pem"

IFS=, read -r -a tree_list <<< "$trees"
for tree in "${tree_list[@]}"; do
  case "$tree" in game|small|many) ;; *) fail "unknown tree $tree (game, small, many)" ;; esac
  log "Making the $tree tree (scale $scale)"
  "$tool" tree "$tree" "$work/$tree" "$scale"
  # The same tree after the 1 % change every tool makes: what each get of that commit must write.
  cp -r "$work/$tree" "$work/$tree.changed"
  "$tool" change "$work/$tree.changed" 1
  for rep in $(seq "$reps"); do run_rep "$tree" "$work/$tree" "$work/$tree.changed" "$rep"; done
done

echo
echo "Kez beside svn (svnserve) and git (git daemon) on loopback, taskset -c 0,1; scale $scale"
for tree in "${tree_list[@]}"; do report_tree "$tree" "$work/$tree"; done
