#!/usr/bin/env bash
# The network lab: both relay programs behind real, shaped links, with tools
# that vanish, come back, crowd a full table and share one home address.
#
#   tests/netlab/netlab.sh [--case NAME]... [--program linux|windows] [--strict]
#
# Everything runs in network namespaces of its own, linked only to each
# other: a "server" namespace with the Linux daemon and the Windows program
# (under Wine, whose wineserver runs in that namespace too), one namespace per
# player with an address of its own, a home router that puts three players
# behind one address, and a namespace holding the bridge and the links.
# Each player's link passes through a VDE hub and wirefilter, which delay,
# jitter, drop and slow its packets both ways (this kernel has no netem);
# nftables drops the packets of a tool that vanishes. The cases run side by
# side, one relay each; kestro-netlab plays the tools of a case, measures each
# link's round trip first, and prints the case's table.
#
# It needs root (namespaces, links and packet filters) and skips with a line
# saying so without it. It removes what an earlier run left, and everything it
# made when it ends, also on failure or Ctrl-C. Exit status: 0 when every
# target held (or failed only where listed below as waiting for a relay
# change), 1 otherwise. --strict counts those too.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$(pwd)

cases_all=(party slow vanish3 vanish12 vanish40 comeback full household)
programs_all=(linux windows)

# Cases today's relay does not hold yet, as CASE:PROGRAM and what they wait
# for. Such a failure is shown and named, and does not fail the run (unless
# --strict); a listed case that passes is named so the entry can go.
# vanish12 on Windows: without a user timeout the relay finds the tool when its
# socket refuses bytes, and Linux takes about 51 KB first (its last packet
# buffer grows past the 32 KB send buffer), 33 s of the party's messages; with
# the 10 s of the stale rule that is about 44 s. Held from about 20 tools.
expected_failures=(
  "vanish12:windows  a rule that finds a vanished tool before its socket refuses bytes (about 44 s: Linux takes about 51 KB, 33 s of messages, past the 32 KB send buffer)"
)

usage() {
  echo "usage: $0 [--case NAME]... [--program linux|windows] [--strict]" >&2
  echo "cases: ${cases_all[*]}" >&2
  exit 2
}

cases=()
programs=("${programs_all[@]}")
strict=0
while [ $# -gt 0 ]; do
  case "$1" in
    --case)
      [ $# -ge 2 ] || usage
      [[ " ${cases_all[*]} " == *" $2 "* ]] || usage
      cases+=("$2")
      shift 2
      ;;
    --program)
      [ $# -ge 2 ] || usage
      [[ " ${programs_all[*]} " == *" $2 "* ]] || usage
      programs=("$2")
      shift 2
      ;;
    --strict) strict=1; shift ;;
    *) usage ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=("${cases_all[@]}")

if [ "$(id -u)" -ne 0 ]; then
  echo "netlab: skipped: the network lab needs root (network namespaces, links, nftables)"
  exit 0
fi
for tool in ip nft vde_switch wirefilter ss; do
  command -v "$tool" >/dev/null || { scripts/install-deps.sh test || exit 1; break; }
done

posix_build=${KESTRO_POSIX_BUILD:-$root/build/posix}
windows_program=${KESTRO_WINDOWS_PROGRAM:-$root/build/windows/kestro.exe}
netlab=$posix_build/kestro-netlab
for needed in "$posix_build/kestro" "$netlab"; do
  [ -x "$needed" ] || { echo "netlab: $needed is missing: build the posix preset first" >&2; exit 1; }
done
if [[ " ${programs[*]} " == *" windows "* ]] && [ ! -f "$windows_program" ]; then
  echo "netlab: $windows_program is missing: build the windows preset first" >&2
  exit 1
fi

# Names of this checkout's lab: two checkouts may each run one.
tag=$(printf '%s' "$root" | md5sum | cut -c1-4)
p=klab$tag
net=$p-net
srv=$p-srv
run=/run/kestro-netlab-$tag
work=$root/build/netlab
wineprefix=$root/build/netlab-wineprefix
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

lab_namespaces() { ip netns list | awk '{print $1}' | grep "^$p-" || true; }

# The players of the cases run in the machine's namespace (only their
# sockets live in the lab's).
case_pids=()

# Ends the players and every process in the lab's namespaces (by their ids)
# and removes the namespaces, their links and the hub sockets.
cleanup() {
  local ns pids
  [ ${#case_pids[@]} -gt 0 ] && kill "${case_pids[@]}" 2>/dev/null
  for ns in $(lab_namespaces); do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill $pids 2>/dev/null
  done
  for _ in $(seq 20); do
    pids=
    for ns in $(lab_namespaces); do pids+=" $(ip netns pids "$ns" 2>/dev/null)"; done
    [ -z "${pids// /}" ] && break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  [ -n "${pids// /}" ] && kill -KILL $pids 2>/dev/null
  for ns in $(lab_namespaces); do ip netns del "$ns" 2>/dev/null; done
  # A wineserver of the lab's prefix left by a run that was killed.
  [ -d "$wineprefix" ] && WINEPREFIX=$wineprefix "$wineserver" -k 2>/dev/null
  rm -rf "$run"
}

# shellcheck disable=SC2317  # called by the trap
interrupted() {
  echo "netlab: interrupted; cleaning up" >&2
  exit 130
}

cleanup
trap cleanup EXIT
trap interrupted INT TERM HUP
rm -rf "$work"
mkdir -p "$work" "$run"

fail_setup() {
  echo "netlab: set-up failed: $*" >&2
  exit 1
}

# ---- Topology -----------------------------------------------------------------
# 198.18.0.0/24 (the range set aside for testing network devices) is the
# lab's network; 198.19.0.0/24 is the home network behind the router.
server_ip=198.18.0.1
mac_of() { printf '02:00:c6:%02x:00:%02x' "$1" "$2"; }
server_mac=$(mac_of 18 1)

nsx() { ip netns exec "$@"; }

# IPv6 stays off in the lab: the links carry only what the cases send (no
# router solicitations or multicast reports flooding the slow link).
new_namespace() {
  ip netns add "$1" || fail_setup "ip netns add $1"
  nsx "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

new_namespace "$net"
{ ip -n "$net" link add br0 type bridge && ip -n "$net" link set br0 up; } || fail_setup "bridge"

new_namespace "$srv"
ip -n "$net" link add srv type veth peer name eth0 netns "$srv" || fail_setup "server link"
ip -n "$net" link set srv master br0 up
ip -n "$srv" link set eth0 address "$server_mac"
ip -n "$srv" addr add "$server_ip/24" dev eth0
ip -n "$srv" link set eth0 up

# shape NAME WIREFILTER-OPTIONS...: the link of veth NAME (in the lab
# namespace) goes through a hub and wirefilter instead of straight onto br0:
# NAME and tap a-NAME on a bridge of their own, the hub on a-NAME, wirefilter
# between the hub and tap b-NAME, and b-NAME on br0.
shape() {
  local name=$1
  shift
  ip -n "$net" link add "s-$name" type bridge
  ip -n "$net" tuntap add dev "a-$name" mode tap
  ip -n "$net" tuntap add dev "b-$name" mode tap
  ip -n "$net" link set "$name" master "s-$name"
  ip -n "$net" link set "a-$name" master "s-$name"
  ip -n "$net" link set "b-$name" master br0
  for dev in "s-$name" "a-$name" "b-$name" "$name"; do ip -n "$net" link set "$dev" up; done
  nsx "$net" vde_switch --daemon --hub --tap "a-$name" --sock "$run/$name" \
    --pidfile "$run/$name.hub.pid" </dev/null >"$work/hub-$name.log" 2>&1 ||
    fail_setup "vde_switch for $name"
  # wirefilter reads commands from its standard input and ends at its end.
  nsx "$net" setsid -f sh -c "sleep infinity | exec wirefilter -v $run/$name:tap://b-$name $*" \
    </dev/null >"$work/wirefilter-$name.log" 2>&1 || fail_setup "wirefilter for $name"
}

# A home line: 60 ms ± 20 ms each way. The cases of a lossy line lose 1 % of
# their packets each way on top (see lossy below).
home_line=(-d 60+20)
home_profile="60±20 ms one way"
lossy_profile="60±20 ms one way, 1 % loss"

# player NAME OCTET [WIREFILTER-OPTIONS...]: a player's namespace on the lab
# network, address 198.18.0.OCTET, static ARP both ways.
player() {
  local name=$1 octet=$2 ns=$p-$1 mac
  shift 2
  mac=$(mac_of 18 "$octet")
  new_namespace "$ns"
  ip -n "$net" link add "$name" type veth peer name eth0 netns "$ns" || fail_setup "link of $name"
  ip -n "$ns" link set eth0 address "$mac"
  ip -n "$ns" addr add "198.18.0.$octet/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" neigh replace "$server_ip" lladdr "$server_mac" dev eth0 nud permanent
  ip -n "$srv" neigh replace "198.18.0.$octet" lladdr "$mac" dev eth0 nud permanent
  shape "$name" "$@"
}

for i in $(seq 1 12); do player "$(printf 'p%02d' "$i")" $((10 + i)) "${home_line[@]}"; done
# 8 kbit/s: 1,000 bytes a second each way; a link for each program, since
# the two would share its bandwidth.
player slowlin 30 "${home_line[@]}" -b 1000
player slowwin 31 "${home_line[@]}" -b 1000
slow_profile="$lossy_profile; one at 8 kbit/s"
player stranger 41 "${home_line[@]}"

# The household: a router at 198.18.0.40 on a home line, masquerading for
# three players at 198.19.0.11 to .13.
player home 40 "${home_line[@]}"
home=$p-home
ip -n "$home" link add lan type bridge && ip -n "$home" link set lan up
ip -n "$home" addr add 198.19.0.1/24 dev lan
router_lan_mac=$(mac_of 19 1)
ip -n "$home" link set lan address "$router_lan_mac"
nsx "$home" sysctl -qw net.ipv4.ip_forward=1
nsx "$home" nft -f - <<'EOF' || fail_setup "the router's address translation"
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "eth0" masquerade
  }
}
EOF
for i in 1 2 3; do
  ns=$p-h$i
  mac=$(mac_of 19 $((10 + i)))
  new_namespace "$ns"
  ip -n "$home" link add "h$i" type veth peer name eth0 netns "$ns" || fail_setup "link of h$i"
  ip -n "$home" link set "h$i" master lan up
  ip -n "$ns" link set eth0 address "$mac"
  ip -n "$ns" addr add "198.19.0.$((10 + i))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 198.19.0.1
  ip -n "$ns" neigh replace 198.19.0.1 lladdr "$router_lan_mac" dev eth0 nud permanent
  ip -n "$home" neigh replace "198.19.0.$((10 + i))" lladdr "$mac" dev lan nud permanent
done

# lossy PORT...: in every player's namespace, 1 % of the packets of the
# connections to those relay ports are dropped each way (nftables drops at
# random; wirefilter's own loss would hit every case on the link alike).
lossy() {
  local ports ns
  ports=$(IFS=,; echo "$*")
  for ns in $(seq -f "$p-p%02g" 1 12) "$p-slowlin" "$p-slowwin"; do
    nsx "$ns" nft -f - <<EOF || fail_setup "the lossy rules of $ns"
table inet lossy {
  chain out {
    type filter hook output priority filter;
    tcp dport { $ports } numgen random mod 100 < 1 drop
  }
  chain in {
    type filter hook input priority filter;
    tcp sport { $ports } numgen random mod 100 < 1 drop
  }
}
EOF
  done
}

# No namespace of the lab may reach the machine's own network: every link in
# it is a bridge, a tap or a veth whose other end is in the lab too, no veth
# of the machine's own namespace ends in the lab, and the only routes off a
# namespace's own networks are the household's, to its router.
check_isolation() {
  local ns line peer
  for ns in $(lab_namespaces); do
    while IFS= read -r line; do
      case "$line" in
        *" lo: "*) continue ;;
      esac
      if [[ "$line" == *"link/ether"* ]] && [[ "$line" != *" bridge "* ]] && [[ "$line" != *" tun "* ]]; then
        peer=$(sed -n 's/.* link-netns \([^ ]*\).*/\1/p' <<<"$line")
        [[ "$peer" == "$p-"* ]] || fail_setup "$ns has a link that leaves the lab: $line"
      fi
    done < <(ip -n "$ns" -o -d link show)
    if ip -n "$ns" route show default | grep -q . && [[ "$ns" != "$p-h"* ]]; then
      fail_setup "$ns has a default route"
    fi
  done
  if ip -o link show type veth | grep -q "link-netns $p-"; then
    fail_setup "a link of the machine's own namespace ends in the lab"
  fi
}
check_isolation

# ---- Relays -------------------------------------------------------------------
# case -> port offset, maxsocket, allow
declare -A case_offset=([party]=1 [slow]=2 [vanish3]=3 [vanish12]=4 [comeback]=5 [full]=6 [household]=7
  [vanish40]=8)
declare -A case_max=([party]=20 [slow]=20 [vanish3]=20 [vanish12]=20 [comeback]=20 [full]=5 [household]=20
  [vanish40]=50)
declare -A program_base=([linux]=6000 [windows]=6100)

port_of() { echo $((program_base[$2] + case_offset[$1])); }
lossy "$(port_of party linux)" "$(port_of slow linux)" "$(port_of party windows)" \
  "$(port_of slow windows)"

# Windows program: its own prefix, its own display and its own wineserver, all
# started inside the server namespace, the wineserver checked to be there.
display=
start_wine() {
  local displayfile=$work/display ws_pid want have
  nsx "$srv" Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$displayfile" \
    >"$work/xvfb.log" 2>&1 &
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  [ -s "$displayfile" ] || fail_setup "Xvfb did not start"
  display=:$(head -n1 "$displayfile")
  mkdir -p "$wineprefix"
  WINEPREFIX=$wineprefix "$wineserver" -k 2>/dev/null
  # ip and env exec what they start: $! is the wineserver itself.
  ip netns exec "$srv" env WINEPREFIX="$wineprefix" "$wineserver" -f -p \
    >"$work/wineserver.log" 2>&1 &
  ws_pid=$!
  sleep 0.5
  want="net:[$(stat -L -c %i "/run/netns/$srv")]"
  have=$(readlink "/proc/$ws_pid/ns/net" 2>/dev/null)
  [ "$have" = "$want" ] ||
    fail_setup "the lab's wineserver (pid $ws_pid) is not in the server namespace ($have, not $want)"
  # A new prefix is made by the first program (about 20 s): before the clock
  # of any case runs.
  if [ ! -f "$wineprefix/system.reg" ]; then
    echo "netlab: making the lab's Wine prefix (once)"
    nsx "$srv" env WINEPREFIX="$wineprefix" KESTRO_WINEPREFIX="$wineprefix" DISPLAY="$display" \
      "$root/cmake/wine-run.sh" wineboot -i </dev/null >"$work/wineboot.log" 2>&1
  fi
}

relay_pids=()
relay_names=()
start_relay() {
  local case=$1 program=$2 dir=$work/$1-$2 port allow=
  port=$(port_of "$case" "$program")
  mkdir -p "$dir"
  [ "$case" = household ] && allow=198.18.0.40
  "$netlab" settings --dir "$dir" --port "$port" --max "${case_max[$case]}" \
    ${allow:+--allow "$allow"} || fail_setup "settings for $case"
  if [ "$program" = linux ]; then
    nsx "$srv" "$posix_build/kestro" --settings "$dir/kestro.ini" \
      </dev/null >"$dir/stdout.log" 2>"$dir/stderr.log" &
  else
    cp "$windows_program" "$dir/kestro.exe"
    (cd "$dir" && nsx "$srv" env WINEPREFIX="$wineprefix" KESTRO_WINEPREFIX="$wineprefix" \
      DISPLAY="$display" "$root/cmake/wine-run.sh" "$dir/kestro.exe" \
      </dev/null >"$dir/stdout.log" 2>"$dir/stderr.log") &
  fi
  relay_pids+=($!)
  relay_names+=("$case-$program")
}

wait_listening() {
  local port=$1
  for _ in $(seq 300); do
    nsx "$srv" ss -Htln "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

[[ " ${programs[*]} " == *" windows "* ]] && start_wine
for program in "${programs[@]}"; do
  for case in "${cases[@]}"; do start_relay "$case" "$program"; done
done
for program in "${programs[@]}"; do
  for case in "${cases[@]}"; do
    wait_listening "$(port_of "$case" "$program")" ||
      fail_setup "the $program relay of $case does not listen (see $work/$case-$program)"
  done
done

# ---- Cases ----------------------------------------------------------------------
# The tools of each case: namespace and family (1 RO-GPS, 2 RagPos, 3 AcoNavi).
# The party of 40, which measures how the party's size weighs on finding a
# vanished tool, shares the twelve players' addresses.
tools_of() {
  local case=$1 program=$2 i count=12 list=()
  case "$case" in
    vanish3 | comeback) count=3 ;;
    vanish40) count=40 ;;
    full) count=5 ;;
    household)
      echo "--client $p-h1:1 --client $p-h2:2 --client $p-h3:3 --client $p-stranger:1"
      return
      ;;
  esac
  for i in $(seq 1 "$count"); do
    if [ "$case" = slow ] && [ "$i" -eq "$count" ]; then
      list+=(--client "$p-slow${program:0:3}:$(((i - 1) % 3 + 1))")
    else
      list+=(--client "$(printf '%s-p%02d' "$p" $(((i - 1) % 12 + 1))):$(((i - 1) % 3 + 1))")
    fi
  done
  echo "${list[*]}"
}

kind_of() {
  case "$1" in
    vanish3 | vanish12 | vanish40) echo vanish ;;
    *) echo "$1" ;;
  esac
}

echo "netlab: ${#cases[@]} cases on ${programs[*]}, side by side"
case_labels=()
for program in "${programs[@]}"; do
  for case in "${cases[@]}"; do
    extra=()
    profile=$home_profile
    [ "$case" = party ] && profile=$lossy_profile
    [ "$case" = slow ] && profile=$slow_profile
    [ "$case" = household ] && profile="$home_profile; three behind one address"
    # The Windows program finds a vanished peer only once its send buffer
    # fills: with three tools its figure is stated, not held to the target.
    [ "$case" = vanish3 ] && [ "$program" = windows ] && extra+=(--gone-figure-only)
    # shellcheck disable=SC2046
    "$netlab" case "$(kind_of "$case")" --server "$server_ip" --port "$(port_of "$case" "$program")" \
      --label "$case ($program)" --profile "$profile" --min-rtt 60 "${extra[@]}" \
      $(tools_of "$case" "$program") >"$work/$case-$program.table" 2>&1 &
    case_pids+=($!)
    case_labels+=("$case:$program")
  done
done

failed=()
expected=()
unexpected_pass=()
for index in "${!case_pids[@]}"; do
  label=${case_labels[$index]}
  wait "${case_pids[$index]}"
  status=$?
  case_name=${label%%:*}
  program=${label##*:}
  cat "$work/$case_name-$program.table"
  reason=
  for entry in "${expected_failures[@]}"; do
    [ "${entry%% *}" = "$label" ] && reason=${entry#* }
  done
  if [ "$status" -ne 0 ] && [ -n "$reason" ] && [ "$strict" -eq 0 ] && [ "$status" -eq 1 ]; then
    expected+=("$label (waits for: ${reason#"${reason%%[! ]*}"})")
  elif [ "$status" -ne 0 ]; then
    failed+=("$label")
    echo "  relay's log: $work/$case_name-$program/"
  elif [ -n "$reason" ]; then
    unexpected_pass+=("$label")
  fi
done

# A relay that ended during the cases failed them all.
for index in "${!relay_pids[@]}"; do
  kill -0 "${relay_pids[$index]}" 2>/dev/null || failed+=("${relay_names[$index]}: the relay ended")
done

echo "==== netlab summary"
[ ${#expected[@]} -gt 0 ] && printf 'netlab: failed as listed: %s\n' "${expected[@]}"
[ ${#unexpected_pass[@]} -gt 0 ] &&
  printf 'netlab: passes now, take it off the list in tests/netlab/netlab.sh: %s\n' \
    "${unexpected_pass[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'netlab: FAILED: %s\n' "${failed[@]}"
  exit 1
fi
if [ ${#expected[@]} -gt 0 ]; then
  echo "netlab: every other case held"
else
  echo "netlab: every case held"
fi
exit 0
