#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: C++ (CTest, windows under
# Xvfb) and JavaScript (node's test runner).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# The front end embeds modules from the pinned npm packages, so they are installed first.
[ -d node_modules ] && [ package-lock.json -ot node_modules ] || npm ci --no-audit --no-fund --silent
build=${ORV_BUILD_DIR:-build}
cmake -S . -B "$build" -DORV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Every run gets its own scratch home, so no test touches the user's files.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
       XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1

(cd "$build" && dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
   ctest --output-on-failure -j"$(nproc)")

npm test --silent
