# shellcheck shell=bash
# Making and booting a Debian 12 machine in qemu with the Debian package built
# from this tree installed, for the scripts that run it on a system of its
# own (scripts/vm-test.sh, bench/million.sh). The machine runs SHARE/guest.sh
# from a 9p share once it is up and powers itself off when that ends.
# Sourced after debian-root.sh; needs root (debootstrap, chroot, mkfs.ext4 -d).

# Makes WORK/root a Debian 12 root for the machine: the kernel, systemd as
# init, what the package DEB depends on and PACKAGES (comma-separated, may be
# empty); the machine has no network to fetch anything with. Puts the kernel
# and an initramfs beside it (WORK/vmlinuz, WORK/initrd.img), installs DEB,
# and enables the unit UNIT.service (DESCRIPTION its description) that mounts
# the share on /share, runs /share/guest.sh /share and powers the machine off
# when that is done or failed. The caller may change the root before
# make_vm_image turns it into the image. Prints what went wrong and returns
# non-zero on failure.
make_vm_root() {
  local work=$1 deb=$2 packages=$3 unit=$4 description=$5
  local root=$work/root depends kernel version ramfs
  depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd,)
  # INITRD=No spares the kernel's own initramfs, which takes in most of its
  # modules and minutes to make; the one made below has only what finds the
  # root.
  INITRD=No make_debian_root "$root" "linux-image-amd64,systemd,systemd-sysv,$depends${packages:+,$packages}" ||
    { echo "cannot make a Debian root" >&2; return 1; }
  # debootstrap leaves the root's /proc mounted when something held it busy
  # as it unmounted it (a recursive grep of the tree walking through it):
  # detached here, it is gone once that lets go, and neither mkfs.ext4 -d nor
  # the removal of the root walks into it.
  if mountpoint -q "$root/proc"; then
    umount -l "$root/proc" || { echo "cannot unmount $root/proc" >&2; return 1; }
  fi
  kernel=$(readlink -f "$root/vmlinuz")
  [ -f "$kernel" ] || { echo "the root has no kernel: $(ls "$root/boot")" >&2; return 1; }
  version=${kernel##*/vmlinuz-}
  # The virtio drivers for the disk and ext4 are modules of Debian's kernel.
  ramfs=$root/tmp/initramfs
  mkdir -p "$ramfs/scripts"
  sed 's/^MODULES=.*/MODULES=list/' "$root/etc/initramfs-tools/initramfs.conf" >"$ramfs/initramfs.conf"
  printf '%s\n' virtio_pci virtio_blk ext4 >"$ramfs/modules"
  chroot "$root" mkinitramfs -d /tmp/initramfs -o /tmp/initrd.img "$version" 2>/dev/null ||
    { echo "mkinitramfs failed in the root" >&2; return 1; }
  mv "$root/tmp/initrd.img" "$work/initrd.img"
  cp "$kernel" "$work/vmlinuz"
  rm -rf "$ramfs"
  cp "$deb" "$root/tmp/"
  chroot "$root" dpkg -i "/tmp/$(basename "$deb")" >/dev/null || { echo "dpkg -i of the package failed in the root" >&2; return 1; }
  rm "$root/tmp/$(basename "$deb")"
  cat >"$root/etc/systemd/system/$unit.service" <<EOF
[Unit]
Description=$description
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'modprobe -a 9pnet_virtio 9p && mkdir -p /share && mount -t 9p -o trans=virtio,version=9p2000.L share /share && exec /bin/bash /share/guest.sh /share'
ExecStopPost=/bin/systemctl poweroff --no-block
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
EOF
  chroot "$root" systemctl enable "$unit.service" >/dev/null 2>&1 || { echo "cannot enable $unit.service in the root" >&2; return 1; }
}

# Turns WORK/root into the image WORK/image.ext4 and removes the root. The
# image has room for what the machine writes while it runs (the journal)
# besides the files; the machine boots it with -snapshot, which keeps every
# write out of the image file itself.
make_vm_image() {
  local work=$1 megabytes
  megabytes=$(($(du -sm "$work/root" | cut -f1) + 512))
  mkfs.ext4 -q -F -L root -d "$work/root" "$work/image.ext4" "${megabytes}M" >/dev/null || { echo "mkfs.ext4 -d failed" >&2; return 1; }
  rm -rf --one-file-system "$work/root"
}

# Boots the machine made in WORK under qemu's TCG with MEMORY MiB and 2
# cores, the directory SHARE as its 9p share, its console in
# WORK/console.log, and waits until it powers off, at most LIMIT seconds.
# VM_QEMU holds qemu's PID while it runs, for the caller's cleanup to end it.
# The machine has no network device. On failure prints the console's last
# lines (and SHARE/guest.log's) and what went wrong, and returns non-zero.
boot_vm() {
  local work=$1 share=$2 memory=$3 limit=$4 started
  qemu-system-x86_64 -nodefaults -display none -no-reboot \
    -accel tcg,thread=multi -cpu max -smp 2 -m "$memory" \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 quiet" \
    -drive "file=$work/image.ext4,format=raw,if=virtio" -snapshot \
    -nic none \
    -virtfs "local,path=$share,mount_tag=share,security_model=none" \
    -serial "file:$work/console.log" </dev/null >"$work/qemu.log" 2>&1 &
  VM_QEMU=$!
  started=$SECONDS
  while kill -0 "$VM_QEMU" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$limit" ]; then
      tail -n 20 "$work/console.log" >&2
      [ ! -f "$share/guest.log" ] || tail -n 20 "$share/guest.log" >&2
      echo "the machine did not power off within $limit s" >&2
      return 1
    fi
    sleep 1
  done
  if ! wait "$VM_QEMU"; then
    VM_QEMU=
    echo "qemu failed: $(cat "$work/qemu.log")" >&2
    return 1
  fi
  VM_QEMU=
}

# Ends the machine's qemu, when it still runs (for an EXIT trap).
stop_vm() {
  if [ -n "${VM_QEMU:-}" ]; then
    kill -TERM "$VM_QEMU" 2>/dev/null || true
    wait "$VM_QEMU" 2>/dev/null || true
    VM_QEMU=
  fi
}
