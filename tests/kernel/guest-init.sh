#!/bin/busybox sh
# /init of the kernel-test guest. It loads the USB gadget, USB host and 9p modules, mounts
# the host's root read-only and the run's output folder writable (both at the host's own
# paths), and runs the script named by vyn_script= on the kernel command line chrooted into
# the host's root, so the guest runs the host's own programs and libraries. The script's
# status goes to the console as "VYN-GUEST-STATUS <n>", then the guest powers off.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say () { echo "vyn-guest: $*" > /dev/console; }
finish ()
{
    sync
    echo "VYN-GUEST-STATUS $1" > /dev/console
    reboot -f
}

while read -r module parameters; do
    modprobe "$module" $parameters || say "cannot load $module"
done < /etc/vyn-modules

host=/host
mkdir -p $host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot $host || finish 90
# /tmp stays the host's (read-only): the checkout may live there. Scratch space is in /run.
mount -t tmpfs tmpfs $host/run
mkdir -p $host/run/home $host/run/tmp
chmod 1777 $host/run/tmp
mount -t devtmpfs devtmpfs $host/dev
mount -t proc proc $host/proc
mount -t sysfs sysfs $host/sys
mount -t configfs configfs $host/sys/kernel/config
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out "$host$vyn_out" || finish 91

# The host's own udev rules, plus the one under test.
mount -t tmpfs tmpfs $host/etc/udev/rules.d

chroot $host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/run/home TMPDIR=/run/tmp \
    /bin/sh "$vyn_script" "$vyn_out" > /dev/console 2>&1 < /dev/null
finish $?
