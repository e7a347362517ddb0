#!/usr/bin/env bash
# Runs one program of the checking mode's suite and compares its report
# with what its source says it must be (check.cmake describes the marks).
#   run_check.sh EMULATOR PROGRAM SOURCE ADDR2LINE OBJDUMP WORK_DIR [VAR=VALUE...]
set -u
emulator=$1 program=$2 source=$3 addr2line=$4 objdump=$5 work=$6
shift 6
name=$(basename "$program" .exe)
mkdir -p "$work"
report=$work/$name.report
rm -f "$report"

fail() {
    echo "FAIL: $*" >&2
    if [ -s "$report" ]; then
        echo "---- the report (sites as lines) ----" >&2
        cat "$work/$name.lines" >&2 2>/dev/null || cat "$report" >&2
    else
        echo "---- the report is empty ----" >&2
    fi
    exit 1
}

# The report file by its Windows name: Wine's Z: drive is the root. A
# program may ask for more of the environment: /* env: VAR=VALUE */.
extra=$(sed -n 's|.*/\* env: \([A-Z_]*=[^ ]*\) \*/.*|\1|p' "$source")
env QUORV_CHECK=1 QUORV_CHECK_FILE="Z:${report}" $extra "$@" "$emulator" "$program"
rc=$?
expected_rc=$(sed -n 's|.*/\* exit: \([0-9]*\) \*/.*|\1|p' "$source" | head -n 1)
[ "$rc" = "${expected_rc:-0}" ] || fail "$name exited with $rc, not ${expected_rc:-0}"
touch "$report"

# Every site of the program's own image becomes file:line. The offset is
# from the image's base; addr2line wants the address the image was linked
# for, so the base of the PE header is added.
image=$(basename "$program")
base=$(LC_ALL=C "$objdump" -p "$program" | awk '$1 == "ImageBase" { print $2; exit }')
[ -n "$base" ] || fail "no image base in $program"
cp "$report" "$work/$name.lines"
for site in $(grep -o "${image//./\\.}+0x[0-9a-f]*" "$report" | sort -u); do
    offset=${site#*+}
    address=$(printf '0x%x' $((0x$base + offset)))
    line=$("$addr2line" -e "$program" "$address" | head -n 1)
    line=$(basename "${line%% *}")
    sed -i "s|${site//./\\.}\\b|$line|g" "$work/$name.lines"
done

# A {NAME} of an expectation is the file:line of the /* site: NAME */ mark.
file=$(basename "$source")
expand() {
    local pattern=$1 mark at
    while [[ $pattern =~ \{([a-z0-9-]+)\} ]]; do
        mark=${BASH_REMATCH[1]}
        at=$(grep -n "/\* site: $mark \*/" "$source" | head -n 1 | cut -d: -f1)
        [ -n "$at" ] || fail "no site mark '$mark' in $file"
        pattern=${pattern//\{$mark\}/$file:$at}
    done
    printf '%s' "$pattern"
}

findings=$(sed -n 's|.*/\* findings: \([0-9]*\) \*/.*|\1|p' "$source" | head -n 1)
[ -n "$findings" ] || fail "$file says nothing of its findings (/* findings: N */)"
seen=$(grep -c '^quorv check: ' "$work/$name.lines")
[ "$seen" = "$findings" ] || fail "$seen reports, not $findings"

status=0
while IFS= read -r pattern; do
    pattern=$(expand "$pattern")
    if ! grep -Eq -- "$pattern" "$work/$name.lines"; then
        echo "FAIL: no line of the report matches: $pattern" >&2
        status=1
    fi
done < <(sed -n 's|.*/\* expect: \(.*\) \*/.*|\1|p' "$source")
[ $status = 0 ] || fail "expectations not met"
echo "ok: $name ($findings reports)"
