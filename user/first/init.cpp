// The first program: one line on its standard output, then exit status 3,
// so that the kernel's "Attempted to kill init!" report shows 0x00000300.
#include "../lib/sys.h"

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  sys::print("first program: hello from /init\n");
  return 3;
}
