#!/usr/bin/env bash
# Three machines in network namespaces: the client, a build server, and an agent that only the
# server can reach. A qni:// build through the server succeeds; a direct qn:// path to the agent
# fails with the connect message and the job moves to the machine's next path; a qns:// path
# through sshd in the server's namespace succeeds.
#
# usage: topology_test.sh QUORL QUORLD
# Exits 77 (skipped) where network namespaces cannot be made here.
set -uo pipefail
quorl=$(realpath "$1")
quorld=$(realpath "$2")

tag=qt$$
client=${tag}c server=${tag}s agent=${tag}a
work=$(mktemp -d)
failures=0
pids=()

cleanup() {
  for ns in "$client" "$server" "$agent"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null
  done
  sleep 0.2
  for ns in "$client" "$server" "$agent"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns delete "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "the ip command is missing"
ip netns add "$client" 2>/dev/null || skip "this machine does not allow network namespaces"
ip netns add "$server" && ip netns add "$agent" || skip "cannot add network namespaces"

# client 10.213.1.1 <-> 10.213.1.2 server 10.213.2.1 <-> 10.213.2.2 agent; the server does not
# forward, so the client has no route to the agent.
setup_link() {  # ns_a addr_a ns_b addr_b
  local a=${tag}$RANDOM b=${tag}$RANDOM
  ip link add "$a" type veth peer name "$b" || return 1
  ip link set "$a" netns "$1" && ip link set "$b" netns "$3" || return 1
  in_ns "$1" ip addr add "$2/24" dev "$a" && in_ns "$1" ip link set "$a" up &&
    in_ns "$3" ip addr add "$4/24" dev "$b" && in_ns "$3" ip link set "$b" up
}
for ns in "$client" "$server" "$agent"; do in_ns "$ns" ip link set lo up || skip "no loopback in a namespace"; done
setup_link "$client" 10.213.1.1 "$server" 10.213.1.2 || skip "cannot make veth pairs"
setup_link "$server" 10.213.2.1 "$agent" 10.213.2.2 || skip "cannot make veth pairs"
in_ns "$server" sysctl -qw net.ipv4.ip_forward=0

wait_port() {  # ns host port
  for _ in $(seq 100); do
    in_ns "$1" python3 -c "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()" "$2" "$3" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

mkdir -p "$work/agent" "$work/server"
in_ns "$agent" "$quorld" --listen 10.213.2.2:5017 --allow 10.213.2.0/24 --work-dir "$work/agent" \
  2>"$work/agent.log" &
in_ns "$server" "$quorld" --listen 10.213.1.2:5017 --listen 127.0.0.1:5017 --allow 10.213.1.0/24 \
  --agent agent=10.213.2.2:5017 --work-dir "$work/server" 2>"$work/server.log" &
wait_port "$agent" 10.213.2.2 5017 || { cat "$work/agent.log"; skip "quorld did not start in the agent's namespace"; }
wait_port "$server" 10.213.1.2 5017 || { cat "$work/server.log"; skip "quorld did not start in the server's namespace"; }

# sshd in the server's namespace, with keys made here; the client's ssh is wrapped so that it
# reads only this directory's configuration.
have_ssh=1
if command -v ssh-keygen >/dev/null && [ -x /usr/sbin/sshd ]; then
  mkdir -p "$work/ssh" "$work/bin" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key" &&
    ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key" &&
    cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys" || have_ssh=0
  cat >"$work/ssh/sshd_config" <<CONF
ListenAddress 10.213.1.2
Port 22
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
CONF
  cat >"$work/ssh/ssh_config" <<CONF
Host *
  IdentityFile $work/ssh/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/ssh/known_hosts
  StrictHostKeyChecking no
  BatchMode yes
  User root
CONF
  printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$work/ssh/ssh_config" >"$work/bin/ssh"
  chmod +x "$work/bin/ssh"
  in_ns "$server" /usr/sbin/sshd -f "$work/ssh/sshd_config" -E "$work/sshd.log" || have_ssh=0
  [ "$have_ssh" = 1 ] && { wait_port "$server" 10.213.1.2 22 || have_ssh=0; }
else
  have_ssh=0
fi

mkdir -p "$work/project"
cat >"$work/project/build.qs" <<'SCRIPT'
machine through server
    path
        qn://10.213.1.2
        qni://agent

machine agent direct
    path
        qn://10.213.2.2

machine either
    path list
        qn://10.213.2.2
        qn://10.213.1.2

machine secure
    path
        qns://10.213.1.2

job via agent
    machine
        through server
    outputs
        out/agent.txt
    commands break on error
        mkdir
            -p
            out
        touch
            out/agent.txt

job direct to agent
    machine
        agent direct
    outputs
        out/direct.txt
    commands break on error
        mkdir
            -p
            out
        touch
            out/direct.txt

job either path
    machine
        either
    outputs
        out/either.txt
    commands break on error
        mkdir
            -p
            out
        touch
            out/either.txt

job secure
    machine
        secure
    outputs
        out/secure.txt
    commands break on error
        mkdir
            -p
            out
        touch
            out/secure.txt

project main
    build
        via agent
SCRIPT
run_quorl() {  # job name; output in $work/out.txt
  (cd "$work/project" && in_ns "$client" env PATH="$work/bin:$PATH" "$quorl" --automated --job "$1" build.qs) \
    >"$work/out.txt" 2>&1
}

# 1. Through the server to the agent.
run_quorl "via agent"
status=$?
grep -qx "All jobs successfully completed" "$work/out.txt" && [ $status -eq 0 ] &&
  [ -e "$work/project/out/agent.txt" ] || fail "qni:// build through the server: status $status, output: $(cat "$work/out.txt")"

# 2. Straight to the agent: no route from the client's namespace, so the path fails to connect.
run_quorl "direct to agent"
status=$?
[ $status -eq 1 ] && grep -qx "At least one job failed" "$work/out.txt" ||
  fail "direct qn:// to the agent: status $status, output: $(cat "$work/out.txt")"
[ ! -e "$work/project/out/direct.txt" ] || fail "the job reached the agent directly"
grep -q "Cannot connect" "$work/project/build_log.xml" ||
  fail "the build log does not say why the direct path failed: $(cat "$work/project/build_log.xml")"

# 3. A machine whose first path is the unreachable agent and whose second is the server: the
# job moves on to the path that works, whichever the rotation tries first.
run_quorl "either path"
status=$?
grep -qx "All jobs successfully completed" "$work/out.txt" && [ $status -eq 0 ] ||
  fail "a machine with a dead path and a good one: status $status, output: $(cat "$work/out.txt")"

# 4. Through sshd in the server's namespace to the server's loopback listener.
if [ "$have_ssh" = 1 ]; then
  run_quorl "secure"
  status=$?
  grep -qx "All jobs successfully completed" "$work/out.txt" && [ $status -eq 0 ] ||
    fail "qns:// through sshd: status $status, output: $(cat "$work/out.txt") $(cat "$work/sshd.log" 2>/dev/null)"
else
  echo "note: no sshd here; the qns:// case was not run"
fi

echo "topology: $failures failed"
[ "$failures" -eq 0 ]
