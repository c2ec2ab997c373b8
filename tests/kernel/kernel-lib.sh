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

# How many UDCs (dummy_udc.N), each with its own host controller and root port, dummy_hcd
# gives: a test that plugs in several gadgets at once sets this before kernel_run_cases.
guest_dummy_hcd_count=1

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
    # One module a line, with its parameters after it.
    printf '%s\n' "${guest_modules[@]}" | sed "s/^dummy_hcd\$/dummy_hcd num=$guest_dummy_hcd_count/" > "$tree/etc/vyn-modules"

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

#------------------------------------------------------------------------------
# The host side of one test: its folders, the guest run and the checks of what it left.

# kernel_require_environment <variable...>: fails unless each is set, as CTest sets them.
kernel_require_environment ()
{
    local variable
    for variable in "$@"; do
        [ -n "${!variable:-}" ] || kernel_fail "$variable is not set (run through ctest)"
    done
}

# kernel_prepare_run <name>: an empty folder $work for the run under KERNEL_TEST_WORK_DIR,
# with the output folder $out that the guest writes into.
kernel_prepare_run ()
{
    kernel_require_environment KERNEL_TEST_WORK_DIR
    kernel_run_name="$1"
    work="$KERNEL_TEST_WORK_DIR/$kernel_run_name"
    out="$work/out"
    rm -rf "$work"
    mkdir -p "$out"
}

# kernel_run_cases <guest script> <seconds>: boots the guest to run the script on $out, leaves
# a copy of $out in KERNEL_TEST_ARTEFACT_DIR, and fails unless the script ended with status 0.
kernel_run_cases ()
{
    local script="$1" seconds="$2" started guest_status
    build_initramfs "$work/initramfs.cpio"
    started=$SECONDS
    run_guest "$work/initramfs.cpio" "$script" "$out" "$seconds"
    guest_status=$?
    echo "guest ran $(( SECONDS - started )) s, status $guest_status"

    if [ -n "${KERNEL_TEST_ARTEFACT_DIR:-}" ]; then
        rm -rf "$KERNEL_TEST_ARTEFACT_DIR/$kernel_run_name"
        mkdir -p "$KERNEL_TEST_ARTEFACT_DIR"
        cp -r "$out" "$KERNEL_TEST_ARTEFACT_DIR/$kernel_run_name"
    fi

    if [ $guest_status -ne 0 ]; then
        tail -n 40 "$out/console.log"
        kernel_fail "the guest's cases did not run through (status $guest_status)"
    fi
}

# check <what> <command...>: runs the command and counts it as passed or failed.
passed=0
failed=0
check ()
{
    local what="$1"
    shift
    if "$@"; then
        passed=$(( passed + 1 ))
        echo "ok: $what"
    else
        failed=$(( failed + 1 ))
        echo "FAIL: $what"
    fi
}

# What the guest's cases left in $out: a case's exit status, two files' bytes the same, the
# blocks a gadget's device side put together (its log gadget-<name>.log).
status_of () { cat "$out/$1.status" 2>/dev/null; }
same_bytes () { cmp -s "$1" "$2"; }
blocks_received () { grep -c '^block ' "$out/gadget-$1.log"; }

# checks_result: the tally; fails when any check failed.
checks_result ()
{
    echo "$passed passed, $failed failed"
    [ $failed -eq 0 ]
}
