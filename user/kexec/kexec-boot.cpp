// Starts a second kernel through the kexec call, as the first program:
//
//   boot   loads /boot/nolvo.bin (the flat kernel) at its load address, a
//          boot block with the memory map read from /proc/iomem and the
//          command line of the words after "boot", and the test image
//          that enters the kernel with the block; then the reboot call's
//          kexec command starts it.
//   crash  loads the test image into the crash region as the crash kernel,
//          with a message for it to print, and returns: the first
//          program's end panics the kernel, which starts the crash kernel.
//   oops   as crash, then loads /boot/oops.ko, whose init oopses: the
//          oops starts the crash kernel before any panic.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"
#include "nolvo/bootparam.h"

namespace {

constexpr long NR_REBOOT = 88, NR_KEXEC_LOAD = 283, NR_INIT_MODULE = 128;
constexpr u32 KEXEC_ON_CRASH = 1;
constexpr u32 PAGE = 4096;

// Where the boot block, its command line and the test image go: low
// memory the new kernel leaves alone until it has copied the block.
constexpr u32 block_addr = 0x90000, cmdline_addr = 0x91000, image_addr = 0x92000;
constexpr u32 kernel_addr = 0x1000000;
// The test image's layout (user/kexec/test-image.S).
constexpr u32 image_block_word = 8, image_entry_word = 12, image_report = 16, image_message = 256;
constexpr u32 image_size = 512;

struct segment {
  u32 src, src_len, dst, dst_len;
};

char iomem[16384];
alignas(PAGE) u8 setup[3 * PAGE];
alignas(PAGE) u8 kernel[32 << 20];  // room for the whole kernel image, with margin
alignas(PAGE) u8 crash_image[PAGE];

u32 page_up(u32 n) { return (n + PAGE - 1) & ~(PAGE - 1); }

[[noreturn]] void fail(const char *what, long err) {
  char line[160];
  tap::format(line, sizeof(line), "kexec-boot: %s failed: %ld\n", what, err);
  sys::print(line);
  sys::exit(1);
}

long read_file(const char *path, u8 *buf, size_t size) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((size_t)total < size && (n = sys::read((int)fd, buf + total, size - (size_t)total)) > 0) total += n;
  sys::close((int)fd);
  return total;
}

unsigned long long hex(const char *&p) {
  unsigned long long v = 0;
  for (;; p++) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return v;
    v = v * 16 + (unsigned)d;
  }
}

// Calls `fn` for each "START-END : NAME" line of /proc/iomem with its
// nesting depth (leading blanks / 2).
template <typename Fn>
void iomem_lines(Fn fn) {
  if (text::slurp("/proc/iomem", iomem, sizeof(iomem)) <= 0) fail("reading /proc/iomem", -1);
  for (const char *p = iomem; *p;) {
    const char *line = p;
    while (*p && *p != '\n') p++;
    const char *end = p;
    if (*p) p++;
    int depth = 0;
    while (line[depth] == ' ') depth++;
    const char *q = line + depth;
    unsigned long long start = hex(q);
    if (*q != '-') continue;
    q++;
    unsigned long long last = hex(q);
    if (!text::starts(q, " : ")) continue;
    fn(depth / 2, start, last, q + 3, (size_t)(end - q - 3));
  }
}

bool name_is(const char *name, size_t len, const char *want) {
  return len == text::length(want) && text::starts(name, want);
}

long kexec_load(u32 entry, const segment *segs, u32 count, u32 flags) {
  return sys::call(NR_KEXEC_LOAD, (long)entry, (long)count, (long)segs, (long)flags);
}

void image_read(u8 *at, const char *message) {
  long n = read_file("/boot/test-image.bin", at, image_size);
  if (n != (long)image_size) fail("reading /boot/test-image.bin", n);
  size_t len = text::length(message);
  for (size_t i = 0; i < len && image_message + i + 1 < image_size; i++) at[image_message + i] = (u8)message[i];
}

void put_word(u8 *at, u32 off, u32 v) {
  for (int i = 0; i < 4; i++) at[off + i] = (u8)(v >> (8 * i));
}

[[noreturn]] void boot(int argc, char **argv) {
  struct boot_block *bp = (struct boot_block *)setup;
  unsigned n = 0;
  unsigned long long ram_top = 0;
  iomem_lines([&](int depth, unsigned long long start, unsigned long long last, const char *name, size_t len) {
    if (depth || n >= BP_E820_MAX) return;
    static const struct {
      const char *name;
      u32 type;
    } kinds[] = {{"System RAM", E820_TYPE_RAM},
                 {"Reserved", E820_TYPE_RESERVED},
                 {"ACPI Tables", E820_TYPE_ACPI},
                 {"ACPI Non-volatile Storage", E820_TYPE_NVS}};
    u32 type = 0;
    for (const auto &k : kinds)
      if (name_is(name, len, k.name)) type = k.type;
    if (!type) return;
    bp->e820_table[n++] = {start, last - start + 1, type};
    if (type == E820_TYPE_RAM && last + 1 > ram_top) ram_top = last + 1;
  });
  bp->e820_entries = (u8)n;
  bp->alt_mem_k = ram_top > 0x100000 ? (u32)((ram_top - 0x100000) >> 10) : 0;
  bp->version = BOOT_PROTOCOL_VERSION;
  bp->type_of_loader = BOOT_LOADER_TYPE_OTHER;
  bp->cmd_line_ptr = cmdline_addr;
  bp->cmdline_size = BOOT_CMDLINE_SIZE - 1;
  bp->code32_start = kernel_addr;
  bp->kernel_alignment = 0x1000000;
  bp->boot_flag = 0xaa55;
  bp->header = 0x53726448;  // "HdrS"

  char *cmdline = (char *)setup + PAGE;
  size_t pos = 0;
  for (int i = 2; i < argc; i++) {
    for (const char *w = argv[i]; *w && pos < PAGE - 2; w++) cmdline[pos++] = *w;
    if (i + 1 < argc && pos < PAGE - 2) cmdline[pos++] = ' ';
  }
  cmdline[pos] = 0;

  u8 *image = setup + 2 * PAGE;
  image_read(image, "");
  put_word(image, image_block_word, block_addr);
  put_word(image, image_entry_word, kernel_addr);

  long size = read_file("/boot/nolvo.bin", kernel, sizeof(kernel));
  if (size <= 0 || size == (long)sizeof(kernel)) fail("reading /boot/nolvo.bin", size);

  segment segs[2] = {
      {(u32)(unsigned long)setup, sizeof(setup), block_addr, sizeof(setup)},
      {(u32)(unsigned long)kernel, (u32)size, kernel_addr, page_up((u32)size)},
  };
  long ret = kexec_load(image_addr, segs, 2, 0);
  if (ret) fail("kexec_load", ret);
  char state[8];
  text::slurp("/sys/kernel/kexec_loaded", state, sizeof(state));
  char line[96];
  tap::format(line, sizeof(line), "kexec-boot: kernel of %ld bytes loaded, kexec_loaded %s", size, state);
  sys::print(line);
  ret = sys::call(NR_REBOOT, (long)0xfee1dead, 0x28121969, 0x45584543, 0);
  fail("reboot", ret);
}

void crash() {
  unsigned long long start = 0, last = 0;
  iomem_lines([&](int depth, unsigned long long s, unsigned long long l, const char *name, size_t len) {
    if (name_is(name, len, "Crash kernel")) {
      start = s;
      last = l;
    }
  });
  if (!last) fail("finding the crash region", -1);
  u8 *image = crash_image;
  image_read(image, "kexec test image: crash kernel entered\r\n");
  // The image's page near the region's end, the control pages below it.
  u32 dst = (u32)((last + 1 - PAGE) & ~(unsigned long long)(PAGE - 1));
  segment seg = {(u32)(unsigned long)image, image_size, dst, PAGE};
  long ret = kexec_load(dst + image_report, &seg, 1, KEXEC_ON_CRASH);
  if (ret) fail("kexec_load", ret);
  char state[8];
  text::slurp("/sys/kernel/kexec_crash_loaded", state, sizeof(state));
  char line[128];
  tap::format(line, sizeof(line), "kexec-boot: crash image at %lx in %lx-%lx, kexec_crash_loaded %s", (unsigned long)dst,
              (unsigned long)start, (unsigned long)last, state);
  sys::print(line);
}

void oops() {
  crash();
  long n = read_file("/boot/oops.ko", kernel, sizeof(kernel));
  if (n <= 0) fail("reading /boot/oops.ko", n);
  long ret = sys::call(NR_INIT_MODULE, (long)kernel, n, (long)"");
  fail("init_module", ret);
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MKDIR, (long)"/sys", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0) ||
      sys::call(sys::NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0))
    fail("mounting /proc and /sys", -1);
  if (argc >= 2 && !sys::strcmp(argv[1], "boot")) boot(argc, argv);
  if (argc >= 2 && !sys::strcmp(argv[1], "crash")) {
    crash();
    return 0;
  }
  if (argc >= 2 && !sys::strcmp(argv[1], "oops")) oops();
  sys::print("usage: kexec-boot boot [WORD...] | crash | oops\n");
  return 2;
}
