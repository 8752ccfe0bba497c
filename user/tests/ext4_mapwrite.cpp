// A store through a shared writable mapping of a small ext4 file, run by
// user/scripts/ext4-inline.sh: bytes 0-4 of FILE become "MAPPD", the mapping
// is synced and dropped, and the bytes are read back.  Prints
// "mapwrite=ok" or "mapwrite=FAIL MAP SYNC".
// Usage: ext4_mapwrite FILE
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_MMAP2 = 192, NR_MSYNC = 144, NR_MUNMAP = 91, NR_PREAD64 = 180;
constexpr long O_RDWR = 2, PROT_RW = 3, MAP_SHARED = 1, MS_SYNC = 4;

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 2) return 2;
  int fd = (int)sys::open(argv[1], O_RDWR);
  if (fd < 0) return 1;
  long map = sys::call6(NR_MMAP2, 0, 4096, PROT_RW, MAP_SHARED, fd, 0);
  bool mapped = map > 0 || map < -4095;
  long synced = -1;
  if (mapped) {
    unsigned char *p = (unsigned char *)map;
    const char word[] = "MAPPD";
    for (int i = 0; i < 5; i++) p[i] = (unsigned char)word[i];
    synced = sys::call(NR_MSYNC, map, 4096, MS_SYNC);
    sys::call(NR_MUNMAP, map, 4096);
  }
  char back[8] = {};
  long n = sys::call(NR_PREAD64, fd, (long)back, 5, 0, 0);
  bool same = n == 5 && back[0] == 'M' && back[1] == 'A' && back[2] == 'P' && back[3] == 'P' && back[4] == 'D';
  char line[64];
  if (mapped && synced == 0 && same)
    tap::format(line, sizeof(line), "mapwrite=ok\n");
  else
    tap::format(line, sizeof(line), "mapwrite=FAIL %ld %ld\n", map, synced);
  sys::write(1, line, sys::strlen(line));
  sys::close(fd);
  return 0;
}
