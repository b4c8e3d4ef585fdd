#!/bin/sh
# Runs the real usbmuxd in the foreground with no device, in a private mount namespace, so the machine's
# /run and lockdown folder stay untouched. Root only. Its socket is DIR/run/usbmuxd.
# Usage: real_usbmuxd.sh DIR
set -eu
dir=$1
mkdir -p "$dir/run" "$dir/lockdown" "$dir/varlib/lockdown"
# A private mount namespace needs / to be a mount point (it is not inside a plain chroot).
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "no private mount namespace can be made here" >&2
    exit 77
fi
# Where the machine has no /var/lib/lockdown to cover, a private /var/lib stands in for it.
exec unshare -m --propagation private sh -c '
    mount --bind "$1/run" /run
    if [ -d /var/lib/lockdown ]; then mount --bind "$1/lockdown" /var/lib/lockdown
    else mount --bind "$1/varlib" /var/lib; fi
    exec usbmuxd -f -v' sh "$dir"
