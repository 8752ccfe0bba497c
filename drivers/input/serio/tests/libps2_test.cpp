// PS/2 commands against a scripted device: each byte written is answered
// at once from a table, the way a keyboard's interrupt routine hands bytes
// to the command library.
#include "nolvo/kernel.h"
#include "nolvo/i8042.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/libps2.h"
#include "nolvo/string.h"

namespace {

struct scripted {
  struct serio port;
  struct ps2dev ps2;
  const u8 *answers;  // bytes sent back for every byte written
  unsigned int count;
  unsigned int writes;
  bool silent;
};
scripted dev;

void receive(u8 byte) {
  unsigned long flags;
  spin_lock_irqsave(&dev.port.lock, flags);
  if (!((dev.ps2.flags & (1ul << PS2_FLAG_ACK)) && ps2_handle_ack(&dev.ps2, byte)))
    if (dev.ps2.flags & (1ul << PS2_FLAG_CMD)) ps2_handle_response(&dev.ps2, byte);
  spin_unlock_irqrestore(&dev.port.lock, flags);
}

int scripted_write(struct serio *, unsigned char) {
  dev.writes++;
  if (dev.silent) return 0;
  for (unsigned int i = 0; i < dev.count; i++) receive(dev.answers[i]);
  return 0;
}

void set_up(const u8 *answers, unsigned int count, bool silent = false) {
  memset(&dev, 0, sizeof(dev));
  spin_lock_init(&dev.port.lock);
  dev.port.write = scripted_write;
  dev.answers = answers;
  dev.count = count;
  dev.silent = silent;
  ps2_init(&dev.ps2, &dev.port);
}

void t_get_id(struct ktest *t) {
  static const u8 keyboard[] = {0xfa, 0xab, 0x83};
  set_up(keyboard, sizeof(keyboard));
  u8 param[2] = {0, 0};
  KT_EXPECT_EQ(t, ps2_command(&dev.ps2, param, PS2_CMD_GETID), 0);
  KT_EXPECT_EQ(t, param[0], 0xab);
  KT_EXPECT_EQ(t, param[1], 0x83);
  // A mouse answers one byte: the second keeps what the caller put there.
  // It is not waited for long: a loaded host can stall the guest past the
  // bound, so the command is sent again (up to three times) until one
  // answer came within it; a command that waits for the byte never does.
  static const u8 mouse[] = {0xfa, 0x00};
  u64 took = 0;
  for (int round = 0; round < 3; round++) {
    set_up(mouse, sizeof(mouse));
    param[0] = 0x55;
    param[1] = 0x66;
    u64 start = jiffies_64;
    KT_EXPECT_EQ(t, ps2_command(&dev.ps2, param, PS2_CMD_GETID), 0);
    took = jiffies_64 - start;
    KT_EXPECT_EQ(t, param[0], 0x00);
    KT_EXPECT_EQ(t, param[1], 0x66);
    if (took < (u64)__msecs_to_jiffies(100)) break;
  }
  KT_EXPECT_LT(t, took, (u64)__msecs_to_jiffies(100));
}

void t_refusals(struct ktest *t) {
  // Refused twice: the byte is sent twice, then the command fails.
  static const u8 nak[] = {0xfe};
  set_up(nak, sizeof(nak));
  u8 param[2] = {};
  KT_EXPECT_EQ(t, ps2_command(&dev.ps2, param, PS2_CMD_SETSCALE11), -EPROTO);
  KT_EXPECT_EQ(t, dev.writes, 2u);
  // An error byte that does not follow a refusal is no acknowledgement.
  static const u8 err[] = {0xfc};
  set_up(err, sizeof(err));
  KT_EXPECT_EQ(t, ps2_command(&dev.ps2, param, PS2_CMD_SETSCALE11), -EIO);
  // No device: -EIO after the 200 ms acknowledgement time.
  set_up(nullptr, 0, true);
  u64 start = jiffies_64;
  KT_EXPECT_EQ(t, ps2_command(&dev.ps2, param, PS2_CMD_SETSCALE11), -EIO);
  KT_EXPECT_GE(t, jiffies_64 - start, (u64)__msecs_to_jiffies(200) - 1);
}

void t_reset_without_id(struct ktest *t) {
  static const u8 mouse[] = {0xfa, 0xaa};
  u8 param[2] = {0, 0};
  // Sent again (up to three times) when a stalled guest overran the bound.
  u64 took = 0;
  for (int round = 0; round < 3; round++) {
    set_up(mouse, sizeof(mouse));
    param[0] = param[1] = 0;
    u64 start = jiffies_64;
    KT_EXPECT_EQ(t, ps2_command(&dev.ps2, param, PS2_CMD_RESET_BAT), 0);
    took = jiffies_64 - start;
    KT_EXPECT_EQ(t, param[0], 0xaa);
    if (took <= (u64)__msecs_to_jiffies(100) + 2) break;
  }
  KT_EXPECT_LE(t, took, (u64)__msecs_to_jiffies(100) + 2);
}

bool swallow(unsigned char, unsigned char, struct serio *) { return false; }
bool other(unsigned char, unsigned char, struct serio *) { return false; }

void t_one_filter(struct ktest *t) {
  KT_ASSERT_EQ(t, i8042_install_filter(swallow), 0);
  KT_EXPECT_EQ(t, i8042_install_filter(other), -EBUSY);
  KT_EXPECT_EQ(t, i8042_remove_filter(other), -EINVAL);
  KT_EXPECT_EQ(t, i8042_remove_filter(swallow), 0);
  KT_EXPECT_EQ(t, i8042_install_filter(other), 0);
  KT_EXPECT_EQ(t, i8042_remove_filter(other), 0);
}

const struct ktest_case libps2_cases[] = {
    KTEST_CASE(t_get_id),
    KTEST_CASE(t_refusals),
    KTEST_CASE(t_reset_without_id),
    KTEST_CASE(t_one_filter),
};

}  // namespace

KTEST_SUITE(ps2_commands, libps2_cases);
