# Shared by the demo scripts (sourced, not run). They all build what they
# need, start simulators in the background, wait for them to come up and stop
# them at the end.

# demo_build BUILD-DIR TARGET...: configures BUILD-DIR (relative to the
# source tree, which must be the current directory) if that was never done,
# then builds the targets. Sets repo and build to absolute paths.
demo_build() {
  repo=$(pwd)
  build=$1
  shift
  case "$build" in /*) ;; *) build="$repo/$build" ;; esac
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DFLASHMERE_WERROR=ON
  fi
  cmake --build "$build" -j2 --target "$@"
}

# demo_wait_for FILE [REGEX]: waits up to 5 s for a simulator's output FILE
# to have something in it (with REGEX: a line matching it). Does not fail;
# the caller checks what came.
demo_wait_for() {
  for _ in $(seq 100); do
    if [ $# -gt 1 ]; then
      grep -q "$2" "$1" 2>/dev/null && return 0
    else
      [ -s "$1" ] && return 0
    fi
    sleep 0.05
  done
  return 0
}

# demo_stop PID...: ends each simulator that still runs and waits for it, so
# that what it writes on exit is complete.
demo_stop() {
  local pid
  for pid in "$@"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" || true
    fi
  done
}

# demo_veth_pair MASTER SLAVE: creates the veth pair an EtherCAT demo runs on,
# IPv6 off (no stray frames on the segment), both ends up. Exits with a
# message when it cannot (root or cap_net_admin is needed).
demo_veth_pair() {
  if ! ip link add "$1" type veth peer name "$2"; then
    echo "cannot create the veth pair $1/$2: the EtherCAT demo needs root (or cap_net_admin)" >&2
    exit 1
  fi
  local i
  for i in "$1" "$2"; do
    [ -e "/proc/sys/net/ipv6/conf/$i/disable_ipv6" ] && echo 1 > "/proc/sys/net/ipv6/conf/$i/disable_ipv6"
    ip link set "$i" up
  done
}
