#!/usr/bin/env bash
# Benchmarks the backend beside public tools, in one run on the same files.
#
#   bench/run.sh [SECTION...]     (BENCH_RUNS=N sets hyperfine's runs, default 10)
#
# Sections: extract validate download create api (all by default).
#
# Installs the missing Debian packages, builds a Release build in build-bench/,
# prepares the inputs in bench/results/work/ (kept for the next run: a JDK from
# /usr/lib/jvm packed as tar.gz, a JMeter-like zip, a 300 MB file), measures,
# and writes every raw result plus bench/results/summary.md, printed at the end.
# Needs port 5001 free for the backend's own measurements.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
RESULTS=$ROOT/bench/results
WORK=$RESULTS/work
SERVED=$WORK/served
RUNS=${BENCH_RUNS:-10}
BUILD=$ROOT/build-bench
BENCH=$BUILD/bench/vornelle-bench
BACKEND=$BUILD/vornelle-backend
JMETER_ID=apache-jmeter-5.6.3
BACKEND_URL=http://127.0.0.1:5001

say() { printf '\n== %s\n' "$*"; }

# ---- tools and build ---------------------------------------------------------

say "Installing what is missing"
./scripts/install-deps.sh hyperfine wrk libarchive-tools unzip curl time gzip jq

say "Building (Release) in build-bench/"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target vornelle-backend vornelle-bench

mkdir -p "$RESULTS" "$SERVED/resources"
rm -f "$RESULTS"/*.json "$RESULTS"/*.txt "$RESULTS"/*.log "$RESULTS/summary.md"

# ---- inputs -------------------------------------------------------------------

# A JDK installed here, packed as a downloaded Linux JDK is: one top folder,
# symbolic links into /etc (a distribution's own) replaced by their files.
JDK_HOME=""
for candidate in /usr/lib/jvm/*; do
  if [ -d "$candidate" ] && [ ! -L "$candidate" ] && [ -x "$candidate/bin/java" ]; then
    JDK_HOME=$candidate
    break
  fi
done
if [ -z "$JDK_HOME" ]; then
  echo "No JDK under /usr/lib/jvm: install one (e.g. openjdk-17-jdk-headless)" >&2
  exit 1
fi
JDK_VERSION=$(sed -n 's/^JAVA_VERSION="\(.*\)"/\1/p' "$JDK_HOME/release")
JDK_ID="bench-jdk${JDK_VERSION%%.*}-linux-x64"
JDK_TGZ=$SERVED/jdk.tar.gz
if [ ! -s "$JDK_TGZ" ]; then
  say "Packing $JDK_HOME as jdk.tar.gz"
  # Dangling links (a distribution's missing src.zip) are left out.
  (cd "$(dirname "$JDK_HOME")" && find "$(basename "$JDK_HOME")" -xtype l) >"$WORK/jdk-exclude"
  tar -C "$(dirname "$JDK_HOME")" --dereference -X "$WORK/jdk-exclude" -cf - \
      "$(basename "$JDK_HOME")" | gzip -6 >"$JDK_TGZ.tmp"
  mv "$JDK_TGZ.tmp" "$JDK_TGZ"
fi

# A zip shaped like the JMeter binary bundle: one top folder, bin/ with the
# launchers, lib/ full of jars (already compressed, so random bytes here) and
# docs/ of compressible text; about 90 MB.
JMETER_ZIP=$SERVED/jmeter.zip
if [ ! -s "$JMETER_ZIP" ]; then
  say "Generating the JMeter-like zip"
  tree=$WORK/jmeter-tree
  top=$tree/$JMETER_ID
  rm -rf "$tree"
  mkdir -p "$top/bin" "$top/lib/ext" "$top/lib/junit" "$top/docs/api" "$top/printable_docs" \
           "$top/extras" "$top/licenses"
  printf '#!/bin/sh\n# Stand-in launcher\nexec "$(dirname "$0")/jmeter" "$@"\n' >"$top/bin/jmeter.sh"
  printf '#!/bin/sh\necho "JMeter stand-in: $*"\n' >"$top/bin/jmeter"
  printf '@echo off\r\necho JMeter stand-in\r\n' >"$top/bin/jmeter.bat"
  for script in jmeter-server shutdown.sh stoptest.sh mirror-server.sh heapdump.sh threaddump.sh; do
    printf '#!/bin/sh\nexit 0\n' >"$top/bin/$script"
  done
  chmod 755 "$top"/bin/*
  RANDOM=7
  for i in $(seq 1 110); do
    head -c $(( (RANDOM % 1100 + 10) * 1024 )) /dev/urandom >"$top/lib/lib-$i.jar"
  done
  for i in $(seq 1 25); do
    head -c $(( (RANDOM % 1100 + 10) * 1024 )) /dev/urandom >"$top/lib/ext/ApacheJMeter_$i.jar"
  done
  # Text from a small vocabulary compresses about as well as HTML does.
  awk -v root="$top" 'BEGIN {
    srand(11)
    n = split("the a of to and in is it for on request sampler thread group listener " \
              "assertion timer controller config element property test plan jmeter http " \
              "<p> </p> <a href=\"#\"> </a> <code> </code> <li> </li> value name class " \
              "response header body cookie manager user defined variable function", w, " ")
    for (f = 1; f <= 1600; f++) {
      dir = (f % 4 == 0) ? "printable_docs" : (f % 2 == 0 ? "docs/api" : "docs")
      file = root "/" dir "/page-" f ".html"
      size = (int(rand() * 36) + 1) * 1024
      line = ""; written = 0
      while (written < size) {
        line = line w[int(rand() * n) + 1] " "
        if (length(line) > 72) { print line > file; written += length(line) + 1; line = "" }
      }
      close(file)
    }
  }'
  (cd "$tree" && bsdtar --format zip -cf "$JMETER_ZIP.tmp" "$JMETER_ID")
  mv "$JMETER_ZIP.tmp" "$JMETER_ZIP"
  rm -rf "$tree"
fi

BIG=$SERVED/big.bin
if [ ! -s "$BIG" ]; then
  say "Generating the 300 MB file"
  head -c 300M /dev/urandom >"$BIG.tmp"
  mv "$BIG.tmp" "$BIG"
fi

# ---- helpers -------------------------------------------------------------------

SERVER_PID=""
BACKEND_PID=""
cleanup() {
  if [ -n "$BACKEND_PID" ]; then kill "$BACKEND_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT

# hf NAME hyperfine-arguments...: runs hyperfine, keeping its text and JSON.
# Commands that write many files get "sync" in their --prepare, so that no run
# waits behind the write-back of the one before.
hf() {
  local name=$1
  shift
  hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json "$RESULTS/$name.json" "$@" \
    | tee "$RESULTS/$name.txt"
}
# median NAME COMMAND_NAME: the median in seconds.
median() {
  jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$RESULTS/$1.json"
}
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
ms() { calc "$1 * 1000" 0; }
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/5001) 2>/dev/null; }
wait_port_free() {
  for _ in $(seq 1 120); do
    port_taken || return 0
    sleep 1
  done
  echo "Port 5001 stays taken: stop whatever listens there" >&2
  exit 1
}
# start_backend HOME: the built backend on 127.0.0.1:5001 against the bench
# server. Other programs may take the port at any moment (tests of the real
# executable bind it too): a start that loses the port is tried again.
start_backend() {
  for _ in $(seq 1 10); do
    wait_port_free
    HOME=$1 VORNELLE_CATALOG_URL="https://127.0.0.1:$PORT" SSL_CERT_FILE="$CA" \
      "$BACKEND" >>"$RESULTS/backend.log" 2>&1 &
    BACKEND_PID=$!
    for _ in $(seq 1 500); do
      kill -0 "$BACKEND_PID" 2>/dev/null || break
      curl -sf "$BACKEND_URL/health" >/dev/null && return 0
      sleep 0.02
    done
    wait "$BACKEND_PID" 2>/dev/null || true
    BACKEND_PID=""
  done
  echo "The backend did not start; see $RESULTS/backend.log" >&2
  exit 1
}
stop_backend() {
  kill "$BACKEND_PID"
  wait "$BACKEND_PID" 2>/dev/null || true
  BACKEND_PID=""
}
# status_kb PID FIELD: a field of /proc/PID/status in kB (VmRSS, RssAnon).
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# median_of FILE KEY: the median of the values of "KEY value" lines.
median_of() {
  awk -v k="$2" '$1 == k { print $2 }' "$1" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
# wrk_ms FILE PERCENT: a latency percentile of wrk --latency in milliseconds.
wrk_ms() {
  awk -v p="$2%" '$1 == p {
    v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v)
    f = (unit == "us") ? 0.001 : (unit == "s") ? 1000 : (unit == "m") ? 60000 : 1
    printf "%.2f", v * f
  }' "$1"
}

ROWS=()
# row MEASUREMENT OURS REFERENCE RATIO_OR_FIGURE TARGET MET
row() { ROWS+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
verdict() { awk "BEGIN { exit !($1) }" && echo met || echo "**missed**"; }

OUT=$WORK/out
cat >"$RESULTS/inputs.txt" <<EOF
jdk: $JDK_HOME ($JDK_VERSION) -> $(du -m "$JDK_TGZ" | cut -f1) MB tar.gz
jmeter-like zip: $(du -m "$JMETER_ZIP" | cut -f1) MB, $(unzip -Z1 "$JMETER_ZIP" | wc -l) entries
download file: $(du -m "$BIG" | cut -f1) MB
runs per command: $RUNS (after 1 warm-up)
machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%d MB", $2 / 1024 }' /proc/meminfo), load before: $(cut -d' ' -f1-3 /proc/loadavg)
EOF
cat "$RESULTS/inputs.txt"

# ---- sections ----------------------------------------------------------------------

BENCH_HOME=$WORK/home
WD=$BENCH_HOME/.vornelle-environment-manager

bench_extract() {
  say "Extraction"
  PREP="rm -rf $OUT && mkdir -p $OUT && sync"
  hf extract-jdk --prepare "$PREP" \
    -n ours "$BENCH extract $JDK_TGZ $OUT" \
    -n bsdtar "bsdtar -xf $JDK_TGZ -C $OUT" \
    -n "GNU tar" "tar -xzf $JDK_TGZ -C $OUT"
  hf extract-zip --prepare "$PREP" \
    -n ours "$BENCH extract $JMETER_ZIP $OUT" \
    -n bsdtar "bsdtar -xf $JMETER_ZIP -C $OUT" \
    -n unzip "unzip -q -o $JMETER_ZIP -d $OUT"
  for kind in jdk zip; do
    label=$([ $kind = jdk ] && echo "JDK tar.gz" || echo "JMeter-like zip")
    other=$([ $kind = jdk ] && echo "GNU tar" || echo unzip)
    o=$(median extract-$kind ours); b=$(median extract-$kind bsdtar); g=$(median extract-$kind "$other")
    row "Extraction, $label" "$(ms "$o") ms" "bsdtar $(ms "$b") ms; $other $(ms "$g") ms" \
        "$(calc "$o / $b") x bsdtar" "<= 1.05 x bsdtar" "$(verdict "$o / $b <= 1.05")"
  done
}

bench_validate() {
  say "Validity test"
  hf validate-jdk -n ours "$BENCH validate $JDK_TGZ" -n "gzip -t" "gzip -t $JDK_TGZ"
  hf validate-zip -n ours "$BENCH validate $JMETER_ZIP" -n "unzip -tq" "unzip -tq $JMETER_ZIP"
  o=$(median validate-jdk ours); r=$(median validate-jdk "gzip -t")
  row "Validity test, JDK tar.gz" "$(ms "$o") ms" "gzip -t $(ms "$r") ms" "$(calc "$o / $r")" \
      "<= 1.00 x gzip -t" "$(verdict "$o <= $r")"
  o=$(median validate-zip ours); r=$(median validate-zip "unzip -tq")
  row "Validity test, JMeter-like zip" "$(ms "$o") ms" "unzip -tq $(ms "$r") ms" "$(calc "$o / $r")" \
      "<= 1.00 x unzip -tq" "$(verdict "$o <= $r")"
}

# The bench HTTPS server over $SERVED, with a catalog that names its files.
start_server() {
  # Files are registered when the server starts and read per request: the
  # catalog is written in full once the port is known.
  echo '{}' >"$SERVED/resources/remote_resources.json"
  "$BENCH" serve "$SERVED" >"$RESULTS/serve.txt" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 200); do
    grep -q '^files ' "$RESULTS/serve.txt" 2>/dev/null && break
    sleep 0.05
  done
  PORT=$(awk '$1 == "port" { print $2 }' "$RESULTS/serve.txt")
  CA=$(awk '$1 == "ca" { print $2 }' "$RESULTS/serve.txt")
  [ -n "$PORT" ] && [ -n "$CA" ] || { echo "The bench server did not start" >&2; exit 1; }
  SERVER_URL="https://127.0.0.1:$PORT"
  local jdk jmeter
  jdk=$(printf '{"url": "%s/jdk.tar.gz", "version": "%s", "build-number": "1", "provider": "bench"}' \
        "$SERVER_URL" "$JDK_VERSION")
  jmeter=$(printf '{"url": "%s/jmeter.zip", "version": "5.6.3", "build-number": "1"}' "$SERVER_URL")
  printf '{"jdk": {"%s": %s}, "jmeter": {"%s": %s}}\n' "$JDK_ID" "$jdk" "$JMETER_ID" "$jmeter" \
    >"$SERVED/resources/remote_resources.json"
}

bench_download() {
  say "Download"
  DEST=$WORK/download.bin
  hf download --prepare "rm -f $DEST && sync" \
    -n ours "SSL_CERT_FILE=$CA $BENCH download $SERVER_URL/big.bin $DEST" \
    -n "curl -o" "curl -sS --fail --cacert $CA -o $DEST $SERVER_URL/big.bin" \
    -n "curl -o + sync" "curl -sS --fail --cacert $CA -o $DEST $SERVER_URL/big.bin && sync $DEST"
  o=$(median download ours); c=$(median download "curl -o"); s=$(median download "curl -o + sync")
  row "Download 300 MB, loopback HTTPS" "$(ms "$o") ms" \
      "curl -o $(ms "$c") ms (curl -o + sync $(ms "$s") ms)" "$(calc "$o / $c") x curl" \
      "<= 1.1 x curl -o" "$(verdict "$o / $c <= 1.1")"

  peak=0
  for i in 1 2 3; do
    rm -rf "$OUT"
    SSL_CERT_FILE=$CA /usr/bin/time -v -o "$RESULTS/peak-rss-$i.txt" \
      "$BENCH" download-extract "$SERVER_URL/jdk.tar.gz" "$OUT"
    kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$RESULTS/peak-rss-$i.txt")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  row "Peak RSS, download + extraction of the JDK" "$(calc "$peak / 1024" 1) MB (max of 3)" "" "" \
      "<= 32 MB" "$(verdict "$peak <= 32 * 1024")"
}

bench_create() {
  say "Environment creation"
  rm -rf "$BENCH_HOME"
  mkdir -p "$BENCH_HOME"
  : >"$RESULTS/backend.log"
  start_backend "$BENCH_HOME"
  curl -sf "$BACKEND_URL/initialize" >"$RESULTS/initialize.json"
  BODY="{\"env_name\": \"bench\", \"description\": \"\", \"jdk_id\": \"$JDK_ID\", \"jmeter_id\": \"$JMETER_ID\"}"
  CREATE="curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d '$BODY' $BACKEND_URL/local/environments"
  # The first creation downloads and unpacks the JDK and downloads the zip.
  first_start=$(date +%s.%N)
  eval "$CREATE"
  first=$(calc "$(date +%s.%N) - $first_start" 3)
  cp "$WD/environments/bench/config.json" "$WORK/config.json"
  cp "$WD/environments/bench/jvm.json" "$WORK/jvm.json"
  hf create --prepare "rm -rf $WD/environments/* $OUT && mkdir -p $OUT && sync" \
    -n ours "$CREATE" \
    -n "unzip -tq + bsdtar -x" "unzip -tq $JMETER_ZIP && bsdtar -xf $JMETER_ZIP -C $OUT"
  o=$(median create ours); r=$(median create "unzip -tq + bsdtar -x")
  row "Creation, JDK and zip cached (POST via curl)" "$(ms "$o") ms" \
      "unzip -tq + bsdtar -x $(ms "$r") ms" "$(calc "$o / $r") x" "<= 1.2 x" \
      "$(verdict "$o / $r <= 1.2")"
  row "First creation (downloads JDK and zip, unpacks JDK), for reference" \
      "$(calc "$first * 1000" 0) ms" "" "" "" ""
  stop_backend
}

bench_api() {
  say "API with 200 environments"
  if [ ! -f "$WORK/config.json" ]; then
    echo "No environment record to copy yet: running the creation first"
    bench_create
  fi
  rm -rf "$WD/environments"
  mkdir -p "$WD/environments"
  for i in $(seq -w 1 200); do
    dir=$WD/environments/bench-$i
    mkdir -p "$dir/jmeter"
    sed -e "s/\"bench\"/\"bench-$i\"/g" "$WORK/config.json" >"$dir/config.json"
    cp "$WORK/jvm.json" "$dir/jvm.json"
  done
  : >"$RESULTS/startup.txt"
  for _ in $(seq 1 20); do
    for _ in $(seq 1 10); do
      wait_port_free
      HOME=$BENCH_HOME VORNELLE_CATALOG_URL="https://127.0.0.1:$PORT" SSL_CERT_FILE="$CA" \
        "$BENCH" startup "$BACKEND" >>"$RESULTS/startup.txt" && break
    done
  done
  start_median=$(median_of "$RESULTS/startup.txt" startup_ms)
  start_min=$(awk '$1 == "startup_ms" { print $2 }' "$RESULTS/startup.txt" | sort -n | head -1)
  start_max=$(awk '$1 == "startup_ms" { print $2 }' "$RESULTS/startup.txt" | sort -n | tail -1)
  fresh_rss=$(median_of "$RESULTS/startup.txt" idle_rss_kb)
  fresh_anon=$(median_of "$RESULTS/startup.txt" idle_rss_anon_kb)

  # The floor under the start-up: a program doing nothing, linked with the
  # same shared libraries, loaded and initialised by the dynamic linker.
  local libs
  libs=$(ldd "$BACKEND" | awk '/=> \// { print $3 }' | grep -v -e '/libc\.so' -e '/ld-linux')
  echo 'int main(void) { return 0; }' >"$WORK/empty.c"
  # shellcheck disable=SC2086
  gcc -o "$WORK/empty-with-libs" "$WORK/empty.c" -Wl,--no-as-needed $libs
  hyperfine --style basic -N --warmup 3 --runs 40 --export-json "$RESULTS/library-floor.json" \
    "$WORK/empty-with-libs" | tee "$RESULTS/library-floor.txt"
  floor=$(median library-floor "$WORK/empty-with-libs")
  nlibs=$(ldd "$WORK/empty-with-libs" | wc -l)

  start_backend "$BENCH_HOME"
  listed=$(curl -sf "$BACKEND_URL/local/environments" | jq '.environments | length')
  [ "$listed" = 200 ] || { echo "Listing returned $listed environments, not 200" >&2; exit 1; }
  for path in health local/environments; do
    name=wrk-${path//\//-}
    wrk -t2 -c16 -d10s --latency "$BACKEND_URL/$path" | tee "$RESULTS/$name.txt"
  done
  # One connection: the time a listing takes when it does not queue.
  wrk -t1 -c1 -d5s --latency "$BACKEND_URL/local/environments" | tee "$RESULTS/wrk-listing-1.txt"
  sleep 2
  loaded_rss=$(status_kb "$BACKEND_PID" VmRSS)
  loaded_anon=$(status_kb "$BACKEND_PID" RssAnon)
  stop_backend

  h50=$(wrk_ms "$RESULTS/wrk-health.txt" 50); h99=$(wrk_ms "$RESULTS/wrk-health.txt" 99)
  l50=$(wrk_ms "$RESULTS/wrk-local-environments.txt" 50)
  l99=$(wrk_ms "$RESULTS/wrk-local-environments.txt" 99)
  hrps=$(awk '/^Requests\/sec/ { print $2 }' "$RESULTS/wrk-health.txt")
  lrps=$(awk '/^Requests\/sec/ { print $2 }' "$RESULTS/wrk-local-environments.txt")
  row "GET /health, wrk 16 connections" "p50 $h50 ms, p99 $h99 ms" "$hrps req/s" "" \
      "p99 <= 2 ms" "$(verdict "$h99 <= 2")"
  row "GET /local/environments (200), wrk 16 connections" "p50 $l50 ms, p99 $l99 ms" \
      "$lrps req/s" "" "p50 <= 20 ms" "$(verdict "$l50 <= 20")"
  o50=$(wrk_ms "$RESULTS/wrk-listing-1.txt" 50); o99=$(wrk_ms "$RESULTS/wrk-listing-1.txt" 99)
  row "GET /local/environments (200), 1 connection, for reference" "p50 $o50 ms, p99 $o99 ms" \
      "" "" "" ""
  row "Start-up to first /health answer (20 starts)" \
      "median $start_median ms (min $start_min, max $start_max)" "" "" "<= 50 ms" \
      "$(verdict "$start_median <= 50")"
  row "Start-up floor: empty program with the same $nlibs shared libraries" "$(ms "$floor") ms" \
      "" "" "" ""
  row "Idle RSS after start-up (median of 20)" "$(calc "$fresh_rss / 1024" 1) MB" \
      "of which anonymous $(calc "$fresh_anon / 1024" 1) MB" "" "<= 10 MB" \
      "$(verdict "$fresh_rss <= 10 * 1024")"
  row "Idle RSS after the wrk runs" "$(calc "$loaded_rss / 1024" 1) MB" \
      "of which anonymous $(calc "$loaded_anon / 1024" 1) MB" "" "<= 10 MB" \
      "$(verdict "$loaded_rss <= 10 * 1024")"
}

SECTIONS=" ${*:-extract validate download create api} "
want() { [[ $SECTIONS == *" $1 "* ]]; }
want extract && bench_extract
want validate && bench_validate
if want download || want create || want api; then start_server; fi
want download && bench_download
want create && bench_create
want api && bench_api

# ---- summary ---------------------------------------------------------------------

{
  echo "# Benchmark summary ($(date -u '+%Y-%m-%d %H:%M UTC'))"
  echo
  sed 's/^/    /' "$RESULTS/inputs.txt"
  echo "    load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "Times are hyperfine medians."
  echo
  echo "| measurement | ours | reference | ratio | target | result |"
  echo "| --- | --- | --- | --- | --- | --- |"
  printf '%s\n' "${ROWS[@]}"
} >"$RESULTS/summary.md"
say "Summary (bench/results/summary.md)"
cat "$RESULTS/summary.md"
