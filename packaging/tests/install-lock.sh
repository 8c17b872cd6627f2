# Sourced by the tests that install packages on this machine: one such run at
# a time, whichever tree it comes from. take_install_lock waits for the lock
# file (or calls skip); release_install_lock, from the exit trap, removes it.
# The run that holds the lock file removes it at its end; a run that was
# waiting on the removed file finds another (or none) under the name, and
# tries again.
lock_file=/run/lock/kdr-drivers-install-test.lock
held_lock=
inode() { stat -L -c %d:%i "$1" 2>/dev/null; }
release_install_lock() {
    [ -n "$held_lock" ] || return 0
    [ "$(inode "$lock_file")" = "$held_lock" ] && rm -f "$lock_file"
    # Also from the exit trap, where only exit still changes the status.
    [ "$(inode "$lock_file")" != "$held_lock" ] || { echo "FAIL: the lock file $lock_file is left behind" >&2; exit 1; }
}
take_install_lock() {
    command -v flock >/dev/null || return 0
    while :; do
        exec 9>>"$lock_file" && flock -w 600 9 || skip "another run of a package installation test holds $lock_file"
        held_lock=$(inode /proc/$$/fd/9)
        [ -n "$held_lock" ] && [ "$(inode "$lock_file")" = "$held_lock" ] && break
    done
}
