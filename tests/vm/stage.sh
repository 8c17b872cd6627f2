#!/usr/bin/env bash
# The drivers on a real Linux kernel: boots a Debian kernel in QEMU with a
# device at each board port, runs the cases of cases.sh in it and checks them
# against the simulated board.  See doc/vm-stage.md.
#
#   stage.sh BUILD_DIR
#
# Exit status 0 when every check passed, 1 when one failed, 77 when the stage
# cannot run here (the reason is printed), which ctest counts as skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# = 1 ] || { echo "usage: stage.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
work=$build/vm
mkdir -p "$work"
started=$(date +%s.%N)

# "SKIP: reason" is the line the test command lists among the skipped tests.
skip() { echo "SKIP: the real-kernel stage cannot run here: $*"; exit 77; }
note() { printf 'vm: %s\n' "$*"; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# The devices' readbacks: what each board port reads on the emulated bus in a
# boot, and what the simulated board is given for the same commands. A
# readback is constant for a boot, so the extreme bytes need a boot of their own.
readbacks_main=(0x300=0x11 0x301=0x80 0x302=0x22 0x303=0x5a 0x304=0x96
                0x310=0x33 0x311=0xc9 0x312=0x44 0x313=0xa5 0x314=0x69)
readbacks_edge=(0x300=0xff 0x301=0xff 0x302=0xff 0x303=0x00 0x304=0xff
                0x310=0x00 0x311=0x00 0x312=0x00 0x313=0xff 0x314=0x00)
readbacks_lockdown=("${readbacks_main[@]}")
readbacks_access=("${readbacks_main[@]}")
readbacks_together=("${readbacks_main[@]}")
# Processors of a boot: one, but four where callers must run at the same time
# (a sample, a session and a loop of runs compete for them in the board's turns).
cpus_together=4
marker_port=0x4f0

# setcap and getcap live in /usr/sbin, which an ordinary user's PATH lacks on Debian.
for dir in /usr/sbin /sbin; do
    case :$PATH: in *:$dir:*) ;; *) PATH=$PATH:$dir ;; esac
done
for need in qemu-system-x86_64:qemu-system-x86 cpio:cpio setcap:libcap2-bin getcap:libcap2-bin \
            xz:xz-utils udevadm:udev groupadd:passwd usermod:passwd; do
    tool=${need%%:*} package=${need#*:}
    command -v "$tool" >/dev/null && continue
    if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]; then
        skip "$tool is not found in PATH, although the package $package is installed"
    fi
    skip "$tool is missing (package $package)"
done
udevadm=$(command -v udevadm)
qemu-system-x86_64 -version >/dev/null 2>&1 || skip "qemu-system-x86_64 does not run here"
busybox=${KDR_VM_BUSYBOX:-/bin/busybox}
if ! [ -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    skip "no statically linked busybox at $busybox (package busybox-static)"
fi
for file in bin/kdrio bin/kdriof bin/kdr bin/kdrsim bin/kdr-access lib/libkdrsim.so tests/vm/vmhelper \
            tests/vm/keptprobe; do
    [ -e "$build/$file" ] || { echo "vm: $build/$file is missing: build first" >&2; exit 1; }
done

# --- The kernel ------------------------------------------------------------
# The ELF inside a compressed kernel image, for QEMU's PVH entry.
unpack_elf() {
    local image=$1 out=$2 offset
    for format in '\xfd7zXZ\x00:xz' '\x1f\x8b\x08:gzip' '\x28\xb5\x2f\xfd:zstd'; do
        offset=$(LC_ALL=C grep -obUaP "${format%%:*}" "$image" 2>/dev/null | head -1 | cut -d: -f1) || true
        [ -n "$offset" ] || continue
        case ${format##*:} in
            xz) tail -c +$((offset + 1)) "$image" | xz -dc --single-stream > "$out.tmp" 2>/dev/null || true ;;
            gzip) tail -c +$((offset + 1)) "$image" | gzip -dc > "$out.tmp" 2>/dev/null || true ;;
            zstd) command -v zstd >/dev/null || continue
                  tail -c +$((offset + 1)) "$image" | zstd -dcq > "$out.tmp" 2>/dev/null || true ;;
        esac
        if [ "$(head -c 4 "$out.tmp" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
            mv "$out.tmp" "$out"
            return 0
        fi
    done
    rm -f "$out.tmp"
    return 1
}

# KDR_VM_KERNEL: a kernel image of your own (a vmlinuz or its ELF);
# KDR_VM_KERNEL_PACKAGE: a Debian kernel package to fetch;
# neither: the version that linux-image-amd64 depends on.
kernel_image=
if [ -n "${KDR_VM_KERNEL:-}" ]; then
    [ -r "$KDR_VM_KERNEL" ] || skip "cannot read KDR_VM_KERNEL=$KDR_VM_KERNEL"
    kernel_name=$(basename "$KDR_VM_KERNEL")
    kernel_dir=$work/kernel/own-$kernel_name
    mkdir -p "$kernel_dir"
    if [ "$(head -c 4 "$KDR_VM_KERNEL" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        kernel_image=$KDR_VM_KERNEL
    elif [ "$kernel_dir/vmlinux" -nt "$KDR_VM_KERNEL" ] || unpack_elf "$KDR_VM_KERNEL" "$kernel_dir/vmlinux"; then
        kernel_image=$kernel_dir/vmlinux
    else
        note "no ELF kernel found inside $KDR_VM_KERNEL: booting the image itself (slower)"
        kernel_image=$KDR_VM_KERNEL
    fi
else
    package=${KDR_VM_KERNEL_PACKAGE:-}
    if [ -z "$package" ]; then
        package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }') || true
    fi
    if [ -z "$package" ]; then
        # No package lists here: the newest kernel already cached will do.
        cached=$(ls -d "$work"/kernel/linux-image-* 2>/dev/null | sort -V | tail -1)
        [ -n "$cached" ] || skip "no kernel: apt-cache knows no linux-image-amd64 (run apt-get update) and none is cached in $work/kernel"
        package=$(basename "$cached")
    fi
    kernel_name=$package
    kernel_dir=$work/kernel/$package
    if ! [ -s "$kernel_dir/vmlinux" ]; then
        note "fetching $package"
        rm -rf "$kernel_dir.tmp" && mkdir -p "$kernel_dir.tmp"
        (cd "$kernel_dir.tmp" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "$package" >/dev/null) ||
            skip "apt-get download $package failed"
        dpkg-deb --fsys-tarfile "$kernel_dir.tmp"/*.deb | tar -x -C "$kernel_dir.tmp" ./boot
        image=$(ls "$kernel_dir.tmp"/boot/vmlinuz-* | head -1)
        unpack_elf "$image" "$kernel_dir.tmp/vmlinux" || cp "$image" "$kernel_dir.tmp/vmlinux"
        cp "$kernel_dir.tmp"/boot/config-* "$kernel_dir.tmp/config" 2>/dev/null || true
        rm -rf "$kernel_dir" && mkdir -p "$kernel_dir"
        mv "$kernel_dir.tmp/vmlinux" "$kernel_dir/"
        [ -f "$kernel_dir.tmp/config" ] && mv "$kernel_dir.tmp/config" "$kernel_dir/"
        rm -rf "$kernel_dir.tmp"
    fi
    kernel_image=$kernel_dir/vmlinux
fi
if [ -f "$kernel_dir/config" ]; then
    for option in DEVPORT DEVTMPFS SECURITY_LOCKDOWN_LSM BLK_DEV_INITRD SERIAL_8250_CONSOLE; do
        grep -q "^CONFIG_$option=y" "$kernel_dir/config" ||
            skip "kernel $kernel_name lacks CONFIG_$option"
    done
fi
note "kernel $kernel_name ($kernel_image)"

# --- The initramfs -----------------------------------------------------------
root=$work/root
initrd=$work/initrd.cpio
# The simulator's library directory whole: the library and any helper of kdrsim.
sim_files=()
for file in "$build"/lib/*; do [ -f "$file" ] && sim_files+=("$file"); done
# The group tools serve kdr-access setup and the README's set-up blocks.
group_tools=("$(command -v groupadd)" "$(command -v usermod)")
inputs=("$build/bin/kdrio" "$build/bin/kdriof" "$build/bin/kdr" "$build/bin/kdrsim" "$build/bin/kdr-access" "${sim_files[@]}"
        "$build/tests/vm/vmhelper" "$build/tests/vm/keptprobe" "$here/init" "$here/cases.sh" "$here/access-cases.sh"
        "$here/kdr-cases.sh" "$here/sim-board.txt"
        "$here/../../doc/60-kdr-port.rules" "$here/../../README.md" "$busybox" "$(command -v setcap)"
        "$(command -v getcap)" "$udevadm" "${group_tools[@]}")
stamp=$(sha256sum "${inputs[@]}" | sha256sum | cut -c1-64)
if ! [ -s "$initrd" ] || [ "$(cat "$work/initrd.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$root"
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,root,home,stage,opt/kdr/bin,opt/kdr/lib}
    cp "$busybox" "$root/bin/busybox"
    cp "$here/init" "$root/init"
    cp "$here/cases.sh" "$here/access-cases.sh" "$here/kdr-cases.sh" "$here/sim-board.txt" "$here/../../doc/60-kdr-port.rules" \
        "$here/../../README.md" "$root/stage/"
    cp "$build/bin/kdrio" "$build/bin/kdriof" "$build/bin/kdrsim" "$build/bin/kdr-access" "$root/opt/kdr/bin/"
    # kdr apart from the drivers, whose folder kdr-access check reads line by line.
    mkdir -p "$root/opt/kdr/many"
    cp "$build/bin/kdr" "$root/opt/kdr/many/"
    cp "${sim_files[@]}" "$root/opt/kdr/lib/"
    cp "$build/tests/vm/vmhelper" "$build/tests/vm/keptprobe" "$udevadm" "${group_tools[@]}" "$root/bin/"
    # getcap and setcap where Debian has them: not in a login's PATH.
    mkdir -p "$root/usr/sbin"
    cp "$(command -v setcap)" "$(command -v getcap)" "$root/usr/sbin/"
    mkdir -p "$root/lib/systemd"
    ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
    # Each dynamic program with the libraries that ldd names, at the same paths.
    for elf in "$root"/opt/kdr/bin/* "$root"/opt/kdr/many/* "$root"/opt/kdr/lib/* "$root"/bin/vmhelper "$root"/bin/keptprobe "$root"/usr/sbin/setcap "$root"/usr/sbin/getcap "$root"/bin/udevadm \
               "$root"/bin/groupadd "$root"/bin/usermod; do
        { ldd "$elf" 2>/dev/null || true; } | { grep -oE '/[^ ]+' || true; } | while read -r library; do
            mkdir -p "$root$(dirname "$library")"
            cp -L "$library" "$root$library"
        done
    done
    printf '%s\n' root:x:0:0::/root:/bin/sh alice:x:1000:1000::/home/alice:/bin/sh \
        bob:x:1001:1001::/home/bob:/bin/sh > "$root/etc/passwd"
    printf '%s\n' root:x:0: kmem:x:15: kdr:x:990:alice alice:x:1000: bob:x:1001: > "$root/etc/group"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$initrd.tmp"
    mv "$initrd.tmp" "$initrd"
    echo "$stamp" > "$work/initrd.stamp"
    note "initramfs built: $(du -k "$initrd" | cut -f1) KiB"
fi

# --- Booting -------------------------------------------------------------------
# boot NAME ACCEL TIMEOUT KERNEL-ARGUMENTS: results in $work/NAME/.
boot() {
    local name=$1 accel=$2 limit=$3 append=$4 out=$work/$1
    rm -rf "$out" && mkdir -p "$out"
    local devices=() i=0 entry
    local -n readbacks=readbacks_$name
    local cpus_of=cpus_$name
    local cpus=${!cpus_of:-1}
    printf '%s\n' "${readbacks[@]}" > "$out/readbacks"
    for entry in "${readbacks[@]}"; do
        i=$((i + 1))
        devices+=(-chardev "null,id=port$i,logfile=$out/written,logappend=on"
                  -device "isa-debugcon,iobase=${entry%=*},chardev=port$i,readback=${entry#*=}")
    done
    devices+=(-chardev null,id=marker -device "isa-debugcon,iobase=$marker_port,chardev=marker")
    local cpu=max
    [ "$accel" = kvm ] && cpu=host
    local begin=$(date +%s.%N)
    timeout "$limit" qemu-system-x86_64 -M pc -accel "$accel" -cpu "$cpu" -m 128 -smp "$cpus" \
        -nodefaults -display none -no-reboot \
        -kernel "$kernel_image" -initrd "$initrd" \
        -append "console=ttyS0 quiet panic=-1 kdrvm=$name $append" \
        -serial "file:$out/console" -serial "file:$out/serial" \
        "${devices[@]}" \
        -d trace:memory_region_ops_read,trace:memory_region_ops_write -D "$out/raw.trace" \
        > "$out/qemu.log" 2>&1 || true
    boot_seconds=$(seconds_since "$begin")
    # The I/O port accesses from the first case on (a marker write), as
    # "read PORT VALUE" / "write PORT VALUE"; under lockdown, where no marker
    # can be written, those at the board's ports during the whole boot.
    awk -v marker="$marker_port" -v whole="$([ "$name" = lockdown ] && echo 1 || echo 0)" '
        function hex(text,   n, i) {
            n = 0
            for (i = 3; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
            return n
        }
        /memory_region_ops_(read|write) / {
            line = $0; sub(/^.*memory_region_ops_/, "", line)
            split(line, f, " ")
            # f: dir cpu N mr P addr A value V size S name N
            if (length(f[7]) > 6) next            # memory, not an I/O port
            if (hex(f[7]) == hex(marker) && f[1] == "write") {
                if (hex(f[9]) == 0) exit                # after the last case
                on = 1
            }
            if (!on && !whole) next
            port = hex(f[7])
            if (whole && !((port >= 768 && port <= 772) || (port >= 784 && port <= 788))) next
            printf "%s 0x%03x 0x%02x\n", f[1], hex(f[7]), hex(f[9])
        }' "$out/raw.trace" > "$out/io.trace"
    rm -f "$out/raw.trace"
    sed -n '/^=== results/,/^=== end/p' "$out/serial" | tr -d '\r' | sed '1d;$d' | base64 -d 2>/dev/null |
        tar -xz -C "$out" 2>/dev/null || true
    [ -f "$out/log" ]
}

# KVM where a boot with it comes up (the first main boot tells, and its
# verdict is kept); a nested hypervisor may offer /dev/kvm and hang.
accel=tcg main_booted=
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    verdict=$work/kvm.$kernel_name
    if ! [ -f "$verdict" ]; then
        if boot main kvm 15 ""; then echo kvm > "$verdict"; main_booted=1; else echo tcg > "$verdict"; fi
    fi
    accel=$(cat "$verdict")
    [ "$accel" = kvm ] || note "a boot under KVM does not come up here: TCG"
elif [ -e /dev/kvm ]; then
    read -r kvm_owner kvm_group kvm_mode < <(stat -c '%U %G %a' /dev/kvm)
    why="$(id -un) may not read and write /dev/kvm ($kvm_owner:$kvm_group $(printf '%04o' "0$kvm_mode"))"
    [ $((0$kvm_mode & 060)) = $((060)) ] && why="$why; the members of the group $kvm_group may"
    note "TCG, not KVM: $why"
else
    note "TCG, not KVM: there is no /dev/kvm here (no hardware virtualization, or the module kvm is not loaded)"
fi
note "accelerator $accel"
if [ -z "$main_booted" ] && ! boot main "$accel" 120 ""; then
    echo "vm: the main boot produced no results; QEMU said:" >&2
    head -20 "$work/main/qemu.log" >&2
    echo "vm: console:" >&2
    tail -20 "$work/main/console" >&2
    exit 1
fi
main_seconds=$boot_seconds
note "main boot: $main_seconds s"
boot lockdown "$accel" 120 "lockdown=integrity" || { echo "vm: the lockdown boot produced no results" >&2; tail -20 "$work/lockdown/console" >&2; exit 1; }
note "lockdown boot: $boot_seconds s"
boot edge "$accel" 120 "" || { echo "vm: the boot with the extreme bytes produced no results" >&2; tail -20 "$work/edge/console" >&2; exit 1; }
note "boot with the extreme bytes: $boot_seconds s"
boot access "$accel" 120 "" || { echo "vm: the boot of the access set-up produced no results" >&2; tail -20 "$work/access/console" >&2; exit 1; }
note "boot of the access set-up: $boot_seconds s"
boot together "$accel" 120 "" || { echo "vm: the boot with two callers at once produced no results" >&2; tail -20 "$work/together/console" >&2; exit 1; }
note "boot with two callers at once: $boot_seconds s"

# --- Checking ----------------------------------------------------------------------
exec "$here/check.sh" "$build" "$work" "$marker_port" "$started"
