// Tests of the sequence buffers: the room-to-spare rule of formatted
// appends, the overflow mark, hexadecimal groups and copying out.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/seq_buf.h"
#include "nolvo/string.h"

namespace {

// Each case lays a seq_buf over a small local array and checks the return value together with len,
// because a failed append leaves len at size + 1, and that value is the overflow mark. Calling
// seq_buf_init again on the same array clears the mark. The cases share no buffers, so their order
// in the table at the end does not matter.
void t_printf_room_to_spare(struct ktest *t) {
  char mem[10];
  struct seq_buf s;
  seq_buf_init(&s, mem, sizeof(mem));
  // Nine digits and the NUL fill the 10 bytes exactly; len leaves the NUL out.
  KT_EXPECT_EQ(t, seq_buf_printf(&s, "%d", 123456789), 0);
  KT_EXPECT_EQ(t, s.len, 9u);
  seq_buf_init(&s, mem, sizeof(mem));
  KT_EXPECT_EQ(t, seq_buf_printf(&s, "%d", 1234567890), -1);
  KT_EXPECT_EQ(t, s.len, 11u);
  KT_EXPECT_TRUE(t, seq_buf_has_overflowed(&s));
  // Once overflowed, every operation fails.
  KT_EXPECT_EQ(t, seq_buf_append_char(&s, 'x'), -1);
  // The empty string adds no characters, so only the overflow mark can make this fail.
  KT_EXPECT_EQ(t, seq_buf_printf(&s, "%s", ""), -1);
  KT_EXPECT_EQ(t, s.len, 11u);
}

void t_appends(struct ktest *t) {
  struct {
    const char *name;
    u32 size;
    int op;  // 0 text, 1 char, 2 bytes
    const char *data;
    // Read for op 2 only; text and char rows leave it 0.
    u32 count;
    int ret;
    u32 len;
  } cases[] = {
      {"text of 9 into 10", 10, 0, "123456789", 0, 0, 9},
      {"text of 10 into 10 (no room for the NUL)", 10, 0, "1234567890", 0, -1, 11},
      {"char into 1", 1, 1, "x", 0, 0, 1},
      {"bytes filling it", 4, 2, "abcd", 4, 0, 4},
      {"bytes one too many", 4, 2, "abcde", 5, -1, 5},
  };
  for (auto &c : cases) {
    char mem[16];
    // The non-zero fill keeps the terminator check below from passing on a byte that was never
    // written.
    memset(mem, 0x7f, sizeof(mem));
    struct seq_buf s;
    seq_buf_init(&s, mem, c.size);
    int ret = c.op == 0 ? seq_buf_append_text(&s, c.data)
                        : c.op == 1 ? seq_buf_append_char(&s, (unsigned char)c.data[0])
                                    : seq_buf_append_bytes(&s, c.data, c.count);
    ktest_note("%s", c.name);
    KT_EXPECT_EQ(t, ret, c.ret);
    KT_EXPECT_EQ(t, s.len, c.len);
    if (!ret) KT_EXPECT_MEMEQ(t, mem, c.data, c.len);
    // Only text is checked for a NUL behind the data: "abcd" as bytes may take all 4 bytes and
    // leave no place for one.
    if (c.op == 0 && !ret) KT_EXPECT_EQ(t, mem[c.len], 0);
  }
  // A count that would wrap the used length round 2^32 is refused, not copied.
  char mem[16];
  struct seq_buf s;
  seq_buf_init(&s, mem, 8);
  KT_EXPECT_EQ(t, seq_buf_append_char(&s, 'a'), 0);
  // In 32 bits 1 + 0xffffffff gives 0, which would seem to fit into 8.
  KT_EXPECT_EQ(t, seq_buf_append_bytes(&s, mem, 0xffffffffu), -1);
  KT_EXPECT_EQ(t, s.len, 9u);
}

void t_hex_groups(struct ktest *t) {
  char mem[64];
  struct seq_buf s;
  seq_buf_init(&s, mem, sizeof(mem));
  const u8 three[] = {1, 2, 3};
  KT_EXPECT_EQ(t, seq_buf_append_hex(&s, three, 3), 0);
  // Six digits and the space that closes the group.
  KT_EXPECT_EQ(t, s.len, 7u);
  KT_EXPECT_MEMEQ(t, mem, "030201 ", 7);
  // Ten bytes: a group of eight written backwards, then two.
  seq_buf_init(&s, mem, sizeof(mem));
  const u8 ten[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xa8, 0xb9};
  KT_EXPECT_EQ(t, seq_buf_append_hex(&s, ten, 10), 0);
  KT_EXPECT_MEMEQ(t, mem, "0706050403020100 b9a8 ", 22);
  // The first group that does not fit stops it.
  seq_buf_init(&s, mem, 20);
  // The group of eight takes 16 digits and a space, leaving 3 of the 20 bytes; the group of two
  // needs 5.
  KT_EXPECT_EQ(t, seq_buf_append_hex(&s, ten, 10), -1);
  KT_EXPECT_EQ(t, s.len, 21u);
}

void t_copy_to_user(struct ktest *t) {
  char mem[16];
  struct seq_buf s;
  seq_buf_init(&s, mem, sizeof(mem));
  seq_buf_printf(&s, "hello");
  ktest_user_window w(t, 0x10000000ul);
  if (!w) return;
  char __user *u = (char __user *)w.user(0);
  KT_EXPECT_EQ(t, seq_buf_copy_to_user(&s, u, 0), 0);
  KT_EXPECT_EQ(t, seq_buf_copy_to_user(&s, u, 3), 3);
  // The buffer remembers how far it was read: after "hel" only "lo" is left, so a request for 10
  // returns 2. Writing at u + 3 joins the pieces.
  KT_EXPECT_EQ(t, seq_buf_copy_to_user(&s, u + 3, 10), 2);
  KT_EXPECT_MEMEQ(t, &w.obj<char>(0), "hello", 5);
  // Everything read: busy.
  KT_EXPECT_EQ(t, seq_buf_copy_to_user(&s, u, 10), -EBUSY);
}

// A buffer of size 0 is a caller fault: every operation warns, and then
// acts as on a full buffer.
void t_zero_size(struct ktest *t) {
  char mem[4];
  const u8 bytes[] = {1, 2};
  ktest_user_window w(t, 0x10000000ul);
  if (!w) return;
  char __user *u = (char __user *)w.user(0);
  struct {
    const char *name;
    int ret;
  } cases[] = {
      {"printf", -1}, {"text", -1}, {"char", -1}, {"bytes", -1},
      {"hex", -1},    {"hex dump", -1}, {"copy to user", -EBUSY},
  };
  // The index picks both the row and the switch case, so the two must stay in the same order.
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    struct seq_buf s;
    seq_buf_init(&s, mem, 0);
    // A fresh capture for each row keeps one call's warning from satisfying the check of the next.
    ktest_capture_buffer<2048> cap;
    cap.start();
    int ret;
    switch (i) {
    case 0: ret = seq_buf_printf(&s, "%d", 1); break;
    case 1: ret = seq_buf_append_text(&s, ""); break;
    case 2: ret = seq_buf_append_char(&s, 'x'); break;
    // Even an append of zero bytes has to fail here, since size 0 counts as already full.
    case 3: ret = seq_buf_append_bytes(&s, bytes, 0); break;
    case 4: ret = seq_buf_append_hex(&s, bytes, 2); break;
    case 5: ret = seq_buf_append_hex_dump(&s, "", 0, 16, 1, bytes, 2, false); break;
    default: ret = seq_buf_copy_to_user(&s, u, 1); break;
    }
    cap.stop();
    ktest_note("%s", cases[i].name);
    KT_EXPECT_EQ(t, ret, cases[i].ret);
    KT_EXPECT_TRUE(t, cap.has("WARNING"));
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_printf_room_to_spare),
    KTEST_CASE(t_appends),
    KTEST_CASE(t_hex_groups),
    KTEST_CASE(t_copy_to_user),
    KTEST_CASE(t_zero_size),
};

} // namespace

KTEST_SUITE(seq_buf, cases);
