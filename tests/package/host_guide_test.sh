#!/usr/bin/env bash
# Follows the host guide, docs/hosts.md, command by command, on an install
# tree staged from the build. Every command of its code blocks is known
# here: those that need no systemd as PID 1 are run (with /var/lib standing
# in the test's own folder); a systemctl or journalctl command is checked
# through the unit and carried out as systemd would (ExecStart= with its
# environment, ExecReload=, KillSignal=); building and installing the package
# are the other package tests'. Two parties end up serving side by side.
# The firewall's nft commands run in a network namespace of the test's own,
# which reaches nothing; ufw's are checked against them.
#   host_guide_test.sh BUILD_DIR
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
guide=$source_dir/docs/hosts.md
work=$(mktemp -d)
declare -A relay_pid=()    # instance -> pid of its relay
declare -A relay_port=()   # instance -> the port it should serve
declare -A relay_notes=()  # instance -> what it sent to its notification socket
notify_pids=()
cleanup() {
  local pid
  for pid in "${relay_pid[@]}" "${notify_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The first party keeps the default port, which other test runs on this
# machine (other presets, other checkouts) want too: held through the lock
# the end-to-end driver takes for it, until this script ends.
exec 9>>/tmp/kestro-test-port-5963.lock
flock -w 240 9 || { echo "FAIL: port 5963 stayed locked by another test run" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
bin=$work/root/usr/bin
unit=$work/root/usr/lib/systemd/system/kestro@.service
var_lib=$work/var/lib  # systemd's %S
mkdir -p "$var_lib"
unit_value() { sed -n "s/^$1=//p" "$unit"; }

# A port nobody listens on, away from the ephemeral range.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

# One RO-GPS report to the port, and the first bytes of the message that
# comes back within the relay's tick.
serves() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf 'RO-GPS\001src\001"d1"\001Loki\001"Dee"\001"map"\0011\0012\0013\0014\001"xx/10/20"\001"t"\002' >&3
    answer=$(timeout 5 head -c 10 <&3 | tr -d '\000' || true)
    [ "$answer" = "RO-GPS/S04" ]
  ) 2>/dev/null
}

# As systemd starts kestro@NAME: ExecStart= with %S and %i filled in, stderr
# to the journal (JOURNAL_STREAM), a notification socket of the test's own;
# the start counts once READY=1 has come.
start_instance() {
  local name=$1 exec_start notes=$work/notify-$1 socket=$work/notify-$1.socket
  exec_start=$(unit_value ExecStart)
  exec_start=${exec_start//%S/$var_lib}
  exec_start=${exec_start//%i/$name}
  exec_start=${exec_start/\/usr\/bin\/kestro/$bin/kestro}
  : >"$notes"
  # systemd makes the state folder before the start.
  mkdir -p "$var_lib/$(unit_value StateDirectory | sed "s/%i/$name/")"
  systemd-socket-activate --datagram -l "$socket" -- sh -c "exec cat <&3 >>'$notes'" 2>/dev/null &
  notify_pids+=($!)
  for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
  # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it here
  NOTIFY_SOCKET=$socket JOURNAL_STREAM=8:1234 $exec_start 2>"$work/journal-$name" &
  relay_pid[$name]=$!
  relay_notes[$name]=$notes
  for _ in $(seq 50); do
    grep -q 'READY=1' "$notes" 2>/dev/null && break
    kill -0 "${relay_pid[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'READY=1' "$notes" || fail "kestro@$name did not report READY=1:"$'\n'"$(cat "$work/journal-$name")"
  # The state line reaches systemctl status.
  for _ in $(seq 30); do grep -q 'STATUS=' "$notes" && break; sleep 0.1; done
  grep -q 'STATUS=' "$notes" || fail "kestro@$name sent no STATUS="
}

# As systemd reloads kestro@NAME: each ExecReload= line in turn, %S, %i and
# $MAINPID filled in, stopping at the first that fails (its status is the
# reload's). What the lines say is kept apart from the relay's own stderr.
reload_instance() {
  local name=$1 line
  while IFS= read -r line; do
    line=${line//%S/$var_lib}
    line=${line//%i/$name}
    line=${line/#\/usr\/bin\/kestro /$bin/kestro }
    line=${line//\$MAINPID/${relay_pid[$name]}}
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it here
    $line >>"$work/reload-$name" 2>&1 || return 1
  done < <(unit_value ExecReload)
}

# The party a command is about: kestro@NAME, or its folder /var/lib/kestro/NAME.
instance_of() {
  sed -n -e 's/.*kestro@\([a-z0-9]\{1,\}\).*/\1/p' -e 't' \
    -e 's|.*/var/lib/kestro/\([a-z0-9]\{1,\}\).*|\1|p' <<<"$1"
}
settings_of() { echo "$var_lib/kestro/$1/kestro.ini"; }

nft_ports=()    # the ports the guide's nft rules open, "5963" or "5963-5970"
ufw_ports=()    # the same for its ufw commands
guide_ports=(5963)  # the ports the guide gives its parties

usage=$("$bin/kestro" --help)
version=$("$bin/kestro" --version | sed -n 's/.*(\([0-9.]*\))$/\1/p')
[ -n "$version" ] || fail "no version from kestro --version"

# The guide's commands: the lines of its indented blocks, but for blocks of
# settings-file text (they begin with a section line).
mapfile -t commands < <(awk '
  /^    / { if (!block) { block = 1; text = ($0 ~ /^    \[/) }
            if (!text) { line = substr($0, 5); sub(/  +#.*$/, "", line); print line }
            next }
  { block = 0 }' "$guide")
[ ${#commands[@]} -gt 0 ] || fail "no command found in docs/hosts.md"

for command in "${commands[@]}"; do
  echo "guide: $command"
  name=$(instance_of "$command")
  case "$command" in
  "kestro ["* | "kestro --check [--settings PATH]" | "kestro --init PORT [--settings PATH]" | \
      "kestro --status [--json] [--settings PATH]" | "kestro --help | --version")
    # The synopsis: the program's own usage lines.
    grep -qF -- "$command" <<<"$usage" || fail "kestro --help has no usage line $command"
    ;;
  "apt install cmake make g++ dpkg-dev" | \
      "cmake --preset posix -DKESTRO_BUILD_TESTS=OFF && cmake --build --preset posix" | \
      "(cd build/posix && cpack -G DEB)")
    # The build: Package.BuildWithoutTests and Package.DebianPackage. The
    # package's Depends line comes from dpkg-dev's dpkg-shlibdeps.
    grep -qF 'set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS "ON")' "$build/CPackConfig.cmake" ||
      fail "the package is not built with dpkg-shlibdeps"
    ;;
  "nft add rule inet filter input tcp dport "*" accept")
    port=${command#* dport }
    port=${port% accept}
    # Debian's /etc/nftables.conf: table inet filter, chain input. Here with
    # nothing let in but what the guide's rule lets in.
    said=$(unshare -n sh -c "nft add table inet filter &&
      nft add chain inet filter input '{ type filter hook input priority 0; policy drop; }' &&
      $command && nft list chain inet filter input" 2>&1) || fail "$command: $said"
    grep -qx "[[:space:]]*tcp dport $port accept" <<<"$said" || fail "$command made:"$'\n'"$said"
    nft_ports+=("$port")
    ;;
  "ufw allow "*)
    [[ "$command" =~ ^ufw\ allow\ ([0-9]+)(:([0-9]+))?/tcp$ ]] || { fail "not a ufw rule for TCP: $command"; continue; }
    ufw_ports+=("${BASH_REMATCH[1]}${BASH_REMATCH[3]:+-${BASH_REMATCH[3]}}")
    ;;
  "chown --reference=/var/lib/kestro/"*)
    # As the dynamic user's folder holds a file root put in its place.
    folder=$(dirname "$(settings_of "$name")")
    chown 61234 "$folder"
    chown 0 "$(settings_of "$name")"
    line=${command//\/var\/lib/$var_lib}
    # shellcheck disable=SC2086
    $line || fail "$command failed"
    [ "$(stat -c %u "$(settings_of "$name")")" = 61234 ] ||
      fail "$command does not give the file the folder's owner"
    ;;
  "apt install ./build/posix/packages/kestro_"*"_amd64.deb")
    [ "$command" = "apt install ./build/posix/packages/kestro_${version}_amd64.deb" ] ||
      fail "the guide installs another version than $version: $command"
    ;;
  "apt remove kestro" | "apt purge kestro")
    # The maintainer scripts: Package.DebianPackage.
    ;;
  "systemctl daemon-reload" | "systemctl try-restart 'kestro@*'")
    ;;
  "systemctl enable --now kestro@"*)
    grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit cannot be enabled"
    start_instance "$name"
    ;;
  "systemctl status kestro@"*)
    [ "$(unit_value Type)" = notify ] || fail "systemctl status shows no state line without Type=notify"
    ;;
  "systemctl reload kestro@"*)
    [ -n "$(unit_value ExecReload)" ] || { fail "the unit has no ExecReload="; continue; }
    # A file the relay would refuse fails the reload, and the relay is not
    # even asked: it goes on on its port.
    settings=$(settings_of "$name")
    cp "$settings" "$work/kept.ini"
    sed -i "s/^port=[0-9]*/port=0/" "$settings"
    if reload_instance "$name"; then fail "ExecReload= passed a file with port=0"; fi
    serves "${relay_port[$name]}" || fail "kestro@$name stopped serving on a refused reload"
    if grep -q '設定を読み直せません' "$work/journal-$name"; then
      fail "a refused file was still signalled to kestro@$name"
    fi
    cp "$work/kept.ini" "$settings"
    # The edit the guide speaks of: the party moves to another port.
    new_port=$(free_port)
    sed -i "s/^port=[0-9]*/port=$new_port/" "$settings"
    reload_instance "$name" || fail "ExecReload= failed:"$'\n'"$(tail -n 20 "$work/reload-$name")"
    relay_port[$name]=$new_port
    moved=no
    for _ in $(seq 50); do serves "$new_port" && { moved=yes; break; }; sleep 0.1; done
    [ "$moved" = yes ] || fail "kestro@$name does not serve on $new_port after the reload"
    ;;
  "journalctl -u kestro@"*)
    [ "$(unit_value StandardError)" = journal ] || fail "the unit's stderr is not the journal"
    grep -qx "SyslogIdentifier=kestro-%i" "$unit" || fail "the unit names no syslog identifier"
    if [[ "$command" == *"-p err"* ]]; then
      # Errors must carry their level for -p err to find them.
      if grep -q '^<3>' "$work/journal-$name"; then fail "an error was logged while following the guide"; fi
    else
      grep -q '^<6>' "$work/journal-$name" || fail "no log line with its level on stderr for the journal"
    fi
    ;;
  "iconv -f UTF-8 -t CP932 "*" > /var/lib/kestro/"*)
    # The party's own file written anew in UTF-8 with a job table, then
    # converted into place: the job abbreviation comes out in Shift-JIS and
    # the party keeps its port.
    target=$(settings_of "$name")
    source_file=${command#iconv -f UTF-8 -t CP932 }
    source_file=$work/${source_file%% *}
    { iconv -f CP932 -t UTF-8 "$target"; printf '[JobClass]\r\n騎=7\r\n7=騎\r\n'; } >"$source_file"
    line=${command//\/var\/lib/$var_lib}
    (cd "$work" && bash -c "$line") || fail "$command failed"
    grep -q "^port=${relay_port[$name]}" "$target" || fail "$command lost the party's port"
    grep -qaF "$(printf '7=\x8b\x52')" "$target" || fail "$command wrote no Shift-JIS job abbreviation"
    ;;
  "kestro --status "* | "for d in /var/lib/kestro/*/; do kestro --status "*)
    # Each running party's status, read as root reads it.
    line=${command//\/var\/lib/$var_lib}
    line=${line//kestro --status/$bin/kestro --status}
    said=$(bash -c "$line" 2>&1) || fail "$command: exit $?:"$'\n'"$said"
    if [[ "$command" == *--json* ]]; then
      grep -q '^{"running":true,"pid":[0-9]*,"port":'"${relay_port[$name]:-5963}"',' <<<"$said" ||
        fail "$command says:"$'\n'"$said"
    elif [[ "$command" == for* ]]; then
      [ "$(grep -c '^relay: running (pid ' <<<"$said")" = "${#relay_pid[@]}" ] ||
        fail "$command does not show every running party:"$'\n'"$said"
    else
      grep -q "^relay: running (pid [0-9]*), port ${relay_port[$name]:-5963}, " <<<"$said" ||
        fail "$command says:"$'\n'"$said"
    fi
    ;;
  "install -d /var/lib/kestro/"* | "kestro --init "* | "kestro --check "* | "iconv "*)
    line=${command//\/var\/lib/$var_lib}
    line=${line/#kestro /$bin/kestro }
    # shellcheck disable=SC2086
    said=$($line 2>&1) || fail "$command: exit $?:"$'\n'"$said"
    case "$command" in
    "kestro --init "*)
      port=$(sed -n 's/^kestro --init \([0-9]*\) .*/\1/p' <<<"$command")
      guide_ports+=("$port")
      # The guide's port may be taken on this machine: the file is made
      # anew on a free one, as the guide would have it on a free port.
      relay_port[$name]=$(free_port)
      sed -i "s/^port=$port\(\r\?\)$/port=${relay_port[$name]}\1/" "$(settings_of "$name")"
      grep -q "^port=${relay_port[$name]}" "$(settings_of "$name")" ||
        fail "--init wrote no port=$port"
      [ "$("$bin/kestro" --init "$port" --settings "$(settings_of "$name")" 2>/dev/null; echo $?)" = 1 ] ||
        fail "--init overwrote an existing file"
      ;;
    "kestro --check "*)
      grep -q "port: ${relay_port[$name]}" <<<"$said" || fail "--check does not say the port:"$'\n'"$said"
      ;;
    "iconv "*)
      grep -q 'サーバー起動' <<<"$said" || fail "the log read through iconv lacks サーバー起動"
      ;;
    esac
    ;;
  *)
    fail "the guide's command is not known to this test: $command"
    ;;
  esac
done

# The firewall: one party's port and a range that holds every party's, the
# same in nft and in ufw.
[ "$(printf '%s\n' "${nft_ports[@]}" | sort)" = "$(printf '%s\n' "${ufw_ports[@]}" | sort)" ] ||
  fail "the guide's nft and ufw rules open different ports: ${nft_ports[*]} / ${ufw_ports[*]}"
[[ " ${nft_ports[*]} " == *" ${guide_ports[0]} "* ]] || fail "no firewall rule for one party's port"
for range in "${nft_ports[@]}"; do
  [[ "$range" == *-* ]] || continue
  for port in "${guide_ports[@]}"; do
    [ "$port" -ge "${range%-*}" ] && [ "$port" -le "${range#*-}" ] ||
      fail "the firewall range $range leaves out the guide's port $port"
  done
  ranged=yes
done
[ "${ranged:-}" = yes ] || fail "no firewall rule for a range of parties"

# The first party on its default port, the second on its own: both serve.
relay_port[guild]=${relay_port[guild]:-5963}
[ ${#relay_pid[@]} -eq 2 ] || fail "the guide starts ${#relay_pid[@]} relays, not two"
for name in "${!relay_pid[@]}"; do
  serves "${relay_port[$name]}" || fail "kestro@$name does not serve on ${relay_port[$name]}"
done

# As systemd stops them: KillSignal=; a clean stop exits with 0 and saves.
signal=$(unit_value KillSignal)
for name in "${!relay_pid[@]}"; do
  kill -s "${signal#SIG}" "${relay_pid[$name]}"
  status=0
  wait "${relay_pid[$name]}" || status=$?
  unset "relay_pid[$name]"
  [ "$status" -eq 0 ] || fail "kestro@$name exited with $status at a stop"
  grep -q 'STOPPING=1' "${relay_notes[$name]}" || fail "kestro@$name sent no STOPPING=1"
  grep -q "^port=${relay_port[$name]}" "$(settings_of "$name")" ||
    fail "kestro@$name's settings do not hold its port after the stop"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
