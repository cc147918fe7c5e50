#!/usr/bin/env bash
# The bash completion of quorvalinda-flash and quorvalinda-devsim, driven the way bash drives it:
# options, the ports the flasher offers (a simulated device's pseudo-terminal among them), fault
# names that the simulated device accepts, file names, and nothing where a value is free text.
# usage: bash_completion_test.sh COMPLETION_DIR BIN_DIR
completion_dir=$1
bin_dir=$2
if ! source /usr/share/bash-completion/bash_completion; then
    echo "bash-completion is missing (Debian package bash-completion)" >&2
    exit 1
fi
PATH=$bin_dir:$PATH
source "$completion_dir/quorvalinda-flash" || exit 1
source "$completion_dir/quorvalinda-devsim" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvalinda-completion.XXXXXX")
device_pid=""
cleanup() {
    [[ -n $device_pid ]] && kill "$device_pid" 2>/dev/null && wait "$device_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A simulated device: its pseudo-terminal is offered by the flasher through QUORVALINDA_EXTRA_PORTS.
source "$(dirname "$0")/../../scripts/devsim.sh" || exit 1
start_devsim quorvalinda-devsim "$work/devsim.out" --timeout 60 2>/dev/null
device_pid=$devsim_pid
pty=$devsim_port
[[ -n $pty ]] || { echo "FAIL: the simulated device did not start" >&2; exit 1; }
export QUORVALINDA_EXTRA_PORTS=$pty
: >"$work/image.bin"

# completions LINE: what completing the end of the command line LINE gives, one a line. The
# words are split as bash splits them: at blanks, and around "=".
completions() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=()
    local word parts
    read -r -a parts <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && parts+=("")
    for word in "${parts[@]}"; do
        while [[ $word == *=* ]]; do
            [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
            COMP_WORDS+=("=")
            word=${word#*=}
        done
        COMP_WORDS+=("$word")
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local registration
    registration=$(complete -p "${COMP_WORDS[0]}") || return 1
    [[ $registration =~ -F\ ([^ ]+) ]] || return 1
    "${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}"
    [[ ${#COMPREPLY[@]} -eq 0 ]] || printf '%s\n' "${COMPREPLY[@]}"
}

failures=0
# check "WORDS" HOW EXPECTED...: HOW is "has" (every EXPECTED is offered), "is" (exactly the
# EXPECTED, in any order) or "empty".
check() {
    local words=$1 how=$2
    shift 2
    local got
    got=$(completions "$words" | sort)
    local ok=true item
    case $how in
        has) for item in "$@"; do grep -qxF -e "$item" <<<"$got" || ok=false; done ;;
        is) [[ $got == "$(printf '%s\n' "$@" | sort)" ]] || ok=false ;;
        empty) [[ -z $got ]] || ok=false ;;
    esac
    if ! $ok; then
        echo "FAIL: '$words' ($how $*) gave: $(tr '\n' ' ' <<<"$got")" >&2
        failures=$((failures + 1))
    fi
}

check "quorvalinda-flash --" has --list --port --all --wait --count --identify-only \
    --reply-timeout --json --trace --version --help
check "quorvalinda-flash --json --tr" is --trace
check "quorvalinda-flash --port " has "$pty"
check "quorvalinda-flash --port=" has "$pty"
check "quorvalinda-flash -p ${pty%/*}/" has "$pty"
check "quorvalinda-flash --reply-timeout " empty
check "quorvalinda-flash --port $pty --port " has "$pty"
check "quorvalinda-flash --wait --count " empty
check "quorvalinda-devsim --pa" is --pages --paced --pause-ms
check "quorvalinda-devsim --fault " has none no-reply garbage-reply wrong-crc hang-up noise
check "quorvalinda-devsim --fault wr" is wrong-crc
check "quorvalinda-devsim --fault=split-" is split-reply split-answer
check "quorvalinda-devsim --save $work/ima" is "$work/image.bin"
check "quorvalinda-devsim --model " empty
check "quorvalinda-devsim --co" is --count
check "quorvalinda-devsim --count 4 --fault-on " empty

# Every option offered is one the program knows, and every fault name one it accepts (an
# unknown name is a bad command line, exit 2; a known one gets as far as reading --expect).
help="$(quorvalinda-flash --help) $(quorvalinda-devsim --help)"
for option in $(completions "quorvalinda-flash --") $(completions "quorvalinda-devsim --"); do
    if [[ $help != *"$option"* ]]; then
        echo "FAIL: offered option $option is in neither --help" >&2
        failures=$((failures + 1))
    fi
done
for fault in $(completions "quorvalinda-devsim --fault "); do
    quorvalinda-devsim --fault "$fault" --expect "$work/absent" 2>/dev/null
    if [[ $? -eq 2 ]]; then
        echo "FAIL: offered fault name $fault is refused by quorvalinda-devsim" >&2
        failures=$((failures + 1))
    fi
done

if [[ $failures -gt 0 ]]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "bash completion: all checks passed"
