#!/bin/sh
# Debian's iproute2 "genl" over generic netlink: the controller lists
# itself, is found by name and by id, and describes its attribute
# policies; an unknown family is refused.
B=/bin/busybox
G=/sbin/genl
$G ctrl list
echo "list-status $?"
$G ctrl get name nlctrl
echo "get-name-status $?"
$G ctrl get id 0x10 | $B head -1
$G ctrl get name nolvo_none
echo "get-unknown-status $?"
$G ctrl policy name nlctrl
echo "policy-status $?"
echo genl-ctrl-done
