#!/usr/bin/env bash
# End-to-end cases of the kedlink tool against kedlink-gateway-sim and its device models, on a
# loopback address of their own.
#
#   kedlink.sh <case>      cases: see the case_* functions below
#
# Environment (set by CTest): KED_BIN_DIR; KED_E2E_ADDR fixes the loopback address, else each run
# takes a random 127.x.y.z, so that cases (and other checkouts' runs) serve the same ports at once.
# Every run of kedlink is bounded by `timeout`; every process started here is stopped here, by pid.
set -uo pipefail

BIN=${KED_BIN_DIR:?KED_BIN_DIR not set}
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ADDR=${KED_E2E_ADDR:-$(random_addr)}
case "$ADDR" in 127.*) ;; *) echo "kedlink.sh: KED_E2E_ADDR must be a loopback address" >&2; exit 2 ;; esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ked-kedlink.XXXXXX")
SIM_PID=
KEEP_WORK=0

cleanup() {
    local status=$1
    if [ -n "$SIM_PID" ]; then
        kill -TERM "$SIM_PID" 2>/dev/null
        timeout 10 tail --pid="$SIM_PID" -f /dev/null 2>/dev/null || kill -KILL "$SIM_PID" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
    fi
    finish_work "$status" kedlink.sh "$WORK"/*.err "$WORK"/*.log
}
trap 'cleanup $?' EXIT

fail() {
    echo "FAIL: $*"
    local f
    for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/sim.log; do
        [ -s "$f" ] || continue
        echo "---- $(basename "$f") (last 15 lines)"
        tail -n 15 "$f"
    done
    KEEP_WORK=1
    exit 1
}

# wait_for <file> <extended regex> <seconds>: true once a line of the file matches.
wait_for() {
    local deadline=$((SECONDS + $3))
    until grep -qE -- "$2" "$1" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# start_sim <sim arguments...>: the simulator on $ADDR; a busy address is given up for another.
# The log is emptied here, before the start: a redirection in the background job would empty it in
# the forked child, after wait_for may already have matched the previous simulator's lines.
start_sim() {
    local attempt
    for attempt in 1 2 3 4 5; do
        : >"$WORK/sim.log"
        stdbuf -oL -eL "$BIN/kedlink-gateway-sim" -i "$ADDR" "$@" >>"$WORK/sim.log" 2>&1 &
        SIM_PID=$!
        wait_for "$WORK/sim.log" 'kedlink-gateway-sim: ready|cannot listen' 10 || fail "simulator did not start"
        grep -q 'cannot listen' "$WORK/sim.log" || return 0
        wait "$SIM_PID"
        SIM_PID=
        [ -z "${KED_E2E_ADDR:-}" ] || fail "simulator cannot listen on $ADDR"
        ADDR=$(random_addr)
    done
    fail "no free loopback address found"
}

# kl <name> <kedlink arguments...>: runs kedlink against $ADDR, stdout in $WORK/<name>.out,
# stderr in $WORK/<name>.err, its exit status in ST. A run that hangs ends after 60 s (status 124).
kl() {
    local name=$1
    shift
    timeout 60 "$BIN/kedlink" -i "$ADDR" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
    ST=$?
}

# expect <name> <status> [<extended regex on stdout>]: the run's status, and a line of its output.
expect() {
    [ "$ST" -eq "$2" ] || fail "$1: exit status $ST instead of $2"
    [ $# -lt 3 ] || grep -qE -- "$3" "$WORK/$1.out" || fail "$1: no line matching '$3' on stdout"
}

# expect_error <name> <status> <exact stderr line>: a failure with exactly this one line on stderr.
expect_error() {
    [ "$ST" -eq "$2" ] || fail "$1: exit status $ST instead of $2"
    [ "$(cat "$WORK/$1.err")" = "$3" ] || fail "$1: stderr is '$(cat "$WORK/$1.err")', not '$3'"
}

# json_ok <name>: stdout is exactly one line holding one JSON object (python3's parser, when present).
json_ok() {
    [ "$(wc -l <"$WORK/$1.out")" -eq 1 ] || fail "$1: --json printed $(wc -l <"$WORK/$1.out") lines"
    if command -v python3 >/dev/null; then
        python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); sys.exit(not isinstance(o, dict))' \
            "$WORK/$1.out" || fail "$1: stdout is not one JSON object: $(cat "$WORK/$1.out")"
    fi
}

# make_hex <start> <count> <seed>: Intel HEX of <count> bytes from <start>, byte i = (i * 7 + seed)
# & 0xFF, in records of 16 bytes with an extended linear address record where the upper 16 bits change.
make_hex() {
    awk -v start="$1" -v count="$2" -v seed="$3" 'BEGIN {
        upper = -1
        for (done = 0; done < count; done += n) {
            a = start + done; n = count - done; if (n > 16) n = 16
            if (int(a / 65536) != upper) {
                upper = int(a / 65536)
                s = 2 + 4 + int(upper / 256) + upper % 256
                printf ":02000004%04X%02X\n", upper, (256 - s % 256) % 256
            }
            lo = a % 65536; s = n + int(lo / 256) + lo % 256
            line = sprintf(":%02X%04X00", n, lo)
            for (i = 0; i < n; i++) { b = ((done + i) * 7 + seed) % 256; s += b; line = line sprintf("%02X", b) }
            printf "%s%02X\n", line, (256 - s % 256) % 256
        }
        print ":00000001FF"
    }'
}

# plain_progress <name>: the percentage lines of a run through a pipe rise in 5 % steps within each
# phase, at most one per step, and every phase that was headed ends at 100 %.
plain_progress() {
    awk '
        /^[a-z]+ [0-9]+ bytes$/ { if (open && last != 100) bad = "phase " phase " ended at " last "%"; phase = $1; last = 0; open = 1; next }
        /^[0-9]+%$/ { p = $0 + 0; if (p % 5 != 0 || p <= last) bad = "line " $0 " after " last "%"; last = p; n++ }
        END { if (open && last != 100) bad = "phase " phase " ended at " last "%"; if (bad) { print bad; exit 1 } if (!n) { print "no percentage lines"; exit 1 } }
    ' "$WORK/$1.out" || fail "$1: plain progress lines wrong"
}

# ---------------------------------------------------------------------------------------------

# info and status of a CAN port, in text and JSON, on port 0 and port 1.
case_info() {
    start_sim - 1:-
    kl info info
    expect info 0 '^device type: 2 \(KedLink CAN\)$'
    grep -q "^gateway:     $ADDR, can port 0 (TCP port 5001)$" "$WORK/info.out" || fail "info: no gateway line"
    kl info1 -p 1 info --json
    expect info1 0 '"tcp_port":5101,"device_type":2,"device_name":"KedLink CAN"'
    json_ok info1
    kl status status
    expect status 0 'port 0'
    kl statusj status --json
    expect statusj 0 '^\{"status":"'
    json_ok statusj
    echo "info: device information and status on CAN ports 0 and 1, text and JSON"
}

# can set, then can show from another connection sees the settings; settings not given stay.
case_canset() {
    start_sim -
    kl set can set --bitrate 250000 --termination 1 -d on
    expect set 0 '^set: bitrate 250000 bit/s, mode 0, termination on, high-speed off, timestamps on$'
    kl set2 can set --highspeed 1
    expect set2 0 'bitrate 250000 bit/s, mode 0, termination on, high-speed on, timestamps on'
    kl show can show
    expect show 0 '^bitrate:      250000 bit/s$'
    grep -q '^termination:  on$' "$WORK/show.out" && grep -q '^high-speed:   on$' "$WORK/show.out" ||
        fail "can show: settings not as set"
    kl showj can show --json
    expect showj 0 '"bitrate":250000,"mode":0,"termination":true,"highspeed":true,"timestamps":true'
    json_ok showj
    kl dio dio write 0x5a
    expect dio 0
    kl dior dio read --json
    expect dior 0 '"second":90'
    echo "canset: can set then can show, JSON, digital outputs"
}

# A round trip through a 24C16 (pages of 16 bytes, offset bits 8-10 in the slave address): 300
# bytes from offset 0x1F0 cross pages and 256-byte blocks; read back into a file and as a dump.
case_eeprom() {
    start_sim --i2c=0 --eeprom-size=2048 --eeprom-type=0x308
    head -c 300 /dev/urandom >"$WORK/data.bin"
    kl write eeprom write --type 24c16 --offset 0x1f0 --input "$WORK/data.bin" --verify
    expect write 0 '^300 bytes written at offset 0x1f0, verified$'
    plain_progress write
    kl read eeprom read --type 24c16 --offset 0x1f0 --length 300 --output "$WORK/back.bin"
    expect read 0
    cmp -s "$WORK/data.bin" "$WORK/back.bin" || fail "eeprom: the bytes read back differ"
    kl hex eeprom write -t 24c16 -o 0x7fe --data 'ca fe'
    expect hex 0
    kl dump eeprom read -t 24c16 -o 0x7fc --length 4
    expect dump 0 '^000007fc  '
    grep -qE '^000007fc  .. .. ca fe ' "$WORK/dump.out" || fail "eeprom: the dump does not show ca fe at 0x7fe"
    kl json eeprom read -t 24c16 -o 0x7fe -l 2 --json
    expect json 0 '"offset":2046,"length":2,"data":"cafe"'
    json_ok json
    kl beyond eeprom read -t 24c16 -o 0x7fe -l 3
    [ "$ST" -eq 1 ] && grep -q "reach beyond the chip's 2048 bytes" "$WORK/beyond.err" || fail "eeprom: read beyond the chip accepted"
    echo "eeprom: 300 bytes across pages and blocks written, verified and read back; hex in and out"
}

# Renesas: program a HEX image, verify it, a different image fails verification with status 3,
# and a wrong ID code is the device's error.
case_flash_renesas() {
    start_sim --renesas=0 --renesas-id=00112233445566
    make_hex 0x01f0 1000 3 >"$WORK/a.hex"
    make_hex 0x01f0 1000 4 >"$WORK/b.hex"
    kl flash -f renesas flash "$WORK/a.hex" --id 00112233445566
    expect flash 0 'a.hex: 1000 bytes in 5 pages erased, written and verified$'
    plain_progress flash
    kl verify -f renesas flash "$WORK/a.hex" --id 00112233445566 --verify-only --json
    expect verify 0 '"pages":5,"erased":false,"written":false,"verified":true'
    json_ok verify
    kl other -f renesas flash "$WORK/b.hex" --id 00112233445566 --verify-only
    expect_error other 3 'kedlink: verification failed at 0x000001f0: KedLink command failed (0xff)'
    kl badid -f renesas flash "$WORK/a.hex"
    expect_error badid 3 'kedlink: Renesas invalid ID (0x921)'
    echo "flash_renesas: programmed and verified; a different image and a wrong ID give status 3"
}

# aWire: a 70000-byte image over several chunks and erase blocks, verified by the client's writer
# and again with --verify-only; a different image fails with status 3.
case_flash_awire() {
    start_sim --awire=0
    make_hex 0x3000 70000 9 >"$WORK/big.hex"
    make_hex 0x3000 70000 10 >"$WORK/other.hex"
    kl flash -f awire flash "$WORK/big.hex"
    expect flash 0 'big.hex: 70000 bytes written and verified on AT32UC3B0256 \(18 blocks erased\)$'
    plain_progress flash
    grep -qx 'writing 70000 bytes' "$WORK/flash.out" && grep -qx 'verifying 70000 bytes' "$WORK/flash.out" ||
        fail "flash_awire: no writing and verifying phases"
    kl verify -f awire flash "$WORK/big.hex" --verify-only
    expect verify 0 'big.hex: 70000 bytes verified on AT32UC3B0256$'
    kl other -f awire flash "$WORK/other.hex" --verify-only
    expect_error other 3 'kedlink: verification failed at 0x00003000: KedLink command failed (0xff)'
    kl quiet -q -f awire flash "$WORK/big.hex"
    expect quiet 0
    [ "$(wc -l <"$WORK/quiet.out")" -eq 1 ] || fail "flash_awire: --quiet still printed progress"
    echo "flash_awire: 70000 bytes programmed and verified twice; a different image gives status 3"
}

# The communication unit: an install sends the file, the second install of the same file is
# skipped because the unit's CRC-32 matches; activate; the I/O and power units' values.
# A gateway that falls silent in the middle of an aWire write: the write ends after the time-out
# with the cause on stderr and status 2, instead of "programming failed" or a hang.
case_flash_stall() {
    start_sim -c 0 --awire=0 --awire-block=65536 --delay=300
    local ctl_port
    ctl_port=$(sed -n 's/.*control channel on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/sim.log" | tail -n 1)
    [ -n "$ctl_port" ] || fail "flash_stall: the simulator names no control channel"
    make_hex 0 200000 3 >"$WORK/stall.hex"
    timeout 60 "$BIN/kedlink" -i "$ADDR" --timeout 2000 -f awire flash "$WORK/stall.hex" \
        >"$WORK/stall.out" 2>"$WORK/stall.err" &
    local pid=$! answer
    wait_for "$WORK/stall.out" '^writing ' 60 || { kill -KILL "$pid"; fail "flash_stall: no writing phase"; }
    exec 9<>"/dev/tcp/$ADDR/$ctl_port" || fail "flash_stall: control channel unreachable"
    printf 'silent on\n' >&9
    IFS= read -r -t 5 answer <&9
    exec 9>&-
    case "$answer" in ok*) ;; *) kill -KILL "$pid"; fail "flash_stall: control answered '$answer'" ;; esac
    wait "$pid"
    ST=$?
    expect_error stall 2 'kedlink: the target stopped reporting progress: TCP/IP timeout occured (0x40000)'
    echo "flash_stall: a gateway silent in the middle of a write ends it with status 2"
}

case_testsys() {
    start_sim --testsys-com=0 --testsys-io=0 --testsys-pwr=0
    head -c 70000 /dev/urandom >"$WORK/cfg.bin"
    kl install testsys config install main "$WORK/cfg.bin"
    expect install 0 "^configuration main installed from .*cfg.bin \(70000 bytes, CRC-32 0x[0-9a-f]{8}\)$"
    plain_progress install
    kl again testsys config install main "$WORK/cfg.bin" --json
    expect again 0 '"bytes":70000,"crc32":[0-9]+,"sent":false\}$'
    json_ok again
    kl show testsys config show main
    expect show 0 '^configuration main: installed, CRC-32 0x'
    kl activate testsys config activate main
    expect activate 0 '^configuration main is active$'
    kl active testsys config show --json
    expect active 0 '^\{"active":"main"\}$'
    kl twice testsys config activate main
    expect_error twice 3 'kedlink: Requested configuration is already active (0xd23)'
    kl io testsys io set 1 2 0xffff
    expect io 0 '^3 values written$'
    kl ioget testsys io get --count 3 --json
    expect ioget 0 '^\{"values":\[1,2,65535\]\}$'
    kl pwr testsys pwr set 7
    expect pwr 0
    kl pwrget testsys pwr get -n 2
    expect pwrget 0 '^values: 7 0$'
    echo "testsys: install sent once and skipped the second time; activate; I/O and power values"
}

# Bad usage is status 1 with a hint, before any gateway is contacted; --help and --version are 0.
case_usage() {
    local args
    while IFS='|' read -r expected args; do
        # shellcheck disable=SC2086  # the arguments are words on purpose
        timeout 10 "$BIN/kedlink" $args >"$WORK/usage.out" 2>"$WORK/usage.err"
        ST=$?
        [ "$ST" -eq 1 ] || fail "usage: '$args' gave status $ST"
        grep -qF -- "$expected" "$WORK/usage.err" && grep -q "^Try 'kedlink" "$WORK/usage.err" ||
            fail "usage: '$args': $(cat "$WORK/usage.err")"
        [ ! -s "$WORK/usage.out" ] || fail "usage: '$args' printed on stdout"
    done <<EOF
no gateway address|info
no command given|-i $ADDR
unknown command 'frob'|-i $ADDR frob
not a number from 0 to 99|-i $ADDR -p 100 info
does not work on the can family|-i $ADDR -f can eeprom read -l 1
needs -f renesas or -f awire|-i $ADDR flash a.hex
needs at least one of|-i $ADDR can set
EOF
    timeout 10 "$BIN/kedlink" --help >"$WORK/help.out" 2>&1 || fail "usage: --help gave status $?"
    grep -q '^Usage: kedlink -i <address>' "$WORK/help.out" || fail "usage: no usage line in --help"
    timeout 10 "$BIN/kedlink" flash --help >"$WORK/fhelp.out" 2>&1 || fail "usage: flash --help gave status $?"
    grep -q -- '--verify-only' "$WORK/fhelp.out" || fail "usage: flash --help does not tell --verify-only"
    timeout 10 "$BIN/kedlink" --version >"$WORK/version.out" 2>&1 || fail "usage: --version gave status $?"
    grep -qE '^kedlink [0-9]+\.[0-9]+\.[0-9]+$' "$WORK/version.out" || fail "usage: --version: $(cat "$WORK/version.out")"
    echo "usage: errors give status 1 and a hint; --help and --version status 0"
}

# Nobody listening, a gateway that refuses at its connection limit, a silent one: status 2, one
# error line each, and the silent one within the time-out.
case_unreachable() {
    kl none info
    [ "$ST" -eq 2 ] || fail "unreachable: status $ST without a listener"
    grep -qxE 'kedlink: .* \(0x[0-9a-f]+0000\)' "$WORK/none.err" && [ "$(wc -l <"$WORK/none.err")" -eq 1 ] ||
        fail "unreachable: stderr is '$(cat "$WORK/none.err")'"
    start_sim --refuse=1 -
    kl refused info
    expect_error refused 2 'kedlink: Open failed, maximum number of connections reached (0x1)'
    kill -TERM "$SIM_PID"
    wait "$SIM_PID"
    SIM_PID=
    start_sim --silent -
    local t0=$SECONDS
    kl silent --timeout 500 status
    [ "$ST" -eq 2 ] || fail "silent: status $ST"
    grep -qx 'kedlink: TCP/IP timeout occured (0x40000)' "$WORK/silent.err" || fail "silent: $(cat "$WORK/silent.err")"
    [ $((SECONDS - t0)) -lt 30 ] || fail "silent: took $((SECONDS - t0)) s"
    echo "unreachable: no listener, refusal and silence give status 2"
}

# Ctrl-C while flashing: the device is closed (the gateway sees the disconnect request), stderr
# says interrupted, status 130, and the process does not hang.
case_interrupt() {
    start_sim --renesas=0 --delay=20
    make_hex 0 65536 1 >"$WORK/full.hex"
    "$BIN/kedlink" -i "$ADDR" -f renesas flash "$WORK/full.hex" >"$WORK/int.out" 2>"$WORK/int.err" &
    local pid=$!
    wait_for "$WORK/int.out" '^[0-9]+%$' 30 || { kill -KILL "$pid"; fail "no progress line"; }
    kill -INT "$pid"
    timeout 20 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid"; fail "interrupt: kedlink still runs 20 s after SIGINT"; }
    wait "$pid"
    ST=$?
    expect_error int 130 'kedlink: interrupted'
    wait_for "$WORK/sim.log" 'disconnect request' 10 || fail "interrupt: no disconnect request"
    echo "interrupt: SIGINT during flashing closed the device, status 130"
}

# On a terminal the progress is one line redrawn with carriage returns (script(1) provides the
# terminal where it is installed).
case_terminal() {
    command -v script >/dev/null || { echo "SKIP: script(1) is not installed"; exit 77; }
    start_sim --awire=0
    make_hex 0 20000 2 >"$WORK/t.hex"
    timeout 60 script -qec "'$BIN/kedlink' -i $ADDR -f awire flash '$WORK/t.hex'" /dev/null >"$WORK/tty.out" 2>&1
    ST=$?
    expect tty 0
    grep -q $'\r''writing \[' "$WORK/tty.out" && grep -q $'\r''verifying \[####' "$WORK/tty.out" ||
        fail "terminal: no redrawn bar line"
    grep -qE '^[0-9]+%\r?$' "$WORK/tty.out" && fail "terminal: plain percentage lines on a terminal"
    echo "terminal: one redrawn bar line per phase"
}

[ $# -eq 1 ] && declare -F "case_$1" >/dev/null || { echo "usage: $0 <case>" >&2; exit 2; }
"case_$1"
