#!/bin/sh
# Functions added behind q35's empty root ports once the system runs: the
# bus "rescan" file finds them and places every BAR inside its port's
# windows, and lspci shows none unassigned; a function's "remove" file
# takes it away until the next rescan.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
export PATH=/usr/bin:/bin
WANT="0x8086:0x10d3 0x1234:0x11e8"
ids() { echo "$($B cat $1/vendor):$($B cat $1/device)"; }
echo pci-rescan-ready
# The runner adds e1000e behind rp3 and edu behind rp4 through the monitor
# once the line above showed; rescans repeat until both are found.
n=0
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  echo 1 >/sys/bus/pci/rescan
  n=0
  for d in /sys/bus/pci/devices/*; do
    case " $WANT " in *" $(ids $d) "*) n=$((n + 1)) ;; esac
  done
  [ $n -eq 2 ] && break
  $B sleep 1
done
echo hot-added $n
for d in /sys/bus/pci/devices/*; do
  id=$(ids $d)
  case " $WANT " in *" $id "*) ;; *) continue ;; esac
  port=$($B basename $($B dirname $($B readlink -f $d)))
  # The port's windows: resource lines 14 to 16.
  placed=0
  outside=0
  line=0
  while read s e f; do
    line=$((line + 1))
    [ $line -le 7 ] && [ $((f)) -ne 0 ] || continue
    ok=0
    while read ws we wf; do
      [ $((wf)) -ne 0 ] && [ $((s)) -ge $((ws)) ] && [ $((e)) -le $((we)) ] && ok=1
    done <<EOW
$($B sed -n '14,16p' /sys/bus/pci/devices/$port/resource)
EOW
    if [ $ok -eq 1 ]; then placed=$((placed + 1)); else outside=$((outside + 1)); echo "outside $id $line $s $e"; fi
  done <$d/resource
  echo "bars-inside $id placed $placed outside $outside"
  slot=$($B basename $d)
  echo "lspci-unassigned $id $(lspci -v -s ${slot#0000:} | $B grep -c unassigned)"
done
# The function's own "remove" file takes it away, and the bus "rescan"
# file finds it again.
for d in /sys/bus/pci/devices/*; do
  [ "$(ids $d)" = 0x1234:0x11e8 ] || continue
  echo 1 >$d/remove
  [ -e $d ] && echo "removed 0x1234:0x11e8 still-there" || echo "removed 0x1234:0x11e8 gone"
  echo 1 >/sys/bus/pci/rescan
  [ -e $d ] && [ "$(ids $d)" = 0x1234:0x11e8 ] && echo "rescanned 0x1234:0x11e8 back"
done
echo pci-rescan-done
