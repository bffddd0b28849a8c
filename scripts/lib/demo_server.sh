# Sourced by the scripts that probe the demo status server.
#
# start_demo_server BINARY OUT [OPTION...]: starts the server with its report
# going to the file OUT, waits (at most 5 s) for its "port N" line, and sets
# demo_pid and demo_port.  The server stops by itself when its lifetime
# (--lifetime, default 30 s) is over; the caller may kill it sooner.
start_demo_server() {
    local binary=$1 out=$2
    shift 2
    # Emptied here, not by the server's own redirection: that happens in the
    # child after the fork, and until then the loop below could read the
    # port of an earlier server that wrote to the same file.
    : >"$out"
    "$binary" "$@" >>"$out" &
    demo_pid=$!
    demo_port=
    for _ in $(seq 100); do
        demo_port=$(awk '/^port /{ print $2; exit }' "$out")
        [ -n "$demo_port" ] && return 0
        kill -0 "$demo_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the demo status server did not start: $(cat "$out")" >&2
    kill "$demo_pid" 2>/dev/null || true
    return 1
}
