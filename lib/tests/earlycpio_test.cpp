// Tests of the early cpio search over archives built here member by member.
#include "nolvo/earlycpio.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

alignas(4) char archive[2048];
size_t used;

// Appends one member (mode 0100644 for a file, 040755 for a directory) and
// pads to the next multiple of 4, as the archiver does.
void add(const char *name, unsigned int mode, const char *body, unsigned long size_override = ~0ul) {
  size_t namesize = strlen(name) + 1, size = body ? strlen(body) : 0;
  unsigned long size_field = size_override != ~0ul ? size_override : size;
  used += (size_t)sprintf(archive + used, "070701%08X%08X%08X%08X%08X%08X%08lX%08X%08X%08X%08X%08zX%08X", 1u,
                          mode, 0u, 0u, 1u, 0u, size_field, 0u, 0u, 0u, 0u, namesize, 0u);
  memcpy(archive + used, name, namesize);
  used = (used + namesize + 3) & ~(size_t)3;
  if (size) memcpy(archive + used, body, size);
  used = (used + size + 3) & ~(size_t)3;
}

void reset() {
  memset(archive, 0, sizeof(archive));
  used = 0;
}

void t_skips_directories_and_finds_files(struct ktest *t) {
  reset();
  add("kernel/x86/microcode", 040755, nullptr);
  add("kernel/x86/microcode/AuthenticAMD.bin", 0100644, "amd!");
  add("kernel/x86/microcode/GenuineIntel.bin", 0100644, "intel");
  long next = -1;
  struct cpio_member m = cpio_find_member("kernel/x86/microcode/", archive, used, &next);
  KT_ASSERT_TRUE(t, m.data != nullptr);
  KT_EXPECT_EQ(t, m.size, 4u);
  KT_EXPECT_MEMEQ(t, (const char *)m.data, "amd!", 4);
  KT_EXPECT_STREQ(t, m.name, "AuthenticAMD.bin");
  // The offset lets a caller search on from the next member.
  KT_ASSERT_TRUE(t, next > 0 && (size_t)next < used);
  m = cpio_find_member("kernel/x86/microcode/", archive + next, used - (size_t)next, nullptr);
  KT_EXPECT_STREQ(t, m.name, "GenuineIntel.bin");
  KT_EXPECT_EQ(t, m.size, 5u);
  m = cpio_find_member("kernel/x86/microcode/GenuineIntel.bin", archive, used, nullptr);
  KT_EXPECT_MEMEQ(t, (const char *)m.data, "intel", 5);
  KT_EXPECT_STREQ(t, m.name, "");
  m = cpio_find_member("kernel/x86/other", archive, used, nullptr);
  KT_EXPECT_TRUE(t, m.data == nullptr);
}

void t_concatenated_archives(struct ktest *t) {
  reset();
  add("early/a", 0100644, "first");
  add("TRAILER!!!", 0100644, nullptr);
  used += 512;  // zero padding up to the next archive
  add("kernel/x86/microcode/GenuineIntel.bin", 0100644, "second");
  add("TRAILER!!!", 0100644, nullptr);
  struct cpio_member m = cpio_find_member("kernel/x86/microcode/GenuineIntel.bin", archive, used, nullptr);
  KT_ASSERT_TRUE(t, m.data != nullptr);
  KT_EXPECT_MEMEQ(t, (const char *)m.data, "second", 6);
}

void t_corrupt_headers_end_the_search(struct ktest *t) {
  // A size pointing past the end, a size that wraps the address space,
  // a non-hex digit and a wrong magic: not found, nothing read beyond.
  static const struct {
    unsigned long size;
    int patch_at;  // offset of a byte to overwrite, or -1
    char patch;
  } cases[] = {{4096, -1, 0}, {0xfffffff0ul, -1, 0}, {~0ul, 20, 'g'}, {~0ul, 5, '3'}};
  for (const auto &c : cases) {
    reset();
    add("kernel/x86/microcode/GenuineIntel.bin", 0100644, "data", c.size);
    if (c.patch_at >= 0) archive[c.patch_at] = c.patch;
    struct cpio_member m = cpio_find_member("kernel/x86/microcode/GenuineIntel.bin", archive, used, nullptr);
    KT_EXPECT_TRUE(t, m.data == nullptr);
  }
  // The search never looks past the given length: a member cut short is
  // not found even though its bytes are in memory.
  reset();
  add("kernel/x86/microcode/GenuineIntel.bin", 0100644, "data");
  struct cpio_member m = cpio_find_member("kernel/x86/microcode/GenuineIntel.bin", archive, used - 4, nullptr);
  KT_EXPECT_TRUE(t, m.data == nullptr);
}

char capture_buf[256];

void t_long_name_is_cut(struct ktest *t) {
  reset();
  add("fw/abcdefghijklmnopqrst", 0100644, "x");
  struct ktest_capture cap;
  ktest_capture_begin(&cap, capture_buf, sizeof(capture_buf));
  struct cpio_member m = cpio_find_member("fw/", archive, used, nullptr);
  ktest_capture_end(&cap);
  KT_ASSERT_TRUE(t, m.data != nullptr);
  KT_EXPECT_STREQ(t, m.name, "abcdefghijklmnopq");
  KT_EXPECT_TRUE(t, strstr(capture_buf, "File fw/abcdefghijklmnopqrst exceeding MAX_CPIO_FILE_NAME [18]") != nullptr);
}

const struct ktest_case earlycpio_cases[] = {
    KTEST_CASE(t_skips_directories_and_finds_files),
    KTEST_CASE(t_concatenated_archives),
    KTEST_CASE(t_corrupt_headers_end_the_search),
    KTEST_CASE(t_long_name_is_cut),
};

} // namespace

KTEST_SUITE(earlycpio, earlycpio_cases);
