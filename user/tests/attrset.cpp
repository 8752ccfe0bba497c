// Sets one extended attribute on a path without following a final link:
// "attrset PATH NAME VALUE".  Scripts use it to prepare layers whose
// attributes busybox cannot write.  Exits with the error number on failure.
#include "../lib/sys.h"

namespace {
enum : long { NR_LSETXATTR = 227 };
}

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc != 4) {
    sys::print("usage: attrset PATH NAME VALUE\n");
    return 2;
  }
  long r = sys::call(NR_LSETXATTR, (long)argv[1], (long)argv[2], (long)argv[3], (long)sys::strlen(argv[3]), 0);
  if (r < 0) {
    sys::print("attrset: failed\n");
    return (int)-r;
  }
  return 0;
}
