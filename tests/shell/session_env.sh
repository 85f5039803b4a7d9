# Sourced by the session checks: a virtual display with a private D-Bus
# session, and a private home, so that nothing of the machine's own desktop
# or user folders is seen or touched.

# velmora_in_session SCREEN SCRIPT [ARG...]: unless already inside one, runs
# bash SCRIPT ARG... again on a virtual display of SCREEN (WIDTHxHEIGHTxDEPTH)
# with its own D-Bus session, and does not return.
velmora_in_session() {
  local screen="$1"
  shift
  if [ -z "${VELMORA_IN_XVFB:-}" ]; then
    exec env NO_AT_BRIDGE=1 VELMORA_IN_XVFB=1 \
      xvfb-run -a -s "-screen 0 $screen -nolisten tcp" \
      dbus-run-session -- bash "$@"
  fi
}

# velmora_private_home WORK: HOME, the XDG folders and a runtime folder of
# their own under WORK.
velmora_private_home() {
  local work="$1"
  mkdir -p "$work/home" "$work/runtime"
  chmod 0700 "$work/runtime"
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime"
}
