#!/usr/bin/env bash
# Checks of the man pages and the systemd unit.
#
#   packaging.sh <case>      cases: man, unit
#
# Environment (set by CTest): KED_SOURCE_DIR, KED_BUILD_DIR, KED_BIN_DIR, KED_CMAKE_COMMAND.
# Exit status 77: a tool the case needs is not installed (scripts/deps installs them).
set -uo pipefail

SRC=${KED_SOURCE_DIR:?KED_SOURCE_DIR not set}
BUILD=${KED_BUILD_DIR:?KED_BUILD_DIR not set}
BIN=${KED_BIN_DIR:?KED_BIN_DIR not set}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ked-packaging.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}
skip() {
    echo "SKIP: $*"
    exit 77
}

# Every page renders without a warning and names every long option of its program's --help.
case_man() {
    command -v groff >/dev/null || skip "groff is not installed (scripts/deps installs groff-base)"
    local page
    for page in kedlink-bridge kedlink-gateway-sim kedlink-soak kedlink kedlink-vcan; do
        local source=$SRC/docs/man/$page.1 warnings
        warnings=$(groff -man -Tutf8 -ww -z "$source" 2>&1) || fail "$page(1) does not render: $warnings"
        [ -z "$warnings" ] || fail "$page(1) renders with warnings: $warnings"
        # Plain text, long lines and no hyphenation, so that an option is never cut in two.
        groff -man -Tutf8 -rLL=300n -rHY=0 -P-c -P-b -P-u -P-o "$source" >"$WORK/$page.txt" 2>/dev/null
        grep -q "^NAME" "$WORK/$page.txt" || fail "$page(1) rendered without its NAME section"
        # The compressed page that is installed renders through man as well.
        if command -v man >/dev/null; then
            warnings=$(man --warnings -l "$BUILD/man/$page.1.gz" 2>&1 >/dev/null)
            [ -z "$warnings" ] || fail "man -l $page.1.gz: $warnings"
        fi
        local help option
        # A build without the tools has no simulator to ask.
        [ -x "$BIN/$page" ] || continue
        help=$("$BIN/$page" --help 2>&1)
        for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
            grep -qF -- "$option" "$WORK/$page.txt" || fail "$page(1) does not tell $option"
        done
    done
    echo "man: every page renders without warnings and tells every option of --help"
}

# The unit's keys; the command line it builds from its defaults and from the example configuration
# is one the bridge accepts; and, where systemd-analyze exists, the unit as installed verifies.
case_unit() {
    local template=$SRC/packaging/systemd/kedlink-bridge@.service.in
    local example=$SRC/packaging/systemd/kedlink-bridge.conf.example
    local key
    for key in 'Wants=network-online.target' 'After=network-online.target' 'Restart=on-failure' \
               'RestartPreventExitStatus=1' 'EnvironmentFile=-@KED_UNIT_SYSCONFDIR@/kedlink/%i.conf' \
               'ExecStart=@KED_UNIT_BINDIR@/kedlink-bridge %I .*' 'DynamicUser=yes' 'CapabilityBoundingSet=' \
               'NoNewPrivileges=yes' 'RestrictAddressFamilies=AF_CAN AF_INET AF_INET6 AF_UNIX' \
               'Type=notify' 'WatchdogSec=[0-9]+' 'BindsTo=sys-subsystem-net-devices-%i.device' \
               'After=sys-subsystem-net-devices-%i.device' 'WantedBy=sys-subsystem-net-devices-%i.device' \
               'RuntimeDirectory=kedlink-bridge/%i'; do
        grep -qxE -- "$key" "$template" || fail "the unit lacks $key"
    done
    grep -q '^PrivateNetwork=yes' "$template" && fail "a private network would hide the CAN interfaces"

    # The options the unit passes: each variable has a default in the unit and a line in the example
    # (commented out where the value names the interface). ${NAME} is one word, $NAME any number.
    local exec; exec=$(sed -n 's/^ExecStart=@KED_UNIT_BINDIR@\/kedlink-bridge //p' "$template")
    local defaults; defaults=$(sed -n 's/^Environment=//p' "$template" | tr ' ' '\n')
    local name
    for name in $(grep -oE '\$\{?KEDLINK_[A-Z]+\}?' <<<"$exec" | tr -d '${}'); do
        grep -qE "^$name=" <<<"$defaults" || fail "no default for $name in the unit"
        grep -qE "^#?$name=" "$example" || fail "$name is not in the example configuration"
    done
    # The metrics file of the default lies in the unit's runtime folder.
    grep -qx 'Environment=KEDLINK_METRICS=--metrics-file=/run/kedlink-bridge/%i/metrics.prom' "$template" ||
        fail "the unit's metrics file is not in its RuntimeDirectory"
    # What systemd would run, with the defaults and with the example: on an interface that does not
    # exist the bridge must get past its command line (status 240), not refuse an option (1).
    local values
    for values in "$defaults" "$defaults"$'\n'"$(grep -E '^KEDLINK_[A-Z]+=' "$example")"; do
        local line=$exec
        while IFS='=' read -r name value; do
            [ -n "$name" ] && line=${line//"\${$name}"/$value} && line=${line//"\$$name"/$value}
        done <<<"$values"
        # The address of the defaults is no loopback one: the bridge must not get as far as a gateway.
        line=${line//%i/kedtest-none0}
        line=${line//%I/kedtest-none0}
        local status
        # shellcheck disable=SC2086  # the unit's words, split as systemd splits them
        "$BIN/kedlink-bridge" $line >"$WORK/bridge.log" 2>&1 </dev/null
        status=$?
        [ "$status" -eq 240 ] || fail "kedlink-bridge $line: status $status: $(cat "$WORK/bridge.log")"
    done

    if ! command -v systemd-analyze >/dev/null; then
        echo "unit: systemd-analyze is not installed; the keys and the command line were checked"
        return 0
    fi
    "${KED_CMAKE_COMMAND:-cmake}" --install "$BUILD" --component programs --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 ||
        fail "cmake --install --component programs failed: $(cat "$WORK/install.log")"
    local units=$WORK/prefix/lib/systemd/system
    grep -qx "ExecStart=$WORK/prefix/bin/kedlink-bridge %I .*" "$units/kedlink-bridge@.service" ||
        fail "the installed unit does not name the installed bridge"
    local man_check=(--man=yes)
    command -v man >/dev/null || man_check=(--man=no)
    # The instance is verified through the template beside it; Documentation= must find the page.
    (cd "$units" && MANPATH=$WORK/prefix/share/man systemd-analyze verify "${man_check[@]}" ./kedlink-bridge@can0.service) \
        >"$WORK/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$WORK/verify.log")"
    # Exposure 1.6 of 10 with systemd 252; a change that weakens the hardening shows here.
    (cd "$units" && systemd-analyze security --offline=yes --threshold=25 ./kedlink-bridge@can0.service) \
        >"$WORK/security.log" 2>&1 || fail "systemd-analyze security: $(tail -n 3 "$WORK/security.log")"
    echo "unit: keys, command line, systemd-analyze verify and $(grep -o 'Overall exposure level.*' "$WORK/security.log")"
}

[ $# -eq 1 ] && declare -F "case_$1" >/dev/null || { echo "usage: $0 <case>" >&2; exit 2; }
"case_$1"
