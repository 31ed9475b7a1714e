#!/bin/sh
# A host of a test's own: a network namespace joined to this system by a
# veth pair in a private /30 of 10.213.0.0/16, with a peer program inside
# (netns_peer.py) that a test drives over a control connection.
#
#   netns.sh up NAME DIR PEER_SCRIPT
#       Writes DIR/NAME.status when done, one line:
#         ok LOCAL_ADDRESS PEER_ADDRESS CONTROL_PORT
#         skip REASON     (this system cannot make namespaces)
#         fail REASON
#   netns.sh down NAME DIR
#       Removes what up made (also what a crashed run left), then writes
#       DIR/NAME.down.
#   netns.sh extra NAME DIR COUNT
#       Gives the namespace host COUNT more addresses (at most 1000), the
#       first ones of a free /22 of 10.214.0.0/16, routed through its own
#       address; writes DIR/NAME.extra: "ok FIRST_ADDRESS" or "fail REASON".
#   netns.sh route NAME DIR ADDRESS
#       Lets the namespace host reach this system's ADDRESS (of another
#       link) through its own link; writes DIR/NAME.route: "ok" or "fail".
#
# No traffic can leave for a real network: before the veth exists, a
# blackhole route for the /30 (behind the veth's own route) guards it, and
# it stays until the veth is gone; the same holds for the /22 of extra
# addresses.
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

cmd=${1:-}
name=${2:-}
dir=${3:-}
if [ -z "$cmd" ] || [ -z "$name" ] || [ -z "$dir" ]; then
  echo "usage: netns.sh up|down|extra|route NAME DIR [PEER_SCRIPT|COUNT|ADDRESS]" >&2
  exit 2
fi
mkdir -p "$dir"
host_if=${name}h
peer_if=${name}p
state=$dir/$name.state
pidfile=$dir/$name.pid
extra_state=$dir/$name.extra-state
control_port=7000
guard_metric=4000

report() {  # the status file appears whole or not at all
  echo "$*" >"$dir/$name.status.tmp" && mv "$dir/$name.status.tmp" "$dir/$name.status"
}

teardown() {
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    # Only the peer that this fixture started, should the id be reused.
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q netns_peer.py; then
      kill "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  fi
  ip netns del "$name" 2>/dev/null
  ip link del "$host_if" 2>/dev/null
  if [ -f "$state" ]; then
    ip route del blackhole "$(cat "$state")/30" metric $guard_metric 2>/dev/null
    rm -f "$state"
  fi
  if [ -f "$extra_state" ]; then
    ip route del blackhole "$(cat "$extra_state")/22" metric $guard_metric 2>/dev/null
    rm -f "$extra_state"
  fi
  # Files that a test put over the namespace's /etc (ip netns exec).
  case "$name" in
  qm*) rm -rf "/etc/netns/$name" ;;
  esac
  rm -f "$dir/$name.status" "$dir/$name.ready" "$dir/$name.extra" "$dir/$name.route" \
    "$dir/$name.batch"
}

# Writes the one-line answer of a command whole, as report does.
answer() {
  file=$1
  shift
  echo "$*" >"$file.tmp" && mv "$file.tmp" "$file"
}

extra() {
  count=$1
  out=$dir/$name.extra
  if ! [ "$count" -ge 1 ] 2>/dev/null || [ "$count" -gt 1000 ]; then
    answer "$out" "fail count $count"
    return
  fi
  peer=$(ip -n "$name" -4 -o addr show dev "$peer_if" 2>/dev/null | awk '{print $4}' | cut -d/ -f1)
  [ -n "$peer" ] || { answer "$out" "fail no namespace $name"; return; }
  seed=$(printf '%s' "$name" | cksum | cut -d' ' -f1)
  block=""
  i=0
  while [ $i -lt 64 ]; do
    n=$(( (seed + i * 13) % 64 ))
    base="10.214.$(( n * 4 )).0"
    if [ -z "$(ip -4 -o addr show to "$base/22" 2>/dev/null)" ] &&
       ip route add blackhole "$base/22" metric $guard_metric 2>/dev/null; then
      block=$base
      break
    fi
    i=$((i + 1))
  done
  [ -n "$block" ] || { answer "$out" "fail no free block in 10.214.0.0/16"; return; }
  echo "$block" >"$extra_state"
  third=$(echo "$block" | cut -d. -f3)
  : >"$dir/$name.batch"
  k=1
  while [ $k -le "$count" ]; do
    echo "address add 10.214.$(( third + k / 256 )).$(( k % 256 ))/32 dev lo" >>"$dir/$name.batch"
    k=$((k + 1))
  done
  ip -n "$name" -batch "$dir/$name.batch" || { answer "$out" "fail addresses"; return; }
  ip route add "$block/22" via "$peer" dev "$host_if" || { answer "$out" "fail route"; return; }
  answer "$out" "ok 10.214.$third.1"
}

route() {
  out=$dir/$name.route
  local_addr=$(ip -4 -o addr show dev "$host_if" 2>/dev/null | awk '{print $4}' | cut -d/ -f1)
  if [ -n "$local_addr" ] && ip -n "$name" route add "$1/32" via "$local_addr"; then
    answer "$out" "ok"
  else
    answer "$out" "fail route to $1"
  fi
}

case "$cmd" in
down)
  teardown
  : >"$dir/$name.down"
  exit 0
  ;;
extra)
  extra "${4:-}"
  exit 0
  ;;
route)
  route "${4:-}"
  exit 0
  ;;
up) ;;
*)
  echo "unknown command: $cmd" >&2
  exit 2
  ;;
esac

peer_script=${4:-}
rm -f "$dir/$name.down"
teardown

if ! command -v ip >/dev/null 2>&1; then
  report "skip the ip command (iproute2) is missing"
  exit 0
fi
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
if [ -z "$python" ]; then
  report "skip python3 is missing"
  exit 0
fi
if ! err=$(ip netns add "$name" 2>&1); then
  report "skip cannot create network namespaces here: $err"
  exit 0
fi

fail() {
  report "fail $*"
  teardown
  exit 0
}

# A free /30: none of this system's addresses in it, and our guard route
# for it added (adding fails when another fixture holds the block).
seed=$(printf '%s' "$name" | cksum | cut -d' ' -f1)
block=""
i=0
while [ $i -lt 64 ]; do
  n=$(( (seed + i * 131) % 16384 ))
  base="10.213.$(( n / 64 )).$(( n % 64 * 4 ))"
  if [ -z "$(ip -4 -o addr show to "$base/30" 2>/dev/null)" ] &&
     ip route add blackhole "$base/30" metric $guard_metric 2>/dev/null; then
    block=$base
    break
  fi
  i=$((i + 1))
done
[ -n "$block" ] || fail "no free block in 10.213.0.0/16"
echo "$block" >"$state"
prefix=${block%.*}
last=${block##*.}
local_addr=$prefix.$((last + 1))
peer_addr=$prefix.$((last + 2))

ip link add "$host_if" type veth peer name "$peer_if" netns "$name" || fail "veth"
ip addr add "$local_addr/30" dev "$host_if" || fail "address $local_addr"
ip link set "$host_if" up || fail "link up"
ip -n "$name" addr add "$peer_addr/30" dev "$peer_if" || fail "address $peer_addr"
ip -n "$name" link set "$peer_if" up || fail "peer link up"
ip -n "$name" link set lo up || fail "loopback up"

ip netns exec "$name" "$python" "$peer_script" "$peer_addr" $control_port "$dir/$name.ready" \
  </dev/null >"$dir/$name.log" 2>&1 &
echo $! >"$pidfile"
tries=0
while [ ! -f "$dir/$name.ready" ]; do
  tries=$((tries + 1))
  [ $tries -le 200 ] || fail "the peer did not start: $(cat "$dir/$name.log")"
  sleep 0.05
done
report "ok $local_addr $peer_addr $control_port"
