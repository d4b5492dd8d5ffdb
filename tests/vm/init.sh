#!/bin/busybox sh
# The guest's /init: mounts what the kernel offers, loads the modules in
# order, starts udev's daemon, makes the USB Audio Class 2 gadget with the
# interface's identity and attaches it through the USB/IP loopback, so that
# the kernel's USB audio driver makes a card of it; then runs the program
# (/guest/command) and says how it ended on the console before powering off.

/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /run /tmp /var
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
ln -s /run /var/run

finish()
{
    echo "VTR4-GUEST-EXIT: $1"
    sync
    poweroff -f
}

say()
{
    echo "vm: $*"
}

for module in $(cat /guest/modules); do
    insmod "/lib/modules/$module" || { say "cannot load $module"; finish 125; }
done

mount -t configfs configfs /sys/kernel/config
mount -t debugfs debugfs /sys/kernel/debug

/lib/systemd/systemd-udevd --daemon || { say "udev's daemon did not start"; finish 125; }
udevadm trigger --action=add
udevadm settle --timeout=20

gadget=/sys/kernel/config/usb_gadget/r4
mkdir $gadget
echo 0x17c8 > $gadget/idVendor
echo 0x700f > $gadget/idProduct
echo 0x0100 > $gadget/bcdDevice
mkdir $gadget/strings/0x409
echo "Vantrel" > $gadget/strings/0x409/manufacturer
echo "Vantrel R4" > $gadget/strings/0x409/product
echo "R4VM0001" > $gadget/strings/0x409/serialnumber
mkdir $gadget/functions/uac2.r4
for setting in p_chmask=0xf c_chmask=0xf p_srate=48000 c_srate=48000; do
    echo "${setting#*=}" > "$gadget/functions/uac2.r4/${setting%%=*}"
done
mkdir $gadget/configs/c.1
ln -s $gadget/functions/uac2.r4 $gadget/configs/c.1/
echo usbip-vudc.0 > $gadget/UDC || { say "the gadget did not bind"; finish 125; }

ip link set lo up
usbipd --device -D

attached=no
for try in $(seq 1 50); do
    if usbip attach -r 127.0.0.1 -d usbip-vudc.0 2>/dev/null; then
        attached=yes
        break
    fi
    sleep 0.2
done
[ $attached = yes ] || { say "usbip attach failed"; finish 125; }

# The audio driver's card, once udev is done with it.
card=no
for try in $(seq 1 300); do
    if grep -qs 17c8:700f /proc/asound/card*/usbid; then
        card=yes
        break
    fi
    sleep 0.1
done
[ $card = yes ] || { say "no card from the audio driver"; finish 125; }
udevadm settle --timeout=30

mkdir -m 0700 -p /run/user/0
export XDG_RUNTIME_DIR=/run/user/0 HOME=/root
mkdir -p /root
cd /guest
sh /guest/command
finish $?
