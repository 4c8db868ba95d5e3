#!/usr/bin/env bash
# Checks the Windows release zip (cpack -G ZIP, the package target): its name
# and contents, a stripped program that imports system DLLs only and carries
# its version resource, the guide and licence as Notepad needs them, and the
# program run from the unpacked folder under Wine (the end-to-end driver's
# ReleaseZip case).
#   windows_zip_test.sh BUILD_DIR E2E_DRIVER OBJDUMP WINDRES
set -euo pipefail
build=$1
driver=$2
objdump=$3
windres=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
zips=("$work"/out/*.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "FAIL: no single zip made" >&2; exit 1; }
name=$(basename "${zips[0]}" .zip)
[[ "$name" =~ ^kestro-[0-9]+\.[0-9]+\.[0-9]+-win64$ ]] || fail "zip name: $name.zip"
version=${name#kestro-}
version=${version%-win64}

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "${zips[0]}")
top="$work/unpacked/$name"
got=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort)
expected="$name/LICENSE.txt
$name/kestro.exe
$name/readme.txt
$name/screenshots/debug-window.png
$name/screenshots/detail-dialog.png
$name/screenshots/settings-dialog.png"
[ "$got" = "$expected" ] || fail "the zip holds:"$'\n'"$got"

exe="$top/kestro.exe"
# Only DLLs every Windows has: the static build carries its C++ runtime.
imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort)
allowed="comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll shell32.dll user32.dll wsock32.dll"
for dll in $imports; do
  [[ " $allowed " == *" $dll "* ]] || fail "kestro.exe imports $dll"
done
[ -n "$imports" ] || fail "no import table read from kestro.exe"
if "$objdump" -h "$exe" | grep -q '\.debug_'; then fail "kestro.exe is not stripped"; fi

# The version resource Explorer's properties show.
resources=$("$windres" -i "$exe" -O rc 2>/dev/null) || fail "no resources read from kestro.exe"
numbers=${version//./, }
grep -q "FILEVERSION $numbers, 0" <<<"$resources" || fail "FILEVERSION is not $numbers, 0"
grep -q "PRODUCTVERSION $numbers, 0" <<<"$resources" || fail "PRODUCTVERSION is not $numbers, 0"
for key in ProductName FileDescription ProductVersion FileVersion; do
  grep -q "VALUE \"$key\", " <<<"$resources" || fail "the version resource lacks $key"
done
grep -q 'VALUE "ProductName", "KESTRO"' <<<"$resources" || fail "ProductName is not KESTRO"
grep -q 'RT_GROUP_ICON' <<<"$resources" || fail "kestro.exe has no icon for Explorer"

# Notepad: a byte order mark, CRLF line ends and no bare LF.
for text in readme.txt LICENSE.txt; do
  [ "$(head -c3 "$top/$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "$text has no UTF-8 byte order mark"
  [ "$(tr -cd '\n' <"$top/$text" | wc -c)" = "$(tr -cd '\r' <"$top/$text" | wc -c)" ] ||
    fail "$text has line ends other than CRLF"
  iconv -f UTF-8 -t UTF-8 "$top/$text" >/dev/null || fail "$text is not UTF-8"
done

# Run from the unpacked folder, as a player would.
ran=$(KESTRO_E2E_RELEASE_DIR="$top" KESTRO_E2E_PROGRAM="$exe" "$driver" \
  --gtest_filter='ReleaseZip.*' 2>&1) || fail "the unpacked program under Wine"
echo "$ran"
grep -q '^\[       OK \] ReleaseZip\.' <<<"$ran" || fail "the run from the unpacked folder did not pass"
[ -f "$top/kestro.ini" ] || fail "no kestro.ini beside the unpacked program"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
