#!/usr/bin/env bash
# Checks what a Linux host installs: the install tree (cmake --install), the
# systemd unit, the installed daemon run with --settings, and the Debian
# package (cpack -G DEB).
#   linux_package_test.sh install BUILD_DIR E2E_DRIVER
#   linux_package_test.sh deb BUILD_DIR
set -euo pipefail
mode=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Every file a host gets, below the prefix /usr.
expected_files="usr/bin/kestro
usr/bin/kestro-mapinvert
usr/lib/systemd/system/kestro@.service
usr/share/doc/kestro/LICENSE
usr/share/doc/kestro/README.md"

unit_path=usr/lib/systemd/system/kestro@.service

# The unit of a tree installed under the prefix $2 at the root $1.
check_unit() {
  local root=$1 prefix=$2 unit="$1/$unit_path"
  [ "$prefix" = /usr ] || unit="$root${prefix}/lib/systemd/system/kestro@.service"
  [ -f "$unit" ] || { fail "no unit at $unit"; return; }
  grep -qx "ExecStart=$prefix/bin/kestro --settings %S/kestro/%i/kestro.ini" "$unit" ||
    fail "the unit does not start $prefix/bin/kestro with its state directory's settings"
  for line in "StateDirectory=kestro/%i" "DynamicUser=yes" "NoNewPrivileges=yes" \
      "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "KillSignal=SIGTERM" \
      "WantedBy=multi-user.target"; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  if command -v systemd-analyze >/dev/null; then
    # verify wants the program where the unit says it is: a copy of the unit
    # names the staged one. Any remark (an unknown key, a bad value) fails.
    mkdir -p "$work/verify"
    sed "s|^ExecStart=$prefix/bin/kestro|ExecStart=$root$prefix/bin/kestro|" "$unit" \
      >"$work/verify/kestro@.service"
    local said
    if ! said=$(systemd-analyze verify "$work/verify/kestro@.service" 2>&1) || [ -n "$said" ]; then
      fail "systemd-analyze verify: $said"
    fi
  else
    echo "systemd-analyze is not installed: the unit's syntax is not verified"
  fi
}

files_below() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }

case "$mode" in
install)
  driver=$3
  DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
  got=$(files_below "$work/root")
  [ "$got" = "$expected_files" ] || fail "install tree differs:"$'\n'"$got"
  for program in kestro kestro-mapinvert; do
    [ -x "$work/root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  done
  check_unit "$work/root" /usr

  # Another prefix: the unit follows it.
  DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/kestro >/dev/null
  check_unit "$work/opt" /opt/kestro

  version=$("$work/root/usr/bin/kestro" --version) || fail "kestro --version failed"
  [[ "$version" == "KESTRO "*" ("[0-9]*.[0-9]*.[0-9]*")" ]] || fail "kestro --version printed: $version"

  # The installed daemon, run as the unit runs it.
  ran=$(KESTRO_E2E_PROGRAM="$work/root/usr/bin/kestro" "$driver" --gtest_filter='DaemonOptions.*' 2>&1) ||
    fail "the installed daemon's option tests"
  echo "$ran"
  if grep -q '^\[  SKIPPED \]' <<<"$ran" || ! grep -q '^\[       OK \] DaemonOptions\.' <<<"$ran"; then
    fail "the installed daemon's option tests did not all run"
  fi
  ;;
deb)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
  debs=("$work"/out/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "no single .deb made"; exit 1; }
  deb=${debs[0]}
  name=$(basename "$deb")
  [[ "$name" =~ ^kestro_[0-9]+\.[0-9]+\.[0-9]+_amd64\.deb$ ]] || fail "package file name: $name"
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
  [ "$listed" = "$expected_files" ] || fail "package holds:"$'\n'"$listed"
  [ "$(dpkg-deb -f "$deb" Package)" = kestro ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
  [[ "$name" == "kestro_$(dpkg-deb -f "$deb" Version)_amd64.deb" ]] || fail "version field"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on libc6"
  # The maintainer scripts that tell systemd about the unit.
  mkdir "$work/control"
  dpkg-deb -e "$deb" "$work/control"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || { fail "no executable $script"; continue; }
    sh -n "$work/control/$script" || fail "$script is not valid sh"
  done
  grep -q 'systemctl daemon-reload' "$work/control/postinst" || fail "postinst does not reload systemd"
  grep -q "systemctl stop 'kestro@\*.service'" "$work/control/prerm" || fail "prerm does not stop the relays"
  dpkg-deb -x "$deb" "$work/root"
  check_unit "$work/root" /usr
  # Shipped stripped: no debugging sections.
  if readelf -S "$work/root/usr/bin/kestro" | grep -q '\.debug_'; then fail "kestro is not stripped"; fi
  ;;
*)
  echo "usage: $0 install BUILD_DIR E2E_DRIVER | deb BUILD_DIR" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
