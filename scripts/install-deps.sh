#!/usr/bin/env bash
# Brings a fresh Debian 12 machine everything the build, the tests and the
# benchmarks need. This is the one place that knows the package list: the CI
# script and the README both call it.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  clang libclang-rt-14-dev \
  qtbase5-dev qtbase5-dev-tools libqt5network5 libqt5widgets5 libqt5gui5 \
  libmodbus-dev libpcap-dev nlohmann-json3-dev \
  binutils \
  fonts-dejavu-core

# Independent checks: Wireshark's Modbus/TCP and EtherCAT dissectors (tshark)
# and a stock Modbus client (mbpoll); the EtherCAT tests, benchmark and demo
# make veth pairs (ip). wireshark-common asks whether non-root users may
# capture; answer it up front (no) so the install never stops to ask.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get install -y --no-install-recommends iproute2 tshark mbpoll

# Packaging (scripts/package.sh, scripts/package-test.sh): debhelper and the
# tools that check the packages, draw the icons and read the man pages;
# Xvfb and xdotool let the package test open the installed windows.
$SUDO apt-get install -y --no-install-recommends \
  debhelper dpkg-dev fakeroot lintian librsvg2-bin \
  desktop-file-utils appstream libcap2-bin adduser xvfb xdotool man-db
