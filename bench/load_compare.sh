#!/usr/bin/env bash
# load_compare.sh: the bare servers, the library's quiet server (a thread per client, or event loops)
# and the demonstration server under the same load, interleaved in one sitting, then a table of each server's CPU per request and throughput
# with its ratio to the bare server of the same round (median over the rounds).
#
#   bash bench/load_compare.sh [options]
#
# Options:
#   --build DIR          where the bench preset built, build/bench
#   --clients "1 64 512" client counts
#   --repeat 3           rounds at each client count; a round runs every server once
#   --servers LIST       among bare pool quiet loops demo, in this order (pool: the measurement tools'
#                        limit_server --epoll-pool with --io-threads loops; loops: the quiet server
#                        with --io-threads event loops); an entry NAME=PATH runs another build of
#                        the demonstration server, labelled NAME (e.g. before=/tmp/old/quillmarigold_server),
#                        NAME=quiet:PATH another build of the quiet server (on the quiet server's ports),
#                        and NAME=loops:PATH that build with --io-threads event loops
#   --against bare       the server the ratios are taken to (of the same round)
#   --io-threads 8       event loops of loops and pool
#   --tools DIR          where the measurement tools' build.sh put limit_server, /tmp/qm-tools
#   --seconds 5          measured seconds per run
#   --warmup 1           seconds of load before the measurement
#   --port 27642         request port of bare and quiet (notifications on the port above)
#   --udp-port 27624     their discovery port
#   --stdout file|pipe   where the demonstration's standard output goes, file
#   --out FILE           append every driver line to FILE as well
#   --server-cpus LIST   run each server on these CPUs only (taskset -c LIST), and
#   --driver-cpus LIST   the load driver on these: the server's own cost per request, without the
#                        scheduler placing the driver's threads on the server's cores
#
# Each run starts its server afresh in a temporary directory, waits until the server's own process
# listens on its ports, runs bench/load_driver with --pid, stops the server by its pid and waits for it.
# The demonstration listens on its fixed ports 18642/18643/18624 and lives 25 s, so a run must fit
# in about 20 s; with a demonstration server in the list, the rounds at each client count hold
# /tmp/qm-ports.lock (flock) from their first run to their last. Every driver line is
# printed as it comes, with load1 (the machine's load average just before the run: other work
# there blurs the figures) and, for the demonstration, stdout_lines (it prints one line a reply).
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/bench
clients="1 64 512"
repeat=3
servers="bare quiet demo"
io_threads=8
against=bare
tools=${QM_TOOLS:-/tmp/qm-tools}
seconds=5
warmup=1
port=27642
udp_port=27624
stdout_mode=file
out=
server_pin=()
driver_pin=()
lock=/tmp/qm-ports.lock

usage() { sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }

while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --io-threads) io_threads=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --udp-port) udp_port=$2; shift 2 ;;
    --stdout) stdout_mode=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --server-cpus) server_pin=(taskset -c "$2"); shift 2 ;;
    --driver-cpus) driver_pin=(taskset -c "$2"); shift 2 ;;
    -h|--help) usage ;;
    *) echo "load_compare.sh: unknown option $1" >&2; usage ;;
  esac
done
build=$(realpath -- "$build")
driver=$build/bench/load_driver

# Socket inodes of listeners on a port: TCP in LISTEN state, or a bound UDP socket.
listeners() {  # proto port
  local hex
  hex=$(printf '%04X' "$2")
  awk -v p=":$hex" -v proto="$1" \
    'NR > 1 && substr($2, length($2) - 4) == p && (proto == "udp" || $4 == "0A") { print $10 }' \
    "/proc/net/$1" 2>/dev/null
}

holds() {  # pid proto port: the process holds a listener on the port
  local inode
  for inode in $(listeners "$2" "$3"); do
    ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
  done
  return 1
}

wait_until() {  # tenths of a second, then a command
  local tries=$1
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

free_port() { [ -z "$(listeners "$1" "$2")" ]; }

# One run: start the server, load it, stop it; prints the driver's line.
run_one() {  # server clients
  local name=${1%%=*} n=$2 demo=$build/quillmarigold_server quiet=$build/bench/quiet_server
  local dir pid rport uport status line lines=
  case $1 in
    bare|pool|quiet|loops) rport=$port uport=$udp_port ;;
    *=quiet:*) rport=$port uport=$udp_port quiet=$(realpath -- "${1#*=quiet:}") ;;
    *=loops:*) rport=$port uport=$udp_port quiet=$(realpath -- "${1#*=loops:}") ;;
    demo) rport=18642 uport=18624 ;;
    *=*) rport=18642 uport=18624 demo=$(realpath -- "${1#*=}") ;;
    *) echo "load_compare.sh: unknown server $1" >&2; return 2 ;;
  esac
  dir=$(mktemp -d /tmp/qm-load.XXXXXX)
  for p in "tcp $rport" "tcp $((rport + 1))" "udp $uport"; do
    # shellcheck disable=SC2086
    wait_until 300 free_port $p || {
      echo "load_compare.sh: port $p still taken by: $(ss -Htulnp "sport = :${p#* }" 2>/dev/null | head -2)" >&2
      return 2
    }
  done
  local load1
  load1=$(cut -d' ' -f1 /proc/loadavg)
  case $1 in
    bare) (cd "$dir" && exec "${server_pin[@]}" "$build/bench/bare_server" "$rport" "$uport" >stdout 2>stderr 9>&-) & ;;
    pool) (cd "$dir" && exec "${server_pin[@]}" "$tools/limit_server" --epoll-pool "$io_threads" --seconds 60 --port "$rport" \
      --udp-port "$uport" >stdout 2>stderr 9>&-) & ;;
    loops|*=loops:*) (cd "$dir" && exec "${server_pin[@]}" "$quiet" --io-threads "$io_threads" "$rport" "$uport" >stdout 2>stderr 9>&-) & ;;
    quiet|*=quiet:*) (cd "$dir" && exec "${server_pin[@]}" "$quiet" "$rport" "$uport" >stdout 2>stderr 9>&-) & ;;
    *)
      if [ "$stdout_mode" = pipe ]; then
        mkfifo "$dir/fifo"
        (cd "$dir" && exec cat fifo >stdout 9>&-) &
        (cd "$dir" && exec "${server_pin[@]}" "$demo" >fifo 2>stderr 9>&-) &
      else
        (cd "$dir" && exec "${server_pin[@]}" "$demo" >stdout 2>stderr 9>&-) &
      fi ;;
  esac
  pid=$!
  if ! wait_until 100 eval "holds $pid tcp $rport && holds $pid tcp $((rport + 1)) && holds $pid udp $uport"; then
    echo "load_compare.sh: $name did not start" >&2
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 2
  fi
  line=$("${driver_pin[@]}" "$driver" --port "$rport" --clients "$n" --seconds "$seconds" --warmup "$warmup" --pid "$pid" --label "$name" 9>&-)
  status=$?
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  wait  # the fifo's reader, if any, ends with the server
  if [ "$rport" = 18642 ]; then lines=" stdout_lines=$(wc -l <"$dir/stdout")"; fi
  rm -rf "$dir"
  echo "$line load1=$load1$lines"
  return $status
}

results=$(mktemp /tmp/qm-load-results.XXXXXX)
trap 'rm -f "$results"' EXIT
failed=0
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$2"; }
needs_lock=0
for entry in $servers; do
  case $entry in bare | pool | quiet | loops | *=quiet:*) ;; *) needs_lock=1 ;; esac
  if [ "$entry" = pool ] && [ ! -x "$tools/limit_server" ]; then
    echo "load_compare.sh: $tools/limit_server missing: build the measurement tools (--tools DIR)" >&2
    exit 2
  fi
done
exec 9>>"$lock"
for n in $clients; do
  # All rounds at one client count under one hold of the lock: the rounds stay
  # close together, and others wait once rather than between every run.
  [ $needs_lock = 1 ] && flock 9
  for round in $(seq 1 "$repeat"); do
    for entry in $servers; do
      name=${entry%%=*}
      line=$(run_one "$entry" "$n")
      [ $? -eq 0 ] || failed=1
      echo "$line"
      [ -n "$out" ] && echo "$line" >>"$out"
      us=$(field srv_us_per_req "$line")
      rps=$(field rps "$line")
      p99=$(field p99_us "$line")
      [ -n "$us" ] && echo "$n $round $name $us $rps ${p99:-0}" >>"$results"
    done
  done
  [ $needs_lock = 1 ] && flock -u 9
done

# Median over the rounds of each figure, and of each round's ratio to the reference server.
echo
echo "Median of $repeat round(s), $seconds s each; srv_us/req: server CPU-microseconds per request; ratios to $against"
sort -k1,1n -k2,2n "$results" | awk -v ref="$against" -v servers="$(for e in $servers; do printf '%s ' "${e%%=*}"; done)" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0) return "-"
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function ratio(m) { return m == "-" ? "-" : sprintf("%.2f", m) }
  { us[$1, $2, $3] = $4; rps[$1, $2, $3] = $5; p99[$1, $2, $3] = $6
    if (!($1 in seen)) { seen[$1] = 1; order[++count] = $1 } rounds[$1] = $2 > rounds[$1] ? $2 : rounds[$1] }
  END {
    ns = split(servers, names, " ")
    printf "%-8s %-8s %11s %9s %9s %9s %9s %9s\n", "clients", "server", "srv_us/req", "rps", "p99_us", "us/ref", "rps/ref", "p99/ref"
    for (c = 1; c <= count; c++) {
      n = order[c]
      for (s = 1; s <= ns; s++) {
        name = names[s]; lu = ""; lr = ""; lp = ""; ru = ""; rr = ""; rp = ""
        for (r = 1; r <= rounds[n]; r++) {
          if (!((n, r, name) in us)) continue
          lu = lu " " us[n, r, name]; lr = lr " " rps[n, r, name]; lp = lp " " p99[n, r, name]
          if ((n, r, ref) in us && us[n, r, ref] > 0 && rps[n, r, ref] > 0) {
            ru = ru " " us[n, r, name] / us[n, r, ref]; rr = rr " " rps[n, r, name] / rps[n, r, ref]
            if (p99[n, r, ref] > 0) rp = rp " " p99[n, r, name] / p99[n, r, ref]
          }
        }
        if (lu == "") continue
        printf "%-8s %-8s %11.2f %9.0f %9.0f %9s %9s %9s\n", n, name, median(lu), median(lr), median(lp),
          ratio(median(ru)), ratio(median(rr)), ratio(median(rp))
      }
    }
  }'
exit $failed
