// Copies, clones or deduplicates between two files with the range calls:
//   rangecopy copy SRC DST     copy_file_range until the end: the bytes copied
//   rangecopy clone SRC DST    the whole-file clone ioctl: 0 or the error
//   rangecopy dedupe SRC DST   one deduplicate entry over SRC's first N bytes
//                              (N = the fourth argument): its status
// Prints the result as a decimal number (errors negative).
#include "../lib/sys.h"

namespace {

enum : long { NR_IOCTL = 54, NR_COPY_FILE_RANGE = 377, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200 };
constexpr unsigned long FICLONE = 0x40049409, FIDEDUPERANGE = 0xC0189436;

struct dedupe_record {
  unsigned long long src_offset, src_length;
  unsigned short dest_count, reserved1;
  unsigned int reserved2;
  long long dest_fd;
  unsigned long long dest_offset, bytes_deduped;
  int status;
  unsigned int reserved;
};
static_assert(sizeof(dedupe_record) == 56);

void print_num(long v) {
  char buf[24];
  int i = 22;
  buf[23] = 0;
  buf[i] = '\n';
  bool neg = v < 0;
  unsigned long u = neg ? (unsigned long)-v : (unsigned long)v;
  do {
    buf[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) buf[--i] = '-';
  sys::print(buf + i);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc < 4) {
    sys::print("usage: rangecopy copy|clone|dedupe SRC DST [N]\n");
    return 2;
  }
  const char *mode = argv[1];
  long src = sys::open(argv[2], 0);
  if (src < 0) {
    print_num(src);
    return 1;
  }
  bool copy = !sys::strcmp(mode, "copy");
  long dst = sys::open(argv[3], copy ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDWR, 0644);
  if (dst < 0) {
    print_num(dst);
    return 1;
  }
  long r;
  if (copy) {
    long total = 0;
    do {
      r = sys::call6(NR_COPY_FILE_RANGE, src, 0, dst, 0, 65536, 0);
      if (r > 0) total += r;
    } while (r > 0);
    r = r < 0 ? r : total;
  } else if (!sys::strcmp(mode, "clone")) {
    r = sys::call(NR_IOCTL, dst, (long)FICLONE, src);
  } else {
    dedupe_record rec = {};
    rec.src_length = argc > 4 ? (unsigned long long)sys::parse_long(argv[4]) : 1;
    rec.dest_count = 1;
    rec.dest_fd = dst;
    r = sys::call(NR_IOCTL, src, (long)FIDEDUPERANGE, (long)&rec);
    if (r == 0) r = rec.status;
  }
  print_num(r);
  return 0;
}
