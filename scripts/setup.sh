#!/usr/bin/env bash
# Installs the Debian packages the build needs. Safe to run again: it only
# calls apt-get when a package is missing.
set -euo pipefail
PKGS=(cmake g++ make pkg-config
      libjson-c-dev            # configuration files, JSPR bodies, self-test report
      libnanopb-dev nanopb protobuf-compiler python3-protobuf   # management schema
      libprotobuf-dev          # the schema on the host: management client, world, golden tests
      zlib1g-dev               # satellite-view report
      libmbedtls-dev           # Base64 only
      libgtest-dev libgmock-dev libbenchmark-dev
      clang-14 libclang-rt-14-dev)    # fuzz targets: libFuzzer with ASan and UBSan
# The firmware built for the MCU (make target): toolchain, newlib, and
# dpkg-dev for unpacking the dependencies' source packages.
PKGS+=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib dpkg-dev)
# A serial terminal for terminal-sim --host-pty.
PKGS+=(picocom)
# pynmea2, an independent NMEA parser the receiver models' sentences are checked against.
PKGS+=(python3-nmea2)
# gpsdecode, an independent AIS decoder the AIVDM sentences are checked against.
PKGS+=(gpsd-clients)
# The USB host's own tools: mkfs.fat and mtools on the disk, pyte renders the status screen.
PKGS+=(dosfstools mtools python3-pyte)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# Sources of the dependencies, unpacked into build-target/ for the MCU build.
bash "$(dirname "$0")/target-sources.sh"
# canboatjs, an independent NMEA 2000 decoder the CAN adapter's candump logs are
# checked against: npm into build-node/ (no global install).
if command -v npm >/dev/null 2>&1; then
  NODE_DIR="$(cd "$(dirname "$0")/.." && pwd)/build-node"
  # A failed install (no registry) leaves a note that the checks read and
  # skip on, with its reason; an installed decoder removes it.
  NOTE="$NODE_DIR/canboatjs-install-failed"
  if [ ! -x "$NODE_DIR/node_modules/.bin/analyzerjs" ]; then
    echo "setup: installing @canboat/canboatjs into $NODE_DIR"
    mkdir -p "$NODE_DIR"
    if npm install --prefix "$NODE_DIR" --no-audit --no-fund --silent @canboat/canboatjs@3 \
        >"$NODE_DIR/npm-install.log" 2>&1; then
      rm -f "$NOTE"
    else
      { echo "npm install @canboat/canboatjs failed on $(date -u +%FT%TZ):"; tail -5 "$NODE_DIR/npm-install.log"; } >"$NOTE"
      echo "setup: npm could not install canboatjs (see $NOTE); the canboatjs checks will be skipped"
    fi
  else
    rm -f "$NOTE"
  fi
else
  echo "setup: npm not found; the canboatjs checks will be skipped"
fi
