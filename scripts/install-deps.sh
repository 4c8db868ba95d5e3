#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
#   scripts/install-deps.sh run    what building and running the Linux relay needs (no tests)
#   scripts/install-deps.sh test   everything: both builds and both test suites
set -euo pipefail

run_packages=(cmake make g++)
test_packages=("${run_packages[@]}" googletest g++-mingw-w64-x86-64 wine64 xvfb xdotool x11-utils
  imagemagick fonts-ipafont-gothic libbenchmark-dev
  clang libclang-rt-14-dev
  # the package checks: dpkg-shlibdeps, the zip, systemd-analyze, the manifest,
  # lintian, man
  dpkg-dev unzip systemd libxml2-utils lintian man-db
  # the network lab: namespaces and links, packet filters, VDE hubs and wirefilter
  iproute2 nftables vde2)

case "${1:-test}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
