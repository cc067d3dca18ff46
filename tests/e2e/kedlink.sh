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
        /^[a-z]+ [0-9]+ [a-z]+$/ { if (open && last != 100) bad = "phase " phase " ended at " last "%"; phase = $1; last = 0; open = 1; next }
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
    expect dior 0 '"outputs":90'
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
    expect flash 0 'a.hex: 1000 bytes written and verified \(flash erased\)$'
    plain_progress flash
    kl verify -f renesas flash "$WORK/a.hex" --id 00112233445566 --verify-only --json
    expect verify 0 '"bytes":1000,"written":false,"verified":true'
    json_ok verify
    kl other -f renesas flash "$WORK/b.hex" --id 00112233445566 --verify-only
    expect_error other 3 'kedlink: verify failed at 0x000001f0: expected 0x04, read 0x03; 16 bytes differ in 0x00000100-0x000001ff'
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
    expect_error other 3 'kedlink: verify failed at 0x00003000: expected 0x0a, read 0x09; 512 bytes differ in 0x00003000-0x000031ff'
    kl quiet -q -f awire flash "$WORK/big.hex"
    expect quiet 0
    [ "$(wc -l <"$WORK/quiet.out")" -eq 1 ] || fail "flash_awire: --quiet still printed progress"
    echo "flash_awire: 70000 bytes programmed and verified twice; a different image gives status 3"
}

# sim_status <name>: the simulator's status line (control channel) in $WORK/<name>.status.
sim_status() {
    local ctl_port answer
    ctl_port=$(sed -n 's/.*control channel on [0-9.]*:\([0-9]*\).*/\1/p' "$WORK/sim.log" | tail -n 1)
    [ -n "$ctl_port" ] || fail "$1: the simulator names no control channel"
    exec 9<>"/dev/tcp/$ADDR/$ctl_port" || fail "$1: control channel unreachable"
    printf 'status\n' >&9
    IFS= read -r -t 5 answer <&9
    exec 9>&-
    printf '%s\n' "$answer" >"$WORK/$1.status"
}

# written_count <name> <family word>: the blocks (aWire) or pages (Renesas) the simulator wrote.
written_count() {
    sim_status "$1"
    sed -n "s/.*[^0-9]\([0-9][0-9]*\) $2 written.*/\1/p" "$WORK/$1.status"
}

# An image that does not fit is refused before anything is erased: the old firmware verifies
# afterwards. The aWire target tells its size (256 KiB); the Renesas target tells none and refuses
# the read of page 0x100 (64 KiB), which is the device's answer: status 3.
case_flash_nofit() {
    start_sim --awire=0 --renesas=0
    make_hex 0x3F000 4096 5 >"$WORK/old.hex"
    make_hex 0x3FF00 512 6 >"$WORK/nofit.hex"
    kl old -q -f awire flash "$WORK/old.hex"
    expect old 0
    kl nofit -f awire flash "$WORK/nofit.hex"
    expect_error nofit 1 "kedlink: '$WORK/nofit.hex' does not fit: 0x00040000 lies outside the target's flash 0x00000000-0x0003ffff (AT32UC3B0256); nothing was erased"
    kl still -f awire flash "$WORK/old.hex" --verify-only
    expect still 0 'old.hex: 4096 bytes verified on AT32UC3B0256$'
    make_hex 0xF000 4096 7 >"$WORK/rold.hex"
    make_hex 0xFFF0 32 8 >"$WORK/rnofit.hex"
    kl rold -q -f renesas flash "$WORK/rold.hex"
    expect rold 0
    kl rnofit -f renesas flash "$WORK/rnofit.hex"
    expect_error rnofit 3 "kedlink: '$WORK/rnofit.hex' does not fit: 0x00010000 lies outside the target's flash 0x00000000-0x0000ffff; the target refuses a read of page 0x100: KedLink command failed (0x9ff); nothing was erased"
    kl rstill -f renesas flash "$WORK/rold.hex" --verify-only
    expect rstill 0 'rold.hex: 4096 bytes verified$'
    echo "flash_nofit: images beyond either target refused with status 1 and 3; the old firmware verifies"
}

# plant <file> <offset>: the byte at <offset> of the file turned into its complement; prints the
# old and the new value as two hex digits each.
plant() {
    local old
    old=$(od -An -tx1 -j "$2" -N 1 "$1" | tr -d ' ')
    # shellcheck disable=SC2059  # the octal escape is the format on purpose
    printf "\\$(printf '%03o' $((0x$old ^ 0xff)))" | dd of="$1" bs=1 seek=$(($2)) conv=notrunc 2>/dev/null
    printf '%s %02x\n' "$old" $((0x$old ^ 0xff))
}

# A planted one-byte difference is told with its address, both values and its page, in text and
# in JSON, on both families.
case_flash_mismatch() {
    start_sim --awire=0 --renesas=0
    head -c 4096 /dev/urandom >"$WORK/fw.bin"
    local family base page values old new
    for family in awire renesas; do
        base=0x8000; page=0x00008200-0x000083ff
        [ "$family" = renesas ] && { base=0x1000; page=0x00001200-0x000012ff; }
        kl "$family" -q -f "$family" flash --format bin --offset "$base" "$WORK/fw.bin"
        expect "$family" 0
        cp "$WORK/fw.bin" "$WORK/planted.bin"
        values=$(plant "$WORK/planted.bin" 0x234)
        read -r old new <<<"$values"
        # The image expects the planted byte; the target holds the old one.
        kl "${family}_diff" -f "$family" flash --format bin --offset "$base" --verify-only "$WORK/planted.bin"
        expect_error "${family}_diff" 3 "kedlink: verify failed at $(printf '0x%08x' $((base + 0x234))): expected 0x$new, read 0x$old; 1 byte differs in $page"
        kl "${family}_json" -f "$family" flash --format bin --offset "$base" --verify-only --json "$WORK/planted.bin"
        [ "$ST" -eq 3 ] || fail "${family}_json: status $ST"
        json_ok "${family}_json"
        grep -q "\"address\":$((base + 0x234)),\"expected\":$((0x$new)),\"read\":$((0x$old)),\"differing_bytes\":1," \
            "$WORK/${family}_json.out" || fail "${family}_json: fields: $(cat "$WORK/${family}_json.out")"
    done
    echo "flash_mismatch: a planted byte told with its address, both values and its page, text and JSON"
}

# flash read of a range, then flash --verify-only of the file written, agree; on both families,
# in each form; the binary read back is the binary flashed.
case_flash_readback() {
    start_sim --awire=0 --renesas=0
    make_hex 0x3000 70000 11 >"$WORK/aw.hex"
    make_hex 0x1f0 3000 12 >"$WORK/rn.hex"
    kl awflash -q -f awire flash "$WORK/aw.hex"
    expect awflash 0
    kl rnflash -q -f renesas flash "$WORK/rn.hex"
    expect rnflash 0
    local family form start length
    for family in awire renesas; do
        start=0x2f00; length=71000
        [ "$family" = renesas ] && { start=0x100; length=4000; }
        for form in hex srec bin; do
            kl "read_$family.$form" -f "$family" flash read --start "$start" --length "$length" -o "$WORK/back_$family.$form"
            expect "read_$family.$form" 0 "^$length bytes at .* read into .*back_$family.$form \(($form|ihex)\)$"
            local offset=()
            [ "$form" = bin ] && offset=(--offset "$start")
            kl "verify_$family.$form" -f "$family" flash --verify-only "${offset[@]}" "$WORK/back_$family.$form"
            expect "verify_$family.$form" 0 "$length bytes verified"
        done
    done
    plain_progress read_awire.hex
    grep -qx "reading $length bytes" "$WORK/read_renesas.bin.out" || fail "readback: no reading phase"
    # Beyond the target's flash: refused before a byte is read.
    kl beyond -f awire flash read --start 0x3ff00 --length 512 -o "$WORK/beyond.bin"
    expect_error beyond 1 "kedlink: the range 0x0003ff00-0x000400ff does not fit: 0x00040000 lies outside the target's flash 0x00000000-0x0003ffff (AT32UC3B0256)"
    [ ! -e "$WORK/beyond.bin" ] || fail "readback: a refused read wrote its file"
    echo "readback: flash read then --verify-only agree on both families in three forms"
}

# A binary image whose first byte is ':' is guessed to be Intel HEX and refused as such, with the
# way out; --format bin --offset flashes it where it belongs, and it reads back the same.
case_flash_binary() {
    start_sim --awire=0
    # Its first line is no record, whatever the random bytes after it make of the lines that follow.
    { printf ':binary\n'; head -c 4992 /dev/urandom; } >"$WORK/colon.bin"
    kl guessed -f awire flash "$WORK/colon.bin"
    [ "$ST" -eq 1 ] && grep -q "colon.bin:1: format error: not an Intel HEX record: :binary.*; if it is a binary image, --format bin takes it as one" "$WORK/guessed.err" ||
        fail "binary: guessed as hex: status $ST, $(cat "$WORK/guessed.err")"
    kl bin -f awire flash --format bin --offset 0x10000 "$WORK/colon.bin"
    expect bin 0 'colon.bin: 5000 bytes written and verified on AT32UC3B0256 \(2 blocks erased\)$'
    kl back -q -f awire flash read --start 0x10000 --length 5000 -o "$WORK/back.bin"
    expect back 0
    cmp -s "$WORK/colon.bin" "$WORK/back.bin" || fail "binary: what was read back differs"
    make_hex 0 16 1 >"$WORK/small.hex"
    kl hexoffset -f awire flash --offset 0x100 "$WORK/small.hex"
    [ "$ST" -eq 1 ] && grep -q -- "--offset places a binary image" "$WORK/hexoffset.err" || fail "binary: --offset of a hex image"
    echo "binary: a binary that begins with ':' flashed with --format bin --offset and read back"
}

# --dry-run reads the target and prints the plan, and changes nothing: the old image still
# verifies; in JSON too; a dry run of an image that does not fit says so with the refusal's status.
case_flash_dryrun() {
    start_sim -c 0 --awire=0 --renesas=0
    make_hex 0x3000 70000 13 >"$WORK/old.hex"
    make_hex 0x3000 70000 14 >"$WORK/new.hex"
    kl old -q -f awire flash "$WORK/old.hex"
    expect old 0
    local before
    before=$(written_count before blocks)
    kl dry -f awire flash --dry-run "$WORK/new.hex"
    expect dry 0 '^erase:   18 blocks: 0x00003000-0x00014fff$'
    grep -qx 'write:   70000 bytes in 18 blocks' "$WORK/dry.out" && grep -qx 'verify:  0x00003000-0x0001416f' "$WORK/dry.out" &&
        grep -qx 'range:   70000 bytes in 0x00003000-0x0001416f: fits' "$WORK/dry.out" || fail "dry: plan lines"
    kl dryj -f awire flash --dry-run --json --skip-unchanged "$WORK/old.hex"
    expect dryj 0 '"write":\{"bytes":0,"unit":"block","units":0,"skipped":18\}'
    json_ok dryj
    kl still -f awire flash --verify-only "$WORK/old.hex"
    expect still 0
    make_hex 0x3FF00 512 6 >"$WORK/nofit.hex"
    kl drynofit -f awire flash --dry-run "$WORK/nofit.hex"
    expect drynofit 1 '^range:   does not fit: byte at 0x00040000 outside 0x00000000-0x0003ffff$'
    make_hex 0x1f0 1000 3 >"$WORK/rn.hex"
    kl rdry -f renesas flash --dry-run --block-size 4096 "$WORK/rn.hex"
    expect rdry 0 '^erase:   1 block: 0x00000000-0x00000fff$'
    kl rdry2 -f renesas flash --dry-run "$WORK/rn.hex"
    expect rdry2 0 '^erase:   the whole flash at once$'
    [ "$(written_count after blocks)" = "$before" ] || fail "dry: the aWire target was written: $(cat "$WORK/after.status")"
    echo "dryrun: the plan printed in text and JSON; nothing changed"
}

# --skip-unchanged on an unchanged image writes no block and no page, and takes less time than a
# full flash of the same image (measured here; the gateway answers each request after 5 ms).
case_flash_skip() {
    start_sim -c 0 --awire=0 --renesas=0 --delay=5
    make_hex 0x3000 70000 15 >"$WORK/aw.hex"
    make_hex 0x0 16384 16 >"$WORK/rn.hex"
    local family image word unit t0 full skip before
    for family in awire renesas; do
        image=aw.hex; word=blocks; unit='18 of 18 blocks unchanged, skipped'
        [ "$family" = renesas ] && { image=rn.hex; word=pages; unit='4 of 4 blocks unchanged, skipped'; }
        t0=$(date +%s%N)
        kl "full_$family" -q -f "$family" flash --block-size 4096 "$WORK/$image"
        full=$(($(date +%s%N) - t0))
        expect "full_$family" 0
        before=$(written_count "before_$family" "$word")
        t0=$(date +%s%N)
        kl "skip_$family" -q -f "$family" flash --block-size 4096 --skip-unchanged "$WORK/$image"
        skip=$(($(date +%s%N) - t0))
        expect "skip_$family" 0 "/$image: 0 of [0-9]+ bytes written and verified.* \(nothing erased; $unit\)$"
        [ "$(written_count "after_$family" "$word")" = "$before" ] || fail "skip: the $family target was written"
        [ "$skip" -lt "$full" ] || fail "skip: $family took $((skip / 1000000)) ms, a full flash $((full / 1000000)) ms"
        echo "skip_$family: full flash $((full / 1000000)) ms, unchanged $((skip / 1000000)) ms"
    done
    echo "skip: an unchanged image writes nothing and is faster than a full flash"
}

# --set patches values into the image before it is flashed: read back at their addresses.
case_flash_set() {
    start_sim --awire=0
    make_hex 0x7000 4096 17 >"$WORK/fw.hex"
    kl set -q -f awire flash --set 0x7F00:u32le:12345 --set 0x7F04:u16be:0xBEEF "$WORK/fw.hex"
    expect set 0
    kl back -q -f awire flash read --start 0x7F00 --length 6 -o "$WORK/back.bin"
    expect back 0
    [ "$(od -An -tx1 "$WORK/back.bin" | tr -d ' ')" = 39300000beef ] || fail "set: read back $(od -An -tx1 "$WORK/back.bin")"
    echo "set: patched values read back at their addresses"
}

# Image messages as a person reads them: the file and line of a broken record, a format error
# that is not called a checksum error, an empty file in English, and one JSON object with --json.
case_flash_messages() {
    make_hex 0 200 1 >"$WORK/fw.hex"
    sed -i '12s/.$/0/' "$WORK/fw.hex"
    kl checksum -f awire flash "$WORK/fw.hex"
    [ "$ST" -eq 1 ] && grep -q "^kedlink: $WORK/fw.hex:12: checksum mismatch: :" "$WORK/checksum.err" ||
        fail "messages: checksum: $(cat "$WORK/checksum.err")"
    printf ':0400000001020304F2\n:04000\n:00000001FF\n' >"$WORK/short.hex"
    kl format -f renesas flash "$WORK/short.hex"
    grep -q "short.hex:2: format error: not an Intel HEX record: :04000" "$WORK/format.err" && ! grep -qi checksum "$WORK/format.err" ||
        fail "messages: format: $(cat "$WORK/format.err")"
    : >"$WORK/empty.hex"
    kl empty -f awire flash "$WORK/empty.hex"
    expect_error empty 1 "kedlink: '$WORK/empty.hex' is empty: there is nothing to program"
    kl emptyj -f awire flash --json "$WORK/empty.hex"
    json_ok emptyj
    grep -q '"error":".*empty.hex'"'"' is empty: there is nothing to program","status":1' "$WORK/emptyj.out" || fail "messages: JSON: $(cat "$WORK/emptyj.out")"
    echo "messages: file and line of broken records, format errors, empty files, JSON"
}

# The progress line on a pseudo-terminal of 40 and of 120 columns fits, shows the elapsed and the
# remaining time and a phase label for each phase of both families (Renesas erase included), follows
# a resize, and an interrupt's report starts on a line of its own.
case_progress_pty() {
    [ -x /usr/bin/python3 ] || { echo "SKIP: /usr/bin/python3 is not installed"; exit 77; }
    start_sim --awire=0 --renesas=0 --delay=3
    make_hex 0x3000 70000 18 >"$WORK/aw.hex"
    make_hex 0 32768 19 >"$WORK/rn.hex"
    local pty=(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/pty_progress.py")
    local columns family image phases
    for columns in 40 120; do
        for family in awire renesas; do
            image=aw.hex; phases=erasing,writing,verifying
            [ "$family" = renesas ] && image=rn.hex
            PTY_LOG="$WORK/pty_${family}_$columns.log" timeout 90 "${pty[@]}" --columns "$columns" --phases "$phases" -- \
                "$BIN/kedlink" -i "$ADDR" -f "$family" flash "$WORK/$image" >"$WORK/pty.out" 2>&1 ||
                fail "progress: $family at $columns columns: $(cat "$WORK/pty.out")"
        done
    done
    PTY_LOG="$WORK/pty_resize.log" timeout 90 "${pty[@]}" --columns 120 --resize 40 --phases writing,verifying -- \
        "$BIN/kedlink" -i "$ADDR" -f renesas flash "$WORK/rn.hex" >"$WORK/pty.out" 2>&1 ||
        fail "progress: resize: $(cat "$WORK/pty.out")"
    PTY_LOG="$WORK/pty_int.log" timeout 90 "${pty[@]}" --columns 80 --interrupt -- \
        "$BIN/kedlink" -i "$ADDR" -f renesas flash "$WORK/rn.hex" >"$WORK/pty.out" 2>&1 ||
        fail "progress: interrupt: $(cat "$WORK/pty.out")"
    echo "progress_pty: bars fit 40 and 120 columns and a resize, every phase labelled, interrupt on a fresh line"
}

# The README's flash example as written: each "$ " line runs (the simulator's on this case's
# address), and what it prints is the lines that follow it; the man page shows the same commands.
case_readme_flash() {
    local src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set}
    awk '/<!-- kedlink flash example: run by the tests -->/ { found = 1; next }
         found && /^```sh$/ { code = 1; next }
         code && /^```$/ { exit }
         code { print }' "$src/README.md" >"$WORK/example.txt"
    [ -s "$WORK/example.txt" ] || fail "readme_flash: no flash example in README.md"
    # Each of its commands stands in the man page too, as it is installed (without build/bin/).
    local man line
    man=$(sed 's/\\-/-/g; s/\\&//g' "$src/docs/man/kedlink.1")
    while IFS= read -r line; do
        case "$line" in
            '$ '*kedlink*) grep -qF -- "${line#\$ build/bin/}" <<<"$man" || fail "readme_flash: the man page lacks '${line#\$ }'" ;;
        esac
    done <"$WORK/example.txt"
    run_session "$WORK/example.txt" readme_flash
}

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

# The communication unit: an install sends the file, the second install of the same file is
# skipped because the unit's CRC-32 matches; activate; the I/O and power units' values.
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
    expect_error refused 2 "kedlink: cannot connect to $ADDR:5001: Open failed, maximum number of connections reached (0x1)"
    kill -TERM "$SIM_PID"
    wait "$SIM_PID"
    SIM_PID=
    start_sim --silent -
    local t0=$SECONDS
    kl silent --timeout 500 status
    [ "$ST" -eq 2 ] || fail "silent: status $ST"
    grep -qxF "kedlink: cannot connect to $ADDR:5001: TCP/IP timeout occured (0x40000)" "$WORK/silent.err" ||
        fail "silent: $(cat "$WORK/silent.err")"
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

# The commands added for SPI, CANopen and the CAN filter, and the names and values the common
# commands show, against the simulator's models.
case_commands() {
    start_sim --spi=0 --testsys-io=0 --awire=0 -
    # The flash answers its identification; a page program, then a read of it.
    kl jedec -f spi spi transfer -D '9f 00 00 00'
    expect jedec 0 '^00000000  ff ef 40 10 '
    kl wren -f spi spi transfer -D 06
    expect wren 0
    kl program -f spi spi transfer -D '02 00 01 00 ca fe'
    expect program 0
    kl readback -f spi spi transfer -D '03 00 01 00' -l 6 --json
    expect readback 0 '"sent_bytes":4,"received_bytes":6,"received":"ffffffffcafe"'
    json_ok readback
    kl mode canopen mode 1
    expect mode 0 '^CANopen mode set to 1$'
    kl nmt canopen nmt 0 start
    expect nmt 0 '^NMT start \(0x01\) sent to all nodes$'
    kl sync canopen sync
    expect sync 0 '^SYNC sent$'
    kl sdow canopen sdo write 5 0x2000 1 0x12345678
    expect sdow 0 '^node 5 0x2000:01 written with 0x12345678 \(305419896\), SDO status 0$'
    kl sdor canopen sdo read 5 0x2000 1 --json
    expect sdor 0 '"node":5,"index":8192,"subindex":1,"sdo_status":0,"value":305419896,"value_bytes":4'
    json_ok sdor
    kl sdon canopen sdo read 5 0x2000 2
    expect_error sdon 3 'kedlink: node 5 0x2000:02: CANOpen NACK (No Acknowledge) (0x2fd)'
    kl fset can filter set 0x7ff 0x123
    expect fset 0
    kl fshow can filter show --json
    expect fshow 0 '^\{"filter":\[2047,291,0,'
    json_ok fshow
    kl names -f testsys-io info
    expect names 0 '^device type: 11 \(KedLink test-system I/O\)$'
    kl awire -f awire info --json
    expect awire 0 '"device_type":14,"device_name":"KedLink aWire"'
    kl dio dio read
    expect dio 0 '^outputs: 0x00000000$'
    kl aio aio read
    expect aio 0 '^channels: 4$'
    echo "commands: spi transfer, canopen, can filter, info names, dio and aio values"
}

# Arguments the device cannot take are refused (the EEPROM's before anything is sent); failures
# under --json are objects; the connect failure names address, port and reason.
case_checks() {
    start_sim --i2c=0 --testsys-io=0 --testsys-pwr=0 --renesas=0 --awire=0
    local before
    before=$(grep -c ' connected$' "$WORK/sim.log")
    kl type -f i2c eeprom read -t 0x9999 -l 1
    [ "$ST" -eq 1 ] && grep -q "^kedlink: --type '0x9999': neither a chip" "$WORK/type.err" || fail "checks: type word 0x9999 taken"
    kl size eeprom write -t 24c02 -o 0xfe --data '01 02 03'
    [ "$ST" -eq 1 ] && grep -qxF "kedlink: offset 254 and 3 bytes reach beyond the chip's 256 bytes" "$WORK/size.err" ||
        fail "checks: a write beyond the chip taken"
    kl sizej eeprom read -t 0x208 -o 1023 -l 2 --json
    [ "$ST" -eq 1 ] && grep -qxF '{"error":"offset 1023 and 2 bytes reach beyond the type word'"'"'s 1024 bytes","status":1}' "$WORK/sizej.out" ||
        fail "checks: the JSON usage error: $(cat "$WORK/sizej.out")"
    [ "$(grep -c ' connected$' "$WORK/sim.log")" -eq "$before" ] || fail "checks: a refused command connected"
    kl count -f testsys-io testsys io get -n 100
    expect_error count 3 "kedlink: the I/O unit's answer holds 16 of 100 values: it has 16, give --count 16 or less"
    kl all testsys pwr get --json
    expect all 0 '^\{"values":\[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\]\}$'
    kl nobody -p 7 info --json
    expect_error nobody 2 "kedlink: cannot connect to $ADDR:5701: Connection refused (0x20000)"
    grep -qxF "{\"error\":\"cannot connect to $ADDR:5701: Connection refused (0x20000)\",\"status\":2,\"code\":131072}" "$WORK/nobody.out" ||
        fail "checks: the JSON connect failure: $(cat "$WORK/nobody.out")"
    # Options the target cannot take are named, not left to a bare code (nor to erasing elsewhere).
    make_hex 0 256 1 >"$WORK/page.hex"
    kl block -f awire flash "$WORK/page.hex" --block-size 1024
    expect_error block 1 "kedlink: --block-size 1024: the target erases blocks of 4096 bytes; give that or leave --block-size out"
    kl baud -f renesas flash "$WORK/page.hex" --baudrate-index 9
    expect_error baud 3 "kedlink: --baudrate-index 9: the target does not take this bit rate index: KedLink command failed (0x9ff)"
    echo "checks: type word, range, count, block size, bit rate index, JSON failures and the connect message"
}

# check_batch <json events file> <jobs> <parallel> <status>: every job started once and ended
# once, never more than <parallel> at once, and the done event carries the worst status.
check_batch() {
    /usr/bin/python3 -c '
import json, sys
path, jobs, parallel, status = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
running, peak, started, ended, done = set(), 0, set(), {}, None
for line in open(path):
    e = json.loads(line)
    kind, job = e["event"], e.get("job")
    if kind == "start":
        assert job not in started, "job %d started twice" % job
        started.add(job); running.add(job); peak = max(peak, len(running))
    elif kind == "progress":
        assert job in running, "progress of job %d while it does not run" % job
    elif kind == "result":
        assert job not in ended, "job %d ended twice" % job
        ended[job] = e["status"]; running.discard(job)
    elif kind == "done":
        done = e
assert sorted(ended) == list(range(1, jobs + 1)), "results of jobs %s" % sorted(ended)
assert peak <= parallel, "%d jobs ran at once" % peak
assert done and done["jobs"] == jobs and done["status"] == status == max(ended.values()), "done: %s" % done
' "$@" 2>"$WORK/batch.check" || fail "batch: $(tail -n 1 "$WORK/batch.check")"
}

# Eight jobs against eight ports of the simulator, four at once: eight results, the worst status
# (a CANopen read on a port whose mode is off is the device's error), the settings on the ports;
# a file with a bad line starts nothing.
case_batch() {
    [ -x /usr/bin/python3 ] || { echo "SKIP: /usr/bin/python3 is not installed"; exit 77; }
    start_sim 0:- 1:- 2:- 3:- 4:- 5:- 6:- 7:-
    {
        echo "# port, then the command; {rate} comes from the job's own field"
        echo "port=0 rate=100000 can set --bitrate {rate}"
        echo "port=1 rate=125000 can set --bitrate {rate}"
        echo '{"port": 2, "rate": 250000, "args": ["can", "set", "--bitrate", "{rate}"]}'
        echo "port=3 info"
        echo "port=4 canopen sdo read 5 0x1018 1"
        echo "port=5 status"
        echo "port=6 dio read"
        echo "port=7 can filter set {job}{line}"
    } >"$WORK/jobs.txt"
    kl batch batch "$WORK/jobs.txt" -j 4 --json
    expect batch 3
    check_batch "$WORK/batch.out" 8 4 3
    grep -qF '{"event":"result","job":5,"line":6,"status":3,"result":{"error":"node 5 0x1018:01: CANOpen mode not switched on (0x2fe)","status":3,"code":766}}' \
        "$WORK/batch.out" || fail "batch: job 5's result"
    kl rate -p 2 can show
    expect rate 0 '^bitrate:      250000 bit/s$'
    kl filter -p 7 can filter show --json
    expect filter 0 '^\{"filter":\[89,'
    kl text batch "$WORK/jobs.txt" -j 4
    expect text 3 '^batch: 8 jobs, 7 ok, 1 failed; exit status 3$'
    [ "$(grep -c '^job [1-8] (line [0-9], ' "$WORK/text.out")" -eq 8 ] || fail "batch: not one line per job"
    grep -qxF "job 2 (line 3, can set at $ADDR:5101): ok: set: bitrate 125000 bit/s, mode 0, termination off, high-speed off, timestamps off" \
        "$WORK/text.out" || fail "batch: job 2's line"
    local before
    before=$(grep -c ' connected$' "$WORK/sim.log")
    printf 'port=0 info\nport=1 flash {serial}\n' >"$WORK/bad.txt"
    kl bad batch "$WORK/bad.txt"
    expect_error bad 1 "kedlink: $WORK/bad.txt:2: '{serial}': {serial} is no field of the job"
    printf 'port=0 info\n-p 1 eeprom read\n' >"$WORK/bad2.txt"
    kl bad2 batch "$WORK/bad2.txt"
    expect_error bad2 1 "kedlink: $WORK/bad2.txt:2: 'eeprom read' needs --length <bytes>"
    [ "$(grep -c ' connected$' "$WORK/sim.log")" -eq "$before" ] || fail "batch: a bad file started a job"
    echo "batch: 8 jobs on 8 ports, 4 at once, worst status 3; a bad line starts nothing"
}

# SIGINT to a batch of flashing jobs: each running job stops as a single run does (status 130,
# a disconnect request), the ones not started are reported too, and the batch exits 130.
case_batch_interrupt() {
    [ -x /usr/bin/python3 ] || { echo "SKIP: /usr/bin/python3 is not installed"; exit 77; }
    start_sim --renesas=0 --renesas=1 --renesas=2 --delay=20
    make_hex 0 65536 1 >"$WORK/full.hex"
    local p
    for p in 0 1 2 0 1; do echo "port=$p -f renesas flash $WORK/full.hex"; done >"$WORK/jobs.txt"
    # Started directly, not under timeout(1): timeout passes a signal on twice (to its child and to
    # its process group), and a second SIGINT rightly ends kedlink at once.
    "$BIN/kedlink" -i "$ADDR" batch "$WORK/jobs.txt" -j 3 --json >"$WORK/int.out" 2>"$WORK/int.err" &
    local pid=$!
    wait_for "$WORK/int.out" '"job":3,"phase":"writing"' 30 || { kill -KILL "$pid"; fail "batch_interrupt: job 3 shows no progress"; }
    kill -INT "$pid"
    timeout 20 tail --pid="$pid" -f /dev/null ||
        { kill -KILL "$pid"; fail "batch_interrupt: kedlink still runs 20 s after SIGINT"; }
    wait "$pid"
    ST=$?
    expect_error int 130 'kedlink: interrupted'
    check_batch "$WORK/int.out" 5 3 130
    [ "$(grep -c '"status":130,"result":{"error":"interrupted","status":130}}$' "$WORK/int.out")" -eq 3 ] ||
        fail "batch_interrupt: the running jobs' results"
    [ "$(grep -c '"status":130,"error":"not started: interrupted"}$' "$WORK/int.out")" -eq 2 ] ||
        fail "batch_interrupt: the jobs not started"
    wait_for "$WORK/sim.log" 'port 2: host .* disconnect request' 10 || fail "batch_interrupt: no disconnect request"
    [ "$(grep -c 'disconnect request' "$WORK/sim.log")" -eq 3 ] || fail "batch_interrupt: not every job disconnected"
    echo "batch_interrupt: SIGINT stopped 3 running jobs cleanly and reported 2 not started, status 130"
}

# run_session <session file> <name> [status]: a shell session of "$ " command lines, each followed
# by the lines it prints (stdout and stderr; with "status": none, and each command must succeed),
# run from a tree that looks like the source tree after the README's steps (build/bin, docs). The
# simulator line (ending in '&') starts the simulator on this run's address; 127.0.0.1 stands for
# that address everywhere else too.
run_session() {
    local session=$1 name=$2 only_status=${3:-} src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set}
    mkdir -p "$WORK/tree/build"
    ln -sfn "$BIN" "$WORK/tree/build/bin"
    ln -sfn "$src/docs" "$WORK/tree/docs"
    local line cmd="" expected="" steps=0
    run_step() {
        [ -n "$cmd" ] || return 0
        steps=$((steps + 1))
        if [[ $cmd == *kedlink-gateway-sim*'&' ]]; then
            local -a words args=()
            read -ra words <<<"${cmd%&}"
            local i
            for ((i = 1; i < ${#words[@]}; i++)); do
                if [ "${words[i]}" = "-i" ]; then i=$((i + 1)); else args+=("${words[i]}"); fi
            done
            # A second simulator line replaces the first (the man page has one per example).
            if [ -n "$SIM_PID" ]; then
                kill -TERM "$SIM_PID" 2>/dev/null
                wait "$SIM_PID" 2>/dev/null
                SIM_PID=
            fi
            start_sim "${args[@]}"
        else
            (cd "$WORK/tree" && timeout 60 bash -c "${cmd//127.0.0.1/$ADDR}") >"$WORK/step$steps.out" 2>&1
            local status=$?
            if [ -n "$only_status" ]; then
                [ "$status" -eq 0 ] || fail "$name: '$cmd' gave status $status: $(tail -n 3 "$WORK/step$steps.out")"
                cmd=""
                return 0
            fi
            local want=${expected//127.0.0.1/$ADDR}
            [ "$(cat "$WORK/step$steps.out")" = "${want%$'\n'}" ] ||
                fail "$name: '$cmd' printed '$(cat "$WORK/step$steps.out")', not '${want%$'\n'}'"
        fi
        cmd=""
        expected=""
    }
    while IFS= read -r line; do
        if [[ $line == '$ '* ]]; then
            run_step
            cmd=${line#\$ }
        else
            expected+="$line"$'\n'
        fi
    done <"$session"
    run_step
    [ "$steps" -gt 1 ] || fail "$name: no commands in the session"
    echo "$name: $steps steps ran as written"
}

# The README's kedlink session, command by command, with the output it shows.
case_readme() {
    local src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set}
    awk '/<!-- example: kedlink session, run by the tests -->/ { found = 1; next }
         found && /^```sh$/ { code = 1; next }
         code && /^```$/ { exit }
         code { print }' "$src/README.md" >"$WORK/session.txt"
    [ -s "$WORK/session.txt" ] || fail "readme: no kedlink session in README.md"
    run_session "$WORK/session.txt" readme
}

# The examples of kedlink(1) run as written (the first starts the simulator); each succeeds.
case_man() {
    local src=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set}
    awk '/^\.SH EXAMPLES/ { found = 1; next }
         found && /^\.SH / { exit }
         found && /^\.nf/ { code = 1; next }
         found && /^\.fi/ { code = 0; next }
         code { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\"); print "$ " $0 }' \
        "$src/docs/man/kedlink.1" | sed 's|^\$ kedlink|$ build/bin/kedlink|' >"$WORK/man.txt"
    [ -s "$WORK/man.txt" ] || fail "man: no examples in kedlink.1"
    run_session "$WORK/man.txt" man status
}

[ $# -eq 1 ] && declare -F "case_$1" >/dev/null || { echo "usage: $0 <case>" >&2; exit 2; }
"case_$1"
