# Sourced by the shell net tests: check DESCRIPTION COMMAND... runs the
# command, prints "ok" or "FAIL" with the description and counts failures.
failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
