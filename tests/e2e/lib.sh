# What the end-to-end scripts share: the random loopback address, the sanitizer scan of the
# programs' output, and the end of a run's work directory. Sourced; expects WORK and KEEP_WORK.

random_addr() { echo "127.$((RANDOM % 100 + 100)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"; }

# finish_work <status> <name> <files...>: a sanitizer report in any of the files fails the run (also
# when the program went on), the work directory goes unless it is to be kept; exits with the status.
finish_work() {
    local status=$1 name=$2 re='ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer'
    shift 2
    # grep's status is 2 when one of the patterns matched no file, found or not: judge by its output.
    local found
    found=$(grep -lsE "$re" "$@")
    if [ -n "$found" ]; then
        echo "$found"
        grep -hsE -A30 "$re" "$@" | head -n 80
        echo "FAIL: sanitizer report (above)"
        KEEP_WORK=1
        status=1
    fi
    if [ "$KEEP_WORK" -eq 0 ]; then rm -rf "$WORK"; else echo "$name: files kept in $WORK"; fi
    exit "$status"
}
