// Opening files, their status records (with guard bytes past each record),
// access checks, modes and owners, the working and root directories,
// truncation, filesystem status, symbolic-link reading, directory listing,
// file control and ioctl.
#include "conf.h"

using namespace conf;

namespace {

// Calls kernel slots by number through sc and compares the raw result, a negated errno on failure,
// then reads fields of the returned records at fixed byte offsets. The runner's fresh_scratch
// mounts an empty ramfs at /c and makes it the working directory before a case, so cases build
// their own files there and a relative name such as "l" means /c/l. The table at the end hands the
// cases to the runner, which runs them again through __kernel_vsyscall when that entry exists, so
// a case has to work twice. Bad pointers are mostly left to attr_pointers, which feeds rows to the
// shared fault_rows.
constexpr long AT_FDCWD_ = -100;

// Slot numbers of the 32-bit x86 table. The strings in the cases table repeat them as decimal
// text, because covered() parses text; a slot added here counts as covered only once it is listed
// there too.
enum : long {
  NR_OPEN = 5, NR_CLOSE = 6, NR_CHDIR = 12, NR_CHMOD = 15, NR_OLDSTAT = 18, NR_OLDFSTAT = 28, NR_ACCESS = 33,
  NR_IOCTL = 54, NR_FCNTL = 55, NR_CHROOT = 61, NR_USTAT = 62, NR_SYMLINK = 83, NR_OLDLSTAT = 84,
  NR_READLINK = 85, NR_OLD_READDIR = 89, NR_TRUNCATE = 92, NR_FTRUNCATE = 93, NR_FCHMOD = 94, NR_STATFS = 99,
  NR_FSTATFS = 100, NR_NEWSTAT = 106, NR_NEWLSTAT = 107, NR_NEWFSTAT = 108, NR_VHANGUP = 111, NR_FCHDIR = 133,
  NR_GETDENTS = 141, NR_GETCWD = 183, NR_CAPGET = 184, NR_CAPSET = 185, NR_STAT64 = 195, NR_LSTAT64 = 196,
  NR_FSTAT64 = 197, NR_LCHOWN = 198, NR_FCHOWN = 207, NR_CHOWN = 212, NR_GETDENTS64 = 220, NR_FCNTL64 = 221,
  NR_STATFS64 = 268, NR_FSTATFS64 = 269, NR_OPENAT = 295, NR_FCHOWNAT = 298, NR_FSTATAT64 = 300,
  NR_READLINKAT = 305, NR_FCHMODAT = 306, NR_FACCESSAT = 307, NR_STATX = 383, NR_OPENAT2 = 437,
  NR_FACCESSAT2 = 439,
};

// Checks three generations of status record, each by path, by link and by descriptor. The guarded
// calls look for writes past the record's end; the plain calls after them look at the contents.
void status_records() {
  write_file("/c/f", "12345");
  sc(NR_SYMLINK, (long)"f", (long)"/c/l");
  long fd = sys::open("/c/f", sys::O_RDONLY);
  // 64-bit record: 96 bytes, mode at 16, size at 44.
  guarded(96, 0, [](void *b) { return sc(NR_STAT64, (long)"/c/f", (long)b); });
  // Sized for the 96-byte record, the largest one read into it; the 64-byte and 32-byte records
  // reuse the same buffer.
  unsigned char st[96 + 64];
  TAP_EXPECT_EQ(sc(NR_STAT64, (long)"/c/f", (long)st), 0);
  TAP_EXPECT_EQ(*(unsigned *)(st + 16) & S_IFMT, S_IFREG);
  TAP_EXPECT_EQ(*(long long *)(st + 44), 5);
  TAP_EXPECT_EQ(sc(NR_LSTAT64, (long)"/c/l", (long)st), 0);
  TAP_EXPECT_EQ(*(unsigned *)(st + 16) & S_IFMT, S_IFLNK);
  TAP_EXPECT_EQ(sc(NR_FSTAT64, fd, (long)st), 0);
  TAP_EXPECT_EQ(*(long long *)(st + 44), 5);
  // Without the no-follow flag this would report the regular file f, so the link type shows that
  // the flag was honoured.
  TAP_EXPECT_EQ(sc(NR_FSTATAT64, AT_FDCWD_, (long)"l", (long)st, AT_SYMLINK_NOFOLLOW), 0);
  TAP_EXPECT_EQ(*(unsigned *)(st + 16) & S_IFMT, S_IFLNK);
  // An empty name is accepted only with AT_EMPTY_PATH, and then means the descriptor itself.
  TAP_EXPECT_EQ(sc(NR_FSTATAT64, fd, (long)"", (long)st, AT_EMPTY_PATH), 0);
  // Flag 1 is not one this call knows, so the answer is -EINVAL although the name is good.
  TAP_EXPECT_EQ(sc(NR_FSTATAT64, AT_FDCWD_, (long)"f", (long)st, 1), -22);
  TAP_EXPECT_EQ(sc(NR_STAT64, (long)"/c/none", (long)st), -2);
  // f is a regular file in the middle of a path, which gives -ENOTDIR, not the -ENOENT of a
  // missing name.
  TAP_EXPECT_EQ(sc(NR_STAT64, (long)"/c/f/x", (long)st), -20);
  // The older records: 64 bytes (mode at 8, size at 20) and 32 bytes.
  guarded(64, 0, [](void *b) { return sc(NR_NEWSTAT, (long)"/c/f", (long)b); });
  guarded(64, 0, [](void *b) { return sc(NR_NEWLSTAT, (long)"/c/l", (long)b); });
  TAP_EXPECT_EQ(sc(NR_NEWFSTAT, fd, (long)st), 0);
  TAP_EXPECT_EQ(*(unsigned *)(st + 20), 5u);
  guarded(32, 0, [](void *b) { return sc(NR_OLDSTAT, (long)"/c/f", (long)b); });
  guarded(32, 0, [](void *b) { return sc(NR_OLDLSTAT, (long)"/c/l", (long)b); });
  TAP_EXPECT_EQ(sc(NR_OLDFSTAT, fd, (long)st), 0);
  // In the 32-byte record the mode is a 16-bit field at offset 4, unlike the 32-bit mode at 16 of
  // the 64-bit record.
  TAP_EXPECT_EQ(*(unsigned short *)(st + 4) & S_IFMT, S_IFREG);
  // Descriptor 99 is never opened by these cases, so it serves throughout as the bad one (-EBADF).
  TAP_EXPECT_EQ(sc(NR_NEWFSTAT, 99, (long)st), -9);
}

// The statx record is 256 bytes, with a 16-bit mode at 28 and a 64-bit size at 40. The refusals
// change one argument at a time from a call that succeeded, so each error has a single cause.
void statx_record() {
  write_file("/c/f", "123");
  guarded(256, 0, [](void *b) { return sc(NR_STATX, AT_FDCWD_, (long)"/c/f", 0, 0x7ff, (long)b); });
  unsigned char sx[256];
  TAP_EXPECT_EQ(sc(NR_STATX, AT_FDCWD_, (long)"/c/f", 0, 0x7ff, (long)sx), 0);
  TAP_EXPECT_EQ(*(unsigned short *)(sx + 28) & S_IFMT, S_IFREG);
  TAP_EXPECT_EQ(*(unsigned long long *)(sx + 40), 3ULL);
  TAP_EXPECT_EQ(sc(NR_STATX, AT_FDCWD_, (long)"/c/f", 0, 0x80000000L, (long)sx), -22);  // reserved mask bit
  TAP_EXPECT_EQ(sc(NR_STATX, AT_FDCWD_, (long)"/c/f", 0x6000, 0x7ff, (long)sx), -22);   // both sync kinds
  TAP_EXPECT_EQ(sc(NR_STATX, AT_FDCWD_, (long)"/c/none", 0, 0x7ff, (long)sx), -2);
}

// Runs in order: the first exclusive open creates /c/n, which the second then finds (-EEXIST) and
// the later opens use.
void opening() {
  TAP_EXPECT_EQ(sc(NR_OPEN, (long)"/c/none", sys::O_RDONLY), -2);
  long fd = sc(NR_OPEN, (long)"/c/n", sys::O_RDWR | sys::O_CREAT | O_EXCL, 0600);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sc(NR_OPEN, (long)"/c/n", sys::O_RDWR | sys::O_CREAT | O_EXCL, 0600), -17);
  TAP_EXPECT_EQ(sc(NR_OPEN, (long)"/c/n", sys::O_RDONLY | O_DIRECTORY), -20);
  // A directory may be opened for reading only; asking to write gives -EISDIR.
  TAP_EXPECT_EQ(sc(NR_OPEN, (long)"/c", sys::O_WRONLY), -21);
  long dfd = sc(NR_OPEN, (long)"/c", sys::O_RDONLY | O_DIRECTORY);
  long at = sc(NR_OPENAT, dfd, (long)"n", sys::O_RDONLY);
  TAP_EXPECT_TRUE(at >= 0);
  TAP_EXPECT_EQ(sc(NR_OPENAT, fd, (long)"n", sys::O_RDONLY), -20);  // relative to a non-directory
  TAP_EXPECT_EQ(sc(NR_OPENAT, 99, (long)"n", sys::O_RDONLY), -9);
  // Three 64-bit words make 24 bytes, the smallest size openat2 takes; 23 is refused before the
  // contents matter.
  struct { unsigned long long flags, mode, resolve; } how = {(unsigned long long)sys::O_RDONLY, 0, 0};
  TAP_EXPECT_TRUE(sc(NR_OPENAT2, dfd, (long)"n", (long)&how, 24) >= 0);
  TAP_EXPECT_EQ(sc(NR_OPENAT2, dfd, (long)"n", (long)&how, 23), -22);
  how.mode = 0644;  // a mode without creation
  TAP_EXPECT_EQ(sc(NR_OPENAT2, dfd, (long)"n", (long)&how, 24), -22);
  // Assigning the whole structure also puts mode back to 0, so the refusal can come only from the
  // resolve bit.
  how = {0, 0, 0x100};  // an unknown resolve bit
  TAP_EXPECT_EQ(sc(NR_OPENAT2, dfd, (long)"n", (long)&how, 24), -22);
  how = {0, 0, 0x08};  // beneath: ".." may not leave the directory
  // The path would end at the same /c/n, but its first step leaves dfd, and that alone gives
  // -EXDEV.
  TAP_EXPECT_EQ(sc(NR_OPENAT2, dfd, (long)"../c/n", (long)&how, 24), -18);
}

// Changes go through one call and are read back through NR_STAT64 on /c/f, with the mode at 16,
// owner at 24 and group at 28. The expected values build on each other, so the order of the steps
// matters.
void access_mode_owner() {
  write_file("/c/f", "x");
  sc(NR_SYMLINK, (long)"f", (long)"/c/l");
  TAP_EXPECT_EQ(sc(NR_ACCESS, (long)"/c/f", 6), 0);
  // The mode may hold only the read, write and execute bits, 4 + 2 + 1; 8 lies outside them.
  TAP_EXPECT_EQ(sc(NR_ACCESS, (long)"/c/f", 8), -22);
  TAP_EXPECT_EQ(sc(NR_ACCESS, (long)"/c/none", 0), -2);
  TAP_EXPECT_EQ(sc(NR_FACCESSAT, AT_FDCWD_, (long)"/c/f", 4), 0);
  TAP_EXPECT_EQ(sc(NR_FACCESSAT2, AT_FDCWD_, (long)"/c/f", 4, 0x200), 0);  // effective ids
  TAP_EXPECT_EQ(sc(NR_FACCESSAT2, AT_FDCWD_, (long)"/c/f", 4, 1), -22);
  unsigned char st[96];
  TAP_EXPECT_EQ(sc(NR_CHMOD, (long)"/c/f", 0751), 0);
  sc(NR_STAT64, (long)"/c/f", (long)st);
  // 07777 removes the file-type bits, leaving the permission bits to compare.
  TAP_EXPECT_EQ(*(unsigned *)(st + 16) & 07777, 0751u);
  long fd = sys::open("/c/f", sys::O_RDONLY);
  TAP_EXPECT_EQ(sc(NR_FCHMOD, fd, 0640), 0);
  TAP_EXPECT_EQ(sc(NR_FCHMODAT, AT_FDCWD_, (long)"/c/l", 0604), 0);  // follows the link
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_EQ(*(unsigned *)(st + 16) & 07777, 0604u);
  TAP_EXPECT_EQ(sc(NR_FCHMOD, 99, 0600), -9);
  TAP_EXPECT_EQ(sc(NR_CHOWN, (long)"/c/f", 7, 8), 0);
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_EQ(*(unsigned *)(st + 24), 7u);
  TAP_EXPECT_EQ(*(unsigned *)(st + 28), 8u);
  TAP_EXPECT_EQ(sc(NR_FCHOWN, fd, -1, 9), 0);  // -1 keeps the owner
  // Changes the link, not its target: the read-back of /c/f below still finds owner 7 from
  // NR_CHOWN and group 9 from NR_FCHOWN, not 5 and 5.
  TAP_EXPECT_EQ(sc(NR_LCHOWN, (long)"/c/l", 5, 5), 0);
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_EQ(*(unsigned *)(st + 24), 7u);
  TAP_EXPECT_EQ(*(unsigned *)(st + 28), 9u);
  TAP_EXPECT_EQ(sc(NR_FCHOWNAT, AT_FDCWD_, (long)"/c/l", 3, 3, AT_SYMLINK_NOFOLLOW), 0);
  TAP_EXPECT_EQ(sc(NR_FCHOWNAT, AT_FDCWD_, (long)"/c/l", 3, 3, 1), -22);
}

// The working directory moves from /c to /c/d and back to /c through dfd, and only then is the
// root changed, since absolute names mean something else afterwards.
void directories() {
  sys::call(sys::NR_MKDIR, (long)"/c/d", 0755);
  char buf[64];
  TAP_EXPECT_EQ(sc(NR_GETCWD, (long)buf, sizeof(buf)), 3);  // "/c" and its zero
  TAP_EXPECT_EQ(sys::strcmp(buf, "/c"), 0);
  // "/c" with its zero needs 3 bytes, so room for 2 gives -ERANGE, not a cut string.
  TAP_EXPECT_EQ(sc(NR_GETCWD, (long)buf, 2), -34);
  TAP_EXPECT_EQ(sc(NR_CHDIR, (long)"d"), 0);
  sc(NR_GETCWD, (long)buf, sizeof(buf));
  TAP_EXPECT_EQ(sys::strcmp(buf, "/c/d"), 0);
  write_file("/c/f", "");
  TAP_EXPECT_EQ(sc(NR_CHDIR, (long)"/c/f"), -20);
  long dfd = sys::open("/c", sys::O_RDONLY | O_DIRECTORY), ffd = sys::open("/c/f", sys::O_RDONLY);
  TAP_EXPECT_EQ(sc(NR_FCHDIR, dfd), 0);
  TAP_EXPECT_EQ(sc(NR_FCHDIR, ffd), -20);
  TAP_EXPECT_EQ(sc(NR_FCHDIR, 99), -9);
  TAP_EXPECT_EQ(sc(NR_CHROOT, (long)"/c/d"), 0);
  TAP_EXPECT_EQ(sc(NR_STAT64, (long)"/f", (long)buf), -2);  // "/" is now /c/d
  // A failed chroot here is also looked up below the new root, where no such name exists.
  TAP_EXPECT_EQ(sc(NR_CHROOT, (long)"/none"), -2);
}

// The size goes from 10 to 4 by path, then up to 8192 by descriptor, so both shrinking and growing
// are covered.
void truncation() {
  write_file("/c/f", "0123456789");
  unsigned char st[96];
  TAP_EXPECT_EQ(sc(NR_TRUNCATE, (long)"/c/f", 4), 0);
  sc(NR_STAT64, (long)"/c/f", (long)st);
  TAP_EXPECT_EQ(*(long long *)(st + 44), 4);
  TAP_EXPECT_EQ(sc(NR_TRUNCATE, (long)"/c/f", -1), -22);
  TAP_EXPECT_EQ(sc(NR_TRUNCATE, (long)"/c", 0), -21);
  long fd = sys::open("/c/f", sys::O_RDWR);
  TAP_EXPECT_EQ(sc(NR_FTRUNCATE, fd, 8192), 0);
  sc(NR_FSTAT64, fd, (long)st);
  TAP_EXPECT_EQ(*(long long *)(st + 44), 8192);
  long ro = sys::open("/c/f", sys::O_RDONLY);
  // Truncating needs a descriptor open for writing; a read-only one gives -EINVAL here, not
  // -EBADF.
  TAP_EXPECT_EQ(sc(NR_FTRUNCATE, ro, 0), -22);
}

// The 64-bit calls take the record's size as an argument and want exactly 84: both 80 and 88 are
// refused.
void filesystem_status() {
  unsigned char sf[84 + 64];
  guarded(64, 0, [](void *b) { return sc(NR_STATFS, (long)"/c", (long)b); });
  sc(NR_STATFS, (long)"/c", (long)sf);
  TAP_EXPECT_EQ(*(unsigned *)sf, 0x858458f6u);  // ramfs
  long fd = sys::open("/c", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_EQ(sc(NR_FSTATFS, fd, (long)sf), 0);
  guarded(84, 0, [](void *b) { return sc(NR_STATFS64, (long)"/c", 84, (long)b); });
  TAP_EXPECT_EQ(sc(NR_STATFS64, (long)"/c", 80, (long)sf), -22);
  TAP_EXPECT_EQ(sc(NR_FSTATFS64, fd, 84, (long)sf), 0);
  TAP_EXPECT_EQ(*(unsigned *)sf, 0x858458f6u);
  TAP_EXPECT_EQ(sc(NR_FSTATFS64, fd, 88, (long)sf), -22);
  unsigned char st[96];
  sc(NR_STAT64, (long)"/c", (long)st);
  // The device number is the first field of the 64-bit record; it is read at run time because
  // NR_USTAT names a mounted filesystem by device.
  unsigned long dev = (unsigned long)*(unsigned long long *)st;
  unsigned char us[20];
  TAP_EXPECT_EQ(sc(NR_USTAT, (long)dev, (long)us), 0);
  TAP_EXPECT_EQ(sc(NR_USTAT, 0xfff00, (long)us), -22);
  // Pointer checks for this call sit here since they need dev; attr_pointers has no row for it.
  TAP_EXPECT_EQ(sc(NR_USTAT, (long)dev, (long)unmapped()), -14);
  TAP_EXPECT_EQ(sc(NR_USTAT, (long)dev, (long)KERNEL_ADDR), -14);
}

// The link's target need not exist: reading returns the stored text. "target/path" is 6 + 1 + 4 =
// 11 bytes, and the count includes no terminator.
void link_reading() {
  sc(NR_SYMLINK, (long)"target/path", (long)"/c/l");
  write_file("/c/f", "");
  char buf[32] = {};
  TAP_EXPECT_EQ(sc(NR_READLINK, (long)"/c/l", (long)buf, sizeof(buf)), 11);
  TAP_EXPECT_TRUE(mem_eq(buf, "target/path", 11));
  TAP_EXPECT_EQ(sc(NR_READLINK, (long)"/c/l", (long)buf, 3), 3);  // cut, not terminated
  TAP_EXPECT_EQ(sc(NR_READLINK, (long)"/c/l", (long)buf, 0), -22);
  // A regular file is not a link, which gives -EINVAL, the same answer as a zero buffer size.
  TAP_EXPECT_EQ(sc(NR_READLINK, (long)"/c/f", (long)buf, 8), -22);
  long dfd = sys::open("/c", sys::O_RDONLY | O_DIRECTORY);
  TAP_EXPECT_EQ(sc(NR_READLINKAT, dfd, (long)"l", (long)buf, sizeof(buf)), 11);
}

// Counts names in a listing of 64-bit records (reclen at 16, name at 19)
// or of the 32-bit ones (reclen at 8, name at 10).
int count_names(const unsigned char *p, long len, int reclen_at) {
  int n = 0;
  // Steps by the length stored in each record, so that length must not be zero. Four records of 24
  // bytes give len 96 and off 0, 24, 48, 72, hence 4. A negative len from a failed call counts as
  // 0.
  for (long off = 0; off < len; off += *(const unsigned short *)(p + off + reclen_at)) n++;
  return n;
}

// The directory position lives in the open file, so listings through fd continue where the last
// one stopped.
void listing() {
  write_file("/c/a", "");
  write_file("/c/b", "");
  long fd = sys::open("/c", sys::O_RDONLY | O_DIRECTORY);
  static unsigned char buf[1024];
  long n = sc(NR_GETDENTS64, fd, (long)buf, sizeof(buf));
  TAP_EXPECT_EQ(count_names(buf, n, 16), 4);  // ".", "..", a, b
  TAP_EXPECT_EQ(sc(NR_GETDENTS64, fd, (long)buf, sizeof(buf)), 0);
  // Slot 19 is lseek. Without going back to the start, the next listing would find the end and
  // count 0 names.
  sc(19, fd, 0, 0);
  n = sc(NR_GETDENTS, fd, (long)buf, sizeof(buf));
  TAP_EXPECT_EQ(count_names(buf, n, 8), 4);
  // Needed again before the short-buffer check: at the end of the directory the call would return
  // 0 instead of -EINVAL.
  sc(19, fd, 0, 0);
  TAP_EXPECT_EQ(sc(NR_GETDENTS64, fd, (long)buf, 8), -22);  // no room for one record
  TAP_EXPECT_EQ(sc(NR_OLD_READDIR, fd, (long)buf, 1), 1);    // one entry per call
  long ffd = sys::open("/c/a", sys::O_RDONLY);
  TAP_EXPECT_EQ(sc(NR_GETDENTS64, ffd, (long)buf, sizeof(buf)), -20);
}

void control() {
  write_file("/c/f", "abcdef");
  long fd = sys::open("/c/f", sys::O_RDWR);
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 1), 0);  // F_GETFD
  // Sets the close-on-exec flag, which the next call reads back as 1 and FIONCLEX clears further
  // down.
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 2, 1), 0);
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 1), 1);
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 3) & 3, sys::O_RDWR);  // F_GETFL
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 0, 20), 20);            // F_DUPFD at or above 20
  TAP_EXPECT_EQ(sc(NR_FCNTL64, fd, 3) & 3, sys::O_RDWR);
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 9999), -22);
  TAP_EXPECT_EQ(sc(NR_FCNTL, 99, 1), -9);
  int avail = -1;
  // Moves to offset 2 of the 6 bytes, so FIONREAD has 6 - 2 = 4 left to report.
  sc(19, fd, 2, 0);
  TAP_EXPECT_EQ(sc(NR_IOCTL, fd, 0x541b, (long)&avail), 0);  // FIONREAD: bytes left
  TAP_EXPECT_EQ(avail, 4);
  TAP_EXPECT_EQ(sc(NR_IOCTL, fd, 0x5450), 0);  // FIONCLEX
  TAP_EXPECT_EQ(sc(NR_FCNTL, fd, 1), 0);
  TAP_EXPECT_EQ(sc(NR_IOCTL, fd, 0x5401, (long)&avail), -25);  // a terminal request on a file
  TAP_EXPECT_EQ(sc(NR_IOCTL, 99, 0x5450), -9);
}

// Without the terminal-configuration capability the hang-up is refused.
void hangup_needs_capability() {
  // This header version describes the sets as two groups of three words, hence data[6]; pid 0
  // means the caller.
  struct { unsigned version; int pid; } head = {0x20080522, 0};
  unsigned data[6];
  TAP_EXPECT_EQ(sc(NR_CAPGET, (long)&head, (long)data), 0);
  data[0] &= ~(1u << 26);  // effective, without CAP_SYS_TTY_CONFIG
  // The sets are read first and written back with one bit cleared, so the other capabilities stay
  // as they were.
  TAP_EXPECT_EQ(sc(NR_CAPSET, (long)&head, (long)data), 0);
  TAP_EXPECT_EQ(sc(NR_VHANGUP), -1);
}

// The hang-up ends the caller's controlling terminal: the session leader
// gets SIGHUP (ignored here) and its open file then refuses writes (-EIO).
// The terminal is a pseudo-terminal slave taken by a new session.
void hangup_ends_the_terminal() {
  constexpr long NR_SIGNAL = 48, NR_SETSID = 66, NR_MKDIR = 39, NR_MOUNT = 21, TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431;
  // Done in a child because setsid fails for a process group leader, and so that the hang-up hits
  // only the child's new session.
  long pid = sys::fork();
  if (pid == 0) {
    // SIGHUP has to be ignored before the hang-up; its default action would kill the child before
    // it could try the last write.
    if (sc(NR_SETSID) < 0 || sc(NR_SIGNAL, 1, 1) < 0) sys::exit(1);
    sc(NR_MKDIR, (long)"/dev/pts", 0755);
    sc(NR_MOUNT, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0);
    // 0x100 is O_NOCTTY: the master must not become the controlling terminal.
    long m = sys::open("/dev/ptmx", sys::O_RDWR | 0x100);
    int index = -1, unlock = 0;
    // The index names the slave's file, and the lock has to be cleared before that file can be
    // opened.
    if (m < 0 || sc(NR_IOCTL, m, TIOCGPTN, (long)&index) || sc(NR_IOCTL, m, TIOCSPTLCK, (long)&unlock)) sys::exit(2);
    char path[32];
    tap::format(path, sizeof(path), "/dev/pts/%d", index);
    long s = sys::open(path, sys::O_RDWR | 0x800);  // the session's first terminal
    // This write must succeed, otherwise the -EIO after the hang-up would prove nothing.
    if (s < 0 || sys::write((int)s, "x", 1) != 1) sys::exit(3);
    if (sc(NR_VHANGUP) != 0) sys::exit(4);
    sys::exit(sys::write((int)s, "x", 1) == -5 ? 0 : 5);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  // Exit codes 1 to 5 name the failed step and appear shifted left by 8, so 3 shows as 768; death
  // by a signal is nonzero too.
  TAP_EXPECT_EQ(status, 0);
}

// In a row, the number after the arguments picks the one that fault_rows replaces with an unmapped
// address, a kernel address and, if the last field is true, null; each must give -EFAULT. FD and
// DIRFD stand for descriptors fault_rows opens.
void attr_pointers() {
  static struct { unsigned version; int pid; } head = {0x20080522, 0};
  static unsigned data[6];
  // Fills data with the current sets before the rows use it. A null data pointer is not tried for
  // NR_CAPGET, as its row ends in false.
  sc(NR_CAPGET, (long)&head, (long)data);
  const fault_row caps[] = {
      {NR_CAPGET, {0, (long)data}, 0, true},
      {NR_CAPGET, {(long)&head, 0}, 1, false},
      {NR_CAPSET, {0, (long)data}, 0, true},
      {NR_CAPSET, {(long)&head, 0}, 1, true},
  };
  CONF_FAULTS(caps);
  // The other arguments have to be acceptable, such as 84 for NR_STATFS64 or 24 for NR_OPENAT2; a
  // wrong size would give -EINVAL before the pointer is looked at.
  static const fault_row rows[] = {
      {NR_STAT64, {(long)"/c", 0}, 1, true},        {NR_STAT64, {0, 0}, 0, true},
      {NR_LSTAT64, {(long)"/c", 0}, 1, true},       {NR_FSTAT64, {FD, 0}, 1, true},
      {NR_NEWSTAT, {(long)"/c", 0}, 1, true},       {NR_NEWLSTAT, {(long)"/c", 0}, 1, true},
      {NR_NEWFSTAT, {FD, 0}, 1, true},              {NR_OLDSTAT, {(long)"/c", 0}, 1, true},
      {NR_OLDLSTAT, {(long)"/c", 0}, 1, true},      {NR_OLDFSTAT, {FD, 0}, 1, true},
      {NR_FSTATAT64, {-100, (long)"/c", 0, 0}, 2, true},
      {NR_FSTATAT64, {-100, 0, 0, 0}, 1, true},
      {NR_STATX, {-100, (long)"/c", 0, 0x7ff, 0}, 4, true},
      {NR_STATX, {-100, 0, 0, 0x7ff, 0}, 1, false},
      {NR_OPENAT, {-100, 0, 0}, 1, true},
      {NR_OPENAT2, {-100, (long)"/c", 0, 24}, 2, true},
      {NR_ACCESS, {0, 0}, 0, true},                 {NR_FACCESSAT, {-100, 0, 0}, 1, true},
      {NR_FACCESSAT2, {-100, 0, 0, 0}, 1, true},    {NR_CHMOD, {0, 0644}, 0, true},
      {NR_FCHMODAT, {-100, 0, 0644}, 1, true},      {NR_CHOWN, {0, 0, 0}, 0, true},
      {NR_LCHOWN, {0, 0, 0}, 0, true},              {NR_FCHOWNAT, {-100, 0, 0, 0, 0}, 1, true},
      {NR_CHDIR, {0}, 0, true},                     {NR_CHROOT, {0}, 0, true},
      {NR_GETCWD, {0, 64}, 0, true},                {NR_TRUNCATE, {0, 0}, 0, true},
      {NR_STATFS, {(long)"/c", 0}, 1, true},        {NR_FSTATFS, {FD, 0}, 1, true},
      {NR_STATFS64, {(long)"/c", 84, 0}, 2, true},  {NR_FSTATFS64, {FD, 84, 0}, 2, true},
      {NR_READLINK, {0, 0, 8}, 0, true},            {NR_READLINKAT, {-100, 0, 0, 8}, 1, true},
      {NR_GETDENTS, {DIRFD, 0, 1024}, 1, true},     {NR_GETDENTS64, {DIRFD, 0, 1024}, 1, true},
      {NR_OLD_READDIR, {DIRFD, 0, 1}, 1, true},     {NR_IOCTL, {FD, 0x541b, 0}, 2, true},
  };
  CONF_FAULTS(rows);
}

// The attribute calls by path, without following, and by descriptor, on a tmpfs.
void extended_attributes() {
  constexpr long NR_MKDIR = 39, NR_MOUNT = 21;
  sc(NR_MKDIR, (long)"/c/m", 0755);
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"tmpfs", (long)"/c/m", (long)"tmpfs", 0, 0), 0);
  write_file("/c/m/f", "");
  sc(NR_SYMLINK, (long)"f", (long)"/c/m/l");
  long fd = sys::open("/c/m/f", sys::O_RDONLY);
  char buf[32];
  // Slots 226 to 237 are set, get, list and remove, each in the order following, not following, by
  // descriptor. A list returns names with their zeros: "trusted.p" and "trusted.d" take 10 + 10 =
  // 20 bytes, so 19 gives -ERANGE, and a size of 0 only asks for the length.
  struct { long nr, a, b, c, d, e, result; } rows[] = {
      {226, (long)"/c/m/l", (long)"trusted.p", (long)"1", 1, 0, 0},      // follows to f
      {227, (long)"/c/m/l", (long)"trusted.l", (long)"22", 2, 0, 0},     // the link itself
      {228, fd, (long)"trusted.d", (long)"333", 3, 0, 0},
      {226, (long)"/c/m/f", (long)"trusted.p", (long)"1", 1, 4, -22},    // unknown flag
      {229, (long)"/c/m/l", (long)"trusted.p", (long)buf, 32, 0, 1},
      {230, (long)"/c/m/l", (long)"trusted.l", (long)buf, 32, 0, 2},
      {231, fd, (long)"trusted.d", (long)buf, 32, 0, 3},
      {229, (long)"/c/m/none", (long)"trusted.p", (long)buf, 32, 0, -2},
      {232, (long)"/c/m/l", 0, 0, 0, 0, 20},                             // "trusted.p" and "trusted.d"
      {233, (long)"/c/m/l", 0, 0, 0, 0, 10},
      {234, fd, (long)buf, 19, 0, 0, -34},
      {235, (long)"/c/m/l", (long)"trusted.p", 0, 0, 0, 0},
      {236, (long)"/c/m/l", (long)"trusted.l", 0, 0, 0, 0},
      {237, fd, (long)"trusted.d", 0, 0, 0, 0},
      {237, fd, (long)"trusted.d", 0, 0, 0, -61},
      {231, 99, (long)"trusted.d", (long)buf, 32, 0, -9},
  };
  // The rows depend on their order: values are set, read, listed and then removed, and the second
  // removal of "trusted.d" gives -ENODATA because the first one worked.
  for (auto &r : rows) TAP_EXPECT_EQ(sc(r.nr, r.a, r.b, r.c, r.d, r.e), r.result);
  sys::close((int)fd);
  // Slot 52 is umount2 and flag 2 detaches, so the tmpfs inside /c is gone before the next case
  // replaces /c.
  sc(52, (long)"/c/m", 2);
}

// Each row holds a name, a function and the slots it covers as decimal numbers parted by spaces.
// main matches its argument against the name, and every_slot_has_a_case fails for a handled slot
// that no area lists.
const conf_case cases[] = {
    {"extended_attributes", extended_attributes, "226 227 228 229 230 231 232 233 234 235 236 237"},
    {"status_records", status_records, "18 28 84 106 107 108 195 196 197 300"},
    {"statx_record", statx_record, "383"},
    {"opening", opening, "5 295 437"},
    {"access_mode_owner", access_mode_owner, "33 307 439 15 94 306 198 207 212 298"},
    {"directories", directories, "12 133 61 183"},
    {"truncation", truncation, "92 93"},
    {"filesystem_status", filesystem_status, "99 100 268 269 62"},
    {"link_reading", link_reading, "85 305"},
    {"listing", listing, "141 220 89"},
    {"control", control, "55 221 54"},
    {"hangup_needs_capability", hangup_needs_capability, "111 184 185"},
    {"hangup_ends_the_terminal", hangup_ends_the_terminal, "111"},
    {"attr_pointers", attr_pointers, ""},
};

}  // namespace

// The runner's areas table points at area_attrs; main collects the cases through it and covered()
// reads their slot lists.
CONF_AREA(area_attrs, "attrs", cases);
