# Shared by the box's test scripts: groups of checks and their report.

failures=0

# check WHAT FUNCTION: runs one group of checks; it fails when the function
# returns non-zero or said what went wrong.
check() {
  local what=$1
  shift
  BAD=0
  if "$@" && [ "$BAD" = 0 ]; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# say TEXT: reports what went wrong in the current group; returns 1.
say() {
  echo "  $*" >&2
  BAD=1
  return 1
}

# checks_done: the script's exit.
checks_done() {
  [ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "all checks passed"
  exit 0
}
