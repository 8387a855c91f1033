#!/bin/sh
# Runs as the first process of a PID namespace of its own (started by `unshare --pid --fork
# --mount-proc`), so that the program's closing sequence can only ever see the processes of this
# test, never a Nerio.exe of the machine.
#
#   in_pid_namespace.sh STAND_IN RECORD PROGRAM [ARGS...]
#
# STAND_IN: when not empty, an executable named Nerio.exe started first (with the argument 60);
# RECORD: where "closed" or "running" is written for it once the program has ended. The script
# then waits (bounded) for whatever the program left running — the detached extraction — and
# ends with the program's status.
standin=$1
record=$2
shift 2

# A handler (not an ignored signal) so that the program, which resets handlers on exec, stays
# interruptible while this first process of the namespace survives Ctrl+C.
trap 'interrupted=1' INT TERM

if [ -n "$standin" ]; then
    "$standin" 60 &
    nerio=$!
    i=0
    while [ $i -lt 400 ]; do
        if read -r name 2>/dev/null <"/proc/$nerio/comm" && [ "$name" = Nerio.exe ]; then break; fi
        sleep 0.01
        i=$((i + 1))
    done
fi

"$@"
status=$?

if [ -n "$standin" ]; then
    state=closed
    if read -r line 2>/dev/null <"/proc/$nerio/stat"; then
        case "$line" in
        *") Z "*) state=closed ;;
        *) state=running ;;
        esac
    fi
    printf '%s\n' "$state" >"$record.tmp" && mv "$record.tmp" "$record"
    [ "$state" = running ] && kill -9 "$nerio" 2>/dev/null
fi

# Whatever is still running here was started by the program: wait for it (at most a minute).
i=0
while [ $i -lt 1200 ]; do
    left=0
    for d in /proc/[0-9]*; do
        [ "$d" = /proc/1 ] && continue
        read -r line 2>/dev/null <"$d/stat" || continue
        case "$line" in
        *") Z "* | *") X "*) continue ;;
        esac
        left=$((left + 1))
    done
    [ $left -eq 0 ] && break
    sleep 0.05
    i=$((i + 1))
done
exit $status
