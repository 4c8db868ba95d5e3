#!/usr/bin/env bash
# Checks what a Linux host installs: the install tree (cmake --install), the
# systemd unit, the installed daemon run with --settings, and the Debian
# package (cpack -G DEB).
#   linux_package_test.sh install BUILD_DIR E2E_DRIVER
#   linux_package_test.sh deb BUILD_DIR
#   linux_package_test.sh no-tests BUILD_DIR   (a host's build: no GoogleTest)
set -euo pipefail
mode=$1
build=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Every file a host gets, below the prefix /usr.
expected_files="usr/bin/kestro
usr/bin/kestro-mapinvert
usr/lib/systemd/system/kestro@.service
usr/share/doc/kestro/README.md
usr/share/doc/kestro/changelog.gz
usr/share/doc/kestro/copyright
usr/share/doc/kestro/examples/kestro.ini
usr/share/doc/kestro/hosts.md
usr/share/doc/kestro/settings.md
usr/share/man/man1/kestro-mapinvert.1.gz
usr/share/man/man1/kestro.1.gz
usr/share/man/man5/kestro.ini.5.gz"

unit_path=usr/lib/systemd/system/kestro@.service

# The unit of a tree installed under the prefix $2 at the root $1.
check_unit() {
  local root=$1 prefix=$2 unit="$1/$unit_path"
  [ "$prefix" = /usr ] || unit="$root${prefix}/lib/systemd/system/kestro@.service"
  [ -f "$unit" ] || { fail "no unit at $unit"; return; }
  grep -qx "ExecStart=$prefix/bin/kestro --settings %S/kestro/%i/kestro.ini" "$unit" ||
    fail "the unit does not start $prefix/bin/kestro with its state directory's settings"
  # A reload checks the file first and signals only when the check passed.
  [ "$(sed -n 's/^ExecReload=//p' "$unit")" = "$prefix/bin/kestro --check --settings %S/kestro/%i/kestro.ini
/bin/kill -HUP \$MAINPID" ] || fail "the unit's reload does not check the file, then send SIGHUP"
  for line in "StateDirectory=kestro/%i" "DynamicUser=yes" "NoNewPrivileges=yes" \
      "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "KillSignal=SIGTERM" \
      "Type=notify" "NotifyAccess=main" \
      "Restart=on-failure" "WantedBy=multi-user.target"; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  if command -v systemd-analyze >/dev/null; then
    # verify wants the program where the unit says it is: a copy of the unit
    # names the staged one. Any remark (an unknown key, a bad value) fails.
    mkdir -p "$work/verify"
    sed -e "s|^ExecStart=$prefix/bin/kestro|ExecStart=$root$prefix/bin/kestro|" \
      -e "s|^ExecReload=$prefix/bin/kestro|ExecReload=$root$prefix/bin/kestro|" "$unit" \
      >"$work/verify/kestro@.service"
    # Its manual pages are looked up among those installed with it.
    local said
    if ! said=$(MANPATH="$root$prefix/share/man" systemd-analyze verify "$work/verify/kestro@.service" 2>&1) ||
        [ -n "$said" ]; then
      fail "systemd-analyze verify: $said"
    fi
    check_exposure "$work/verify/kestro@.service"
  else
    echo "systemd-analyze is not installed: the unit's syntax is not verified"
  fi
}

# The sandbox as systemd rates it: 2.0 or less (10 is no protection at all).
check_exposure() {
  local report score
  report=$(systemd-analyze security --offline=yes "$1" 2>&1) || true
  score=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p' <<<"$report")
  if [ -z "$score" ]; then
    fail "systemd-analyze security gave no score:"$'\n'"$report"
  elif ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
    fail "the unit's exposure is $score, above 2.0:"$'\n'"$(grep '✗' <<<"$report")"
  fi
  # What the sandbox must still allow: the players' IPv4 and the local
  # sockets of the journal and the notification, and enough descriptors for
  # 10,000 clients.
  grep -qx 'RestrictAddressFamilies=AF_INET AF_UNIX' "$1" || fail "the unit's address families"
  local files
  files=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$1")
  [ -n "$files" ] && [ "$files" -gt 10100 ] || fail "LimitNOFILE=$files is too low for 10,000 clients"
}

# The programs as a release builds them: read-only relocations bound at
# start, fortified library calls, no compiler identification.
# (Each listing is read whole before it is searched: grep -q ending a pipe
# early would fail the pipe.)
# Only a release build is hardened (the sanitizer and debug presets build
# the same tests): for those the check says so and looks no further.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
check_hardening() {
  local program=$1 listing
  case "$build_type" in
    Release | RelWithDebInfo | MinSizeRel) ;;
    *) echo "not checked for hardening: a $build_type build, not a release build: $program"; return ;;
  esac
  listing=$(readelf -lW "$program")
  grep -q 'GNU_RELRO' <<<"$listing" || fail "$program: no RELRO"
  listing=$(readelf -dW "$program")
  grep -q 'BIND_NOW\|FLAGS_1.*NOW' <<<"$listing" || fail "$program: symbols not bound at start"
  listing=$(nm -D "$program")
  grep -q '__[a-z]*_chk@' <<<"$listing" || fail "$program: no fortified calls"
  listing=$(readelf -SW "$program")
  if grep -q ' \.comment ' <<<"$listing"; then fail "$program: has a .comment section"; fi
}

# The manual pages render without a warning; each program's page names every
# option that its --help lists, and kestro.ini(5) every key of
# docs/settings.md.
check_manuals() {
  local root=$1 page said
  for page in man1/kestro.1.gz man1/kestro-mapinvert.1.gz man5/kestro.ini.5.gz; do
    [ -f "$root/usr/share/man/$page" ] || { fail "no manual page $page"; continue; }
    said=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
      "$root/usr/share/man/$page" 2>&1 >/dev/null) || fail "man cannot read $page"
    [ -z "$said" ] || fail "$page: $said"
  done
  local options manual name usage
  for name in kestro kestro-mapinvert; do
    usage=$("$root/usr/bin/$name" --help 2>&1 || true)
    options=$(grep -o -- '--[a-z][a-z-]*' <<<"$usage" | sort -u || true)
    [ "$name" != kestro ] || [ -n "$options" ] || fail "kestro --help lists no option"
    manual=$(zcat "$root/usr/share/man/man1/$name.1.gz" | sed 's/\\-/-/g')
    for option in $options; do
      grep -q -- "$option" <<<"$manual" || fail "$name(1) does not describe $option"
    done
  done
  local keys
  keys=$(sed -n 's/^| `\([A-Za-z]*\)` |.*/\1/p' "$source_dir/docs/settings.md")
  [ -n "$keys" ] || fail "docs/settings.md lists no key"
  manual=$(zcat "$root/usr/share/man/man5/kestro.ini.5.gz")
  for key in $keys; do
    grep -qx ".B $key" <<<"$manual" || fail "kestro.ini(5) does not describe $key"
  done
}

# What the shipped files point to is shipped: every relative link of the
# Markdown files in the documentation folder, every installed path that a
# shipped text, manual page or the unit names, and the unit's Documentation=.
check_shipped_links() {
  local root=$1 doc=$1/usr/share/doc/kestro file target text path page
  [ -f "$doc/hosts.md" ] || fail "no host guide in /usr/share/doc/kestro"
  while IFS= read -r file; do
    while IFS= read -r target; do
      target=${target%%#*}
      case "$target" in "" | [a-z]*:*) continue ;; esac
      [ -e "$(dirname "$file")/$target" ] || fail "${file#"$root"}: the link $target leads nowhere"
    done < <(grep -o '\]([^)]*)' "$file" | sed 's/^](//; s/)$//')
  done < <(find "$doc" -name '*.md')
  text=$(cat "$doc"/*.md "$doc/examples/kestro.ini" "$root/$unit_path"
         for page in "$root"/usr/share/man/man*/*.gz; do zcat "$page" | sed 's/\\-/-/g'; done)
  while IFS= read -r path; do
    path=${path%%[.,]}
    [ -e "$root$path" ] || fail "a shipped file names $path, which the package does not hold"
  done < <(grep -oE '/usr/(bin|lib/systemd/system|share/doc/kestro|share/man)(/[A-Za-z0-9._@-]+)*/?' <<<"$text" | sort -u)
  while IFS= read -r page; do
    case "$page" in
    man:*)
      page=${page#man:}
      [ -f "$root/usr/share/man/man${page//[^0-9]/}/${page%%(*}.${page//[^0-9]/}.gz" ] ||
        fail "the unit's Documentation= names $page, which is not installed"
      ;;
    file://*) [ -f "$root${page#file://}" ] || fail "the unit's Documentation= names $page, which is not installed" ;;
    *) fail "the unit's Documentation= holds $page" ;;
    esac
  done < <(sed -n 's/^Documentation=//p' "$root/$unit_path" | tr ' ' '\n')
  # The example says how a file written in UTF-8 becomes Shift-JIS.
  grep -q '^;   iconv -f UTF-8 -t CP932 ' "$doc/examples/kestro.ini" ||
    fail "the example settings file lacks the iconv line for a UTF-8 file"
}

files_below() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }

# A purge removes the links that enable relays, whoever made them, and
# nothing else; the relays' folders stay.
check_purge() {
  local postrm=$1 fake=$work/purge
  mkdir -p "$fake/etc/systemd/system/multi-user.target.wants" "$fake/var/lib/kestro/guild"
  ln -s /usr/lib/systemd/system/kestro@.service "$fake/etc/systemd/system/multi-user.target.wants/kestro@guild.service"
  ln -s /usr/lib/systemd/system/kestro@.service "$fake/etc/systemd/system/multi-user.target.wants/kestro@raid.service"
  ln -s /usr/lib/systemd/system/other.service "$fake/etc/systemd/system/multi-user.target.wants/other.service"
  echo '[set]' >"$fake/var/lib/kestro/guild/kestro.ini"
  DPKG_ROOT=$fake DPKG_MAINTSCRIPT_PACKAGE=kestro "$postrm" remove || fail "postrm remove failed"
  [ -L "$fake/etc/systemd/system/multi-user.target.wants/kestro@guild.service" ] ||
    fail "a removal (not a purge) took the enable links"
  DPKG_ROOT=$fake DPKG_MAINTSCRIPT_PACKAGE=kestro "$postrm" purge || fail "postrm purge failed"
  local left
  left=$(cd "$fake" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
  [ "$left" = "./etc/systemd/system/multi-user.target.wants/other.service ./var/lib/kestro/guild/kestro.ini " ] ||
    fail "after a purge: $left"
}

case "$mode" in
install)
  driver=$3
  DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
  got=$(files_below "$work/root")
  [ "$got" = "$expected_files" ] || fail "install tree differs:"$'\n'"$got"
  for program in kestro kestro-mapinvert; do
    [ -x "$work/root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
    check_hardening "$work/root/usr/bin/$program"
  done
  check_manuals "$work/root"
  check_unit "$work/root" /usr
  check_shipped_links "$work/root"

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
  grep -q 'systemctl --system daemon-reload' "$work/control/postinst" || fail "postinst does not reload systemd"
  grep -q "deb-systemd-invoke try-restart 'kestro@\*.service'" "$work/control/postinst" ||
    fail "postinst does not restart the relays that run"
  grep -q "deb-systemd-invoke stop 'kestro@\*.service'" "$work/control/prerm" || fail "prerm does not stop the relays"
  check_purge "$work/control/postrm"
  dpkg-deb -x "$deb" "$work/root"
  check_unit "$work/root" /usr
  check_shipped_links "$work/root"
  # Shipped stripped: no debugging sections.
  sections=$(readelf -S "$work/root/usr/bin/kestro")
  if grep -q '\.debug_' <<<"$sections"; then fail "kestro is not stripped"; fi
  for program in kestro kestro-mapinvert; do check_hardening "$work/root/usr/bin/$program"; done
  check_manuals "$work/root"

  # The changelog: Debian's form, its newest entry the package's version.
  changelog=$work/root/usr/share/doc/kestro/changelog.gz
  gzip -t "$changelog" || fail "changelog.gz is no gzip file"
  top=$(zcat "$changelog" | head -1)
  [ "$top" = "kestro ($(dpkg-deb -f "$deb" Version)) unstable; urgency=medium" ] ||
    fail "the changelog begins: $top"
  if command -v dpkg-parsechangelog >/dev/null; then
    zcat "$changelog" >"$work/changelog"
    dpkg-parsechangelog -l "$work/changelog" -S Version >/dev/null 2>"$work/parse" &&
      [ ! -s "$work/parse" ] || fail "dpkg-parsechangelog: $(cat "$work/parse")"
  fi
  head -1 "$work/root/usr/share/doc/kestro/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable form"
  dpkg-deb -f "$deb" Maintainer | grep -q '^[^<]* <[^@>]*@[^>]*>$' || fail "the maintainer has no address"

  # Debian's own judge of a package: no error, no warning.
  if command -v lintian >/dev/null; then
    said=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
    echo "lintian: ${said:-nothing to report}"
    if grep -q '^[EW]: ' <<<"$said"; then fail "lintian: $said"; fi
  else
    echo "lintian is not installed: the package is not judged (scripts/install-deps.sh installs it)"
  fi
  ;;
no-tests)
  # A host without GoogleTest: configuring succeeds, says the tests are off,
  # and the relay builds and installs with cmake and g++ alone.
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  if ! said=$(cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE="$build_type" \
      -DCMAKE_CXX_COMPILER=g++ -DKESTRO_GTEST_DIR="$work/no-googletest" 2>&1); then
    fail "configuring without GoogleTest failed:"$'\n'"$said"
  else
    grep -q 'GoogleTest was not found' <<<"$said" || fail "configuring did not say the tests are off"
    [ ! -e "$work/build/tests" ] || fail "the tests are configured without GoogleTest"
    cmake --build "$work/build" --target kestro kestro-mapinvert -j2 >/dev/null ||
      fail "the relay does not build without GoogleTest"
    DESTDIR="$work/root" cmake --install "$work/build" --prefix /usr >/dev/null || fail "install failed"
    got=$(files_below "$work/root")
    [ "$got" = "$expected_files" ] || fail "install tree without the tests differs:"$'\n'"$got"
    "$work/root/usr/bin/kestro" --version >/dev/null || fail "the relay built without the tests does not run"
  fi
  # The host guide's way, where GoogleTest is installed: the tests are off
  # when asked, without a word about GoogleTest.
  if ! said=$(cmake -S "$source_dir" -B "$work/build-off" -DCMAKE_BUILD_TYPE="$build_type" \
      -DCMAKE_CXX_COMPILER=g++ -DKESTRO_BUILD_TESTS=OFF 2>&1); then
    fail "configuring with -DKESTRO_BUILD_TESTS=OFF failed:"$'\n'"$said"
  else
    [ ! -e "$work/build-off/tests" ] || fail "-DKESTRO_BUILD_TESTS=OFF configures the tests"
    if grep -q 'GoogleTest' <<<"$said"; then fail "-DKESTRO_BUILD_TESTS=OFF still looks for GoogleTest"; fi
  fi
  ;;
*)
  echo "usage: $0 install BUILD_DIR E2E_DRIVER | deb BUILD_DIR | no-tests BUILD_DIR" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
