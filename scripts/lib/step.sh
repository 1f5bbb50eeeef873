# One step of a script that stays quiet while it succeeds (sourced by scripts/run, scripts/setup,
# scripts/build-frontend and scripts/test).
#
#   step_name=<script>        the name the failure line starts with (default: the script's name)
#   quietly <step> <command> [argument]...
#
# Runs the command with its output (standard output and error) kept aside. When it fails, prints
# that output (the compiler's error, npm's, apt's), then a last line naming the step, and exits
# with the command's status, so that no script ends without saying why.

step_name="${step_name:-$(basename "$0")}"

quietly() {
  local step=$1 kept status=0
  shift
  kept=$(mktemp "${TMPDIR:-/tmp}/quillmere-step.XXXXXX")
  "$@" >"$kept" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    cat "$kept" >&2
    rm -f "$kept"
    step_failed "$step" "$status"
  fi
  rm -f "$kept"
}

# step_failed <step> <status>: the last line of a failed step; exits with the status.
step_failed() {
  echo "$step_name: $1 failed (exit status $2)" >&2
  exit "$2"
}
