#!/usr/bin/env bash
# Checks the Windows release zip (cpack -G ZIP, the package target): its name,
# its SHA-256 file, its one top folder and ASCII file names; a stripped program
# that imports system DLLs only and carries its version resource and its
# application manifest; the guide, the changelog and the licence as Notepad
# needs them, the guide's quotes held to the program's texts; the program run
# from the unpacked folder under Wine (the end-to-end driver's ReleaseZip
# case), and a second unpacking over the first, as an update is made.
#   windows_zip_test.sh SOURCE_DIR BUILD_DIR E2E_DRIVER OBJDUMP WINDRES
set -euo pipefail
source_dir=$1
build=$2
driver=$3
objdump=$4
windres=$5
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

# The checksum beside it, in the form certutil's output is compared with
# (and sha256sum -c reads).
sums=("$work"/out/*.sha256)
if [ ${#sums[@]} -eq 1 ] && [ "${sums[0]}" = "${zips[0]}.sha256" ]; then
  [ "$(cat "${sums[0]}")" = "$(sha256sum "${zips[0]}" | cut -d' ' -f1)  $name.zip" ] ||
    fail "$name.zip.sha256 does not hold the zip's SHA-256 and name: $(cat "${sums[0]}")"
else
  fail "no $name.zip.sha256 beside the zip"
fi

# Every name ASCII, whatever code page the unpacking tool assumes.
entries=$(unzip -Z1 "${zips[0]}")
if LC_ALL=C grep -q '[^ -~]' <<<"$entries"; then fail "names that are not ASCII: $entries"; fi

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "${zips[0]}")
# One folder named KESTRO, without the version, so that a new release
# unpacked over an old one replaces it.
top="$work/unpacked/KESTRO"
got=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort)
expected="KESTRO/CHANGES.txt
KESTRO/LICENSE.txt
KESTRO/kestro.exe
KESTRO/readme.txt
KESTRO/screenshots/debug-window.png
KESTRO/screenshots/detail-dialog.png
KESTRO/screenshots/settings-dialog.png"
[ "$got" = "$expected" ] || fail "the zip holds:"$'\n'"$got"
[ -f "$top/kestro.exe" ] || { echo "FAIL: no KESTRO/kestro.exe to check further" >&2; exit 1; }

exe="$top/kestro.exe"
# Only DLLs every Windows has: the static build carries its C++ runtime.
# advapi32 holds the registry calls of the menu's start with Windows.
imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort)
allowed="advapi32.dll comdlg32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll shell32.dll user32.dll wsock32.dll"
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
# Every resource tagged Japanese (LANG_JAPANESE, SUBLANG_DEFAULT), as its
# texts are; windres writes a LANGUAGE line wherever the language changes.
languages=$(grep '^LANGUAGE ' <<<"$resources" | sort -u | tr '\n' ' ')
[ "$languages" = "LANGUAGE 17, 1 " ] || fail "the resources' languages are not Japanese alone: $languages"

# The application manifest: resource 1 of type 24, the one Windows reads at
# start. A manifest Windows cannot parse stops the program from starting; an
# element in the wrong namespace is silently ignored.
perl -ne '
  if (/^1 24 /) { $in = 1; next }
  next unless $in;
  last if /^END/;
  if (/^\s*"(.*)"\s*$/) {
    my $s = $1;
    $s =~ s/""/"/g;
    $s =~ s/\\([nrt\\])/{n => "\n", r => "\r", t => "\t", "\\" => "\\"}->{$1}/ge;
    print $s;
  }' <<<"$resources" >"$work/kestro.manifest"
manifest_value() { xmllint --xpath "string($1)" "$work/kestro.manifest" 2>/dev/null; }
if [ ! -s "$work/kestro.manifest" ]; then
  fail "kestro.exe has no application manifest"
elif ! xmllint --noout "$work/kestro.manifest" 2>"$work/xmllint.txt"; then
  fail "the manifest is not well-formed XML: $(cat "$work/xmllint.txt")"
else
  asm1="namespace-uri()='urn:schemas-microsoft-com:asm.v1'"
  asm3="namespace-uri()='urn:schemas-microsoft-com:asm.v3'"
  compat="namespace-uri()='urn:schemas-microsoft-com:compatibility.v1'"
  [ "$(manifest_value "/*[local-name()='assembly' and $asm1]/@manifestVersion")" = 1.0 ] ||
    fail "the manifest is no assembly of manifestVersion 1.0"
  [ "$(manifest_value "/*/*[local-name()='assemblyIdentity' and $asm1]/@version")" = "$version.0" ] ||
    fail "the manifest's version is not $version.0"
  [ "$(manifest_value "//*[local-name()='trustInfo' and $asm3]/*[local-name()='security' and $asm3]/*[local-name()='requestedPrivileges' and $asm3]/*[local-name()='requestedExecutionLevel' and $asm3]/@level")" = asInvoker ] ||
    fail "the manifest does not ask to run asInvoker"
  # Windows 7, 8, 8.1, and 10 and 11.
  systems=$(xmllint --xpath "//*[local-name()='compatibility' and $compat]/*[local-name()='application' and $compat]/*[local-name()='supportedOS' and $compat]/@Id" \
    "$work/kestro.manifest" 2>/dev/null | tr ' ' '\n' | sed -n 's/^Id="\(.*\)"$/\1/p' | sort | tr '\n' ' ')
  [ "$systems" = "{1f676c76-80e1-4239-95bb-83d0f6d0da78} {35138b9a-5d96-4fbd-8e2d-a2440225f93a} {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a} " ] ||
    fail "the manifest's supported systems are not Windows 7 to 11: $systems"
  settings="//*[local-name()='application' and $asm3]/*[local-name()='windowsSettings' and $asm3]"
  [ "$(manifest_value "$settings/*[local-name()='dpiAware' and namespace-uri()='http://schemas.microsoft.com/SMI/2005/WindowsSettings']")" = true ] ||
    fail "the manifest does not declare the program DPI-aware for Windows 7 and 8"
  awareness=$(manifest_value "$settings/*[local-name()='dpiAwareness' and namespace-uri()='http://schemas.microsoft.com/SMI/2016/WindowsSettings']")
  [ "${awareness%%,*}" = PerMonitorV2 ] || fail "the manifest's DPI awareness is not PerMonitorV2 first: $awareness"
  controls="//*[local-name()='dependency' and $asm1]/*[local-name()='dependentAssembly' and $asm1]/*[local-name()='assemblyIdentity' and $asm1 and @name='Microsoft.Windows.Common-Controls']"
  [ "$(manifest_value "$controls/@version")/$(manifest_value "$controls/@publicKeyToken")/$(manifest_value "$controls/@type")" = 6.0.0.0/6595b64144ccf1df/win32 ] ||
    fail "the manifest does not ask for Common Controls 6"
fi

# Notepad: a byte order mark, CRLF line ends and no bare LF or CR.
for text in readme.txt CHANGES.txt LICENSE.txt; do
  [ "$(head -c3 "$top/$text" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "$text has no UTF-8 byte order mark"
  if perl -0777 -ne 'exit(/\r(?!\n)|(?<!\r)\n/ ? 0 : 1)' "$top/$text"; then
    fail "$text has line ends other than CRLF"
  fi
  iconv -f UTF-8 -t UTF-8 "$top/$text" >/dev/null || fail "$text is not UTF-8"
done

# The guide as text: no Markdown left that Notepad would show as marks.
plain() { sed '1s/^\xef\xbb\xbf//; s/\r$//' "$1"; }
markdown=$(plain "$top/readme.txt" | grep -n -e '`' -e '](' -e '^```' -e '<!--' -e '^ *- ' -e '\*\*' || true)
[ -z "$markdown" ] || fail "readme.txt still holds Markdown:"$'\n'"$markdown"
[ "$(plain "$top/readme.txt" | head -1)" = "$(head -1 "$source_dir/docs/players-ja.md")" ] ||
  fail "readme.txt does not begin as docs/players-ja.md does"
perl "$source_dir/tests/package/guide_texts.pl" "$source_dir" "$top/readme.txt" ||
  fail "the guide's quotes and the program's texts differ"

# What a player looks for in a readme: the version and its date (those of
# the changelog's newest entry), the author, where it comes from and where
# to report a problem (the build's project address), the disclaimer and
# what the licence allows.
project_url=$(sed -n 's/^KESTRO_PROJECT_URL:STRING=//p' "$build/CMakeCache.txt")
[ -n "$project_url" ] || fail "the build has no KESTRO_PROJECT_URL"
version_text=$(sed -n 's/^#define KESTRO_VERSION_TEXT "\(.*\)"$/\1/p' "$source_dir/support/version.h")
newest=$(grep -m1 '^## ' "$source_dir/CHANGELOG.md")
[ "$newest" = "## $version (${newest##* (}" ] || fail "CHANGELOG.md's newest entry is not $version: $newest"
release_date=${newest##* (}
release_date=${release_date%)}
readme=$(plain "$top/readme.txt")
for line in "・版: $version_text（$version）" "・公開日: $release_date" "・作者: KESTRO developers" \
    "・配布元: $project_url" "  $project_url"; do
  grep -qxF "$line" <<<"$readme" || fail "readme.txt lacks the line: $line"
done
for heading in 作者・連絡先 免責事項 転載・再配布; do
  grep -qx "$heading" <<<"$readme" || fail "readme.txt has no section $heading"
done
if grep -q '@KESTRO_' <<<"$readme"; then fail "readme.txt keeps a build setting's name"; fi
# The Run key the guide names is the one the program writes.
run_key=$(sed -n 's/^constexpr char kRunKey\[\] = "\(.*\)";$/\1/p' "$source_dir/shell/win/tray.cpp" | sed 's/\\\\/\\/g')
[ -n "$run_key" ] || fail "no Run key read from shell/win/tray.cpp"
grep -qxF "  HKEY_CURRENT_USER\\$run_key" <<<"$readme" || fail "readme.txt does not name the Run key HKEY_CURRENT_USER\\$run_key"

# The changelog: titled 更新履歴, with this version and each of its Japanese
# items from CHANGELOG.md that a player meets, and none of the English ones.
[ "$(plain "$top/CHANGES.txt" | head -1)" = "更新履歴" ] || fail "CHANGES.txt is not titled 更新履歴"
plain "$top/CHANGES.txt" | grep -q "^$version (" || fail "CHANGES.txt has no heading for $version"
section() {  # the items of one language of this version, without code marks
  awk -v version="$version" -v language="$1" '
    /^## / { in_version = index($0, "## " version " ") == 1; next }
    /^### / { in_language = in_version && $0 == "### " language; next }
    in_language && /^- / { sub(/^- /, ""); gsub(/`/, ""); print }' "$source_dir/CHANGELOG.md"
}
# What only a host of the Linux daemon meets ("Linux:" items) is left out.
items=$(section 日本語 | grep -v '^Linux:' || true)
[ -n "$items" ] || fail "CHANGELOG.md has no Japanese items for a player in $version"
while IFS= read -r item; do
  [ -z "$item" ] || plain "$top/CHANGES.txt" | grep -qxF "・$item" || fail "CHANGES.txt lacks: $item"
done <<<"$items"
host_items=$(section 日本語 | grep '^Linux:' || true)
while IFS= read -r item; do
  [ -z "$item" ] || ! plain "$top/CHANGES.txt" | grep -qF "${item#Linux: }" ||
    fail "CHANGES.txt holds a host's item: $item"
done <<<"$host_items"
# Nor any word of the daemon's.
for word in JOURNAL_STREAM SIGHUP systemd FIFO; do
  ! plain "$top/CHANGES.txt" | grep -qF "$word" || fail "CHANGES.txt speaks of $word"
done
while IFS= read -r item; do
  [ -z "$item" ] || ! plain "$top/CHANGES.txt" | grep -qF "$item" || fail "CHANGES.txt holds the English: $item"
done <<<"$(section English)"

# Run from the unpacked folder, as a player would.
ran=$(KESTRO_E2E_RELEASE_DIR="$top" KESTRO_E2E_PROGRAM="$exe" "$driver" \
  --gtest_filter='ReleaseZip.*' 2>&1) || fail "the unpacked program under Wine"
echo "$ran"
grep -q '^\[       OK \] ReleaseZip\.' <<<"$ran" || fail "the run from the unpacked folder did not pass"
[ -f "$top/kestro.ini" ] || fail "no kestro.ini beside the unpacked program"

# An update: the same zip unpacked over the folder, replacing what it holds.
# The settings and the log are the player's and stay.
if [ -f "$top/kestro.ini" ]; then
  printf '[set]\r\nport=6001\r\n' >"$top/kestro.ini"
  cp "$top/kestro.ini" "$work/kestro.ini.before"
  printf 'old' >"$top/kestro.exe"
  (cd "$work/unpacked" && unzip -q -o "${zips[0]}")
  cmp -s "$work/kestro.ini.before" "$top/kestro.ini" || fail "unpacking over the folder changed kestro.ini"
  [ -f "$top/kestro.log" ] || fail "unpacking over the folder removed kestro.log"
  unzip -p "${zips[0]}" KESTRO/kestro.exe | cmp -s - "$top/kestro.exe" ||
    fail "unpacking over the folder did not replace kestro.exe"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
