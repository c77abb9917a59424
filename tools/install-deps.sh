#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libsqlite3-dev nlohmann-json3-dev libsimdjson-dev libssl-dev libicu-dev
      libwebkit2gtk-4.1-dev libx11-dev libxtst-dev libgtest-dev libgmock-dev libbenchmark-dev
      xvfb xauth dbus dbus-x11 libgl1-mesa-dri fonts-dejavu-core openbox metacity x11-utils nodejs npm python3 openssl)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian's packages; accept them where they already work.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=($(printf '%s\n' "${missing[@]}" | grep -vxE 'nodejs|npm' || true))
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
