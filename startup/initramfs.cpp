// The initial RAM filesystem: newc cpio archives, plain or compressed,
// unpacked into the root of the mount tree by a state machine fed in
// chunks (the decompressors hand their output on piece by piece), first
// the built-in archive and then the one the boot loader loaded.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"
#include "nolvo/decompress.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/initramfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/list.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/panic.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/x86/pgtable.h"

// The aligned length of a name: header and name end on a 4-byte boundary.
static constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3ul) + 2; }
// The added 2 makes up for the 110-byte header: 110 + 4098 is 4208, a multiple of 4. A name of 4
// bytes with its terminator takes 6 bytes, so the data after it starts at 116.
static_assert(N_ALIGN(PATH_MAX) == 4098);

namespace {

// ---- the built-in archive -----------------------------------------------------------------------

struct builtin_entry {
  const char *name;
  unsigned int ino, mode, nlink, rdev_major, rdev_minor;
};
// Directories come before what lies in them, because the unpacker creates no missing parents:
// "dev" has to exist when "dev/console" is made.
constexpr builtin_entry builtin_entries[] = {
    {"dev", 0x2d1, 040755, 2, 0, 0},
    {"dev/console", 0x2d2, 020600, 1, 5, 1},
    {"root", 0x2d3, 040700, 2, 0, 0},
    {"TRAILER!!!", 0, 0, 1, 0, 0},
};
constexpr unsigned int BUILTIN_MTIME = 0;

// The four entries end at bytes 116, 240, 356 and 480. The 32 bytes left stay zero and are
// consumed as padding; a longer entry list has to fit in 512 or raise this size.
struct builtin_archive {
  char bytes[512];
};

// Writes exactly eight digits without a terminator, lowest digit last: mode 040755 becomes
// "000041ED".
constexpr void put_hex8(char *p, unsigned int v) {
  for (int i = 7; i >= 0; i--, v >>= 4) p[i] = "0123456789ABCDEF"[v & 15];
}

constexpr builtin_archive make_builtin_archive() {
  builtin_archive a{};
  unsigned int off = 0;
  for (const builtin_entry &e : builtin_entries) {
    // Starts at 1 so that the count includes the terminator, as the format's name length does:
    // "dev" gives 4.
    unsigned int namesize = 1;
    while (e.name[namesize - 1]) namesize++;
    const char magic[] = "070701";
    for (int i = 0; i < 6; i++) a.bytes[off + i] = magic[i];
    // The order has to match what parse_header reads. The thirteenth field, the checksum, is
    // written as zero and ignored there.
    const unsigned int fields[13] = {e.ino, e.mode, 0, 0, e.nlink, BUILTIN_MTIME, 0, 0, 0,
                                     e.rdev_major, e.rdev_minor, namesize, 0};
    for (int i = 0; i < 13; i++) put_hex8(&a.bytes[off + 6 + 8 * i], fields[i]);
    for (unsigned int i = 0; i < namesize; i++) a.bytes[off + 110 + i] = e.name[i];
    // Rounds up to the next header. For "dev", 0 + 110 + 4 + 3 is 117, cut down to 116; the
    // skipped bytes are already zero.
    off = (off + 110 + namesize + 3) & ~3u;
  }
  return a;
}

__initdata builtin_archive builtin_cpio = make_builtin_archive();

// ---- unpacker state -----------------------------------------------------------------------------

enum cpio_state_id : int { Begin, Gather, Header, Skip, Name, Body, Link, Padding };

// Null while all is well. Once set, it stops the loops in cpio_flush and cpio_unpack and becomes
// the result.
__initdata const char *cpio_message;
// The next unread input byte; byte_count says how many follow it in the current chunk. Only eat()
// moves the two together with the archive offset.
__initdata char *victim;
__initdata unsigned long byte_count;
// Offsets within the archive, not addresses, so they stay valid when an entry spans several
// chunks. Alignment checks and skips are based on them.
__initdata s64 cpio_this_header, cpio_next_header;
// The second one is where Gather and Skip continue once they have their bytes. Both use it, so
// do_name and do_symlink set it anew after a Gather.
__initdata enum cpio_state_id cpio_state, cpio_next_state;
__initdata char *collected;
__initdata long remains;
__initdata char *collect;
__initdata char *header_buf, *symlink_buf, *name_buf;

__initdata unsigned long ino, major, minor, nlink, body_len, name_len, rdev_major, rdev_minor;
__initdata unsigned short mode;
__initdata u32 uid, gid, rdev;
__initdata s64 mtime;

// Non-null only while a file body is being copied; cpio_unpack closes it if the input ends in the
// middle of one.
__initdata struct file *wfile;
__initdata loff_t wfile_pos;

// Keeps the first message, since later ones are often mere consequences. The decompressors get
// this function as their error callback too.
void __init error(const char *x) {
  if (!cpio_message) cpio_message = x;
}

void __init eat(unsigned long n) {
  victim += n;
  cpio_this_header += (s64)n;
  byte_count -= n;
}

// ---- hard links ---------------------------------------------------------------------------------

struct hash_record {
  unsigned long ino, minor, major;
  unsigned short mode;
  struct hash_record *next;
  // Large enough for any name that passes do_header's limit, so the strcpy in find_link needs no
  // length check of its own.
  char name[N_ALIGN(PATH_MAX)];
};
__initdata struct hash_record *link_hash[32];

// Inode 722 on device 0:0 gives 722 + 22 = 744, and 744 & 31 is bucket 8.
unsigned int __init link_hash_index(unsigned long maj, unsigned long min, unsigned long i) {
  unsigned long tmp = i + min + (maj << 3);
  tmp += tmp >> 5;
  return (unsigned int)(tmp & 31);
}

// The first name of the same file, or null after recording this one as the first.
char *__init find_link(unsigned long maj, unsigned long min, unsigned long i, unsigned short m, const char *name) {
  struct hash_record **p = &link_hash[link_hash_index(maj, min, i)];
  // Walks the links rather than the records, so that at the end `p` is the place where a new
  // record is appended. Only the file type bits of the mode are compared; differing permissions
  // still match.
  for (struct hash_record *q; (q = *p) != nullptr; p = &q->next) {
    if (q->ino == i && q->minor == min && q->major == maj && ((q->mode ^ m) & S_IFMT) == 0) return q->name;
  }
  struct hash_record *q = (struct hash_record *)kmalloc(sizeof(*q), GFP_KERNEL);
  if (!q) panic("can't allocate link hash entry");
  q->major = maj;
  q->minor = min;
  q->ino = i;
  q->mode = m;
  strcpy(q->name, name);
  q->next = nullptr;
  *p = q;
  return nullptr;
}

void __init free_hash(void) {
  // The reference lets the loop leave each head null, so the table is ready for the next archive.
  for (struct hash_record *&head : link_hash) {
    while (head) {
      struct hash_record *q = head;
      head = q->next;
      kfree(q);
    }
  }
}

// ---- times and paths ----------------------------------------------------------------------------

void __init do_utime(const char *filename, s64 t) {
  struct sec_nsec64 ts[2] = {{t, 0}, {t, 0}};
  init_utimes(filename, ts);
}

void __init do_utime_path(const struct path *path, s64 t) {
  struct sec_nsec64 ts[2] = {{t, 0}, {t, 0}};
  vfs_utimes(path, ts);
}

struct dir_entry {
  struct list_head list;
  s64 mtime;
  char name[];
};
__initdata LIST_HEAD(dir_list);

// Directory times are only noted here, because creating entries in a directory later would change
// its time again. dir_utime sets them once the whole archive is unpacked.
void __init dir_add(const char *name, s64 t) {
  size_t len = strlen(name) + 1;
  struct dir_entry *de = (struct dir_entry *)kmalloc(sizeof(*de) + len, GFP_KERNEL);
  if (!de) panic("can't allocate dir_entry buffer");
  memcpy(de->name, name, len);
  de->mtime = t;
  list_add(&de->list, &dir_list);
}

void __init dir_utime(void) {
  struct dir_entry *de, *tmp;
  list_for_each_entry_safe(de, tmp, &dir_list, list) {
    list_del(&de->list);
    do_utime(de->name, de->mtime);
    kfree(de);
  }
}

// Removes what is at `path` when its type differs from `fmode`'s (mode 0: anything).
void __init clean_path(const char *path, unsigned short fmode) {
  struct path p;
  // Without LOOKUP_FOLLOW a symbolic link is examined itself, so the link is removed and not its
  // target.
  if (kern_path(path, 0, &p)) return;
  unsigned short old = p.dentry->d_inode ? p.dentry->d_inode->i_mode : 0;
  path_put(&p);
  // With mode 0 the type bits differ for every existing file type, which is how the link makers
  // clear the name whatever it holds.
  if (!old || ((old ^ fmode) & S_IFMT) == 0) return;
  if (S_ISDIR(old))
    init_rmdir(path);
  else
    init_unlink(path);
}

// 1 when linked to an earlier name, -1 when linking failed, 0 otherwise.
int __init maybe_link(void) {
  if (nlink >= 2) {
    char *old = find_link(major, minor, ino, mode, collected);
    if (old) {
      // A link cannot be made over an existing name, so whatever holds it goes first.
      clean_path(collected, 0);
      return init_link(old, collected) < 0 ? -1 : 1;
    }
  }
  return 0;
}

// Returns the bytes written, which may be fewer than asked; a negative error comes back only if
// nothing was written. Callers compare the result with the full size.
ssize_t __init xwrite(struct file *file, const char *p, size_t count, loff_t *pos) {
  ssize_t out = 0;
  while (count) {
    ssize_t rv = kernel_write(file, p, count, pos);
    if (rv < 0) {
      if (rv == -EINTR || rv == -EAGAIN) continue;
      return out ? out : rv;
    }
    if (rv == 0) break;
    p += rv;
    out += rv;
    count -= (size_t)rv;
  }
  return out;
}

// ---- the state actions --------------------------------------------------------------------------

void __init read_into(char *buf, unsigned long size, enum cpio_state_id next) {
  // If the chunk holds the whole piece, it is used in place without copying, and `collected` then
  // points into the input. Otherwise do_collect assembles it in `buf` over several chunks, so
  // `buf` must hold `size` bytes.
  if (byte_count >= size) {
    collected = victim;
    eat(size);
    cpio_state = next;
  } else {
    collect = collected = buf;
    remains = (long)size;
    cpio_next_state = next;
    cpio_state = Gather;
  }
}

int __init do_start(void) {
  read_into(header_buf, 110, Header);
  return 0;
}

int __init do_collect(void) {
  unsigned long n = (unsigned long)remains;
  if (byte_count < n) n = byte_count;
  memcpy(collect, victim, n);
  eat(n);
  collect += n;
  // Returning 1 asks for more input while the state stays Gather. With 40 of 110 header bytes at
  // hand, 70 remain and the next chunk continues at `collect`.
  if ((remains -= (long)n) != 0) return 1;
  cpio_state = cpio_next_state;
  return 0;
}

// The fields are eight hex digits each with nothing between them, so each is copied out and
// terminated; otherwise the conversion would run on into the next field.
void __init parse_header(const char *s) {
  unsigned long parsed[12];
  char buf[9];
  buf[8] = '\0';
  for (int i = 0; i < 12; i++, s += 8) {
    memcpy(buf, s, 8);
    parsed[i] = simple_strtoul(buf, nullptr, 16);
  }
  ino = parsed[0];
  mode = (unsigned short)parsed[1];
  uid = (u32)parsed[2];
  gid = (u32)parsed[3];
  nlink = parsed[4];
  mtime = (s64)parsed[5];
  body_len = parsed[6];
  major = parsed[7];
  minor = parsed[8];
  rdev_major = parsed[9];
  rdev_minor = parsed[10];
  // Major number above a 20-bit minor: 5 and 1 give 0x500001.
  rdev = (u32)((rdev_major << 20) | (rdev_minor & 0xfffff));
  name_len = parsed[11];
}

int __init do_header(void) {
  if (memcmp(collected, "070707", 6) == 0) {
    error("incorrect cpio method used: use -H newc option");
    return 1;
  }
  if (memcmp(collected, "070701", 6)) {
    error("no cpio magic");
    return 1;
  }
  parse_header(collected + 6);
  // The header is already eaten, so the offset stands 110 past the entry's start. For an entry at
  // 0 with a 4-byte name and a 5-byte body: 110 + 6 + 5 = 121, rounded up to 124.
  cpio_next_header = cpio_this_header + (s64)N_ALIGN(name_len) + (s64)body_len;
  cpio_next_header = (cpio_next_header + 3) & ~3ll;
  // Skip is the default: an entry that passes none of the checks below is stepped over without
  // being created.
  cpio_state = Skip;
  if (name_len == 0 || name_len > PATH_MAX) return 0;
  if (S_ISLNK(mode)) {
    if (body_len > PATH_MAX) return 0;
    // Name and target are always copied, even if the chunk holds both, because do_symlink writes
    // terminators into them.
    collect = collected = symlink_buf;
    remains = (long)(N_ALIGN(name_len) + body_len);
    cpio_next_state = Link;
    cpio_state = Gather;
    return 0;
  }
  // Other types carrying a body stay in Skip.
  if (S_ISREG(mode) || !body_len) read_into(name_buf, N_ALIGN(name_len), Name);
  return 0;
}

int __init do_skip(void) {
  if (cpio_this_header + (s64)byte_count < cpio_next_header) {
    eat(byte_count);
    return 1;
  }
  eat((unsigned long)(cpio_next_header - cpio_this_header));
  cpio_state = cpio_next_state;
  return 0;
}

int __init do_reset(void) {
  while (byte_count && *victim == '\0') eat(1);
  // The next header must start on a multiple of 4. When input remains, the caller decides from its
  // first byte what follows.
  if (byte_count && (cpio_this_header & 3)) error("broken padding");
  return 1;
}

// The name, terminated where its length says (the archive's own byte is not trusted).
void __init terminate_name(void) {
  // The copy keeps the terminator out of the input buffer. name_len is between 1 and PATH_MAX
  // here, as do_header checked, so it fits.
  if (collected != name_buf) {
    memcpy(name_buf, collected, name_len);
    collected = name_buf;
  }
  name_buf[name_len - 1] = '\0';
}

int __init do_name(void) {
  cpio_state = Skip;
  cpio_next_state = Padding;
  terminate_name();
  if (strcmp(collected, "TRAILER!!!") == 0) {
    // Inode numbers mean nothing beyond their own archive; a record kept would tie files of a
    // following archive to this one's.
    free_hash();
    return 0;
  }
  clean_path(collected, mode);
  if (S_ISREG(mode)) {
    int ml = maybe_link();
    if (ml >= 0) {
      unsigned int flags = O_WRONLY | O_CREAT | O_LARGEFILE;
      // A name just linked shares its data with the earlier one, so truncating it would empty
      // both.
      if (ml != 1) flags |= O_TRUNC;
      struct file *file = filp_open(collected, (int)flags, mode);
      if (IS_ERR(file)) return 0;  // its body is skipped
      // Set only after the error check, since cpio_unpack calls fput on whatever non-null value it
      // finds.
      wfile = file;
      wfile_pos = 0;
      // Owner before mode, here and below: changing the owner can clear the set-user-ID and
      // set-group-ID bits.
      fchown_file(wfile, uid, gid);
      chmod_path(&wfile->f_path, mode);
      if (body_len) vfs_truncate(&wfile->f_path, (s64)body_len);
      cpio_state = Body;
    }
  } else if (S_ISDIR(mode)) {
    init_mkdir(collected, mode);
    init_chown(collected, uid, gid, 0);
    init_chmod(collected, mode);
    dir_add(collected, mtime);
  } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
    // After a successful link the node already has its owner, mode and time; after a failed one
    // nothing is made.
    if (maybe_link() == 0) {
      init_mknod(collected, mode, rdev);
      init_chown(collected, uid, gid, 0);
      init_chmod(collected, mode);
      do_utime(collected, mtime);
    }
  }
  return 0;
}

int __init do_copy(void) {
  // Also true for an empty body, which closes the file at once. A 5000-byte body in 4096-byte
  // chunks takes two calls: the first leaves body_len at 904 and the state at Body.
  if (byte_count >= body_len) {
    if (xwrite(wfile, victim, body_len, &wfile_pos) != (ssize_t)body_len) error("write error");
    // Follows the last write, which would otherwise replace the time.
    do_utime_path(&wfile->f_path, mtime);
    fput(wfile);
    wfile = nullptr;
    eat(body_len);
    cpio_state = Skip;
    return 0;
  }
  if (xwrite(wfile, victim, byte_count, &wfile_pos) != (ssize_t)byte_count) error("write error");
  body_len -= byte_count;
  eat(byte_count);
  return 1;
}

int __init do_symlink(void) {
  // The highest index is 4098 + 4096 = 8194, the last byte of symlink_buf; this is what the extra
  // 1 in its allocation is for.
  collected[N_ALIGN(name_len) + body_len] = '\0';
  collected[name_len - 1] = '\0';
  clean_path(collected, 0);
  init_symlink(collected + N_ALIGN(name_len), collected);
  init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
  do_utime(collected, mtime);
  cpio_state = Skip;
  cpio_next_state = Padding;
  return 0;
}

// Indexed by cpio_state, so the order must follow the enum; the assertion below checks only the
// count. An action returns 0 to go on with the next state and 1 to stop for more input or after an
// error.
int (*const actions[])(void) = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == Padding + 1);

// Returns the bytes consumed. Fewer than `len` means that do_reset met a non-zero byte or an
// action reported an error.
unsigned long __init cpio_write(char *buf, unsigned long len) {
  byte_count = len;
  victim = buf;
  while (!actions[cpio_state]()) {
  }
  return len - byte_count;
}

// Output callback of the decompressors. It carries the state over from one piece to the next, and
// returns the full length even when an error arises in this piece; the next call then returns -1.
long __init cpio_flush(void *bufv, unsigned long len) {
  char *buf = (char *)bufv;
  unsigned long origLen = len;
  if (cpio_message) return -1;
  unsigned long written;
  while ((written = cpio_write(buf, len)) < len && !cpio_message) {
    char c = buf[written];
    // '0' is the first character of a header's magic, so another archive follows directly.
    if (c == '0') {
      buf += written;
      len -= written;
      cpio_state = Begin;
    } else if (c == 0) {
      buf += written;
      len -= written;
      cpio_state = Padding;
    } else {
      error("junk within compressed archive");
    }
  }
  return (long)origLen;
}

// ---- the decompressor table ---------------------------------------------------------------------

struct compress_format {
  unsigned char magic[2];
  unsigned char pad[2];
  const char *name;
  decompress_fn *decompressor;
};
static_assert(sizeof(struct compress_format) == 12);

// A name without a function marks a format that is recognised but cannot be unpacked. The nameless
// last entry ends the search and supplies null for both results.
__initconst const struct compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, {}, "gzip", gunzip},   {{0x1f, 0x9e}, {}, "gzip", gunzip},
    {{0x42, 0x5a}, {}, "bzip2", bunzip2}, {{0x5d, 0x00}, {}, "lzma", nullptr},
    {{0x6d, 0x00}, {}, "lzma-pelcorn", nullptr}, {{0xfd, 0x37}, {}, "xz", nullptr},
    {{0x89, 0x4c}, {}, "lzo", nullptr},   {{0x02, 0x21}, {}, "lz4", nullptr},
    {{0x28, 0xb5}, {}, "zstd", nullptr},  {{0, 0}, {}, nullptr, nullptr},
};

decompress_fn *__init decompress_method(const unsigned char *inbuf, unsigned long len, const char **name) {
  if (len < 2) {
    if (name) *name = nullptr;
    return nullptr;
  }
  const struct compress_format *cf;
  for (cf = compressed_formats; cf->name; cf++)
    if (!memcmp(inbuf, cf->magic, 2)) break;
  if (name) *name = cf->name;
  return cf->decompressor;
}

} // namespace

// Returns null or the first error message, which may lie in the static buffer and is overwritten
// by a later call. The state is shared by the whole unpacker, so calls must not overlap.
const char *__init cpio_unpack(char *buf, unsigned long len) {
  static __initdata char msg_buf[64];
  header_buf = (char *)kmalloc(110, GFP_KERNEL);
  symlink_buf = (char *)kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL);
  name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL);
  if (!header_buf || !symlink_buf || !name_buf) panic("can't allocate buffers");
  cpio_state = Begin;
  cpio_this_header = 0;
  cpio_message = nullptr;
  while (!cpio_message && len) {
    s64 saved_offset = cpio_this_header;
    // A plain archive is accepted only at an aligned offset. Anything else that is not zero is
    // taken for compressed data.
    if (*buf == '0' && !(cpio_this_header & 3)) {
      cpio_state = Begin;
      unsigned long written = cpio_write(buf, len);
      buf += written;
      len -= written;
      continue;
    }
    if (!*buf) {
      buf++;
      len--;
      cpio_this_header++;
      continue;
    }
    // Offsets inside the decompressed data count from 0. Afterwards the position in the outer
    // input is restored: a 1000-byte compressed part that began at 512 ends at 1512.
    cpio_this_header = 0;
    const char *compress_name;
    decompress_fn *decompress = decompress_method((const unsigned char *)buf, len, &compress_name);
    long my_inptr = 0;
    if (decompress) {
      int res = decompress((unsigned char *)buf, (long)len, nullptr, cpio_flush, nullptr, &my_inptr, error);
      if (res) error("decompressor failed");
    } else if (compress_name) {
      snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
      cpio_message = msg_buf;
    } else {
      error("invalid magic at start of compressed archive");
    }
    // A complete last entry leaves the machine in Padding; any other state means that the data
    // ended within an entry.
    if (cpio_state != Padding) error("junk at the end of compressed archive");
    cpio_this_header = saved_offset + my_inptr;
    // Without this limit, `len` would wrap below zero and the loop would read on past the input.
    if ((unsigned long)my_inptr > len) my_inptr = (long)len;
    buf += my_inptr;
    len -= (unsigned long)my_inptr;
  }
  // Has to wait until no more entries can be created in the directories.
  dir_utime();
  if (wfile) {
    fput(wfile);
    wfile = nullptr;
  }
  // Drops the records of an archive that ended without its trailer.
  free_hash();
  kfree(name_buf);
  kfree(symlink_buf);
  kfree(header_buf);
  return cpio_message;
}

// ---- start-up -----------------------------------------------------------------------------------

static __initdata bool keep_initrd_memory;

static int __init retain_initrd_param(char *str) {
  // With text after the word it is not this option, and 0 leaves it unclaimed.
  if (*str) return 0;
  keep_initrd_memory = true;
  return 1;
}
__setup("retain_initrd", retain_initrd_param);

// Gives the RAM disk's pages back.  Pages inside the crash-kernel
// reservation stay reserved; the disk is zeroed in full first, because the
// crash kernel's start does not clear what it finds there.
static void __init release_initrd_memory(unsigned long start, unsigned long end) {
  // The region's end is inclusive, hence the 1; widening first keeps an end of 0xffffffff from
  // wrapping to 0.
  u64 crash_start = crash_region.start, crash_end = (u64)crash_region.end + 1;
  u64 disk_start = __pa(start), disk_end = __pa(end);
  if (!crash_region.end || disk_start >= crash_end || disk_end <= crash_start) {
    x86_free_initrd_mem(start, end);
    return;
  }
  memset((void *)start, 0, end - start);
  // Frees what lies on either side. A disk at 0x1000000 to 0x3000000 around a reservation of
  // 0x2000000 to 0x27fffff gives back 0x1000000 to 0x2000000 and 0x2800000 to 0x3000000.
  if (disk_start < crash_start) x86_free_initrd_mem(start, (unsigned long)__va((unsigned long)crash_start));
  if (disk_end > crash_end) x86_free_initrd_mem((unsigned long)__va((unsigned long)crash_end), end);
}

// The built-in archive goes first, so the loaded one can replace its entries. An error in the
// built-in one panics, while one in the loaded archive is only logged, leaving in place what was
// unpacked so far.
static int __init unpack_initramfs(void) {
  const char *err = cpio_unpack(builtin_cpio.bytes, sizeof(builtin_cpio.bytes));
  if (err) panic("%s", err);
  if (initrd_start && initrd_end > initrd_start) {
    pr_info("Unpacking initramfs...\n");
    err = cpio_unpack((char *)initrd_start, initrd_end - initrd_start);
    if (err) printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    if (!keep_initrd_memory) release_initrd_memory(initrd_start, initrd_end);
  }
  initrd_start = 0;
  initrd_end = 0;
  // The final close after fput can be deferred. Completing it here keeps unpacked programs from
  // still being open for writing when they are executed.
  flush_delayed_fput();
  return 0;
}
rootfs_initcall(unpack_initramfs);
