// Stand-in boot loader: takes what QEMU's multiboot loader hands over,
// builds the 4096-byte boot parameter block, places the kernel image at
// physical 0x1000000 and enters it with %esi pointing at the block.
#include "nolvo/bootparam.h"
#include "nolvo/x86/io.h"
#include "multiboot.h"

extern "C" {
extern const u8 kernel_blob_start[], kernel_blob_end[];
extern const u8 loader_end[];
void enter_kernel(u32 entry, struct boot_block *bp) __attribute__((noreturn));
void loader_main(u32 magic, const struct multiboot_info *mbi) __attribute__((noreturn));
// The compiler may emit calls to these.
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
}

constexpr u32 kernel_load_addr = 0x1000000;
// End of the kernel's early-allocation area (physical), from the kernel's link.
extern "C" const u8 kernel_mem_end[];

// The block and the command line live in conventional memory, clear of the
// kernel's range; the kernel copies both before it uses any memory.
constexpr u32 block_addr = 0x90000;
constexpr u32 cmdline_addr = 0x91000;
constexpr u32 page_size = 4096;

// Byte copy that works for overlapping ranges in either direction.
static void move_bytes(void *dst, const void *src, size_t n) {
  u8 *d = (u8 *)dst;
  const u8 *s = (const u8 *)src;
  if (d < s) {
    __asm__ __volatile__("rep movsb" : "+D"(d), "+S"(s), "+c"(n)::"memory");
  } else if (d > s) {
    d += n - 1;
    s += n - 1;
    __asm__ __volatile__("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n)::"memory");
  }
}

void *memcpy(void *dst, const void *src, size_t n) {
  move_bytes(dst, src, n);
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  u8 *d = (u8 *)dst;
  __asm__ __volatile__("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dst;
}

static void serial_puts(const char *s) {
  for (; *s; s++) {
    for (int i = 0; i < 0xffff && !(inb(0x3fd) & 0x20); i++) {}
    outb((u8)*s, 0x3f8);
  }
}

[[noreturn]] static void fail(const char *why) {
  serial_puts("nolvo-boot: ");
  serial_puts(why);
  serial_puts("\r\n");
  outb(0x7f, 0xf4);  // leave QEMU when the debug-exit device is present
  for (;;) __asm__ __volatile__("cli; hlt");
}

static bool overlaps(u32 a, u32 alen, u32 b, u32 blen) { return a < b + blen && b < a + alen; }

// QEMU puts the image path in front of the multiboot command line: drop the
// first word and the blanks after it.
static const char *skip_image_path(const char *s) {
  while (*s && *s != ' ') s++;
  while (*s == ' ') s++;
  return s;
}

static void fill_screen_info(struct screen_info *si) {
  // The BIOS data area; hidden from the compiler's bounds reasoning.
  const volatile u8 *bda;
  __asm__("" : "=r"(bda) : "0"(0x400));
  si->orig_video_mode = bda[0x49];
  si->orig_video_cols = bda[0x4a];
  si->orig_video_lines = (u8)(bda[0x84] + 1);
  si->orig_x = bda[0x50];
  si->orig_y = bda[0x51];
  si->orig_video_points = bda[0x85];
  si->orig_video_page = bda[0x62];
  // Text modes 0-3 and 7 on a colour or mono adapter.
  u8 mode = si->orig_video_mode & 0x7f;
  si->orig_video_is_vga = (mode <= 3 || mode == 7) && si->orig_video_cols ? VIDEO_TYPE_VGAC : 0;
  if (si->orig_video_lines < 2) si->orig_video_lines = 25;
}

static void fill_e820(struct boot_block *bp, const struct multiboot_info *mbi) {
  unsigned int n = 0;
  if (mbi->flags & MBI_MMAP) {
    u32 p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
    while (p + sizeof(multiboot_mmap_entry) <= end && n < BP_E820_MAX) {
      const multiboot_mmap_entry *e = (const multiboot_mmap_entry *)p;
      bp->e820_table[n].addr = e->addr;
      bp->e820_table[n].size = e->len;
      bp->e820_table[n].type = e->type;
      n++;
      p += e->size + 4;
    }
  } else if (mbi->flags & MBI_MEMORY) {
    bp->e820_table[0] = {0, (u64)mbi->mem_lower * 1024, E820_TYPE_RAM};
    bp->e820_table[1] = {0x100000, (u64)mbi->mem_upper * 1024, E820_TYPE_RAM};
    n = 2;
  }
  bp->e820_entries = (u8)n;
  if (mbi->flags & MBI_MEMORY) bp->alt_mem_k = mbi->mem_upper;
}

void loader_main(u32 magic, const struct multiboot_info *mbi) {
  if (magic != MULTIBOOT_BOOTLOADER_MAGIC) fail("not started by a multiboot loader");

  const u32 kernel_size = (u32)(kernel_blob_end - kernel_blob_start);
  const u32 kernel_end = (u32)(unsigned long)kernel_mem_end;
  // The loader itself must stay clear of the kernel's range; the packed image after it may reach
  // into that range, since the move below copies overlapping bytes from the top down.
  if ((u32)(unsigned long)loader_end > kernel_load_addr) fail("loader overlaps the kernel's place");

  // Everything the hand-over points at is read before anything is moved.
  struct boot_block *bp = (struct boot_block *)block_addr;
  memset(bp, 0, sizeof(*bp));
  char *cmdline = (char *)cmdline_addr;
  cmdline[0] = 0;
  if (mbi->flags & MBI_CMDLINE) {
    const char *src = skip_image_path((const char *)mbi->cmdline);
    size_t n = 0;
    while (src[n] && n < BOOT_CMDLINE_SIZE - 1) n++;
    memcpy(cmdline, src, n);
    cmdline[n] = 0;
  }
  fill_screen_info(&bp->screen_info);
  fill_e820(bp, mbi);
  bp->version = BOOT_PROTOCOL_VERSION;
  bp->type_of_loader = BOOT_LOADER_TYPE_OTHER;
  bp->cmd_line_ptr = cmdline_addr;
  bp->cmdline_size = BOOT_CMDLINE_SIZE - 1;
  bp->hardware_subarch = 0;
  bp->code32_start = kernel_load_addr;
  bp->kernel_alignment = 0x1000000;
  bp->boot_flag = 0xaa55;
  bp->header = 0x53726448;  // "HdrS"

  // The first module is the initial RAM disk.  QEMU puts modules right
  // above the loader, so a large one can reach into the kernel's range:
  // move it above the kernel's early-allocation area.
  if ((mbi->flags & MBI_MODS) && mbi->mods_count >= 1) {
    const multiboot_module *m = (const multiboot_module *)mbi->mods_addr;
    u32 start = m->mod_start, size = m->mod_end - m->mod_start;
    u32 dest = start;
    if (overlaps(start, size, kernel_load_addr, kernel_end - kernel_load_addr) ||
        overlaps(start, size, (u32)(unsigned long)kernel_blob_start, kernel_size))
      dest = (kernel_end + page_size - 1) & ~(page_size - 1);
    u32 mem_top = (mbi->flags & MBI_MEMORY) ? 0x100000 + mbi->mem_upper * 1024 : 0;
    if (mem_top && dest + size > mem_top) fail("initial RAM disk does not fit in memory");
    if (dest != start) move_bytes((void *)dest, (const void *)start, size);
    bp->ramdisk_image = dest;
    bp->ramdisk_size = size;
  }

  // The image, then its zero-initialised tail up to the end of the
  // early-allocation area (the kernel zeroes that again itself).
  move_bytes((void *)kernel_load_addr, kernel_blob_start, kernel_size);
  memset((void *)(kernel_load_addr + kernel_size), 0, kernel_end - kernel_load_addr - kernel_size);

  enter_kernel(kernel_load_addr, bp);
}
