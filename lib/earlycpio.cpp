// The early cpio search: walks "newc" member headers (110 bytes of
// hexadecimal text and the name), skipping zero padding between archives.
#include "nolvo/earlycpio.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

enum cpio_field { C_MAGIC, C_INO, C_MODE, C_UID, C_GID, C_NLINK, C_MTIME, C_FILESIZE, C_MAJ, C_MIN,
                  C_RMAJ, C_RMIN, C_NAMESIZE, C_CHKSUM, C_NFIELDS };

constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr unsigned long S_IFMT_BITS = 0170000, S_IFREG_BITS = 0100000;

// Rounds an address up to the next multiple of 4.
uintptr_t align4(uintptr_t a) { return (a + 3) & ~(uintptr_t)3; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

} // namespace

struct cpio_member cpio_find_member(const char *path, void *data, size_t len, long *next_offset, bool report) {
  struct cpio_member cd = {nullptr, 0, ""};
  const char *p = (const char *)data;
  const uintptr_t start = (uintptr_t)data, end = start + len;
  const size_t mypathsize = strlen(path);

  while ((uintptr_t)p < end && end - (uintptr_t)p > CPIO_HEADER_SIZE) {
    if (!*p) {
      // Zero padding between archives.
      p += 4;
      continue;
    }
    unsigned long ch[C_NFIELDS];
    unsigned int j = 6;  // the magic has 6 digits, every other field 8
    for (unsigned int i = 0; i < C_NFIELDS; i++) {
      unsigned long v = 0;
      while (j--) {
        int d = hex_digit(*p++);
        if (d < 0) return cd;
        v = v << 4 | (unsigned long)d;
      }
      ch[i] = v;
      j = 8;
    }
    if ((ch[C_MAGIC] - 0x070701) > 1) return cd;  // 070701 or 070702

    const char *name = p;
    uintptr_t dptr = align4((uintptr_t)name + ch[C_NAMESIZE]);
    uintptr_t nptr = align4(dptr + ch[C_FILESIZE]);
    // Sizes that wrap around or point past the end end the search.
    if (nptr > end || dptr < (uintptr_t)name || nptr < dptr) return cd;

    if ((ch[C_MODE] & S_IFMT_BITS) == S_IFREG_BITS && ch[C_NAMESIZE] >= mypathsize &&
        !memcmp(name, path, mypathsize)) {
      if (next_offset) *next_offset = (long)(nptr - start);
      // The rest of the name, bounded by the member's name size.
      size_t rest = ch[C_NAMESIZE] - mypathsize;
      const char *tail = name + mypathsize;
      size_t taillen = strnlen(tail, rest);
      if (report && taillen > MAX_CPIO_FILE_NAME - 1)
        pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)(mypathsize + taillen), name,
                MAX_CPIO_FILE_NAME);
      size_t n = taillen < MAX_CPIO_FILE_NAME - 1 ? taillen : MAX_CPIO_FILE_NAME - 1;
      memcpy(cd.name, tail, n);
      cd.name[n] = '\0';
      cd.data = (void *)dptr;
      cd.size = (u32)ch[C_FILESIZE];
      return cd;
    }
    p = (const char *)nptr;
  }
  return cd;
}
