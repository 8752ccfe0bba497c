#!/bin/sh
# What the crafted-TCP rig's guest writes to each connection on port 5002.
echo hello
/bin/busybox sleep 5
