#!/usr/bin/env bash
# Every remote path of bench_ssh_bench and bench_scale_bench at the round-trip times given,
# Brindlex beside OpenSSH through the same latency relay, and the tools as an assistant gets them
# (bench/mcp_tools_bench.mjs: brindlex --mcp-server through the MCP SDK client), as one table
# (each benchmark's own output comes first). Needs root, as the two do, and tests/e2e's npm ci.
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
BRINDLEX_SOURCE_DIR=$PWD BRINDLEX_BUILD_DIR=$PWD/$build BRINDLEX_BIN=$PWD/$build/brindlex \
  node bench/mcp_tools_bench.mjs --rounds "${3:-15}" --rtt "$rtts" | tee "$out/mcp"
echo "after: $(load)"
echo
echo "| path | RTT | Brindlex | OpenSSH | ratio |"
echo "|---|---|---|---|---|"
grep -h '^| ' "$out/ssh" "$out/scale" "$out/mcp" | grep -v '^| path |'
