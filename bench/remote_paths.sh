#!/usr/bin/env bash
# Every remote path of bench_ssh_bench and bench_scale_bench at the round-trip times given,
# Brindlex beside OpenSSH through the same latency relay, as one table (each benchmark's own
# output comes first). Needs root, as the two do.
#   cmake --build build --target bench
#   sudo bench/remote_paths.sh [rtts (0,40,100)] [ssh_bench runs (100)] [scale_bench runs (15)]
# BUILD names another build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
rtts=${1:-0,40,100}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }
echo "before: $(load)"
"$build/bench/bench_ssh_bench" "${2:-100}" --rtt "$rtts" | tee "$out/ssh"
"$build/bench/bench_scale_bench" "${3:-15}" --rtt "$rtts" | tee "$out/scale"
echo "after: $(load)"
echo
echo "| path | RTT | Brindlex | OpenSSH | ratio |"
echo "|---|---|---|---|---|"
grep -h '^| ' "$out/ssh" "$out/scale" | grep -v '^| path |'
