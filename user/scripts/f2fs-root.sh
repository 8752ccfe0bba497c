#!/bin/sh
# The first program of a machine whose root is the f2fs image on the IDE
# disk, mounted read-only: busybox runs from it, names resolve through its
# directories, a file reads back; the filesystem's object caches are
# reclaimable but for the post-read contexts, and the mount has its own
# inline-xattr cache.
/bin/busybox mount -t proc proc /proc
echo "root=$(/bin/busybox grep ' / ' /proc/mounts | /bin/busybox cut -d' ' -f1-4)"
echo "motd=$(/bin/busybox cat /etc/motd)"
echo "bin=$(/bin/busybox ls /bin | /bin/busybox tr '\n' ' ')"
/bin/busybox mount -t sysfs sysfs /sys
s=
for c in f2fs_inode_cache f2fs_nat_entry f2fs_free_nid f2fs_nat_entry_set f2fs_fsync_node_entry \
    f2fs_discard_entry f2fs_discard_cmd f2fs_sit_entry_set f2fs_inmem_page_entry f2fs_ino_entry \
    f2fs_inode_entry f2fs_fsync_inode_entry f2fs_extent_tree f2fs_extent_node f2fs_victim_entry \
    f2fs_bio_post_read_ctx f2fs_bio_entry_slab; do
  s="$s $(/bin/busybox cat /sys/kernel/slab/$c/reclaim_account || echo -)"
done
echo "slab-reclaim=$s"
echo "xattr-cache=$(/bin/busybox ls -d /sys/kernel/slab/f2fs_xattr_entry-8:0 2>&1)"
echo "root-done"
