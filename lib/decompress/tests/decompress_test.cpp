// The decompressors on Debian's libraries: raw deflate blobs (a stored
// block) through zlib_inflate_blob, gzip members with a file name and their
// trailer, the refusals of gunzip (false magic, a name that never ends, a
// cut stream), the workspace bound, and a bzip2 stream whole and cut.
#include "nolvo/kernel.h"
#include "nolvo/decompress.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/zlib.h"

namespace {

// gzip -c of a file "named.txt" holding "hello, gzip, with a name\n".
const unsigned char named_gz[] = {
    0x1f, 0x8b, 0x08, 0x08, 0x92, 0xf3, 0x30, 0x6b, 0x00, 0x03, 0x6e, 0x61, 0x6d, 0x65, 0x64, 0x2e, 0x74, 0x78, 0x74,
    0x00, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0xd0, 0x51, 0x28, 0xcf, 0x2c, 0xc9, 0x50,
    0x48, 0x54, 0xc8, 0x4b, 0xcc, 0x4d, 0xe5, 0x02, 0x00, 0xc7, 0x01, 0x10, 0xd5, 0x19, 0x00, 0x00, 0x00};
// bzip2 -c of "hello, bzip2\n".
const unsigned char hello_bz2[] = {
    0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0xb1, 0x23, 0xde, 0x43, 0x00, 0x00, 0x03, 0x59, 0x80,
    0x00, 0x10, 0x40, 0x04, 0x10, 0x00, 0x12, 0x64, 0xc0, 0x10, 0x20, 0x00, 0x31, 0x03, 0x40, 0xd0, 0x20, 0x01, 0xa6,
    0x91, 0x03, 0xab, 0x6c, 0x82, 0x84, 0xf8, 0xbb, 0x92, 0x29, 0xc2, 0x84, 0x85, 0x89, 0x1e, 0xf2, 0x18};

struct sink {
  char text[128];
  size_t len;
  const char *message;
} out;

long collect(void *buf, unsigned long len) {
  size_t n = len < sizeof(out.text) - 1 - out.len ? len : sizeof(out.text) - 1 - out.len;
  memcpy(out.text + out.len, buf, n);
  out.len += n;
  out.text[out.len] = 0;
  return (long)len;
}
void note_error(const char *x) {
  if (!out.message) out.message = x;
}
void reset() { out = {}; }

void t_inflate_blob(struct ktest *t) {
  // A final stored block: header bit, length and its complement, the bytes.
  const unsigned char stored[] = {0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b', 'c', 'd', 'e'};
  char buf[16] = {};
  KT_EXPECT_EQ(t, zlib_inflate_blob(buf, sizeof(buf), stored, sizeof(stored)), 5);
  KT_EXPECT_STREQ(t, buf, "abcde");
  // Too small an output, and a damaged block type.
  KT_EXPECT_EQ(t, zlib_inflate_blob(buf, 3, stored, sizeof(stored)), -EINVAL);
  const unsigned char bad[] = {0x07, 0x00};
  KT_EXPECT_EQ(t, zlib_inflate_blob(buf, sizeof(buf), bad, sizeof(bad)), -EINVAL);
  // The workspace holds the state and the window, nothing more.
  KT_EXPECT_GE(t, zlib_inflate_workspacesize(), 7120 + 32768);
  KT_EXPECT_LT(t, zlib_inflate_workspacesize(), 7120 + 32768 + 64);
}

void t_gunzip(struct ktest *t) {
  unsigned char in[sizeof(named_gz) + 8];
  memcpy(in, named_gz, sizeof(named_gz));
  memset(in + sizeof(named_gz), 0, 8);
  reset();
  long pos = 0;
  KT_EXPECT_EQ(t, gunzip(in, sizeof(named_gz) + 8, nullptr, collect, nullptr, &pos, note_error), 0);
  KT_EXPECT_STREQ(t, out.text, "hello, gzip, with a name\n");
  KT_EXPECT_EQ(t, pos, (long)sizeof(named_gz));  // up to and with the trailer, not the zeros after it
  struct refusal {
    const char *what;
    size_t len;
    int byte, value;
    const char *message;
  } const refusals[] = {
      {"false magic", sizeof(named_gz), 1, 0x9e, "Not a gzip file"},
      {"not deflate", sizeof(named_gz), 2, 0x07, "Not a gzip file"},
      {"short header", 9, -1, 0, "Not a gzip file"},
      {"name never ends", 15, -1, 0, "header error"},
      {"cut stream", 30, -1, 0, "read error"},  // no more input to read
  };
  for (const refusal &r : refusals) {
    memcpy(in, named_gz, sizeof(named_gz));
    if (r.byte >= 0) in[r.byte] = (unsigned char)r.value;
    reset();
    int ret = gunzip(in, (long)r.len, nullptr, collect, nullptr, &pos, note_error);
    if (ret == 0) KT_FAIL(t, "%s: accepted", r.what);
    if (!out.message || strcmp(out.message, r.message))
      KT_FAIL(t, "%s: \"%s\", expected \"%s\"", r.what, out.message ? out.message : "(none)", r.message);
  }
}

void t_bunzip2(struct ktest *t) {
  unsigned char in[sizeof(hello_bz2)];
  memcpy(in, hello_bz2, sizeof(in));
  reset();
  long pos = 0;
  KT_EXPECT_EQ(t, bunzip2(in, sizeof(in), nullptr, collect, nullptr, &pos, note_error), 0);
  KT_EXPECT_STREQ(t, out.text, "hello, bzip2\n");
  KT_EXPECT_EQ(t, pos, (long)sizeof(hello_bz2));
  reset();
  KT_EXPECT_NE(t, bunzip2(in, 30, nullptr, collect, nullptr, &pos, note_error), 0);
  KT_EXPECT_STREQ(t, out.message, "Compressed file ends unexpectedly");
  in[20] ^= 0x55;
  reset();
  KT_EXPECT_NE(t, bunzip2(in, sizeof(in), nullptr, collect, nullptr, &pos, note_error), 0);
  KT_EXPECT_STREQ(t, out.message, "Data integrity error when decompressing.");
}

const struct ktest_case cases[] = {KTEST_CASE(t_inflate_blob), KTEST_CASE(t_gunzip), KTEST_CASE(t_bunzip2)};

} // namespace

KTEST_SUITE(decompress, cases);
