#!/usr/bin/env bash
# The man pages: each renders without a warning from man and has a whatis entry (what lintian
# checks), and the pages made from --help name every option that the program's --help names.
# usage: man_pages_test.sh MAN_DIR BIN_DIR
set -euo pipefail
man_dir=$1
bin_dir=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for page in quorvalinda-bootloader quorvalinda-flash quorvalinda-devsim; do
    file=$man_dir/$page.1.gz
    if [[ ! -f $file ]]; then
        fail "$file is missing"
        continue
    fi
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$page: man warns: $warnings"
    whatis=$(lexgrog "$file" 2>&1) || fail "$page: no whatis entry: $whatis"
    [[ $whatis == *"$page - "* ]] || fail "$page: whatis entry is not '$page - ...': $whatis"
done

for program in quorvalinda-flash quorvalinda-devsim; do
    file=$man_dir/$program.1.gz
    [[ -f $file ]] || continue
    text=$(LC_ALL=C MANWIDTH=1000 man -E ascii -l "$file" 2>/dev/null)
    help=$(LC_ALL=C "$bin_dir/$program" --help)
    options=0
    while IFS= read -r line; do
        [[ $line =~ ^\ {2}(-[^[:space:]]*) ]] || continue
        for option in ${BASH_REMATCH[1]//,/ }; do
            options=$((options + 1))
            grep -qF -e "$option" <<<"$text" || fail "$program: the man page lacks $option"
        done
    done <<<"$help"
    [[ $options -gt 0 ]] || fail "$program: no option found in --help"
    version=$("$bin_dir/$program" --version | head -n 1)
    grep -qF -e "$version" <<<"$text" || fail "$program: the man page lacks the version '$version'"
    grep -q '^OPTIONS' <<<"$text" || fail "$program: the man page has no OPTIONS section"
    grep -q '^SEE ALSO' <<<"$text" || fail "$program: the man page has no SEE ALSO section"
done

if [[ $failures -gt 0 ]]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "man pages: all checks passed"
