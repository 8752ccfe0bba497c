#!/bin/sh
# Out-of-memory cases, run by busybox sh as the first program at 64 MiB.
#   hog:   the anonymous hog is killed; bash answers after it.
#   spare: a bash with oom_score_adj -1000 runs the hog at -999, a score
#          below the shell's own were the shell not exempt: the hog is killed.
#   tmpfs: a tmpfs of twice the memory, in the writer's own mount
#          namespace, is filled until the write fails or the writer is
#          killed; the mount and its pages go with the writer.
B=/bin/busybox
export PATH=/bin
$B mkdir -p /proc /mnt
$B mount -t proc proc /proc
case $1 in
hog)
  /t/hog
  echo "hog-status=$?"
  /bin/bash -c 'echo bash answers'
  ;;
spare)
  /bin/bash -c 'echo -1000 > /proc/self/oom_score_adj
    /bin/bash -c "echo -999 > /proc/self/oom_score_adj; exec /t/hog"
    echo "shell spared, hog status $?"'
  ;;
tmpfs)
  # In a mount namespace of its own: the tmpfs goes with its writer.
  $B unshare -m sh -c "$B mount -t tmpfs -o size=128m tmpfs /mnt && exec yes > /mnt/f"
  echo "yes-ended $?"
  ;;
esac
