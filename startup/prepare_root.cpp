// The root device: the "root=" family of start-up words, root names turned
// into device numbers, and the mount of the root device on "/root" moved
// onto "/" when the initial RAM filesystem has no init program.
#include "nolvo/kernel.h"
#include "nolvo/async.h"
#include "nolvo/bootparam.h"
#include "nolvo/ctype.h"
#include "nolvo/dcache.h"
#include "nolvo/device.h"
#include "nolvo/fs.h"
#include "nolvo/fs_struct.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/initramfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/panic.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/startup.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "boot_services.h"

// Picks the root device from the start-up words or the boot block, mounts it and makes it the new
// "/". Option values wait in shared static variables until prepare_root reads them, so the command
// line must be parsed first. A root name normally becomes a device number through name_to_dev_t,
// where 0 means not found, and that number backs the /dev/root node. mount_root_by_name then tries
// one filesystem type after another. do_mount_root leaves the working directory inside the new
// root, which the closing move and chroot depend on.
static constexpr u32 mkdev(u32 ma, u32 mi) { return (ma << 20) | mi; }
// Undoes mkdev: 0x800001 splits into major 8 (top 12 bits) and minor 1 (low 20 bits).
static constexpr u32 dev_major(u32 dev) { return dev >> 20; }
static constexpr u32 dev_minor(u32 dev) { return dev & 0xfffff; }

static __initdata char root_name_text[64];
static __initdata char *root_fs_types;
static __initdata char *root_mount_options;
static __initdata int root_wait_seconds;
static __initdata bool root_wait_forever;
static __initdata unsigned int root_mnt_flags = MS_RDONLY | MS_SILENT;
static __initdata u32 root_dev_number;
// Set once the boot block's device number has been used, so it is read at most once.
static __initdata bool root_dev_taken;
static __initdata bool initrd_node_wanted = true;
// The root name in messages: "root=" without a leading "/dev/".
static __initdata const char *root_shown_name = root_name_text;

static int __init root_dev_setup(char *line) {
  strlcpy(root_name_text, line, sizeof(root_name_text));
  return 1;
}
__setup("root=", root_dev_setup);

static int __init fs_names_setup(char *str) {
  // Keeps a pointer into the option text, not a copy, so that text must stay in place until the
  // mount.
  root_fs_types = str;
  return 1;
}
__setup("rootfstype=", fs_names_setup);

bool __init root_wants_tmpfs(void) {
  // Without "root=", a missing type list or one containing "tmpfs" anywhere gives true:
  // "ext4,tmpfs" qualifies, "ext4" does not.
  return !root_name_text[0] && (!root_fs_types || strstr(root_fs_types, "tmpfs"));
}

static int __init root_data_setup(char *str) {
  root_mount_options = str;
  return 1;
}
__setup("rootflags=", root_data_setup);

static int __init root_delay_setup(char *str) {
  root_wait_seconds = (int)simple_strtoul(str, nullptr, 10);
  return 1;
}
__setup("rootdelay=", root_delay_setup);

static int __init rootwait_setup(char *str) {
  // Text after the word means another option, so the wait flag stays untouched.
  if (*str) return 0;
  root_wait_forever = true;
  return 1;
}
__setup("rootwait", rootwait_setup);

// "ro" or "rw" on the command line; the boot block's flag decides only without them.
static bool root_mode_given;
static int __init readonly_setup(char *str) {
  // "root=..." also starts with "ro"; the leftover text makes this return 0 without changing the
  // mode. Of several "ro" and "rw" words, the last one handled wins.
  if (*str) return 0;
  root_mnt_flags |= MS_RDONLY;
  root_mode_given = true;
  return 1;
}
static int __init readwrite_setup(char *str) {
  if (*str) return 0;
  root_mnt_flags &= ~MS_RDONLY;
  root_mode_given = true;
  return 1;
}
__setup("ro", readonly_setup);
__setup("rw", readwrite_setup);

static int __init load_ramdisk_setup(char *str) {
  pr_warn("ignoring the deprecated load_ramdisk= option\n");
  return 1;
}
__setup("load_ramdisk=", load_ramdisk_setup);

static int __init no_initrd_setup(char *str) {
  // Only suppresses the /dev/ram node; prepare_root removes /initrd.image either way.
  initrd_node_wanted = false;
  return 1;
}
__setup("noinitrd", no_initrd_setup);

// ---- device names -------------------------------------------------------------------------------

static int __init match_part_uuid(struct device *dev, const void *data) {
  const char *uuid = (const char *)data;
  struct disk_part *part = dev_to_part(dev);
  // The type test comes first because part is meaningful only for a partition device; nothing is
  // read through it before that.
  if (dev->type != &partition_device_type || !part->meta) return 0;
  return !strncasecmp(uuid, part->meta->uuid, strlen(uuid));
}

static int __init match_part_label(struct device *dev, const void *data) {
  struct disk_part *part = dev_to_part(dev);
  if (dev->type != &partition_device_type || !part->meta) return 0;
  // Unlike the identifier match, this needs the whole label in the same case.
  return !strcmp((const char *)data, part->meta->volume_name);
}

// The partition whose unique identifier starts with `uuid` (any case), or
// the one `offset` numbers after it on the same disk; 0 when none.
static u32 __init partition_by_uuid(const char *uuid, int offset) {
  struct device *dev = class_find_device(&block_class, nullptr, uuid, match_part_uuid);
  if (!dev) return 0;
  u32 res = dev->devt;
  if (offset) {
    // The parent disk and partition number are read through dev, so its reference is dropped only
    // after this lookup. With offset 2, a match on partition 1 yields partition 3; the neighbour's
    // own reference is put once its number is copied.
    struct disk_part *part = disk_part_by_index(dev_to_disk(dev->parent), dev_to_part(dev)->number + offset);
    res = part ? part->dev.devt : 0;
    if (part) put_device(&part->dev);
  }
  put_device(dev);
  return res;
}

static u32 __init partition_by_label(const char *label) {
  struct device *dev = class_find_device(&block_class, nullptr, label, match_part_label);
  if (!dev) return 0;
  u32 res = dev->devt;
  put_device(dev);
  return res;
}

static u32 __init devt_from_partuuid(const char *uuid_str) {
  char uuid[64];
  const char *slash = strchr(uuid_str, '/');
  size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
  int offset = 0;
  // The identifier must be non-empty and leave room for the terminating zero, so 63 characters is
  // the longest accepted.
  if (len == 0 || len >= sizeof(uuid)) goto clear_root_wait;
  if (slash) {
    char c = 0;
    // Exactly "PARTNROFF=%d" may follow.
    if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1) goto clear_root_wait;
  }
  memcpy(uuid, uuid_str, len);
  uuid[len] = 0;
  return partition_by_uuid(uuid, offset);
clear_root_wait:
  pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
  // A malformed identifier can never start to match, so waiting for it would loop forever.
  // prepare_root resolves the name once before testing this flag, so clearing it here prevents the
  // wait.
  if (root_wait_forever) {
    pr_err("Disabling rootwait; root= is invalid.\n");
    root_wait_forever = false;
  }
  return 0;
}

static u32 __init devt_from_devnum(const char *name) {
  unsigned int maj, min, offset;
  char *p, dummy;
  // The trailing %c detects leftovers: "8:1" converts two fields and passes, "8:1x" converts three
  // and fails. The second form accepts a third number, which is then ignored.
  if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
      sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
    // Larger values would spill out of mkdev's 12-bit and 20-bit fields.
    if (maj >= (1u << 12) || min >= (1u << 20)) return 0;
    return mkdev(maj, min);
  }
  // A plain hexadecimal number: "801" gives 8:1, and "100801" gives 8:257 because the high bits
  // extend the minor.
  unsigned long v = simple_strtoul(name, &p, 16);
  if (*p || p == name) return 0;
  // The old 16-bit form: major in bits 8-19, minor in bits 0-7 and 20-31.
  return mkdev((u32)((v >> 8) & 0xfff), (u32)((v & 0xff) | ((v >> 12) & 0xfff00)));
}

static u32 __init devt_from_devname(const char *name) {
  char s[32];
  // Leaves room for the terminating zero in s.
  if (strlen(name) > 31) return 0;
  strcpy(s, name);
  for (char *p = s; *p; p++)
    if (*p == '/') *p = '!';
  // The full name is tried as a disk first, since a disk's own name may end in digits.
  u32 dev = blk_find_devt_by_name(s, 0);
  if (dev) return dev;
  // Trailing digits are a partition number: "sda1", or "mmcblk0p2".
  char *p = s + strlen(s);
  while (p > s && isdigit(p[-1])) p--;
  // Gives up when the name is all digits, has no trailing digits, or has a number starting with 0,
  // such as "sda01".
  if (p == s || !*p || *p == '0') return 0;
  int part = (int)simple_strtoul(p, nullptr, 10);
  char c = *p;
  *p = '\0';
  dev = blk_find_devt_by_name(s, part);
  if (dev) return dev;
  *p = c;
  // "mmcblk0p2" was first tried as disk "mmcblk0p"; here the "p" goes too, leaving "mmcblk0" and
  // partition 2. The length test keeps p[-2] inside the buffer.
  if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p') return 0;
  p[-1] = '\0';
  return blk_find_devt_by_name(s, part);
}

u32 __init name_to_dev_t(const char *name) {
  if (strncmp(name, "PARTUUID=", 9) == 0) return devt_from_partuuid(name + 9);
  if (strncmp(name, "PARTLABEL=", 10) == 0) return partition_by_label(name + 10);
  if (strncmp(name, "/dev/", 5) != 0) return devt_from_devnum(name);
  name += 5;
  // These numbers name no disk but are non-zero, so prepare_root does not wait for a device.
  if (strcmp(name, "nfs") == 0) return mkdev(0, 255);
  if (strcmp(name, "cifs") == 0) return mkdev(0, 254);
  if (strcmp(name, "ram") == 0) return mkdev(1, 0);
  return devt_from_devname(name);
}

// ---- mounting the root --------------------------------------------------------------------------

static bool device_probe_in_progress(void) { return driver_probe_done() != 0; }

// Turns "ext4,xfs" into "ext4", "xfs" and an empty string, each zero-terminated; the empty string
// ends the caller's walk.
static void __init split_fs_names(char *page, size_t size, const char *names) {
  // Copying at most size - 2 characters keeps the second terminator, at n + 1, inside the page.
  strlcpy(page, names, size - 1);
  page[size - 1] = '\0';
  size_t n = strlen(page);
  page[n + 1] = '\0';
  for (char *p = page; *p; p++)
    if (*p == ',') *p = '\0';
}

static void __init printk_all_partitions(void) { print_all_partitions(); }

static int __init do_mount_root(const char *name, const char *fs, unsigned int flags, const char *data) {
  char *data_page = nullptr;
  if (data) {
    data_page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!data_page) return -ENOMEM;
    strlcpy(data_page, data, PAGE_SIZE);
  }
  int ret = init_mount(name, "/root", fs, flags, data_page);
  if (!ret) {
    init_chdir("/root");
    // The working directory is now the mounted root, so its superblock supplies the actual device
    // number and type.
    struct super_block *s = current_task->fs->pwd.dentry->d_sb;
    root_dev_number = s->s_dev;
    pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
            sb_rdonly(s) ? " readonly" : "", dev_major(root_dev_number), dev_minor(root_dev_number));
  }
  kfree(data_page);
  return ret;
}

static void __init mount_root_by_name(const char *name, unsigned int flags) {
  char b[32];
  snprintf(b, sizeof(b), "unknown-block(%u,%u)", dev_major(root_dev_number), dev_minor(root_dev_number));
  char *fs_names = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
  if (!fs_names) panic("VFS: Unable to mount root fs on %s", b);
  if (root_fs_types)
    split_fs_names(fs_names, PAGE_SIZE, root_fs_types);
  else
    filesystems_bdev_names(fs_names, PAGE_SIZE);
  for (;;) {
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
      int err = do_mount_root(name, p, flags, root_mount_options);
      if (!err) {
        kfree(fs_names);
        return;
      }
      // These two errors move on to the next type; any other stops the boot, since another type is
      // not expected to help.
      if (err == -EACCES || err == -EINVAL) continue;
      printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_shown_name, b, err);
      printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
      printk_all_partitions();
      panic("VFS: Unable to mount root fs on %s", b);
    }
    // After a full writable pass fails, the list is walked once more read-only; a read-only pass
    // that fails ends in the panic.
    if (flags & MS_RDONLY) break;
    flags |= MS_RDONLY;
  }
  printk("List of all partitions:\n");
  printk_all_partitions();
  printk("No filesystem could mount root, tried: ");
  for (char *p = fs_names; *p; p += strlen(p) + 1) printk(KERN_CONT " %s", p);
  printk(KERN_CONT "\n");
  panic("VFS: Unable to mount root fs on %s", b);
}

void __init prepare_root(void) {
  // The default is read-only; a zero boot-block flag makes it writable only if neither "ro" nor
  // "rw" was given.
  if (!root_mode_given && !boot_block.root_flags) root_mnt_flags &= ~MS_RDONLY;
  if (root_wait_seconds) {
    pr_info("Waiting %d sec before mounting root device...\n", root_wait_seconds);
    msleep((unsigned int)root_wait_seconds * 1000);
  }
  wait_for_device_probe();
  const char *root_name = root_name_text;
  if (root_name_text[0]) {
    // These names are handed to the mount directly, with no device number, node or wait.
    if (!strncmp(root_name, "mtd", 3) || !strncmp(root_name, "ubi", 3)) {
      mount_root_by_name(root_name, root_mnt_flags);
      goto out;
    }
    root_dev_number = name_to_dev_t(root_name);
    // Shortens only the name for messages; the wait loop below still passes root_name_text,
    // because name_to_dev_t needs the "/dev/" prefix.
    if (!strncmp(root_name, "/dev/", 5)) root_name += 5;
    root_shown_name = root_name;
  } else if (!root_dev_taken) {
    root_dev_taken = true;
    // The boot block holds major and minor in one byte each: 0x0801 becomes 8:1.
    root_dev_number = mkdev(boot_block.root_dev >> 8, boot_block.root_dev & 0xff);
  }
  // The old RAM-disk step: it only leaves its node behind.
  if (initrd_node_wanted) init_mknod("/dev/ram", S_IFBLK | 0600, mkdev(1, 0));
  init_unlink("/initrd.image");
  if (root_dev_number == 0 && root_wait_forever) {
    // Polls every 5 ms; the name is looked up only when no probe is in progress.
    pr_info("Waiting for root device %s...\n", root_name);
    while (device_probe_in_progress() || (root_dev_number = name_to_dev_t(root_name_text)) == 0) msleep(5);
    async_synchronize_full();
  }
  {
    // Clears any old node first, as creating one over an existing name would fail.
    init_unlink("/dev/root");
    int err = init_mknod("/dev/root", S_IFBLK | 0600, root_dev_number);
    if (err < 0) pr_emerg("Failed to create /dev/root: %d\n", err);
    mount_root_by_name("/dev/root", root_mnt_flags);
  }
out:
  // "." is the new root, entered by do_mount_root. It is moved over "/" first, then chroot makes
  // it the starting point for absolute paths.
  init_move_mount(".", "/");
  init_chroot(".");
}
