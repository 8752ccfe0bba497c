// Switches a loop device's direct backing I/O on or off, for the io
// controller's boot test.
// Usage: loop_dio DEVICE 0|1.  Prints "loop-dio=RESULT".
#include "../lib/sys.h"

namespace {

constexpr long NR_IOCTL = 54;
constexpr long LOOP_SET_DIRECT = 0x4C08;

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc != 3) {
    sys::print("usage: loop_dio DEVICE 0|1\n");
    return 2;
  }
  long fd = sys::open(argv[1], sys::O_RDWR);
  if (fd < 0) {
    sys::print("loop-dio=open-failed\n");
    return 1;
  }
  long ret = sys::call(NR_IOCTL, fd, LOOP_SET_DIRECT, sys::parse_long(argv[2]));
  sys::print(ret == 0 ? "loop-dio=0\n" : "loop-dio=refused\n");
  sys::close((int)fd);
  return ret == 0 ? 0 : 1;
}
