# Starting the simulated device from a script; sourced by scripts/demo, scripts/screenshots,
# bench/run and packaging/tests/bash_completion_test.sh.
#
# start_devsim PROGRAM OUTPUT [quorvalinda-devsim options...]
#   Starts PROGRAM (a quorvalinda-devsim) in the background with its standard output in the
#   file OUTPUT, and waits up to 10 s for its first line, the port. Sets devsim_pid (always)
#   and devsim_port; returns 1 when the device ends or stays silent instead.
start_devsim() {
    local program=$1 output=$2
    shift 2
    "$program" "$@" >"$output" &
    devsim_pid=$!
    devsim_port=""
    local _
    for _ in $(seq 200); do
        devsim_port=$(head -n 1 "$output" 2>/dev/null || true)
        [[ -n "$devsim_port" ]] && return 0
        kill -0 "$devsim_pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
