#!/usr/bin/env bash
# Installs the Debian packages the build needs. Safe to run again: it only
# calls apt-get when a package is missing.
set -euo pipefail
PKGS=(cmake g++ make pkg-config
      libjson-c-dev            # configuration files, JSPR bodies, self-test report
      libnanopb-dev nanopb protobuf-compiler python3-protobuf   # management schema
      zlib1g-dev               # satellite-view report
      libmbedtls-dev           # Base64 only
      libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
