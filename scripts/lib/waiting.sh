# Waiting in the shell test suites (sourced). Every wait for something a suite expects ends after
# one patience, QUILLMERE_TEST_PATIENCE (whole seconds, 300 when unset; scripts/test exports it),
# never after a count of its own: a busy machine makes a suite slower, never red.

test_patience="${QUILLMERE_TEST_PATIENCE:-300}"
if [[ ! "$test_patience" =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "QUILLMERE_TEST_PATIENCE must be a whole number of seconds (1-99999), not '$test_patience'" >&2
  exit 2
fi

# wait_until <command> [arguments]...: runs the command until it succeeds, a tenth of a second
# apart; fails once one patience has passed without it.
wait_until() {
  local deadline=$((SECONDS + test_patience))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
