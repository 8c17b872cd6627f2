#!/bin/sh
# kdr-access: access to the KDR board through the programs installed beside
# this command.
#   kdr-access check   (any user) whether this user can use the board with
#                      these programs: one line per condition, with the fix;
#                      status 0 only when the board can be used
#   kdr-access setup   (root) the group kdr, the programs' capability (or
#                      set-user-ID root where setcap fails) and the udev rule
#                      applied to /dev/port; the package's postinst runs it.
#                      Refused unless the programs and the rule lie under
#                      folders that root alone can write.
set -u
# getcap and setcap live in /usr/sbin, which an ordinary user's PATH lacks on Debian.
for dir in /usr/sbin /sbin; do
    case :$PATH: in *:$dir:*) ;; *) PATH=$PATH:$dir ;; esac
done

group=kdr
node=/dev/port
rule_name=60-kdr-port.rules
# The programs that open the port device, one a line: the drivers are
# required; an optional one is set up and checked only where it is installed.
programs='kdrio required
kdriof required
kdr optional'
lockdown_file=/sys/kernel/security/lockdown
udev_dirs="/etc/udev/rules.d /run/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d"

self=$(readlink -f "$0")
bindir=$(dirname "$self")
prefix=$(dirname "$bindir")
# As cmake --install puts it: always lib/, whatever the libraries' folder.
rule=$prefix/lib/udev/rules.d/$rule_name

usage() {
    echo "usage: kdr-access check | setup" >&2
    exit 2
}

warn() { echo "kdr-access: $*" >&2; }

drivers() {   # the programs to set up and check here, one a line
    echo "$programs" | while read -r name need; do
        { [ "$need" = required ] || [ -e "$bindir/$name" ] || [ -L "$bindir/$name" ]; } && echo "$name"
    done
}

# Why a file, or a folder above it, is not root's alone (another owner, a
# write bit for its group or for others, a symbolic link); nothing if it is.
# A program there would lend its right to whoever may replace it.
not_roots_alone() {
    walk=$1
    while :; do
        [ -L "$walk" ] && { echo "$walk is a symbolic link"; return; }
        set -- $(stat -c '%u %a %U %G' "$walk")
        [ "${1:-}" = 0 ] || { echo "$walk is owned by ${3:-an unknown user}, not root"; return; }
        [ $((0$2 & 020)) = 0 ] || { echo "$walk is writable by its group $4"; return; }
        [ $((0$2 & 002)) = 0 ] || { echo "$walk is writable by others"; return; }
        [ "$walk" = / ] && return
        walk=$(dirname "$walk")
    done
}

# The first reason why the programs here or the udev rule are not root's alone.
trust_problem() {
    for name in $(drivers); do
        [ -e "$bindir/$name" ] || [ -L "$bindir/$name" ] || continue
        problem=$(not_roots_alone "$bindir/$name")
        [ -z "$problem" ] || { echo "$problem"; return; }
    done
    [ -e "$rule" ] || [ -L "$rule" ] || return 0
    not_roots_alone "$rule"
}

# The configuration of the running kernel, where it says that the kernel was
# built without the port device: a node made by hand would then answer ENXIO.
config_without_port() {
    for config in /proc/config.gz "/boot/config-$(uname -r)"; do
        [ -r "$config" ] || continue
        case $config in
            *.gz) gzip -dc "$config" 2>/dev/null ;;
            *) cat "$config" ;;
        esac | grep -qx '# CONFIG_DEVPORT is not set' && echo "$config"
        return 0
    done
}

group_entry() {
    if command -v getent >/dev/null 2>&1; then
        getent group "$group"
    else
        grep "^$group:" /etc/group
    fi
}
group_exists() { group_entry >/dev/null; }

has_rawio() {   # has_rawio PATH: cap_sys_rawio in the file's permitted set
    command -v getcap >/dev/null 2>&1 || return 1
    getcap "$1" 2>/dev/null | sed "s|^$1 *||" | grep -Eq 'cap_sys_rawio[a-z_,]*[=+][a-z]*p'
}

is_setuid_root() {   # is_setuid_root PATH
    set -- $(stat -L -c '%u %a' "$1" 2>/dev/null)
    [ "${1:-}" = 0 ] && [ $((0${2:-0} & 04000)) != 0 ]
}

statoverride_of() {   # statoverride_of PATH: the override's line, if one names the file
    command -v dpkg-statoverride >/dev/null 2>&1 && dpkg-statoverride --list "$1" 2>/dev/null
}

# The mount point and options of the file system that holds PATH.
mount_of() {
    awk -v path="$1" '
        { point = $2; gsub(/\\040/, " ", point)
          if ((point == "/" || path == point || index(path, point "/") == 1) && length(point) >= best) {
              best = length(point); found = point " " $4 } }
        END { print found }' /proc/self/mounts
}

# --- setup --------------------------------------------------------------

# Reload the rules and let udev set the node again; guarded, so that an
# installation in a chroot or a container without udev still succeeds.
apply_rules() {
    if command -v ischroot >/dev/null 2>&1 && ischroot; then
        warn "in a chroot: $node gets its group and mode at the next boot"
    elif ! [ -e $node ]; then
        config=$(config_without_port)
        if [ -n "$config" ]; then
            warn "there is no port device here: this kernel is built without it (CONFIG_DEVPORT is not set in $config); the board needs a kernel built with CONFIG_DEVPORT=y"
            board_when="after a boot into a kernel built with CONFIG_DEVPORT=y"
        else
            warn "there is no port device here ($node is absent): the rule applies where there is one"
            board_when="once $node is there (kdr-access check says when it is)"
        fi
    elif ! [ -S /run/udev/control ] || ! command -v udevadm >/dev/null 2>&1; then
        warn "udev is not running here: $node gets its group and mode when udev starts"
    else
        { udevadm control --reload && udevadm trigger --action=change $node &&
            udevadm settle --timeout=10; } ||
            warn "udevadm could not apply the rule to $node: reboot to apply it"
    fi
}

setup() {
    [ "$(id -u)" = 0 ] || { warn "setup must run as root"; exit 1; }
    for driver in $(drivers); do
        [ -f "$bindir/$driver" ] || { warn "$bindir/$driver is missing"; exit 1; }
    done
    problem=$(trust_problem)
    if [ -n "$problem" ]; then
        warn "setup refused: $problem: whoever may replace the programs or the rule there would gain their right to the port device; install them under folders that only root can write"
        exit 1
    fi
    if ! group_exists; then
        addgroup --quiet --system $group 2>/dev/null || groupadd --system $group ||
            { warn "cannot create the group $group"; exit 1; }
    fi
    for driver in $(drivers); do
        path=$bindir/$driver
        if override=$(statoverride_of "$path") && [ -n "$override" ]; then
            warn "$path has a dpkg-statoverride ($override): left as it is"
            continue
        fi
        # Owner and mode first: a change of owner clears a file capability.
        chown root:root "$path" && chmod 0755 "$path" || exit 1
        if ! command -v setcap >/dev/null 2>&1; then
            why="setcap is not installed"
        elif why=$(setcap cap_sys_rawio+p "$path" 2>&1); then
            continue
        fi
        warn "cannot give $path the capability ($why): set-user-ID root instead, root:$group 4750"
        chown root:$group "$path" && chmod 4750 "$path" || exit 1
    done
    # A rule outside udev's folders (another prefix) goes into /etc.
    case $(dirname "$rule") in
        /etc/udev/rules.d | /usr/local/lib/udev/rules.d | /usr/lib/udev/rules.d | /lib/udev/rules.d) ;;
        *)
            if [ -f "$rule" ]; then
                mkdir -p /etc/udev/rules.d && cp "$rule" /etc/udev/rules.d/ &&
                    chmod 0644 /etc/udev/rules.d/$rule_name || exit 1
                warn "the udev rule is copied to /etc/udev/rules.d/$rule_name"
            else
                warn "no udev rule at $rule: $node keeps its group and mode"
            fi ;;
    esac
    # No promise of the board where there is no port device to give.
    board_when=
    apply_rules
    echo "kdr-access: the members of the group $group may use the board ${board_when:-from their next login}; add one with: adduser USER $group"
}

# --- check -------------------------------------------------------------------

# The processes that hold the board at this moment (the board lock, an exclusive
# flock on the node) and how many wait for it (each with a shared lock of its own
# on the node's first byte), as /proc/locks shows them to any user: "PID WAITING",
# or nothing when the board is free or the node is not there.
board_lock_state() {
    [ -e $node ] && [ -r /proc/locks ] || return 0
    set -- $(stat -L -c '%d %i' $node 2>/dev/null) || return 0
    [ $# = 2 ] || return 0
    # The file system's device as /proc/locks writes it: major and minor in hex.
    major=$(( (($1 >> 8) & 0xfff) | (($1 >> 32) & ~0xfff) )) minor=$(( ($1 & 0xff) | (($1 >> 12) & ~0xff) ))
    awk -v key="$(printf '%02x:%02x:%s' "$major" "$minor" "$2")" '
        $6 == key && $2 == "FLOCK" && $4 == "WRITE" { holder = $5 }
        $6 == key && $2 == "OFDLCK" && $4 == "READ" { waiting++ }
        END { if (holder != "") print holder, waiting + 0 }' /proc/locks
}

# A process as this user may see it: its number, and its command, its user and
# whether it is stopped where /proc shows them.
process_named() {
    words=
    command=$(cat "/proc/$1/comm" 2>/dev/null) && words=$command
    owner=$(stat -c %U "/proc/$1" 2>/dev/null) && words="${words:+$words, }user $owner"
    state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null)
    [ "$state" = T ] && words="${words:+$words, }stopped"
    echo "process $1${words:+ ($words)}"
}

failed=0
say() {   # say VERDICT CONDITION TEXT
    printf '%-4s %s: %s\n' "$1" "$2" "$3"
    [ "$1" != FAIL ] || failed=$((failed + 1))
}

# A fix for root to run on these programs, unless others may replace them
# (the reason in $untrusted): setup would refuse them.
root_fix() {   # root_fix COMMAND
    if [ -z "$untrusted" ]; then
        echo "fix, as root: $1"
    else
        echo "fix: install the programs under folders that only root can write ($untrusted), then run kdr-access setup there as root"
    fi
}

check() {
    user=$(id -un 2>/dev/null || id -u)
    root=
    [ "$(id -u)" = 0 ] && root=1
    echo "kdr-access check: user $user, drivers in $bindir"

    # How the drivers gain the right, first: it decides what the node needs.
    all_setuid=1
    for driver in $(drivers); do
        is_setuid_root "$bindir/$driver" || all_setuid=
    done
    untrusted=$(trust_problem)
    # The try runs first, as its answer also tells whether the node leads to a
    # port device; its line comes last.
    answer=$("$bindir/kdrio" eb 0 2>&1)
    status=$?
    answer=$(printf '%s' "$answer" | tr '\n' ' ')

    if ! [ -e $lockdown_file ]; then
        say ok lockdown "no $lockdown_file: no lockdown module, or securityfs not mounted"
    elif ! [ -r $lockdown_file ]; then
        say skip lockdown "$lockdown_file cannot be read here"
    else
        mode=$(sed -n 's/.*\[\([a-z]*\)\].*/\1/p' $lockdown_file)
        if [ "$mode" = none ]; then
            say ok lockdown none
        else
            say FAIL lockdown "$mode: the kernel forbids $node even to root; fix: boot without lockdown (secure boot off in the firmware, no lockdown= on the kernel command line)"
        fi
    fi

    no_port=
    config=$(config_without_port)
    if [ -n "$config" ]; then
        no_port="CONFIG_DEVPORT is not set in $config"
    else
        case $answer in *"Erreur E/S 6."*) no_port="its open answers ENXIO, no such device" ;; esac
    fi
    make_node="mknod -m 0600 $node c 1 4 && udevadm trigger --action=change $node"
    node_ok=
    if ! [ -e $node ] && ! [ -L $node ]; then
        state=absent
        fix="$make_node (or reboot)"
    elif ! [ -c $node ]; then
        state="a $(stat -c %F $node), not the port device"
        fix="rm $node && $make_node"
    else
        numbers=$(stat -L -c '%t %T' $node)
        numbers=$(printf '%d,%d' 0x${numbers% *} 0x${numbers#* })
        state="character device $numbers"
        fix=
        [ "$numbers" = 1,4 ] || { state="$state, not 1,4"; fix="rm $node && $make_node"; }
    fi
    if [ -n "$no_port" ]; then
        say FAIL "$node" "$state: this kernel has no port device ($no_port); fix: boot a kernel built with CONFIG_DEVPORT=y"
    elif [ -n "$fix" ]; then
        say FAIL "$node" "$state; fix, as root: $fix"
    else
        say ok "$node" "$state"
        node_ok=1
    fi

    if [ -z "$node_ok" ]; then
        say skip "$node owner, group and mode" "no port device to look at"
    else
        set -- $(stat -L -c '%U %G %a' $node)
        state="$1:$2 $(printf '%04o' 0$3)"
        if [ "$1" = root ] && [ "$2" = $group ] && [ $((0$3 & 060)) = $((060)) ]; then
            say ok "$node owner, group and mode" "$state"
        elif [ -n "$all_setuid" ] && [ "$1" = root ] && [ $((0$3 & 0600)) = $((0600)) ]; then
            say ok "$node owner, group and mode" "$state: the set-user-ID drivers open it as root"
        else
            installed=
            for dir in $udev_dirs; do [ -f $dir/$rule_name ] && installed=$dir/$rule_name; done
            if [ -n "$installed" ] && group_exists; then
                fix="fix, as root: udevadm control --reload && udevadm trigger --action=change $node"
            else
                fix=$(root_fix "$self setup")
            fi
            say FAIL "$node owner, group and mode" "$state, not root:$group 0660; $fix"
        fi
    fi

    if [ -n "$root" ]; then
        say ok "membership of $group" "root needs no group"
    elif ! group_exists; then
        say FAIL "membership of $group" "there is no group $group; $(root_fix "$self setup && adduser $user $group, then log in again")"
    else
        # This login's groups by number: one may have no name any more.
        gid=$(group_entry | cut -d: -f3)
        in_login=; in_database=
        for number in $(id -G); do [ "$number" = "$gid" ] && in_login=1; done
        for name in $(id -Gn "$user" 2>/dev/null); do [ "$name" = $group ] && in_database=1; done
        if [ -n "$in_login" ]; then
            say ok "membership of $group" "$user is in $group in this login"
        elif [ -n "$in_database" ]; then
            say FAIL "membership of $group" "$user was added to $group, but this login began before; fix: log in again"
        else
            say FAIL "membership of $group" "$user is not in $group; fix, as root: adduser $user $group, then log in again"
        fi
    fi

    for driver in $(drivers); do
        path=$bindir/$driver
        if ! [ -f "$path" ]; then
            say FAIL "$driver" "$path is missing; fix: install the drivers"
        elif has_rawio "$path"; then
            say ok "$driver" "cap_sys_rawio in its permitted set"
        elif is_setuid_root "$path"; then
            say ok "$driver" "set-user-ID root ($(stat -c '%U:%G %a' "$path"))"
        elif [ -n "$root" ]; then
            say ok "$driver" "neither cap_sys_rawio nor set-user-ID root, which root does not need"
        else
            fix=$(root_fix "setcap cap_sys_rawio+p $path")
            override=$(statoverride_of "$path") && [ -n "$override" ] &&
                fix=$(root_fix "dpkg-statoverride --remove $path && $self setup")
            if ! command -v getcap >/dev/null 2>&1; then
                say FAIL "$driver" "no set-user-ID bit, and getcap (package libcap2-bin) is missing to see a capability; $fix"
            else
                say FAIL "$driver" "neither cap_sys_rawio nor set-user-ID root; $fix"
            fi
        fi
    done

    points=
    for driver in $(drivers); do
        [ -e "$bindir/$driver" ] || continue
        set -- $(mount_of "$(readlink -f "$bindir/$driver")")
        case ,${2:-}, in *,nosuid,*) case " $points " in *" $1 "*) ;; *) points="$points $1" ;; esac ;; esac
    done
    if [ -z "$points" ]; then
        say ok "nosuid mount" "none under the drivers"
    elif [ -n "$root" ]; then
        say ok "nosuid mount" "the drivers lie under${points}, mounted nosuid, which root does not mind"
    else
        say FAIL "nosuid mount" "the drivers lie under${points}, mounted nosuid: the kernel ignores their capability and set-user-ID bit; fix: install them on a file system mounted without nosuid"
    fi

    holder=
    set -- $(board_lock_state)
    if [ $# = 2 ]; then
        holder=$(process_named "$1")
        say ok "board lock" "held at this moment by $holder, $2 other caller(s) waiting"
    else
        say ok "board lock" "free at this moment"
    fi

    if [ $status = 0 ] && { [ "$answer" = 0 ] || [ "$answer" = 1 ]; }; then
        say ok "kdrio eb 0" "digital input 0 reads $answer"
    elif [ -n "$holder" ] && case $answer in *"Erreur E/S 11."*) true ;; *) false ;; esac; then
        say FAIL "kdrio eb 0" "status $status, ${answer% }; fix: the board is held by $holder: wait until it is done, or ask its user to end it (a program stopped inside an operation keeps the board until it goes on)"
    elif [ $failed != 0 ]; then
        say FAIL "kdrio eb 0" "status $status, ${answer% }; fix: the lines above"
    else
        say FAIL "kdrio eb 0" "status $status, ${answer% }; fix: none known here, see \"Access to the port device\" in the README"
    fi

    if [ $failed = 0 ]; then
        echo "kdr-access: $user can use the board"
        return 0
    fi
    echo "kdr-access: $user cannot use the board: $failed condition(s) failed"
    return 1
}

[ $# = 1 ] || usage
case $1 in
    check) check ;;
    setup) setup ;;
    *) usage ;;
esac
