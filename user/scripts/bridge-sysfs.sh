#!/bin/sh
# The sysfs files of br0 (port eth0): spanning-tree state read and written,
# the port links, a port's path cost, value rules of group_fwd_mask,
# forward_delay and group_addr, an empty backup port, whole-record reads of
# brforward (eth0's local entries in VLANs 0 and 1, port 1), a port renamed
# under brif, and writes refused to a user without network administration
# rights even where the file mode lets it open.
B=/bin/busybox
$B mkdir -p /proc /sys /etc /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
f=0
mk() { "$@" || f=$((f + 1)); }
mk $B ip link add br0 type bridge
mk $B ip link set eth0 master br0
echo "bridge-made $f"
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'user:x:1000:1000:user:/:/bin/sh' >>/etc/passwd
echo 'root:x:0:' >/etc/group
echo 'user:x:1000:' >>/etc/group
S=/sys/class/net/br0/bridge
P=/sys/class/net/eth0/brport
echo "stp_state $($B cat $S/stp_state)"
echo 1 >$S/stp_state
echo "stp_write $?"
echo "stp_state $($B cat $S/stp_state)"
echo 0 >$S/stp_state
echo "brif $($B ls /sys/class/net/br0/brif)"
echo "brif_target $($B ls /sys/class/net/br0/brif/eth0/path_cost)"
echo "port_bridge $($B readlink $P/bridge | $B sed 's,.*/,,')"
echo "path_cost $($B cat $P/path_cost)"
echo 33 >$P/path_cost
echo "path_cost $($B cat $P/path_cost)"
echo 0x4000 >$S/group_fwd_mask
echo "mask_write $? $($B cat $S/group_fwd_mask)"
echo 4 >$S/group_fwd_mask 2>/dev/null
echo "mask4_write $? $($B cat $S/group_fwd_mask)"
echo abc >$S/forward_delay 2>/dev/null
echo "fd_abc $? $($B cat $S/forward_delay)"
echo 01:80:c2:00:00:02 >$S/group_addr 2>/dev/null
echo "ga02 $? $($B cat $S/group_addr)"
echo 01:80:c2:00:00:0e >$S/group_addr
echo "ga0e $? $($B cat $S/group_addr)"
echo "bridge_id $($B cat $S/bridge_id)"
echo "backup [$($B cat $P/backup_port)]"
echo "brforward_len $($B cat /sys/class/net/br0/brforward | $B wc -c)"
echo "brforward_rec $($B dd if=/sys/class/net/br0/brforward bs=16 count=1 2>/dev/null | $B od -An -tx1 -v -N8)"
$B dd if=/sys/class/net/br0/brforward of=/dev/null bs=8 skip=1 count=1 2>/tmp/dd.txt
echo "brforward_at8 $?"
$B cat /tmp/dd.txt
$B chmod 0666 $S/stp_state $P/path_cost
$B su -s /bin/sh user -c "echo 1 >$S/stp_state" 2>/tmp/su.txt
echo "unpriv_stp $? $($B cat $S/stp_state)"
$B cat /tmp/su.txt
$B su -s /bin/sh user -c "echo 5 >$P/path_cost" 2>/tmp/su.txt
echo "unpriv_cost $? $($B cat $P/path_cost)"
$B cat /tmp/su.txt
$B ip link set eth0 name lan0
echo "renamed $($B ls /sys/class/net/br0/brif)"
# A bridge made over routing netlink gets its files at registration and
# loses them with its device.
$B ip link add br1 type bridge
echo "br1 $? $($B cat /sys/class/net/br1/bridge/stp_state) [$($B ls /sys/class/net/br1/brif)]"
$B ip link del br1
echo "br1-gone $? $($B ls /sys/class/net | $B grep -c br1)"
echo bridge-sysfs-done
