// Lists a directory through getdents64 with a small buffer, so that every
// call returns only a few entries and the listing resumes from the file
// position.  Forms:
//   dirlist DIR            the names on one line, in the order returned
//   dirlist DIR -s N       the same after seeking to position N
//   dirlist DIR -i NAME    the inode number reported for NAME
//   dirlist DIR -c FILE    lists once, creates DIR/FILE through the open
//                          directory's path, rewinds, and lists again
// Exits with the error number on failure.
#include "../lib/sys.h"

namespace {

enum : long { NR_LSEEK = 19, NR_GETDENTS64 = 220, O_DIRECTORY = 0x10000, O_CREAT = 0x40, O_WRONLY = 1 };

struct dirent64 {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[];
} __attribute__((packed));

char out[4096];
size_t outlen;

void put(const char *s) {
  size_t n = sys::strlen(s);
  if (outlen + n + 1 < sizeof(out)) {
    for (size_t i = 0; i < n; i++) out[outlen++] = s[i];
  }
  out[outlen] = 0;
}

void put_num(unsigned long long v) {
  char buf[24];
  int i = 23;
  buf[i] = 0;
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  put(buf + i);
}

// Walks the directory from its current position; `want` set: only that name's number.
long walk(int fd, const char *want) {
  alignas(8) char buf[96];
  bool first = true;
  for (;;) {
    long n = sys::call(NR_GETDENTS64, fd, (long)buf, (long)sizeof(buf));
    if (n < 0) return n;
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto *d = (struct dirent64 *)(buf + off);
      if (want) {
        if (!sys::strcmp(d->name, want)) {
          put_num(d->ino);
          return 0;
        }
      } else {
        if (!first) put(" ");
        put(d->name);
        first = false;
      }
      off += d->reclen;
    }
  }
  if (want) put("none");
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc != 2 && argc != 4) {
    sys::print("usage: dirlist DIR [-s N | -i NAME | -c FILE]\n");
    return 2;
  }
  long fd = sys::open(argv[1], O_DIRECTORY);
  if (fd < 0) return (int)-fd;
  const char *opt = argc == 4 ? argv[2] : "";
  long r = 0;
  if (!sys::strcmp(opt, "-s")) {
    r = sys::call(NR_LSEEK, fd, sys::parse_long(argv[3]), 0);
    if (r >= 0) r = walk((int)fd, nullptr);
  } else if (!sys::strcmp(opt, "-i")) {
    r = walk((int)fd, argv[3]);
  } else if (!sys::strcmp(opt, "-c")) {
    r = walk((int)fd, nullptr);
    char path[512];
    size_t a = sys::strlen(argv[1]), b = sys::strlen(argv[3]);
    if (a + b + 2 > sizeof(path)) return 36;
    for (size_t i = 0; i < a; i++) path[i] = argv[1][i];
    path[a] = '/';
    for (size_t i = 0; i <= b; i++) path[a + 1 + i] = argv[3][i];
    long nf = sys::open(path, O_CREAT | O_WRONLY, 0644);
    if (nf < 0) return (int)-nf;
    sys::close((int)nf);
    outlen = 0;
    out[0] = 0;
    if (r >= 0) r = sys::call(NR_LSEEK, fd, 0, 0);
    if (r >= 0) r = walk((int)fd, nullptr);
  } else {
    r = walk((int)fd, nullptr);
  }
  if (r < 0) return (int)-r;
  put("\n");
  sys::print(out);
  return 0;
}
