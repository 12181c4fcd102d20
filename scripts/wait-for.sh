# shellcheck shell=bash
# Waiting for an event in the Wine harnesses: poll the event itself under a
# bound in seconds, never a fixed sleep. Bounds are written for the 64-bit
# lane; TOVI_WAIT_SCALE (set by scripts/wine32-env.sh for the emulated
# 32-bit lane, ~10x slower) multiplies every one, so a slow, emulated or
# loaded machine gets the time it needs and a hang still ends.

# wait_bound SECONDS: SECONDS scaled for the lane.
wait_bound() { echo $(( $1 * ${TOVI_WAIT_SCALE:-1} )); }

# not COMMAND...: COMMAND's status negated, for waiting on an end.
not() { ! "$@"; }

# wait_for DESCRIPTION SECONDS COMMAND...: true once COMMAND succeeds; after
# the scaled bound false, saying on stderr what it waited for (and in
# WAIT_FAILED, for a caller's own failure line).
wait_for() {
  local _wf_what=$1 _wf_bound _wf_end
  _wf_bound=$(wait_bound "$2")
  shift 2
  _wf_end=$(( SECONDS + _wf_bound ))
  WAIT_FAILED=
  until "$@"; do
    if [ "$SECONDS" -ge "$_wf_end" ]; then
      WAIT_FAILED="no $_wf_what within $_wf_bound s"
      echo "wait: $WAIT_FAILED" >&2
      return 1
    fi
    sleep 0.2
  done
}
