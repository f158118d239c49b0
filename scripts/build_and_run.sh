#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), configures,
# builds and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(build-essential cmake ninja-build ccache pkg-config
      nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libicu-dev libcli11-dev
      libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libeigen3-dev
      clang libclang-rt-dev
      tftpd-hpa tftp-hpa iproute2 python3 python3-numpy)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # A freshly booted machine often has the package manager busy with its own
  # updates: wait for it, up to five minutes for each step.
  source scripts/apt_wait.sh
  apt_get_waiting 300 update -qq
  apt_get_waiting 300 install -y -qq --no-install-recommends "${missing[@]}"
fi

PRESET="${PLVCORE_PRESET:-default}"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j"$(nproc)"
BUILD_DIR=build
[ "$PRESET" = asan ] && BUILD_DIR=build-asan
"$BUILD_DIR/bin/quickstart" "${PLVCORE_QUICKSTART_ROOT:-$BUILD_DIR/quickstart_work}"
