# Sourced by every benchmark: each figure with a target is checked; report_targets lists the
# misses and exits 1 when there is one. A figure printed without check_target only informs.
missed=()
check_target() {  # name measured op(">=", "<=" or "<") target
    awk -v v="$2" -v t="$4" -v op="$3" \
        'BEGIN {v += 0; t += 0; exit !(op == ">=" ? v >= t : op == "<=" ? v <= t : v < t)}' ||
        missed+=("$1: $2 (target $3 $4)")
}
report_targets() {
    if ((${#missed[@]})); then
        printf 'MISSED: %s\n' "${missed[@]}" >&2
        exit 1
    fi
    echo "every target met"
}
