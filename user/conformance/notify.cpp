// File notification and file handles: the inotify calls, the fanotify
// calls, and the two handle calls, with their refusals and refused
// addresses.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_MOUNT = 21, NR_INOTIFY_INIT = 291, NR_INOTIFY_ADD_WATCH = 292, NR_INOTIFY_RM_WATCH = 293,
  NR_INOTIFY_INIT1 = 332, NR_FANOTIFY_INIT = 338, NR_FANOTIFY_MARK = 339, NR_NAME_TO_HANDLE_AT = 341,
  NR_OPEN_BY_HANDLE_AT = 342,
};

// Refusals are compared as negated error numbers, so -22 is an invalid argument and -9 a bad
// descriptor. The failing calls come between adding the watch and removing it, and none of them
// may leave a record in the queue, because the two reads at the end count what is there.
void inotify_calls() {
  long in = sc(NR_INOTIFY_INIT1, O_NONBLOCK | sys::O_CLOEXEC);
  TAP_EXPECT_GE(in, 0);
  TAP_EXPECT_GE(sc(NR_INOTIFY_INIT), 0);
  TAP_EXPECT_EQ(sc(NR_INOTIFY_INIT1, 0x1), -22);
  // The file is written before the watch exists, so this write queues no event.
  write_file("/c/w", "x");
  long wd = sc(NR_INOTIFY_ADD_WATCH, in, (long)"/c/w", 0x2);
  TAP_EXPECT_GE(wd, 1);
  TAP_EXPECT_EQ(sc(NR_INOTIFY_ADD_WATCH, in, (long)"/c/none", 0x2), -2);
  TAP_EXPECT_EQ(sc(NR_INOTIFY_ADD_WATCH, in, (long)"/c/w", 0x2 | 0x1000000), -20);  // only a directory
  TAP_EXPECT_EQ(sc(NR_INOTIFY_ADD_WATCH, 99, (long)"/c/w", 0x2), -9);
  long pfd = sys::open("/c/w", sys::O_RDONLY);
  // This descriptor is open but is no inotify instance, hence -22 and not the -9 that the unopened
  // 99 gets.
  TAP_EXPECT_EQ(sc(NR_INOTIFY_ADD_WATCH, pfd, (long)"/c/w", 0x2), -22);
  TAP_EXPECT_EQ(sc(NR_INOTIFY_RM_WATCH, in, wd + 1), -22);
  TAP_EXPECT_EQ(sc(NR_INOTIFY_RM_WATCH, 99, wd), -9);
  TAP_EXPECT_EQ(sc(NR_INOTIFY_RM_WATCH, in, wd), 0);
  unsigned char buf[64];
  // Removing the watch queues one last record of four 32-bit words with no name, 16 bytes. The
  // second read finds the queue empty and returns -11 at once only because the instance was opened
  // with O_NONBLOCK.
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), 16);  // the ignored record
  TAP_EXPECT_EQ(sys::read((int)in, buf, sizeof(buf)), -11);
}

void fanotify_calls() {
  long fa = sc(NR_FANOTIFY_INIT, 0x2, sys::O_RDONLY);  // classic, non-blocking
  TAP_EXPECT_GE(fa, 0);
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_INIT, 0x1000, 0), -22);
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_INIT, 0x800, 0), -22);        // a name needs directory ids
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_INIT, 0x204, 0), -22);        // ids only in the notification class
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_INIT, 0, 3), -22);            // access mode 3
  // The mark below covers a mount, so /c is made one of its own first.
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"none", (long)"/c", (long)"tmpfs", 0, 0), 0);
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x1 | 0x10, 0x20, 0, sys::AT_FDCWD, (long)"/c"), 0);  // mount, open
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x1, 0x10000, 0, sys::AT_FDCWD, (long)"/c"), -22);   // permission event
  // On this 32-bit interface the 64-bit event mask takes two arguments, low half first. A 1 in the
  // second asks for bit 32.
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x1, 0x2, 1, sys::AT_FDCWD, (long)"/c"), -22);       // high half
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x3, 0x2, 0, sys::AT_FDCWD, (long)"/c"), -22);       // add and remove
  // The mark set above belongs to the mount. Without 0x10 this removal looks for one on the
  // directory itself and finds none.
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x2, 0x2, 0, sys::AT_FDCWD, (long)"/c"), -2);        // no mark there
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x1, 0x100, 0, sys::AT_FDCWD, (long)"/c"), -22);     // inode event
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, 99, 0x1, 0x2, 0, sys::AT_FDCWD, (long)"/c"), -9);
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x1, 0x2, 0, sys::AT_FDCWD, (long)"/c/none"), -2);
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, fa, 0x80 | 0x10, 0, 0, sys::AT_FDCWD, 0), 0);            // flush
  TAP_EXPECT_EQ(sys::write((int)fa, "x", 1), -22);
  // tmpfs reports no filesystem id, so it cannot take marks that report file ids.
  long ids = sc(NR_FANOTIFY_INIT, 0x200, 0);
  // The same event 0x100 got -22 from the group without file ids. This group passes that check and
  // is stopped by the filesystem instead, hence -19.
  TAP_EXPECT_EQ(sc(NR_FANOTIFY_MARK, ids, 0x1 | 0x100, 0x100, 0, sys::AT_FDCWD, (long)"/c"), -19);
}

// The first element of h gives the room for data on the way in and the handle's length on the way
// out, so the later open calls reuse h just as the kernel filled it.
void handle_calls() {
  struct {
    unsigned bytes;
    int type;
    unsigned char data[128];
  } h = {128, 0, {}};
  int mnt = -1;
  write_file("/c/f", "x");
  TAP_EXPECT_EQ(sc(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/c/f", (long)&h, (long)&mnt, 0), -95);  // ramfs
  TAP_EXPECT_EQ(sc(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/c/f", (long)&h, (long)&mnt, 0x2), -22);
  TAP_EXPECT_EQ(sc(NR_MOUNT, (long)"none", (long)"/c", (long)"tmpfs", 0, 0), 0);
  // The new mount hides the file written before, so it is created again on tmpfs.
  write_file("/c/f", "x");
  TAP_EXPECT_EQ(sc(NR_NAME_TO_HANDLE_AT, sys::AT_FDCWD, (long)"/c/f", (long)&h, (long)&mnt, 0), 0);
  long dfd = sys::open("/c", sys::O_RDONLY);
  TAP_EXPECT_GE(sc(NR_OPEN_BY_HANDLE_AT, dfd, (long)&h, sys::O_RDONLY), 0);
  TAP_EXPECT_EQ(sc(NR_OPEN_BY_HANDLE_AT, sys::AT_FDCWD, (long)&h, sys::O_RDONLY), -116);  // another filesystem
  TAP_EXPECT_EQ(sc(NR_OPEN_BY_HANDLE_AT, 99, (long)&h, sys::O_RDONLY), -9);
  // One more than the 128 bytes a handle may hold, so the length alone must cause the refusal.
  h.bytes = 129;
  TAP_EXPECT_EQ(sc(NR_OPEN_BY_HANDLE_AT, dfd, (long)&h, sys::O_RDONLY), -22);
}

// The number after each argument list is the position of a pointer argument in it, here the path
// and the handle.
void notify_pointers() {
  static const fault_row rows[] = {
      {NR_NAME_TO_HANDLE_AT, {sys::AT_FDCWD, 0, 0, 0, 0}, 1, true},
      {NR_OPEN_BY_HANDLE_AT, {sys::AT_FDCWD, 0, 0}, 1, true},
  };
  CONF_FAULTS(rows);
}

// The strings give the numbers of the calls a case is about. Calls used only as tools, such as
// mount (21), are not listed.
const conf_case cases[] = {
    {"inotify_calls", inotify_calls, "291 292 293 332"},
    {"fanotify_calls", fanotify_calls, "338 339"},
    {"handle_calls", handle_calls, "341 342"},
    {"notify_pointers", notify_pointers, ""},
};

}  // namespace

CONF_AREA(area_notify, "notify", cases);
