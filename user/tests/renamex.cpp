// Exchanges two names with renameat2 and its exchange flag:
// "renamex OLD NEW" prints 0 or the negative error.
#include "../lib/sys.h"

namespace {
enum : long { NR_RENAMEAT2 = 353, AT_FDCWD = -100, RENAME_EXCHANGE = 2 };
}

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc != 3) {
    sys::print("usage: renamex OLD NEW\n");
    return 2;
  }
  long r = sys::call(NR_RENAMEAT2, AT_FDCWD, (long)argv[1], AT_FDCWD, (long)argv[2], RENAME_EXCHANGE);
  char buf[8] = {0};
  int i = 0;
  if (r < 0) {
    buf[i++] = '-';
    r = -r;
  }
  if (r >= 100) buf[i++] = (char)('0' + r / 100 % 10);
  if (r >= 10) buf[i++] = (char)('0' + r / 10 % 10);
  buf[i++] = (char)('0' + r % 10);
  buf[i++] = '\n';
  sys::print(buf);
  return 0;
}
