// File handles from the shell: name_to_handle_at and open_by_handle_at
// for scripts that check a filesystem's handle export.
//   ovlhandle enc PATH FILE     the handle of PATH saved in FILE: "enc type=T words=N"
//   ovlhandle small PATH        a 2-word buffer: "small err=E words=N"
//   ovlhandle dec MOUNT FILE [old|badtype|append]
//                               opened again under MOUNT: "dec ino=I data=TEXT"
//                               (a directory's data is "dir"), or "dec err=E";
//                               "old" re-encodes the handle in the older form,
//                               "badtype" gives it an unknown type, "append"
//                               opens it for reading and appending, appends
//                               "w" and reads it all back (newlines as '+')
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_NAME_TO_HANDLE_AT = 341, NR_OPEN_BY_HANDLE_AT = 342, NR_FSTAT64 = 197, NR_LSEEK = 19;
constexpr long AT_FDCWD = -100, O_DIRECTORY = 0x10000;

struct handle {
  unsigned int handle_bytes;
  int handle_type;
  unsigned char f_handle[128];
};

struct stat64_record {
  unsigned long long dev;
  unsigned char pad0[4];
  unsigned long ino32;
  unsigned int mode, nlink;
  unsigned long uid, gid;
  unsigned long long rdev;
  unsigned char pad3[4];
  long long size;
  unsigned long blksize;
  unsigned long long blocks;
  unsigned long atime, atime_ns, mtime, mtime_ns, ctime, ctime_ns;
  unsigned long long ino;
};
static_assert(sizeof(stat64_record) == 96);

void say(const char *fmt, long a, long b = 0) {
  char line[160];
  tap::format(line, sizeof(line), fmt, a, b);
  sys::write(1, line, sys::strlen(line));
}

int encode(const char *path, const char *file) {
  struct handle h = {};
  h.handle_bytes = sizeof(h.f_handle);
  int mount_id = 0;
  long rc = sys::call(NR_NAME_TO_HANDLE_AT, AT_FDCWD, (long)path, (long)&h, (long)&mount_id, 0);
  if (rc < 0) {
    say("enc err=%ld\n", rc);
    return 1;
  }
  long fd = sys::open(file, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd < 0 || sys::write((int)fd, &h, 8 + h.handle_bytes) != (long)(8 + h.handle_bytes)) return 1;
  sys::close((int)fd);
  say("enc type=%lx words=%ld\n", h.handle_type, h.handle_bytes / 4);
  return 0;
}

int small(const char *path) {
  struct handle h = {};
  h.handle_bytes = 8;
  int mount_id = 0;
  long rc = sys::call(NR_NAME_TO_HANDLE_AT, AT_FDCWD, (long)path, (long)&h, (long)&mount_id, 0);
  say("small err=%ld words=%ld\n", rc, h.handle_bytes / 4);
  return 0;
}

int decode(const char *mount, const char *file, const char *how) {
  struct handle h = {};
  long fd = sys::open(file, sys::O_RDONLY);
  if (fd < 0 || sys::read((int)fd, &h, sizeof(h)) < 8) return 1;
  sys::close((int)fd);
  if (how && !sys::strcmp(how, "old")) {
    // The older form: the record without its three leading padding bytes.
    for (unsigned int i = 0; i + 3 < h.handle_bytes; i++) h.f_handle[i] = h.f_handle[i + 3];
    h.handle_type = 0xfb;
  } else if (how && !sys::strcmp(how, "badtype")) {
    h.handle_type = 0x12;
  }
  long mfd = sys::open(mount, sys::O_RDONLY | O_DIRECTORY);
  if (mfd < 0) return 1;
  bool append = how && !sys::strcmp(how, "append");
  long ofd = sys::call(NR_OPEN_BY_HANDLE_AT, mfd, (long)&h, append ? sys::O_RDWR | sys::O_APPEND : sys::O_RDONLY);
  if (ofd < 0) {
    say("dec err=%ld\n", ofd);
    return 0;
  }
  struct stat64_record st = {};
  sys::call(NR_FSTAT64, ofd, (long)&st);
  char data[80];
  long n;
  if ((st.mode & 0170000) == 0040000) {
    data[0] = 'd', data[1] = 'i', data[2] = 'r', data[3] = 0;
  } else {
    if (append) {
      n = sys::write((int)ofd, "w", 1);
      if (n != 1) {
        say("dec write-err=%ld\n", n);
        return 0;
      }
      sys::call(NR_LSEEK, ofd, 0, 0);
    }
    n = sys::read((int)ofd, data, sizeof(data) - 1);
    if (n < 0) n = 0;
    while (n > 0 && data[n - 1] == '\n') n--;
    data[n] = 0;
    for (long i = 0; append && i < n; i++)
      if (data[i] == '\n') data[i] = '+';
  }
  char line[160];
  tap::format(line, sizeof(line), "dec ino=%lu data=%s\n", (unsigned long)st.ino, data);
  sys::write(1, line, sys::strlen(line));
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc >= 4 && !sys::strcmp(argv[1], "enc")) return encode(argv[2], argv[3]);
  if (argc >= 3 && !sys::strcmp(argv[1], "small")) return small(argv[2]);
  if (argc >= 4 && !sys::strcmp(argv[1], "dec")) return decode(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
  sys::write(2, "usage: ovlhandle enc|small|dec ...\n", 36);
  return 2;
}
