#!/usr/bin/env bash
# The product end to end on one machine, on its built-in defaults:
# a coordination server and a portal (the testbed), a business with a main
# server and a branch, each a real tessaroute-agent, and the branch's Remote
# Desktop forward (127.0.0.1:13389) carried through the private network to
# the main server's port 3389 (a stand-in echo service here).
# The branch agent serves the default API address, so the desktop app
# (when a display is available) shows it as it would on a Mac.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/release}
agent=$bin/agent/tessaroute-agent
coordinator=$bin/testbed/tessaroute-coordinator
portal=$bin/testbed/tessaroute-portal
app=$bin/desktop/Tessaroute
for f in "$agent" "$coordinator" "$portal"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run 'make demo'" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tessaroute-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo: stopped; logs are in $work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

# Secrets of this run only, never written into the repository.
coord_secret=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
portal_secret=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
coord_url=http://127.0.0.1:47880
portal_url=http://127.0.0.1:47890

step "starting the coordination server and the portal"
TESSAROUTE_COORDINATOR_SECRET=$coord_secret "$coordinator" --state-dir "$work/coordinator" \
  >"$work/coordinator.log" 2>&1 & pids+=($!)
TESSAROUTE_COORDINATOR_SECRET=$coord_secret TESSAROUTE_PORTAL_SECRET=$portal_secret \
  "$portal" --state-dir "$work/portal" --coordinator "$coord_url" >"$work/portal.log" 2>&1 & pids+=($!)

admin() {  # method path [json]
  curl -fsS -X "$1" -H "Authorization: Bearer $portal_secret" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "$portal_url$2"
}
for _ in $(seq 100); do admin GET /admin/api/businesses >/dev/null 2>&1 && break; sleep 0.1; done
admin POST /admin/api/businesses '{"businessId":"demo","name":"Demo Dental"}' >/dev/null
admin POST /admin/api/businesses/demo/config '{"ports":[3389]}' >/dev/null
code_of() { admin POST /admin/api/businesses/demo/codes "{\"siteName\":\"$1\",\"role\":\"$2\"}" | sed 's/.*"code":"\([^"]*\)".*/\1/'; }
echo "portal admin page: $portal_url/admin (secret in \$portal_secret of this script)"

step "a stand-in for the main server's Remote Desktop service on 127.0.0.1:3389"
"$bin/testbed/tessaroute-echo" --listen 127.0.0.1:3389 >"$work/echo.log" 2>&1 & pids+=($!)

run_agent() {  # name api
  mkdir -p "$work/$1"
  TESSAROUTE_DIR=$work/$1 TESSAROUTE_API=$2 "$agent" run >"$work/$1.out" 2>&1 & pids+=($!)
  for _ in $(seq 100); do TESSAROUTE_DIR=$work/$1 TESSAROUTE_API=$2 "$agent" status >/dev/null 2>&1 && return; sleep 0.1; done
  echo "demo: the $1 agent did not start; see $work/$1.out" >&2; exit 1
}
join() {  # name api code device-name
  if [ "$(id -u)" -eq 0 ]; then
    TESSAROUTE_DIR=$work/$1 TESSAROUTE_API=$2 "$agent" admin join --business demo --code "$3" --name "$4" --portal "$portal_url" | tail -n 1
  else
    curl -fsS -X POST -H 'X-Tessaroute: 1' -H "Authorization: Bearer $(cat "$work/$1/admin.token")" \
      --data "{\"businessId\":\"demo\",\"code\":\"$3\",\"deviceName\":\"$4\",\"portal\":\"$portal_url\"}" "http://$2/api/join"
    echo
  fi
}
wait_online() {  # name api
  for _ in $(seq 300); do
    TESSAROUTE_DIR=$work/$1 TESSAROUTE_API=$2 "$agent" status --json | grep -q '"phase":"online"' && return
    sleep 0.2
  done
  echo "demo: the $1 agent did not come online; see $work/$1.out" >&2; exit 1
}

step "the head office's main server joins (agent API on 127.0.0.1:47801)"
run_agent server 127.0.0.1:47801
join server 127.0.0.1:47801 "$(code_of 'Head office' server)" "Office PC" | cut -c1-160
wait_online server 127.0.0.1:47801
sleep 1  # its first heartbeat tells the portal its address

step "a branch Mac joins (agent API on the default 127.0.0.1:47800)"
run_agent branch 127.0.0.1:47800
join branch 127.0.0.1:47800 "$(code_of 'Front desk' branch)" "Front desk Mac" | cut -c1-160
wait_online branch 127.0.0.1:47800

step "tessaroute-agent status, on the branch"
TESSAROUTE_DIR=$work/branch TESSAROUTE_API=127.0.0.1:47800 "$agent" status

step "a connection to the branch's Remote Desktop address 127.0.0.1:13389"
for _ in $(seq 50); do
  if exec 3<>/dev/tcp/127.0.0.1/13389 2>/dev/null; then
    printf 'hello from the branch\n' >&3
    read -r -t 10 reply <&3 && echo "the main server answered: $reply" && break
  fi
  sleep 0.2
done
exec 3>&- 2>/dev/null || true

if [ -x "$app" ] && { [ -n "${DISPLAY:-}" ] || command -v xvfb-run >/dev/null; }; then
  step "the desktop app"
  if [ -n "${DISPLAY:-}" ]; then
    "$app" >"$work/app.log" 2>&1 & pids+=($!)
    echo "the Tessaroute window is open on $DISPLAY"
  else
    xvfb-run -a "$app" >"$work/app.log" 2>&1 & pids+=($!)
    echo "the Tessaroute window runs on a virtual display (no DISPLAY here)"
  fi
fi

if [ -t 0 ]; then
  step "running; press Enter to stop"
  read -r _
else
  sleep "${DEMO_SECONDS:-3}"
fi
