#!/bin/sh
# IPv4 reassembly seen through busybox: with lo's MTU at 1500 a 4000-byte
# ping crosses as fragments both ways and is answered; the Reasm counters
# of /proc/net/snmp, sockstat's FRAG line and the fragment settings.
B=/bin/busybox
$B mkdir -p /proc /sys
$B mount -t proc proc /proc
/sbin/ip link set lo up
/sbin/ip link set lo mtu 1500
echo "lo-mtu $?"
$B ping -s 4000 -c 2 127.0.0.1
echo "ping-big $?"
# Each datagram of 4028 bytes went as three fragments.
$B awk '/^Ip:/ { n++; if (n == 1) for (i = 2; i <= NF; i++) name[i] = $i;
                 else for (i = 2; i <= NF; i++) v[name[i]] = $i }
        END { print "reasm", v["ReasmReqds"], v["ReasmOKs"], v["ReasmFails"], v["FragCreates"] }' /proc/net/snmp
$B grep FRAG /proc/net/sockstat
cd /proc/sys/net/ipv4
echo "settings $($B cat ipfrag_high_thresh ipfrag_low_thresh ipfrag_time ipfrag_max_dist ipfrag_secret_interval | $B tr '\n' ' ')"
# The thresholds bound each other.
echo 5000000 > ipfrag_low_thresh
echo "low-above-high $?"
echo 1000 > ipfrag_high_thresh
echo "high-below-low $?"
$B sysctl -w net.ipv4.ipfrag_time=5
$B sysctl net.ipv4.ipfrag_time
echo "ipv4-reassembly-done"
