#!/usr/bin/env bash
# End-to-end cases: kedlink-bridge against kedlink-gateway-sim on a userspace virtual CAN bus,
# with can-utils (cansend, candump, cangen) as the outside world.
#
#   e2e.sh <case>      cases: see the case_* functions below
#
# Environment (set by CTest): KED_BIN_DIR, KED_LIB_DIR, KED_SANITIZE (for the record only);
# KED_E2E_ADDR fixes the loopback address, else each run takes a random 127.x.y.z of its own, so
# that cases (and the test runs of other checkouts) can serve port 5001 at the same time.
# Every wait has a deadline; everything started here is stopped here, by pid.
set -uo pipefail

BIN=${KED_BIN_DIR:?KED_BIN_DIR not set}
LIB=${KED_LIB_DIR:?KED_LIB_DIR not set}
# shellcheck source=tests/e2e/lib.sh
source "${KED_E2E_LIB:-$(dirname "${BASH_SOURCE[0]}")/lib.sh}"
ADDR=${KED_E2E_ADDR:-$(random_addr)}
ADDR_FIXED=${KED_E2E_ADDR:+1}
case "$ADDR" in 127.*) ;; *) echo "e2e: KED_E2E_ADDR must be a loopback address" >&2; exit 2 ;; esac
# The preload library is not the first library of an ASan program; ASan must not refuse that.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ked-e2e.XXXXXX")
PIDS=()
KEEP_WORK=0

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill -CONT "$p" 2>/dev/null; kill -TERM "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do
        # Bounded: whatever has not ended 5 s after SIGTERM is killed.
        local t0; t0=$(now)
        while kill -0 "$p" 2>/dev/null; do
            if (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 5) }') )); then kill -KILL "$p" 2>/dev/null; fi
            sleep 0.05
        done
        wait "$p" 2>/dev/null
    done
    finish_work "$1" e2e "$WORK"/*.log
}
trap 'cleanup $?' EXIT

fail() {
    echo "FAIL: $*"
    local f
    for f in "$WORK"/*.log; do
        [ -f "$f" ] || continue
        echo "---- $(basename "$f") (last 30 lines)"
        tail -n 30 "$f"
    done
    KEEP_WORK=1
    exit 1
}

# wait_for <file> <extended regex> <seconds> [<count>]: true once the file has <count> matching lines.
wait_for() {
    local file=$1 re=$2 limit=$3 count=${4:-1} t0 seen
    t0=$(now)
    # grep prints no count at all for a file that does not exist yet: that is 0, not an error
    # that would end the loop as if the wait had succeeded.
    while seen=$(grep -cE -- "$re" "$file" 2>/dev/null); [ "${seen:-0}" -lt "$count" ]; do
        if (( $(awk -v e="$(elapsed "$t0")" -v l="$limit" 'BEGIN { print (e > l) }') )); then return 1; fi
        sleep 0.05
    done
    return 0
}

# wait_exit <pid> <seconds>: true when the process ended in time; its status in EXIT_STATUS.
wait_exit() {
    local pid=$1 limit=$2 t0
    t0=$(now)
    while kill -0 "$pid" 2>/dev/null; do
        if (( $(awk -v e="$(elapsed "$t0")" -v l="$limit" 'BEGIN { print (e > l) }') )); then return 1; fi
        # A zombie still answers kill -0; wait reaps it below.
        if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "Z" ]; then break; fi
        sleep 0.05
    done
    wait "$pid"
    EXIT_STATUS=$?
    local p kept=()
    for p in "${PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    PIDS=("${kept[@]}")
    return 0
}

# A command prefix that puts a program on the virtual CAN bus. Background jobs use the array
# directly, so that $! is the program itself (a backgrounded function would be a subshell).
VC=(env "LD_PRELOAD=$LIB/libkedvcan.so" "KEDLINK_VCAN_DIR=$WORK/vcan")
vc() { "${VC[@]}" "$@"; }

start_hub() {
    "$BIN/kedlink-vcan" -d "$WORK/vcan" "$@" >"$WORK/hub.log" 2>&1 &
    PIDS+=($!)
    local t0; t0=$(now)
    while [ ! -f "$WORK/vcan/interfaces" ]; do
        (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 10) }') )) && fail "virtual CAN hub did not start"
        sleep 0.05
    done
}

# start_sim <log name> <sim arguments...>: sets SIM_PID and CTL_PORT. Before any bridge runs, a
# busy address is given up for another random one. The log is emptied here, before each start: a
# redirection in the background job would empty it in the forked child, after wait_for may already
# have matched the lines of the attempt before.
start_sim() {
    local log=$WORK/$1.log attempt
    shift
    for attempt in 1 2 3 4 5; do
        : >"$log"
        # A session of its own (setsid execs in place, so $! stays the simulator): a simulator
        # stopped with SIGSTOP in a process group that is orphaned under CTest is sent SIGHUP by
        # the kernel as soon as any other member of the group exits.
        "${VC[@]}" setsid stdbuf -oL -eL "$BIN/kedlink-gateway-sim" -i "$ADDR" -c 0 "$@" >>"$log" 2>&1 &
        SIM_PID=$!
        PIDS+=("$SIM_PID")
        wait_for "$log" 'kedlink-gateway-sim: ready|cannot listen' 10 || fail "simulator did not start"
        grep -q 'cannot listen' "$log" || break
        wait_exit "$SIM_PID" 5
        [ -z "${BRIDGE_PID:-}" ] && [ -z "$ADDR_FIXED" ] || fail "simulator cannot listen on $ADDR"
        ADDR=$(random_addr)
    done
    grep -q 'kedlink-gateway-sim: ready' "$log" || fail "simulator did not start"
    CTL_PORT=$(sed -n 's/.*control channel on [0-9.]*:\([0-9]*\).*/\1/p' "$log" | tail -n 1)
}

# start_bridge <log name> <interface> <bridge options...>: sets BRIDGE_PID.
start_bridge() {
    local log=$WORK/$1.log
    shift
    "${VC[@]}" stdbuf -oL -eL "$BIN/kedlink-bridge" "$1" -i "$ADDR" "${@:2}" >"$log" 2>&1 &
    BRIDGE_PID=$!
    PIDS+=("$BRIDGE_PID")
}

# start_dump <log name> <interface>: candump in log format (id#data).
start_dump() {
    "${VC[@]}" candump -L "$2" >"$WORK/$1.log" 2>&1 &
    PIDS+=($!)
}

# ctl <command...>: one line to the simulator's control channel; prints the answer.
ctl() {
    local answer
    exec 9<>"/dev/tcp/$ADDR/$CTL_PORT" || fail "control channel unreachable"
    printf '%s\n' "$*" >&9
    IFS= read -r -t 5 answer <&9
    exec 9>&-
    echo "$answer"
    case "$answer" in ok*) return 0 ;; *) return 1 ;; esac
}

# sync_dump <log> <interface>: sends probe frames on the interface until the dump shows one, so
# that a freshly started candump is known to be listening.
sync_dump() {
    local t0; t0=$(now)
    until grep -q '7EE#' "$WORK/$1.log" 2>/dev/null; do
        (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 10) }') )) && fail "candump on $2 does not listen"
        vc cansend "$2" 7EE#
        sleep 0.1
    done
}

established() { wait_for "$WORK/$1.log" '\+\+\+ connection to KedLink CAN established' "$2" "${3:-1}"; }

# ---------------------------------------------------------------------------------------------

# Frames both ways with the flags mapping, on CAN port 0.
case_frames() {
    start_hub can0 gw0
    start_sim sim -v gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    start_dump gw0 gw0
    start_dump can0 can0
    sync_dump gw0 gw0
    sync_dump can0 can0

    # Remote frame with a 29-bit identifier: the gateway sees flags 3.
    vc cansend can0 12345678#R
    wait_for "$WORK/sim.log" 'frame to bus: id 0x12345678 flags 3' 5 || fail "RTR 29-bit frame did not reach the simulator with flags 3"
    wait_for "$WORK/gw0.log" ' gw0 12345678#R' 5 || fail "RTR 29-bit frame did not reach gw0"
    # Standard data frame host -> bus.
    vc cansend can0 123#DEADBEEF
    wait_for "$WORK/gw0.log" ' gw0 123#DEADBEEF$' 5 || fail "123#DEADBEEF did not reach gw0"
    # A gateway frame with flags 1 leaves SocketCAN extended and not remote.
    vc cansend gw0 1ABCDE01#1122
    wait_for "$WORK/sim.log" 'indication: id 0x1ABCDE01 flags 1' 5 || fail "the simulator did not report flags 1"
    wait_for "$WORK/can0.log" ' can0 1ABCDE01#1122$' 5 || fail "extended frame did not reach can0 as extended data frame"
    # Standard frame bus -> host, and an empty one.
    vc cansend gw0 456#0102030405060708
    vc cansend gw0 7FF#
    wait_for "$WORK/can0.log" ' can0 456#0102030405060708$' 5 || fail "456 did not reach can0"
    wait_for "$WORK/can0.log" ' can0 7FF#$' 5 || fail "empty 7FF did not reach can0"
    # What the bridge configured is what the gateway keeps.
    local st; st=$(ctl status)
    grep -q 'bitrate=1000000 .*timestamps=0 confirmdata=0 monitor=1' <<<"$st" || fail "unexpected gateway settings: $st"
    echo "frames: both directions and the flags mapping verified"
}

# Time stamps on: the gateway appends them (flags bit 2); the bridge still forwards plain frames.
case_timestamps() {
    start_hub can0 gw0
    start_sim sim -v gw0
    start_bridge bridge can0 -d 1 -b 500000 -t 1
    established bridge 20 || fail "bridge did not connect"
    local st; st=$(ctl status)
    grep -q 'bitrate=500000 .*termination=1 .*timestamps=1' <<<"$st" || fail "time stamps not switched on: $st"
    start_dump can0 can0
    sync_dump can0 can0
    vc cansend gw0 18FF0001#0102030405060708
    wait_for "$WORK/sim.log" 'indication: id 0x18FF0001 flags 5' 5 || fail "indication without time stamp flag"
    wait_for "$WORK/can0.log" ' can0 18FF0001#0102030405060708$' 5 || fail "time-stamped frame did not reach can0 unchanged"
    echo "timestamps: flags 5 on the wire, frame unchanged on can0"
}

# check_order <dump log> <interface> <id> <count>: exactly <count> frames of <id>, counter payload in order.
check_order() {
    # cangen -D i sends a little-endian counter from 0 in the payload.
    awk -v want="$4" -v pat=" $2 $3#" '
        function hexval(h,   k, r) { r = 0; for (k = 1; k <= length(h); k++) r = r * 16 + index("0123456789ABCDEF", substr(h, k, 1)) - 1; return r }
        index($0, pat) {
            data = substr($3, index($3, "#") + 1)
            v = 0
            for (i = length(data) - 1; i >= 1; i -= 2) v = v * 256 + hexval(substr(data, i, 2))
            if (v != n) { printf "order broken at frame %d: counter %d\n", n, v; bad = 1; exit 1 }
            n++
        }
        END { if (bad) exit 1; if (n != want) { printf "%d frames instead of %d\n", n, want; exit 1 } }
    ' "$WORK/$1.log"
}

# A burst in each direction: none lost, order kept.
case_burst() {
    # The same 100,000 frames in the sanitizer builds (they take about a second each way there too);
    # KED_E2E_BURST sets another count.
    local n=${KED_E2E_BURST:-100000}
    # cangen -g 0 writes faster than a candump may read at times: only the lossless bus (-l)
    # promises every frame to a reader that falls behind for a moment.
    start_hub -l can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    start_dump gw0 gw0
    start_dump can0 can0
    sync_dump gw0 gw0
    sync_dump can0 can0

    local t0; t0=$(now)
    vc cangen can0 -g 0 -I 123 -L 8 -D i -n "$n" || fail "cangen on can0 failed"
    wait_for "$WORK/gw0.log" ' gw0 123#' 90 "$n" || fail "only $(grep -c ' gw0 123#' "$WORK/gw0.log") of $n frames reached gw0"
    check_order gw0 gw0 123 "$n" || fail "host -> bus burst out of order or incomplete"
    echo "burst: $n frames can0 -> gw0 in $(elapsed "$t0") s, none lost, in order"

    t0=$(now)
    vc cangen gw0 -g 0 -I 321 -L 8 -D i -n "$n" || fail "cangen on gw0 failed"
    wait_for "$WORK/can0.log" ' can0 321#' 90 "$n" || fail "only $(grep -c ' can0 321#' "$WORK/can0.log") of $n frames reached can0"
    check_order can0 can0 321 "$n" || fail "bus -> host burst out of order or incomplete"
    echo "burst: $n frames gw0 -> can0 in $(elapsed "$t0") s, none lost, in order"
}

# A candump that stops reading (its output goes into a pipe nobody reads) loses its own frames
# and nothing else: the bridge writing to the same interface is not held back, so its link stays
# up, and frames reach a candump that reads. Once it reads again, it is told how many it lost
# (candump -d, from SO_RXQ_OVFL). The gateway's frames come from the simulator's control channel,
# not from the bus, so that nothing on the virtual CAN slows their source down.
case_stalldump() {
    # Far more than the pipe (64 KiB of lines) and the stuck socket hold.
    local n=${KED_E2E_STALL_FRAMES:-10000} batch=500 sent=0 i answer
    start_hub can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    mkfifo "$WORK/stall.fifo" || fail "mkfifo failed"
    exec 8<>"$WORK/stall.fifo"  # held open and never read
    "${VC[@]}" candump -d -L can0 >"$WORK/stall.fifo" 2>"$WORK/stalled-dump.log" &
    PIDS+=($!)
    start_dump can0 can0
    sync_dump can0 can0

    local t0; t0=$(now)
    exec 9<>"/dev/tcp/$ADDR/$CTL_PORT" || fail "control channel unreachable"
    while [ "$sent" -lt "$n" ]; do
        local end=$((sent + batch < n ? sent + batch : n))
        for ((i = sent; i < end; i++)); do printf 'inject 321 0 %02X%02X\n' $((i & 255)) $((i >> 8 & 255)); done >&9
        for ((i = sent; i < end; i++)); do
            IFS= read -r -t 10 answer <&9 || fail "the simulator stopped taking frames after $i"
        done
        sent=$end
    done
    printf 'inject 7AA 0 FF\n' >&9
    IFS= read -r -t 10 answer <&9 || fail "the simulator did not take the last frame"
    exec 9>&-
    wait_for "$WORK/can0.log" ' can0 7AA#FF$' 20 || fail "the frame after the flood did not reach the reading candump"
    grep -q 'does not keep up; dropping its frames' "$WORK/hub.log" || fail "the stalled candump never lost a frame"
    grep -q 'connection to KedLink CAN lost' "$WORK/bridge.log" && fail "the stalled candump disturbed the bridge"
    # The stalled candump reads again; a frame that reaches it after its held ones carries the count.
    cat "$WORK/stall.fifo" >"$WORK/stalled-out.log" &
    PIDS+=($!)
    exec 8>&-
    local re="^DROPCOUNT: dropped [0-9]+ CAN frames? on 'can0' socket \\(total drops [0-9]+\\)$" t1; t1=$(now)
    until grep -qE "$re" "$WORK/stalled-out.log" 2>/dev/null; do
        (( $(awk -v e="$(elapsed "$t1")" 'BEGIN { print (e > 20) }') )) && fail "candump -d did not report its lost frames"
        ctl inject 7AB 0 FF >/dev/null || fail "control: inject"
        sleep 0.2
    done
    local dropped; dropped=$(grep -E "$re" "$WORK/stalled-out.log" | tail -n 1 | sed 's/.*total drops \([0-9]*\).*/\1/')
    [ "$dropped" -gt 0 ] && [ "$dropped" -le $((n + 1)) ] || fail "candump -d reports $dropped lost frames of $n"
    echo "stalldump: $n frames to can0 in $(elapsed "$t0") s beside a stalled candump, link kept;" \
        "$(grep -c ' can0 321#' "$WORK/can0.log") of them reached the reading candump; the stalled one lost $dropped"
}

# The simulator killed and started again: the bridge notices and reconnects.
case_restart() {
    start_hub can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    kill -KILL "$SIM_PID"
    wait_exit "$SIM_PID" 5 || fail "simulator did not die"
    wait_for "$WORK/bridge.log" 'connection to KedLink CAN lost, reconnecting' 5 || fail "bridge did not notice the lost link"
    local t0; t0=$(now)
    start_sim sim2 gw0
    established bridge 15 2 || fail "bridge did not reconnect to the restarted simulator"
    echo "restart: reconnected $(elapsed "$t0") s after the simulator was started again"
    # And frames flow again.
    start_dump gw0 gw0
    sync_dump gw0 gw0
    vc cansend can0 321#AA
    wait_for "$WORK/gw0.log" ' gw0 321#AA$' 5 || fail "no frames after the reconnect"
}

# The simulator stopped: keep-alive declares the link lost within about 8 s; after SIGCONT it recovers.
case_sigstop() {
    start_hub can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    [ "$(ps -o sid= -p "$SIM_PID" | tr -d ' ')" = "$SIM_PID" ] || fail "the simulator leads no session of its own"
    local t0; t0=$(now)
    kill -STOP "$SIM_PID"
    wait_for "$WORK/bridge.log" 'connection to KedLink CAN lost, reconnecting' 10 || fail "no lost-link line within 10 s"
    local lost; lost=$(elapsed "$t0")
    awk -v e="$lost" 'BEGIN { exit !(e <= 9.5) }' || fail "lost-link line only after $lost s"
    echo "sigstop: lost-link line $lost s after SIGSTOP"
    t0=$(now)
    kill -CONT "$SIM_PID"
    established bridge 20 2 || fail "bridge did not recover after SIGCONT"
    echo "sigstop: recovered $(elapsed "$t0") s after SIGCONT"
}

# Connects refused with result 1 and 0xFF, and the connection limit of the server side.
case_refused() {
    start_hub can0 can1 gw0
    start_sim sim --refuse=1 -m 1 gw0
    start_bridge bridge can0
    wait_for "$WORK/bridge.log" 'KedLink Error:Open failed, maximum number of connections reached' 10 || fail "no text for result 1"
    wait_for "$WORK/bridge.log" 'could not establish connection to KedLink CAN' 5 || fail "no could-not-establish line"
    ctl refuse 255 >/dev/null || fail "control: refuse 255"
    wait_for "$WORK/bridge.log" 'KedLink Error:Not connected to TCP/IP partner' 10 || fail "no text for result 0xFF"
    ctl refuse 0 >/dev/null || fail "control: refuse 0"
    established bridge 20 || fail "bridge did not connect once accepted"
    # A second host beyond the limit of 1 is refused with result 1 by the server side.
    start_bridge bridge2 can1
    wait_for "$WORK/bridge2.log" 'KedLink Error:Open failed, maximum number of connections reached' 10 || fail "second host not refused by the limit"
    echo "refused: results 1 and 0xFF and the connection limit give their texts"
}

# A gateway that refuses every connect while 500 frames/s arrive on SocketCAN: the bridge tries at
# most once a second (every frame ends a pass of its loop, and each pass used to try), with one pair
# of error lines per attempt, and counts the frames it drops meanwhile.
case_paced() {
    local n=2000
    start_hub -l can0 gw0
    start_sim sim --refuse=255 gw0
    start_bridge bridge can0
    wait_for "$WORK/bridge.log" 'could not establish connection to KedLink CAN' 10 || fail "no failed attempt"
    accepted() { ctl status | sed -n 's/.* accepted=\([0-9]*\) .*/\1/p'; }
    local before t0 after seconds
    before=$(accepted)
    t0=$(now)
    vc cangen can0 -g 2 -I 123 -L 8 -n "$n" || fail "cangen on can0 failed"
    after=$(accepted)
    seconds=$(elapsed "$t0")
    local attempts=$((after - before))
    awk -v a="$attempts" -v s="$seconds" 'BEGIN { exit !(a <= 2 * s && a >= 1) }' ||
        fail "$attempts connection attempts reached the simulator in $seconds s of $n frames"
    counters bridge "dropped_disconnected == $n" || fail "the $n frames were not all counted as dropped"
    # Every attempt has its error lines, and no line comes without an attempt (one may be under way).
    local lines; lines=$(grep -c 'could not establish connection to KedLink CAN' "$WORK/bridge.log")
    after=$(accepted)
    (( lines == after || lines + 1 == after )) || fail "$lines error lines for $after attempts"
    [ "$(grep -c 'KedLink Error:' "$WORK/bridge.log")" -eq "$lines" ] || fail "error texts and attempts differ"
    echo "paced: $attempts connection attempts in $seconds s of $n frames at 500/s, $lines error line pairs in all"
}

# Nobody listening, and a CAN port the API refuses: errors, retries, clean exit.
case_nolistener() {
    start_hub can0
    start_bridge bridge can0
    wait_for "$WORK/bridge.log" 'KedLink Error:' 10 || fail "no error text without listener"
    wait_for "$WORK/bridge.log" 'could not establish connection to KedLink CAN' 10 2 || fail "bridge does not keep retrying"
    grep -m1 'KedLink Error:' "$WORK/bridge.log"
    kill -TERM "$BRIDGE_PID"
    wait_exit "$BRIDGE_PID" 10 || fail "bridge did not stop on SIGTERM"
    [ "$EXIT_STATUS" -eq 0 ] || fail "bridge exit status $EXIT_STATUS"

    start_bridge bridge100 can0 -p 100
    wait_for "$WORK/bridge100.log" 'KedLink Error:Invalid function parameter' 10 || fail "-p 100 not refused as invalid parameter"
    wait_for "$WORK/bridge100.log" 'could not establish connection to KedLink CAN' 5 || fail "-p 100: no could-not-establish line"
    echo "nolistener: error texts and retries as expected, exit status 0 on SIGTERM"
}

# CAN port 1 on TCP 5101.
case_port1() {
    start_hub can1 gw1
    start_sim sim 1:gw1
    grep -q "listening on $ADDR:5101" "$WORK/sim.log" || fail "CAN port 1 not on 5101"
    start_bridge bridge can1 -p 1
    established bridge 20 || fail "bridge did not connect to CAN port 1"
    start_dump gw1 gw1
    sync_dump gw1 gw1
    vc cansend can1 101#01
    wait_for "$WORK/gw1.log" ' gw1 101#01$' 5 || fail "frame did not reach gw1"
    echo "port1: CAN port 1 served on 5101"
}

# SIGTERM while connected: the gateway sees the disconnect request, the bridge exits 0.
case_sigterm() {
    start_hub can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    kill -TERM "$BRIDGE_PID"
    wait_exit "$BRIDGE_PID" 10 || fail "bridge did not stop within 10 s"
    [ "$EXIT_STATUS" -eq 0 ] || fail "bridge exit status $EXIT_STATUS$( [ "$EXIT_STATUS" -gt 128 ] && echo " (signal $((EXIT_STATUS - 128)))")"
    wait_for "$WORK/sim.log" 'disconnect request' 5 || fail "simulator saw no disconnect request"
    echo "sigterm: disconnect request seen, bridge exit status 0"
}

# Faults the simulator injects, as the bridge meets them.
case_faults() {
    start_hub can0 gw0
    start_sim sim --result=0x07:0x24 gw0
    start_bridge bridge can0
    wait_for "$WORK/bridge.log" 'KedLink Error:CAN no valid baudrate' 10 || fail "forced result 0x24 not reported"
    ctl result 0x07 off >/dev/null || fail "control: result off"
    established bridge 20 || fail "bridge did not connect once SetGlobals succeeds"
    # A telegram with a wrong check byte is discarded by the bridge; frames keep flowing.
    local answer
    answer=$(ctl malformed crc); grep -q 'sent to 1' <<<"$answer" || fail "malformed telegram not sent: $answer"
    start_dump can0 can0
    sync_dump can0 can0
    ctl inject 222 0 CAFE >/dev/null || fail "control: inject"
    wait_for "$WORK/can0.log" ' can0 222#CAFE$' 5 || fail "no frames after a telegram with a wrong check byte"
    # A wrong length field breaks the stream's framing for good; the bridge must survive it
    # until the link is dropped (here by command), and then reconnect.
    answer=$(ctl malformed length); grep -q 'sent to 1' <<<"$answer" || fail "malformed telegram not sent: $answer"
    answer=$(ctl drop); grep -q 'dropped 1' <<<"$answer" || fail "control: drop: $answer"
    wait_for "$WORK/bridge.log" 'connection to KedLink CAN lost, reconnecting' 5 || fail "drop not noticed"
    established bridge 10 2 || fail "no reconnect after drop"
    ctl inject 223 0 BEEF >/dev/null || fail "control: inject"
    wait_for "$WORK/can0.log" ' can0 223#BEEF$' 5 || fail "no frames after the reconnect"
    # Alive requests unanswered: the link dies of its keep-alive.
    ctl alive off >/dev/null || fail "control: alive off"
    ctl silent on >/dev/null || fail "control: silent on"
    wait_for "$WORK/bridge.log" 'connection to KedLink CAN lost, reconnecting' 12 2 || fail "silent gateway not declared lost"
    ctl reset >/dev/null || fail "control: reset"
    established bridge 15 3 || fail "no reconnect after reset"
    echo "faults: forced result, malformed telegrams, drop and silence handled"
}

# The simulator's own command line.
case_simcli() {
    # Through a file: a reader that stops early (grep -q) could cut the writer off with SIGPIPE.
    "$BIN/kedlink-gateway-sim" --help >"$WORK/help.log" 2>&1 || fail "--help: exit status $?"
    grep -q '^Usage: kedlink-gateway-sim' "$WORK/help.log" || fail "no usage text"
    local family
    for family in i2c spi renesas testsys-io testsys-pwr testsys-com awire; do
        grep -q -- "--$family=<port>" "$WORK/help.log" || fail "--help does not list --$family"
    done
    "$BIN/kedlink-gateway-sim" --bogus >"$WORK/bogus.log" 2>&1
    [ $? -eq 1 ] && grep -q 'Usage:' "$WORK/bogus.log" || fail "unknown option: no usage / status 1"
    "$BIN/kedlink-gateway-sim" -i 192.0.2.1 >"$WORK/addr.log" 2>&1
    [ $? -eq 1 ] && grep -q 'not a loopback address' "$WORK/addr.log" || fail "non-loopback address accepted"
    "$BIN/kedlink-gateway-sim" -i "$ADDR" --refuse=7 >"$WORK/refuse.log" 2>&1
    [ $? -eq 1 ] && grep -q 'error' "$WORK/refuse.log" || fail "--refuse=7 accepted"
    "$BIN/kedlink-gateway-sim" -i "$ADDR" 0:nosuchcan0 >"$WORK/noif.log" 2>&1
    [ $? -eq 2 ] && grep -q 'nosuchcan0' "$WORK/noif.log" || fail "missing interface not reported"
    start_sim sim - --awire=1
    grep -q "aWire port 1 listening on $ADDR:5113" "$WORK/sim.log" || fail "aWire port 1 not on 5113"
    # A second simulator on the same address and port says why it cannot start.
    BRIDGE_PID=none  # from here on the address stays
    "$BIN/kedlink-gateway-sim" -i "$ADDR" >"$WORK/busy.log" 2>&1
    [ $? -eq 2 ] && grep -q 'cannot listen' "$WORK/busy.log" || fail "busy port not reported"
    ctl bogus >/dev/null && fail "control channel accepted a bogus command"
    [ "$(ctl ping)" = "ok pong" ] || fail "control: ping"
    kill -TERM "$SIM_PID"
    wait_exit "$SIM_PID" 10 || fail "simulator did not stop on SIGTERM"
    [ "$EXIT_STATUS" -eq 0 ] || fail "simulator exit status $EXIT_STATUS"
    grep -q 'status port 0' "$WORK/sim.log" && grep -q 'status awire port 1' "$WORK/sim.log" || fail "no status on SIGTERM"
    echo "simcli: usage, option errors and status on SIGTERM"
}

# The soak mode in short: frames both ways through the bridge, its link dropped and the gateway
# silenced in between; every frame sent while the link was up arrives, the silent gateway is
# declared lost within the keep-alive bound and every fault is recovered from. scripts/soak runs
# the same for an hour (the KED_SOAK_* settings); the driver's lines are printed as they come.
case_soak() {
    local seconds=${KED_SOAK_SECONDS:-15} drop=${KED_SOAK_DROP_EVERY:-5} silent=${KED_SOAK_SILENT_EVERY:-10}
    local silent_for=${KED_SOAK_SILENT_FOR:-8} report=${KED_SOAK_REPORT_EVERY:-5} rate=${KED_SOAK_RATE:-500}
    # Lossless: a frame the soak misses is the bridge's loss, never the virtual bus's.
    start_hub -l can0 gw0
    start_sim sim gw0
    "${VC[@]}" "$BIN/kedlink-soak" --control "$ADDR:$CTL_PORT" --seconds "$seconds" --rate "$rate" \
        --drop-every "$drop" --silent-every "$silent" --silent-for "$silent_for" --report-every "$report" \
        --log "$WORK/bridge.log" -- "$BIN/kedlink-bridge" can0 -i "$ADDR" >"$WORK/soak.log" 2>&1 &
    local pid=$! shown=0 lines
    PIDS+=("$pid")
    local t0; t0=$(now)
    while kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" != "Z" ]; do
        lines=$(wc -l <"$WORK/soak.log")
        if [ "$lines" -gt "$shown" ]; then sed -n "$((shown + 1)),${lines}p" "$WORK/soak.log"; shown=$lines; fi
        (( $(awk -v e="$(elapsed "$t0")" -v l="$((seconds + 180))" 'BEGIN { print (e > l) }') )) && fail "the soak did not end"
        sleep 0.5
    done
    wait_exit "$pid" 5 || fail "the soak did not end"
    sed -n "$((shown + 1)),\$p" "$WORK/soak.log"
    [ "$EXIT_STATUS" -eq 0 ] || fail "the soak failed (exit status $EXIT_STATUS)"
    local result; result=$(grep '^RESULT ' "$WORK/soak.log")
    local detect; detect=$(sed -n 's/.* detect_s_max=\([0-9.]*\) .*/\1/p' <<<"$result")
    awk -v d="$detect" 'BEGIN { exit !(d <= 9.5) }' || fail "a silent gateway was declared lost only after $detect s"
    echo "soak: $(sed -n 's/.*\(drops=[0-9]*\).*\(silences=[0-9]*\).*/\1 \2/p' <<<"$result"), nothing lost while connected"
}

# ---- the fault matrix ------------------------------------------------------------------------
# Each case brings one fault of a broken or hostile gateway to a connected bridge. For every one:
# the bridge survives it, its memory stays bounded, it prints its error lines, a gateway that is
# dead to the protocol is declared lost within the keep-alive bound (9.5 s: five ticks of 1.25 s
# after the last telegram, the disconnect's wait and the main loop's second), and frames flow both
# ways again once the gateway behaves.

# rss_kb <pid>: the resident memory of a process in KiB (empty once it has gone).
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# The growth a fault may cause beyond the bridge's memory once connected. The sanitizer builds keep
# freed memory in quarantine and shadow every byte, so there only an outer bound holds.
RSS_GROWTH_KB=$([ -z "${KED_SANITIZE:-}" ] && echo 16384 || echo 524288)

# matrix_start <sim arguments...>: hub, simulator and bridge; the bridge connected unless the
# arguments keep it from connecting (MATRIX_NO_WAIT=1). Sets RSS_BASE.
matrix_start() {
    start_hub can0 gw0
    start_sim sim "$@" gw0
    start_bridge bridge can0
    start_dump gw0 gw0
    if [ -z "${MATRIX_NO_WAIT:-}" ]; then
        established bridge 20 || fail "bridge did not connect"
    else
        sleep 0.5
    fi
    RSS_BASE=$(rss_kb "$BRIDGE_PID")
    [ -n "$RSS_BASE" ] || fail "no resident memory of the bridge"
}

# matrix_bounded: the bridge still runs, within its memory bound.
matrix_bounded() {
    kill -0 "$BRIDGE_PID" 2>/dev/null || fail "the bridge did not survive the fault"
    local rss; rss=$(rss_kb "$BRIDGE_PID")
    [ -n "$rss" ] && [ "$rss" -le $((RSS_BASE + RSS_GROWTH_KB)) ] ||
        fail "the bridge grew from $RSS_BASE KiB to $rss KiB"
    RSS_PEAK=$rss
}

# matrix_lost <since> <seconds>: the (first) lost line within the bound; sets LOST_AFTER.
matrix_lost() {
    wait_for "$WORK/bridge.log" 'connection to KedLink CAN lost, reconnecting' "$2" ||
        fail "the link was not declared lost within $2 s"
    LOST_AFTER=$(elapsed "$1")
}

# matrix_flows <established count>: the gateway behaves again; the bridge is connected (the nth time)
# and frames go both ways.
matrix_flows() {
    local t_reset; t_reset=$(now)
    ctl reset >/dev/null || fail "control: reset"
    established bridge 20 "$1" || fail "bridge did not connect again once the gateway behaved"
    RECOVERED_AFTER=$(elapsed "$t_reset")
    matrix_bounded
    local tag; tag=$(printf '%02X' $((RANDOM % 256)))
    [ -f "$WORK/can0.log" ] || { start_dump can0 can0; sync_dump can0 can0; }
    sync_dump gw0 gw0
    # Sent again until one arrives: a candump still behind after a flood loses frames, as on the kernel.
    local t0; t0=$(now)
    until grep -q " gw0 5A5#${tag}01$" "$WORK/gw0.log"; do
        (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 10) }') )) && fail "no frame from SocketCAN to the gateway after the fault"
        vc cansend can0 "5A5#${tag}01"
        sleep 0.2
    done
    t0=$(now)
    until grep -q " can0 5A6#${tag}02$" "$WORK/can0.log"; do
        (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 10) }') )) && fail "no frame from the gateway to SocketCAN after the fault"
        ctl inject 5A6 0 "${tag}02" >/dev/null || fail "control: inject"
        sleep 0.2
    done
}

# matrix_report <fault> <what happened>: with the bridge's error lines and how often each came.
matrix_report() {
    echo "fault $1: $2; memory $RSS_BASE -> ${RSS_PEAK:-?} KiB; connected again ${RECOVERED_AFTER:-?} s after the reset, frames flow again"
    { grep -E 'Error|lost|could not' "$WORK/bridge.log" || true; } | sort | uniq -c | sed 's/^ */    bridge: /'
}

case_fault_refused() {
    MATRIX_NO_WAIT=1 matrix_start --refuse=255
    wait_for "$WORK/bridge.log" 'KedLink Error:Not connected to TCP/IP partner' 10 ||
        fail "no error line for the refused connect"
    wait_for "$WORK/bridge.log" 'could not establish connection to KedLink CAN' 10 2 || fail "the bridge does not retry"
    matrix_bounded
    matrix_flows 1
    matrix_report refused "$(grep -c 'could not establish' "$WORK/bridge.log") refused attempts with their error lines"
}

case_fault_cut() {
    matrix_start
    local t0; t0=$(now)
    ctl cut | grep -q 'ok cut 1' || fail "control: cut"
    matrix_lost "$t0" 5
    matrix_flows 2
    matrix_report cut "the link closed in mid-telegram, lost line after $LOST_AFTER s"
}

case_fault_ffff() {
    matrix_start
    local t0; t0=$(now)
    ctl malformed ffff | grep -q 'sent to 1' || fail "control: malformed ffff"
    matrix_lost "$t0" 5
    matrix_flows 2
    matrix_report length_ffff "the stream broke at the length 0xFFFF, lost line after $LOST_AFTER s"
}

case_fault_garbage() {
    matrix_start
    local t0; t0=$(now)
    ctl garbage 4096 20261218 | grep -q 'sent to 1' || fail "control: garbage"
    # Random lengths take the stream apart: the framer waits for a telegram that never ends, or the
    # stream breaks; either way no telegram of the gateway gets through until the link is new.
    matrix_lost "$t0" 9.5
    matrix_flows 2
    matrix_report random_bytes "4096 random bytes, lost line after $LOST_AFTER s"
}

case_fault_silence() {
    matrix_start
    local t0; t0=$(now)
    ctl silent on >/dev/null || fail "control: silent on"
    matrix_lost "$t0" 9.5
    matrix_flows 2
    matrix_report silence "lost line after $LOST_AFTER s"
}

case_fault_wrongcheck() {
    matrix_start
    ctl wrong-check on >/dev/null || fail "control: wrong-check on"
    # The check byte guards confirmations: with every one wrong, the next connect cannot complete.
    ctl drop | grep -q 'dropped 1' || fail "control: drop"
    wait_for "$WORK/bridge.log" 'could not establish connection to KedLink CAN' 15 || fail "a connect with wrong check bytes got through"
    grep -m1 'KedLink Error:' "$WORK/bridge.log" >/dev/null || fail "no error line"
    matrix_bounded
    matrix_flows 2
    matrix_report wrong_check "$(grep -c 'could not establish' "$WORK/bridge.log") connects failed: $(grep -m1 'KedLink Error:' "$WORK/bridge.log")"
}

case_fault_confirmations() {
    matrix_start
    # 2000 confirmations of 60000 bytes, nobody's: 120 MB the client must not keep.
    ctl flood-confirmations 2000 60000 | grep -q 'sent to 1' || fail "control: flood-confirmations"
    matrix_bounded
    grep -q 'connection to KedLink CAN lost' "$WORK/bridge.log" && fail "the flood took the link down"
    matrix_flows 1
    matrix_report unsolicited_confirmations "2000 confirmations of 60000 bytes, link kept"
}

# fault_alive_then_silence <interval>: the gateway asks for that interval, then falls silent.
fault_alive_then_silence() {
    matrix_start
    local t0; t0=$(now)
    ctl alive-request "$1" | grep -q 'sent to 1' || fail "control: alive-request $1"
    ctl silent on >/dev/null || fail "control: silent on"
    matrix_lost "$t0" 9.5
    matrix_flows 2
    matrix_report "alive_$1_then_silence" "lost line after $LOST_AFTER s"
}
case_fault_alive0() { fault_alive_then_silence 0; }
case_fault_aliveinf() { fault_alive_then_silence 4294967295; }

case_fault_trickle() {
    matrix_start
    local t0; t0=$(now)
    ctl trickle 1500 >/dev/null || fail "control: trickle 1500"
    matrix_lost "$t0" 9.5
    matrix_flows 2
    matrix_report trickle "one byte every 1.5 s, lost line after $LOST_AFTER s"
}

case_fault_indications() {
    matrix_start
    start_dump can0 can0
    sync_dump can0 can0
    local n=100000 t0; t0=$(now)
    ctl flood "$n" 321 | grep -q 'sent to 1' || fail "control: flood"
    matrix_bounded
    grep -q 'connection to KedLink CAN lost' "$WORK/bridge.log" && fail "the flood took the link down"
    matrix_flows 1
    matrix_report indications "$n frame indications in $(elapsed "$t0") s, $(grep -c ' can0 321#' "$WORK/can0.log") of them read by candump, link kept"
}

# sanitize_flags <array name>: the compiler flags that a C program linked with this build's
# library needs (the sanitizer runtimes come from the program).
sanitize_flags() {
    local -n out=$1
    case "${KED_SANITIZE:-}" in
        address) out=(-fsanitize=address,undefined) ;;
        thread) out=(-fsanitize=thread) ;;
        *) out=() ;;
    esac
}

# skip <reason>: the case cannot run on this machine (CTest counts exit status 77 as skipped).
skip() {
    echo "SKIP: $*"
    exit 77
}

# counters <log name> <condition>: asks the bridge for its counters with SIGUSR1 until its latest
# counters line fulfils the bash arithmetic condition over the counters' names (to_gateway,
# to_socketcan, dropped_disconnected, refused_write, refused_transmit, reconnects, last_error);
# frames may still be on their way when it is first asked. The fields stay set afterwards, with
# last_error's text in last_error_text.
counters() {
    local log=$WORK/$1.log t0 seen line field
    t0=$(now)
    for (( ;; )); do
        seen=$(grep -c '^+++ counters: ' "$log" 2>/dev/null)
        kill -USR1 "$BRIDGE_PID" || return 1
        wait_for "$log" '^\+\+\+ counters: ' 5 $(( ${seen:-0} + 1 )) || return 1
        line=$(grep '^+++ counters: ' "$log" | tail -n 1)
        for field in ${line#+++ counters: }; do
            case "$field" in
                last_error=0x*) last_error=$(( 16#${field#last_error=0x} )) ;;
                [a-z_]*=[0-9]*) printf -v "${field%%=*}" '%s' "${field#*=}" ;;
            esac
        done
        last_error_text=$(sed -n 's/.* last_error=0x[0-9A-F]* (\(.*\))$/\1/p' <<<"$line")
        (( $2 )) && return 0
        (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 20) }') )) && { echo "last: $line"; return 1; }
    done
}

# The counters: SIGUSR1 prints them, a reconnect after an outage says how long the link was down
# and how many frames were dropped meanwhile, the end of the run prints them once more.
case_counters() {
    start_hub can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    local i
    for i in 1 2 3; do vc cansend can0 "10$i#0$i"; done
    for i in 1 2; do vc cansend gw0 "20$i#0$i"; done
    counters bridge 'to_gateway == 3 && to_socketcan == 2' || fail "3 frames to the gateway and 2 to SocketCAN not counted"
    (( dropped_disconnected == 0 && refused_write == 0 && refused_transmit == 0 && reconnects == 0 && last_error == 0 )) &&
        [ "$last_error_text" = "no error" ] || fail "counters without a loss: $(grep '^+++ counters' "$WORK/bridge.log" | tail -n 1)"

    # An outage. The first frames may still meet the dying link (the write takes them, or refuses
    # them) or already no device (dropped); after the lost line every frame is dropped. Each of the
    # ten frames is counted once.
    kill -KILL "$SIM_PID"
    wait_exit "$SIM_PID" 5 || fail "simulator did not die"
    for i in 1 2; do vc cansend can0 "30$i#0$i"; done
    wait_for "$WORK/bridge.log" 'connection to KedLink CAN lost, reconnecting' 5 || fail "bridge did not notice the lost link"
    local lost; lost=$(now)
    for i in 1 2 3 4 5; do vc cansend can0 "31$i#0$i"; done
    counters bridge 'to_gateway + dropped_disconnected + refused_write == 10' || fail "the frames of the outage are not all counted"
    (( dropped_disconnected >= 5 && to_socketcan == 2 && refused_transmit == 0 && reconnects == 0 && last_error != 0 )) &&
        [ -n "$last_error_text" ] || fail "counters of the outage: $(grep '^+++ counters' "$WORK/bridge.log" | tail -n 1)"
    local lost_frames=$(( dropped_disconnected + refused_write ))
    local held; held=$(elapsed "$lost")
    start_sim sim2 gw0
    established bridge 20 2 || fail "bridge did not reconnect"
    wait_for "$WORK/bridge.log" "^\+\+\+ link to KedLink CAN was down [0-9]+\.[0-9] s, frames dropped meanwhile: $lost_frames\$" 5 ||
        fail "no outage line with the $lost_frames frames that did not reach the gateway"
    grep -A1 -E 'established$' "$WORK/bridge.log" | tail -n 1 | grep -q '^+++ link to KedLink CAN was down' ||
        fail "the outage line does not follow the established line"
    local down
    down=$(sed -n 's/^+++ link to KedLink CAN was down \([0-9.]*\) s.*/\1/p' "$WORK/bridge.log")
    # The bridge's outage began before this script saw the lost line and ended after the restart.
    awk -v d="$down" -v h="$held" 'BEGIN { exit !(d + 0.05 >= h) }' || fail "down for $down s, but held down for $held s"
    local before=$to_gateway
    vc cansend can0 401#01
    counters bridge "to_gateway == before + 1 && reconnects == 1" || fail "no reconnect and frame after it counted"

    kill -TERM "$BRIDGE_PID"
    wait_exit "$BRIDGE_PID" 10 || fail "bridge did not stop on SIGTERM"
    [ "$EXIT_STATUS" -eq 0 ] || fail "bridge exit status $EXIT_STATUS"
    tail -n 1 "$WORK/bridge.log" | grep -qE "^\+\+\+ counters: to_gateway=$((before + 1)) to_socketcan=2 .* reconnects=1 " ||
        fail "the run does not end with the counters"
    echo "counters: SIGUSR1, the outage ($down s, $lost_frames frames, $refused_write refused by the write) and the end of the run reported"
}

# The C example of the README, built against this build's library and run against the simulator
# in loop-back mode: the written frame comes back through the callback before the confirmed write
# returns.
case_readme() {
    local src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set} cc=${KED_C_COMPILER:-cc} flags=()
    sanitize_flags flags
    awk '/<!-- example: built and run by the tests -->/ { found = 1; next }
         found && /^```c$/ { code = 1; next }
         code && /^```$/ { exit }
         code { print }' "$src/README.md" >"$WORK/example.c"
    local lines; lines=$(wc -l <"$WORK/example.c")
    [ "$lines" -gt 0 ] || fail "no C example in README.md"
    [ "$lines" -le 15 ] || fail "the README's C example has $lines lines, more than 15"
    "$cc" -std=c99 -pedantic -Wall -Werror "${flags[@]}" -I"$src/api" "$WORK/example.c" -L"$LIB" -lkedlinkcan \
        -o "$WORK/example" >"$WORK/cc.log" 2>&1 || fail "the README's C example does not compile: $(cat "$WORK/cc.log")"
    start_sim sim
    LD_LIBRARY_PATH=$LIB "$WORK/example" "$ADDR" >"$WORK/example.log" 2>&1 || fail "the example failed"
    local expected=$'received 0x123, 2 bytes, flags 0\nresult 0x0'
    [ "$(cat "$WORK/example.log")" = "$expected" ] || fail "the example printed: $(cat "$WORK/example.log")"
    echo "readme: the C example ($lines lines) built and ran against the simulator"
}

# A session captured on loopback (only this case's address and CAN port 0) and decoded by the
# Wireshark dissector: the connection's telegrams, the CAN commands and frames, a wrong check
# byte, and a telegram split across two TCP segments.
case_capture() {
    local src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set} p
    for p in tcpdump tshark python3; do
        command -v "$p" >/dev/null || skip "$p is not installed (scripts/deps installs tcpdump and tshark)"
    done
    start_hub can0 gw0
    start_sim sim -v gw0
    tcpdump -i lo -n -U --immediate-mode -w "$WORK/session.pcap" "host $ADDR and tcp port 5001" >"$WORK/tcpdump.log" 2>&1 &
    local dump_pid=$!
    PIDS+=("$dump_pid")
    if ! wait_for "$WORK/tcpdump.log" 'listening on' 10; then
        kill -0 "$dump_pid" 2>/dev/null && fail "tcpdump did not start capturing"
        skip "tcpdump cannot capture on lo here: $(head -n 1 "$WORK/tcpdump.log")"
    fi
    start_bridge bridge can0
    established bridge 20 || fail "bridge did not connect"
    vc cansend can0 123#DEADBEEF
    wait_for "$WORK/sim.log" 'frame to bus: id 0x123 ' 5 || fail "frame did not reach the simulator"
    vc cansend gw0 1ABCDE01#1122
    wait_for "$WORK/sim.log" 'indication: id 0x1ABCDE01 flags 1' 5 || fail "no indication from the simulator"
    ctl malformed crc | grep -q 'sent to 1' || fail "malformed telegram not sent"
    python3 "$src/tests/e2e/split_telegram.py" "$ADDR" 5001 >"$WORK/split.log" 2>&1 || fail "split connect request: $(cat "$WORK/split.log")"
    kill -TERM "$BRIDGE_PID"
    wait_exit "$BRIDGE_PID" 10 || fail "bridge did not stop on SIGTERM"
    # Both connections closed both ways: everything of the session is in the file.
    local t0; t0=$(now)
    until [ "$(tcpdump -n -r "$WORK/session.pcap" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l)" -ge 4 ]; do
        (( $(awk -v e="$(elapsed "$t0")" 'BEGIN { print (e > 10) }') )) && fail "the capture lacks the closing segments"
        sleep 0.05
    done
    kill -INT "$dump_pid"
    wait_exit "$dump_pid" 10 || fail "tcpdump did not stop"

    tshark -n -r "$WORK/session.pcap" -X "lua_script:$src/tools/wireshark/kedlink.lua" -Y kedlink -T fields \
        -E occurrence=a -E separator='|' -e frame.number -e kedlink.name -e kedlink.msgid -e kedlink.connect.result \
        -e kedlink.alive.interval -e kedlink.can.bitrate -e kedlink.can.id -e kedlink.can.flags.extended \
        -e kedlink.can.data -e kedlink.check.status -e tcp.segment.count \
        >"$WORK/decoded.log" 2>"$WORK/tshark.log" || fail "tshark failed: $(cat "$WORK/tshark.log")"
    if grep -q 'disabled due to running Wireshark as superuser' "$WORK/tshark.log"; then
        skip "tshark runs no Lua scripts as root here (init.lua: run_user_scripts_when_superuser)"
    fi
    grep -q 'Lua' "$WORK/tshark.log" && fail "the dissector did not load: $(cat "$WORK/tshark.log")"
    has() { grep -E -- "$1" "$WORK/decoded.log" >/dev/null || fail "not decoded: $2"; }
    has '\|Connect request\|1\|' "the bridge's connect request"
    has '\|Connect confirmation\|1\|0x00\|' "the accepting connect confirmation"
    has '\|CAN set globals request\|[0-9]+\|\|\|1000000\|' "the bit rate of SetGlobals"
    has '\|Alive request\|0\|\|5000\|' "the alive request with its 5000 ms"
    has '\|CAN write request\|[0-9]+\|\|\|\|0x00000123\|(0|False)\|de:?ad:?be:?ef\|1\|' "the CAN write of 123#DEADBEEF"
    has '\|CAN frame indication\|[0-9]+\|\|\|\|0x1abcde01\|(1|True)\|11:?22\|1\|' "the indication of 1ABCDE01#1122"
    has '\|Status confirmation\|32767\|\|\|\|\|\|\|0\|$' "the telegram with the wrong check byte"
    has '\|Connect request\|1\|\|\|\|\|\|\|1\|2$' "the connect request split across two segments"
    has '\|Disconnect request\|0\|' "the bridge's disconnect request"
    echo "capture: $(wc -l <"$WORK/decoded.log") frames decoded, $(grep -c 'CAN write request' "$WORK/decoded.log") CAN writes"
}

# The Debian packages of this build (packaging/debian/build-debs, from the build tree's install
# components): into a scratch folder. Sets DEBS to the folder.
build_debs() {
    local build=${KED_BUILD_DIR:?KED_BUILD_DIR not set} src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set} p
    for p in dpkg-deb dpkg-gencontrol dpkg-shlibdeps readelf; do
        command -v "$p" >/dev/null || skip "$p is not installed (scripts/deps installs dpkg-dev)"
    done
    DEBS=$WORK/pkg
    # gzip rather than xz: the same packages, built in a second or two.
    CMAKE_COMMAND=${KED_CMAKE_COMMAND:-cmake} "$src/packaging/debian/build-debs" "$build" "$DEBS" gzip \
        >"$WORK/build-debs.log" 2>&1 || fail "build-debs failed: $(tail -n 20 "$WORK/build-debs.log")"
}

# The packages as Debian splits a library, each with its files; installed with dpkg into a scratch
# root whose dpkg database holds this machine's packages that they depend on (so their Depends
# must be met); and run from there: the bridge against the simulator on the virtual CAN of the
# tools package, the kedlink tool, a C99 program built against the installed header, pkg-config
# file and library, and the Python package with the interpreter it was built for (KED_PYTHON,
# empty when the tree has no Python module: then there is no such package).
case_package() {
    local src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set} cc=${KED_C_COMPILER:-cc} flags=() p pkg
    local python=${KED_PYTHON:-} site=usr/lib/python3/dist-packages
    command -v pkg-config >/dev/null || skip "pkg-config is not installed"
    sanitize_flags flags
    build_debs
    local arch; arch=$(dpkg --print-architecture)
    local triplet; triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
    local lib=usr/lib/$triplet
    declare -A files=(
        [libkedlinkcan1]="$lib/libkedlinkcan.so.1 $lib/libkedlinkcan.so.1.12.0"
        [libkedlinkcan-dev]="usr/include/kedlink/KedLinkDllCan.h $lib/libkedlinkcan.so $lib/pkgconfig/kedlinkcan.pc
                             $lib/cmake/kedlinkcan/kedlinkcanConfig.cmake"
        [kedlink-bridge]="usr/bin/kedlink-bridge usr/bin/kedlink usr/lib/systemd/system/kedlink-bridge@.service
                          usr/share/man/man1/kedlink-bridge.1.gz usr/share/man/man1/kedlink.1.gz
                          usr/share/doc/kedlink-bridge/kedlink-bridge.conf.example usr/share/kedlink/wireshark/kedlink.lua"
        [kedlink-tools]="usr/bin/kedlink-vcan $lib/kedlink/libkedvcan.so usr/bin/kedlink-gateway-sim usr/bin/kedlink-soak
                         usr/share/man/man1/kedlink-vcan.1.gz usr/share/man/man1/kedlink-gateway-sim.1.gz
                         usr/share/man/man1/kedlink-soak.1.gz"
    )
    local version; version=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
    local pydeb=$DEBS/python3-kedlink_${version}_$arch.deb
    if [ -n "$python" ]; then
        # The module's name carries the ABI tag of the interpreter the tree was built with.
        local suffix; suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
        files[python3-kedlink]="$site/kedlink/__init__.py $site/kedlink/bus.py $site/kedlink/_kedlink$suffix
                                $site/kedlink/_kedlink.pyi $site/kedlink/py.typed
                                $site/kedlink-$version.dist-info/METADATA $site/kedlink-$version.dist-info/entry_points.txt"
    elif [ -e "$pydeb" ]; then
        fail "python3-kedlink was built from a tree without the Python module"
    fi
    for pkg in "${!files[@]}"; do
        local deb=$DEBS/${pkg}_${version}_$arch.deb
        [ -f "$deb" ] || fail "no $(basename "$deb") in $DEBS: $(ls "$DEBS")"
        dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' >"$WORK/$pkg.contents"
        for p in ${files[$pkg]} usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz; do
            grep -qx -- "$p" "$WORK/$pkg.contents" || fail "$pkg lacks $p"
        done
    done
    # No file in two packages, no library in plain /usr/lib.
    sort "$WORK"/*.contents | grep -v -e '/$' -e '^$' | uniq -d >"$WORK/twice.log"
    [ -s "$WORK/twice.log" ] && fail "files in two packages: $(cat "$WORK/twice.log")"
    grep -h "^usr/lib/libkedlinkcan" "$WORK"/*.contents && fail "the library is not in the multiarch folder"
    local runtime=$DEBS/libkedlinkcan1_${version}_$arch.deb
    dpkg-deb -I "$runtime" triggers | grep -qx 'activate-noawait ldconfig' || fail "libkedlinkcan1 has no ldconfig trigger"
    dpkg-deb -I "$runtime" shlibs | grep -qx "libkedlinkcan 1 libkedlinkcan1 (>= $version)" || fail "no shlibs entry"
    for p in postinst postrm; do
        dpkg-deb -I "$runtime" "$p" >/dev/null 2>&1 && fail "libkedlinkcan1 has a $p (ldconfig runs by its trigger)"
    done
    dpkg-deb -f "$runtime" Multi-Arch | grep -qx same || fail "libkedlinkcan1 is not Multi-Arch: same"
    dpkg-deb -f "$DEBS/libkedlinkcan-dev_${version}_$arch.deb" Depends | grep -qx "libkedlinkcan1 (= $version)" ||
        fail "libkedlinkcan-dev does not depend on its library's version"
    dpkg-deb -f "$DEBS/kedlink-bridge_${version}_$arch.deb" Depends | grep -q 'libsystemd0' ||
        fail "kedlink-bridge does not depend on libsystemd0"
    if [ -n "$python" ]; then
        # The caches are written on the machine it is installed on, for its interpreter.
        grep -E '__pycache__|\.pyc$' "$WORK/python3-kedlink.contents" && fail "python3-kedlink ships byte-compiled files"
        local minor; minor=$("$python" -c 'import sys; print(sys.version_info[1])')
        dpkg-deb -f "$pydeb" Depends | tr ',' '\n' | sed 's/^ *//' >"$WORK/python.depends"
        grep -qx "python3 (>= 3.$minor~)" "$WORK/python.depends" && grep -qx "python3 (<< 3.$((minor + 1)))" "$WORK/python.depends" ||
            fail "python3-kedlink is not bound to Python 3.$minor: $(dpkg-deb -f "$pydeb" Depends)"
    fi

    # The scratch root: a dpkg database with this machine's packages that ours need.
    local root=$WORK/root needed
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/available"
    needed=$(for p in "$DEBS"/*.deb; do dpkg-deb -f "$p" Depends; done | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' |
             grep -v '^libkedlinkcan' | sort -u)
    # shellcheck disable=SC2086  # one package name per word
    dpkg-query -s $needed >"$root/var/lib/dpkg/status" 2>"$WORK/query.log" || fail "dpkg-query: $(cat "$WORK/query.log")"
    local debs=("$DEBS"/*.deb) ours=()
    for p in "${debs[@]}"; do [ "$p" = "$pydeb" ] || ours+=("$p"); done
    dpkg --root="$root" --log=/dev/null -i "${ours[@]}" >"$WORK/dpkg.log" 2>&1 || fail "dpkg -i: $(tail -n 20 "$WORK/dpkg.log")"
    if [ -n "$python" ]; then
        # Its maintainer scripts need a shell, which the scratch root has not: they run here, with
        # DPKG_ROOT naming the root, and leave this machine's Python alone.
        dpkg --root="$root" --log=/dev/null --force-script-chrootless -i "$pydeb" >>"$WORK/dpkg.log" 2>&1 ||
            fail "dpkg -i python3-kedlink: $(tail -n 20 "$WORK/dpkg.log")"
    fi
    [ "$(dpkg --root="$root" -l | grep -c '^ii  \(libkedlinkcan\|kedlink-\|python3-kedlink\)')" -eq ${#debs[@]} ] ||
        fail "not all ${#debs[@]} installed: $(dpkg --root="$root" -l | grep kedlink)"
    readelf -d "$root/$lib/libkedlinkcan.so.1" | grep -q 'SONAME.*\[libkedlinkcan\.so\.1\]' || fail "SONAME is not libkedlinkcan.so.1"
    local unit=$root/usr/lib/systemd/system/kedlink-bridge@.service
    grep -qx 'ExecStart=/usr/bin/kedlink-bridge %I .*' "$unit" && grep -qx 'EnvironmentFile=-/etc/kedlink/%i.conf' "$unit" ||
        fail "the packaged unit does not name /usr/bin and /etc"
    local out; out=$("$root/usr/bin/kedlink-bridge" --version) || fail "the installed bridge's --version failed"
    [ "$out" = "Version:$version" ] || fail "the installed bridge says '$out', the package $version"

    # The installed bridge, simulator and virtual CAN, frames both ways.
    BIN=$root/usr/bin LIB=$root/$lib/kedlink
    VC=(env "LD_PRELOAD=$LIB/libkedvcan.so" "KEDLINK_VCAN_DIR=$WORK/vcan")
    start_hub can0 gw0
    start_sim sim gw0
    start_bridge bridge can0
    established bridge 20 || fail "the installed bridge did not connect to the installed simulator"
    start_dump gw0 gw0
    sync_dump gw0 gw0
    vc cansend can0 321#AA
    wait_for "$WORK/gw0.log" ' gw0 321#AA$' 5 || fail "no frame through the installed bridge"
    # The installed tool.
    "$BIN/kedlink" -i "$ADDR" can show >"$WORK/tool.log" 2>&1 || fail "the installed kedlink failed: $(cat "$WORK/tool.log")"
    grep -q 'bitrate' "$WORK/tool.log" || fail "kedlink can show: $(cat "$WORK/tool.log")"

    # A C program against the installed development package.
    "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$src/tests/api/c_client.c" -o "$WORK/c_client" \
        $(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/$lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs kedlinkcan) \
        >"$WORK/cc.log" 2>&1 || fail "the C program does not build against the package: $(cat "$WORK/cc.log")"
    LD_LIBRARY_PATH=$root/$lib "$WORK/c_client" "$ADDR" >"$WORK/c_client.log" 2>&1 ||
        fail "the C program failed against the installed library: $(cat "$WORK/c_client.log")"
    grep -q '^version Kedlink CAN DLL V1.11-2.12$' "$WORK/c_client.log" || fail "no version text: $(cat "$WORK/c_client.log")"

    if [ -n "$python" ]; then
        # The installed Python package: imported from the root, found by python-can through the
        # entry point of its installed metadata, one frame out to gw0 and one back from there.
        local check='
import importlib.metadata, sys, can, kedlink
root, address = sys.argv[1:3]
assert kedlink.__file__.startswith(root + "/"), kedlink.__file__
found = [e for e in importlib.metadata.entry_points(group="can.interface") if e.name == "kedlink"]
assert len(found) == 1, found
assert str(found[0].dist.locate_file("kedlink/__init__.py")) == kedlink.__file__, found[0].dist
assert found[0].dist.version == kedlink.__version__
with can.Bus(interface="kedlink", channel=address) as bus:
    assert type(bus) is found[0].load(), type(bus)
    bus.send(can.Message(arbitration_id=0x2A5, data=b"\xca\xfe", is_extended_id=False))
    got = bus.recv(20)
assert got is not None and (got.arbitration_id, bytes(got.data)) == (0x2A6, b"\xbe\xef"), got
print("kedlink", kedlink.__version__, "from", kedlink.__file__)
'
        # With caches written on import, as a user of that root would write them: the removal
        # below must take them away too.
        (cd "$WORK" && exec env -u PYTHONDONTWRITEBYTECODE "PYTHONPATH=$root/$site" "$python" -c "$check" "$root" "$ADDR") \
            >"$WORK/python.log" 2>&1 &
        local py_pid=$!
        PIDS+=("$py_pid")
        wait_for "$WORK/gw0.log" ' gw0 2A5#CAFE$' 20 || fail "no frame from the installed Python package"
        vc cansend gw0 2A6#BEEF
        wait_exit "$py_pid" 30 || fail "the installed Python package did not finish"
        [ "$EXIT_STATUS" -eq 0 ] || fail "the installed Python package failed: $(cat "$WORK/python.log")"
        ls "$root/$site/kedlink/__pycache__/"*.pyc >/dev/null 2>&1 || fail "no caches written on import"
        dpkg --root="$root" --log=/dev/null --force-script-chrootless -P python3-kedlink >"$WORK/purge.log" 2>&1 ||
            fail "dpkg -P python3-kedlink: $(cat "$WORK/purge.log")"
        [ ! -e "$root/$site" ] || fail "the removal left $(find "$root/$site" | head -n 5)"
    else
        echo "package: python3-kedlink left out, the tree has no Python module"
    fi
    echo "package: $(cd "$DEBS" && ls *.deb | tr '\n' ' ')installed into a scratch root and run"
}

# Debian's package checker on every package: no error, no warning (an override carries its reason).
case_lintian() {
    command -v lintian >/dev/null || skip "lintian is not installed (scripts/deps installs it)"
    build_debs
    lintian --fail-on error,warning "$DEBS"/*.deb >"$WORK/lintian.log" 2>&1 || fail "lintian: $(cat "$WORK/lintian.log")"
    echo "lintian: $(cd "$DEBS" && ls *.deb | tr '\n' ' ')without errors or warnings"
}

[ $# -eq 1 ] && declare -F "case_$1" >/dev/null || { echo "usage: $0 <case>" >&2; exit 2; }
"case_$1"
