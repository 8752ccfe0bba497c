#!/bin/sh
# Swap on QEMU pc's IDE disk (a host mkswap image, sda), run by busybox sh
# as the first program at 64 MiB:
#   ide:    swapon, the "swaps" listing and free; the read-ahead settings;
#           a patterned hog of 96 MiB reads back every byte; tmpfs data
#           pushed out by the hog reads back the same; compact_memory
#           moves pages while swap is in use; swapoff brings it all
#           back, and (the tmpfs data gone) a new swapon shows all of
#           the area free.
#   stress: stress-ng's page-swap stressor with verification.
B=/bin/busybox
export PATH=/bin:/usr/bin
$B mkdir -p /proc /sys /dev /mnt
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
n=0
while [ ! -e /sys/block/sda ] && [ $n -lt 100 ]; do $B sleep 0.1; n=$((n + 1)); done
$B mknod /dev/sda b 8 0
meminfo() { $B grep "^$1:" /proc/meminfo | $B tr -s ' ' | $B cut -d' ' -f2; }
$B swapon /dev/sda && echo "swapon=0"
$B cat /proc/swaps
$B free
echo "swap total=$(meminfo SwapTotal) free=$(meminfo SwapFree)"
case $1 in
ide)
  echo "vma_ra_enabled=$($B cat /sys/kernel/mm/swap/vma_ra_enabled)"
  echo yes > /sys/kernel/mm/swap/vma_ra_enabled 2>/dev/null || echo "yes refused"
  echo 0 > /sys/kernel/mm/swap/vma_ra_enabled && echo "vma_ra_enabled=$($B cat /sys/kernel/mm/swap/vma_ra_enabled)"
  echo 1 > /sys/kernel/mm/swap/vma_ra_enabled
  echo "page-cluster=$($B cat /proc/sys/vm/page-cluster)"
  /t/swap_hog 96
  echo "hog-status=$?"
  $B mount -t tmpfs -o size=32m tmpfs /mnt
  # 8 MiB: with swap off it all comes back, beside the 14 MiB of the
  # initramfs, into the 36 MiB the kernel manages at 64 MiB.
  $B dd if=/dev/urandom of=/mnt/data bs=1M count=8 2>/dev/null
  before=$($B md5sum /mnt/data | $B cut -d' ' -f1)
  /t/swap_hog 48
  echo "hog-status=$?"
  after=$($B md5sum /mnt/data | $B cut -d' ' -f1)
  [ "$before" = "$after" ] && echo "tmpfs data intact"
  /t/swap_hog 48 > /dev/null
  [ $(( $(meminfo SwapTotal) - $(meminfo SwapFree) )) -gt 0 ] && echo "swap in use before swapoff"
  vmstat() { $B grep "^$1 " /proc/vmstat | $B cut -d' ' -f2; }
  scanned=$(vmstat compact_migrate_scanned)
  echo 1 > /proc/sys/vm/compact_memory
  [ "$(vmstat compact_migrate_scanned)" -gt "$scanned" ] && echo "compact_memory scanned with swap in use"
  $B swapoff /dev/sda && echo "swapoff=0"
  echo "swap total=$(meminfo SwapTotal) free=$(meminfo SwapFree)"
  after=$($B md5sum /mnt/data | $B cut -d' ' -f1)
  [ "$before" = "$after" ] && echo "tmpfs data intact after swapoff"
  # The tmpfs data goes first: with it back in memory, reclaim may start
  # writing to the new area as soon as it is on.
  $B umount /mnt
  $B swapon /dev/sda
  total=$(meminfo SwapTotal) free=$(meminfo SwapFree)
  if [ "$total" = "$free" ] && [ "$total" != 0 ]; then echo "all of the swap free again"
  else echo "after a new swapon: total=$total free=$free"; fi
  $B swapoff /dev/sda
  ;;
stress)
  /usr/bin/stress-ng --pageswap 1 --verify --timeout 20s --metrics-brief 2>&1
  echo "stress-status=$?"
  $B swapoff /dev/sda && echo "swapoff=0"
  ;;
esac
