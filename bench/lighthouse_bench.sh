#!/bin/sh
# Runs the Lighthouse benchmark with the kovra binary given as $1 (as
# scripts/bench passes it); skipped when Lighthouse is not installed.
cd "$(dirname "$0")/.." || exit 1
if [ ! -d node_modules/lighthouse ] || [ ! -d node_modules/playwright-core ]; then
  echo "lighthouse_bench: übersprungen (node_modules/lighthouse fehlt)"
  exit 0
fi
exec node bench/lighthouse_bench.mjs "${1:-build/kovra}"
