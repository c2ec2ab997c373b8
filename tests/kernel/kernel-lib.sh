# Helpers of the real-kernel tests: a QEMU guest (TCG, no KVM needed) that boots Debian's
# kernel with a small busybox initramfs, sees the host's root read-only over 9p and writes
# into one host folder. Sourced by the test scripts.
#
# Environment: VYN_TEST_KERNEL_DIR, the folder tools/fetch-test-kernel.sh fills (the kernel
# package unpacked, modules.dep made); defaults to /var/cache/vyn-test-kernel.

kernel_dir="${VYN_TEST_KERNEL_DIR:-/var/cache/vyn-test-kernel}"
kernel_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# What the guest loads before it runs anything: the gadget side (dummy_hcd offers a UDC and
# the host controller it is plugged into), the host side's HID driver, and 9p over virtio.
guest_modules=(dummy_hcd libcomposite usb_f_hid usbhid hid_generic virtio_pci 9pnet_virtio 9p)

kernel_fail () { echo "FAIL: $*" >&2; exit 1; }

# kernel_image: the kernel to boot (the uncompressed one when there, as it boots faster), or
# empty when tools/fetch-test-kernel.sh has not run.
kernel_image ()
{
    ls "$kernel_dir"/root/boot/vmlinux-* "$kernel_dir"/root/boot/vmlinuz-* 2>/dev/null | head -n 1
}

# build_initramfs <file>: busybox, the init script and the closure of guest_modules.
build_initramfs ()
{
    local out="$1" image release moddir tree module path
    image="$(kernel_image)"
    [ -n "$image" ] || kernel_fail "no test kernel in $kernel_dir (tools/install-deps.sh test fetches it)"
    release="${image##*/vmlinu[xz]-}"
    moddir="$kernel_dir/root/lib/modules/$release"
    [ -f "$moddir/modules.dep" ] || kernel_fail "no modules.dep in $moddir"

    tree="$(mktemp -d)"
    mkdir -p "$tree"/{bin,dev,proc,sys,etc,host,lib/modules/"$release"}
    cp /bin/busybox "$tree/bin/busybox"
    readelf -d "$tree/bin/busybox" | grep -q NEEDED && kernel_fail "/bin/busybox is not the static one (busybox-static)"
    cp "$kernel_lib_dir/guest-init.sh" "$tree/init"
    chmod 755 "$tree/init" "$tree/bin/busybox"
    printf '%s\n' "${guest_modules[@]}" > "$tree/etc/vyn-modules"

    # modules.dep names each module with everything it needs, so one line per wanted module
    # is the whole closure.
    local wanted=()
    for module in "${guest_modules[@]}"; do
        local line
        line="$(grep -E "/${module//_/[_-]}\.ko(\.[a-z]+)?:" "$moddir/modules.dep")" \
            || kernel_fail "module $module is not in $release"
        wanted+=(${line/:/})
    done
    for path in $(printf '%s\n' "${wanted[@]}" | sort -u); do
        mkdir -p "$tree/lib/modules/$release/$(dirname "$path")"
        cp "$moddir/$path" "$tree/lib/modules/$release/$path"
    done
    cp "$moddir"/modules.{dep,alias,symbols,builtin,order} "$tree/lib/modules/$release/" 2>/dev/null || true

    (cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null) > "$out" || kernel_fail "cannot pack the initramfs"
    rm -rf "$tree"
}

# run_guest <initramfs> <guest script> <output folder> <seconds>: boots the guest, which runs
# the script (chrooted into the host's root, as root) with the output folder as its argument.
# The console goes to <output folder>/console.log. Returns the script's status; 124 when the
# guest did not end within the bound (QEMU is then killed), 125 when it ended without status.
run_guest ()
{
    local initramfs="$1" script="$2" out="$3" seconds="$4" status
    local log="$out/console.log"
    timeout -k 5 "$seconds" qemu-system-x86_64 \
        -accel tcg -machine q35 -cpu max -smp 1 -m 768 \
        -nodefaults -nographic -no-reboot -monitor none -serial stdio -nic none \
        -kernel "$(kernel_image)" -initrd "$initramfs" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1 vyn_script=$script vyn_out=$out" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs local,path="$out",mount_tag=out,security_model=none \
        < /dev/null > "$log" 2>&1
    status=$?
    [ $status -eq 124 ] || [ $status -eq 137 ] && { echo "guest did not end within ${seconds}s" >&2; return 124; }
    status="$(sed -n 's/^VYN-GUEST-STATUS \([0-9]*\).*/\1/p' "$log" | tail -n 1)"
    [ -n "$status" ] || return 125
    return "$status"
}
