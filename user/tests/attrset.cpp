// Sets one extended attribute on a path without following a final link:
// "attrset PATH NAME VALUE".  Scripts use it to prepare layers whose
// attributes busybox cannot write.  "attrset -g PATH NAME" prints the
// attribute's value in hexadecimal ("len=N HEX").  Exits with the error
// number on failure.
#include "../lib/sys.h"

namespace {
enum : long { NR_LSETXATTR = 227, NR_LGETXATTR = 230 };

int get(const char *path, const char *name) {
  static unsigned char value[256];
  static char line[2 * sizeof(value) + 16];
  long r = sys::call(NR_LGETXATTR, (long)path, (long)name, (long)value, (long)sizeof(value), 0);
  if (r < 0) {
    sys::print("attrset: failed\n");
    return (int)-r;
  }
  const char *digits = "0123456789abcdef";
  char *p = line;
  *p++ = 'l', *p++ = 'e', *p++ = 'n', *p++ = '=';
  char num[12];
  int n = 0;
  long v = r;
  do num[n++] = (char)('0' + v % 10); while ((v /= 10));
  while (n) *p++ = num[--n];
  *p++ = ' ';
  for (long i = 0; i < r; i++) *p++ = digits[value[i] >> 4], *p++ = digits[value[i] & 15];
  *p++ = '\n', *p = 0;
  sys::print(line);
  return 0;
}
}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc == 4 && !sys::strcmp(argv[1], "-g")) return get(argv[2], argv[3]);
  if (argc != 4) {
    sys::print("usage: attrset PATH NAME VALUE | attrset -g PATH NAME\n");
    return 2;
  }
  long r = sys::call(NR_LSETXATTR, (long)argv[1], (long)argv[2], (long)argv[3], (long)sys::strlen(argv[3]), 0);
  if (r < 0) {
    sys::print("attrset: failed\n");
    return (int)-r;
  }
  return 0;
}
