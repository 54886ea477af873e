#!/bin/sh
# Runs the front-end benchmark with the kovra binary given as $1 (as
# scripts/bench passes it); skipped when the browser driver is not installed.
cd "$(dirname "$0")/.." || exit 1
if [ ! -d node_modules/playwright-core ]; then
  echo "frontend_bench: übersprungen (node_modules/playwright-core fehlt)"
  exit 0
fi
exec node bench/frontend_bench.mjs "${1:-build/kovra}"
