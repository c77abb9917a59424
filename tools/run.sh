#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on the user's own data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The front end embeds modules from the pinned npm packages.
[ -d node_modules ] && [ package-lock.json -ot node_modules ] || npm ci --no-audit --no-fund --silent
cmake -S . -B build -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target orvanel
exec build/app/orvanel
