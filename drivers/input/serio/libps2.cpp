// PS/2 commands: each byte is sent with the receive path paused except
// while waiting, acknowledged with 0xfa, refused with 0xfe (sent once more)
// or rejected with 0xfc; answers are collected by the hooks the driver's
// receive routine calls, from the end of the command buffer.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/libps2.h"
#include "nolvo/printk.h"

// Runs PS/2 commands for a driver on a serio port, one at a time under a mutex. The command
// functions set up flags, cmdcnt and nak, send bytes and sleep on the wait queue; the hooks change
// the same fields as bytes arrive and wake the sleeper. A byte sent is answered through
// ps2_handle_ack, which also opens the answer phase, and ps2_handle_response then fills cmdbuf
// until cmdcnt reaches zero. The command side changes this shared state with receiving paused, so
// a hook can't run in the middle of an update.
#define BIT_OF(flag) (1ul << (flag))

// Leaves the device idle, with no flag set and no answer byte expected. ps2_begin_command reads
// ps2dev->serio, so this must run before the first command.
void ps2_init(struct ps2dev *ps2dev, struct serio *serio) {
  __mutex_init(&ps2dev->cmd_mutex, "&ps2dev->cmd_mutex", nullptr);
  __init_waitqueue_head(&ps2dev->wait, "&ps2dev->wait", nullptr);
  ps2dev->serio = serio;
  ps2dev->flags = 0;
  ps2dev->cmdcnt = 0;
  ps2dev->nak = 0;
}

// A port may carry a mutex of its own, and ports that point to the same one then run their
// commands strictly in turn. ps2_end_command repeats the choice, so the pointer must not change in
// between.
void ps2_begin_command(struct ps2dev *ps2dev) {
  struct mutex *m = ps2dev->serio->ps2_cmd_mutex ? ps2dev->serio->ps2_cmd_mutex : &ps2dev->cmd_mutex;
  mutex_lock(m);
}

void ps2_end_command(struct ps2dev *ps2dev) {
  struct mutex *m = ps2dev->serio->ps2_cmd_mutex ? ps2dev->serio->ps2_cmd_mutex : &ps2dev->cmd_mutex;
  mutex_unlock(m);
}

// One byte with the receive path paused on entry and exit.
static int ps2_do_sendbyte(struct ps2dev *ps2dev, u8 byte, unsigned int timeout_ms, unsigned int max_attempts) {
  unsigned int attempt = 0;
  int error;
  do {
    // 1 stands for "no answer yet". If it is still there after the wait, the byte timed out or was
    // aborted, and the switch below turns it into -EIO.
    ps2dev->nak = 1;
    ps2dev->flags |= BIT_OF(PS2_FLAG_ACK);
    // Receiving resumes only after the ACK flag is set, because the device may answer before
    // serio_write has even returned.
    serio_continue_rx(ps2dev->serio);
    error = serio_write(ps2dev->serio, byte);
    if (!error)
      wait_event_timeout(ps2dev->wait, !(READ_ONCE(ps2dev->flags) & BIT_OF(PS2_FLAG_ACK)),
                         __msecs_to_jiffies(timeout_ms));
    serio_pause_rx(ps2dev->serio);
  } while (!error && ps2dev->nak == PS2_RET_NAK && ++attempt < max_attempts);
  ps2dev->flags &= ~BIT_OF(PS2_FLAG_ACK);
  if (!error) {
    switch (ps2dev->nak) {
    case 0: break;
    case PS2_RET_NAK: error = -EAGAIN; break;
    case PS2_RET_ERR: error = -EPROTO; break;
    default: error = -EIO; break;
    }
  }
  return error;
}

int ps2_sendbyte(struct ps2dev *ps2dev, u8 byte, unsigned int timeout_ms) {
  serio_pause_rx(ps2dev->serio);
  int error = ps2_do_sendbyte(ps2dev, byte, timeout_ms, 1);
  serio_continue_rx(ps2dev->serio);
  return error;
}

// Tells whether the first ID byte belongs to a keyboard, in which case a second one is worth
// waiting for.
bool ps2_is_keyboard_id(u8 id_byte) {
  static const u8 keyboard_ids[] = {0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47};
  for (u8 id : keyboard_ids)
    if (id == id_byte) return true;
  return false;
}

// How much longer to wait once the first answer byte came.
static long ps2_adjust_timeout(struct ps2dev *ps2dev, unsigned int command, long timeout) {
  switch (command) {
  case PS2_CMD_RESET_BAT:
    // Keyboards send their ID byte soon after the self-test result; mice none.
    if (timeout > (long)__msecs_to_jiffies(100)) timeout = (long)__msecs_to_jiffies(100);
    break;
  case PS2_CMD_GETID:
    if (ps2dev->cmdbuf[1] == PS2_RET_BAT) {
      // A keyboard answering like a mouse.
      serio_pause_rx(ps2dev->serio);
      ps2dev->flags = 0;
      serio_continue_rx(ps2dev->serio);
      timeout = 0;
    }
    // No second ID byte will follow here. Clearing flags ends the wait at once, and zeroing cmdcnt
    // makes __ps2_command take the one-byte answer as complete.
    if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
      serio_pause_rx(ps2dev->serio);
      ps2dev->flags = 0;
      ps2dev->cmdcnt = 0;
      serio_continue_rx(ps2dev->serio);
      timeout = 0;
    }
    break;
  }
  return timeout;
}

// The caller must hold the command mutex. The command word packs three things: 0x12f2, for
// example, would send the byte 0xf2, then one parameter from param, and expect two answer bytes
// back in param.
int __ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command) {
  unsigned int receive = (command >> 8) & 0xf;
  unsigned int send = (command >> 12) & 0xf;
  if (receive > sizeof(ps2dev->cmdbuf) || (send && !param)) {
    WARN_ON(1);
    return -EINVAL;
  }
  int rc;
  serio_pause_rx(ps2dev->serio);
  ps2dev->flags = command == PS2_CMD_GETID ? BIT_OF(PS2_FLAG_WAITID) : 0;
  ps2dev->cmdcnt = (u8)receive;
  // The buffer is filled from its end, so with receive = 2 the first answer lands in cmdbuf[1] and
  // the second in cmdbuf[0]. Loading param the same way round means that answers which never come
  // leave the caller's bytes unchanged.
  if (receive && param)
    for (unsigned int i = 0; i < receive; i++) ps2dev->cmdbuf[(receive - 1) - i] = param[i];
  ps2dev->flags |= BIT_OF(PS2_FLAG_ACK_CMD);
  // Some devices reset before they acknowledge the reset.
  rc = ps2_do_sendbyte(ps2dev, (u8)command, command == PS2_CMD_RESET_BAT ? 1000 : 200, 2);
  if (rc) goto out;
  ps2dev->flags &= ~BIT_OF(PS2_FLAG_ACK_CMD);
  for (unsigned int i = 0; i < send; i++) {
    rc = ps2_do_sendbyte(ps2dev, param[i], 200, 2);
    if (rc) goto out;
  }
  serio_continue_rx(ps2dev->serio);
  {
    // Waits for the first answer byte. CMD1 is set by the acknowledgement only when answers are
    // expected, so a command without any passes straight through.
    long timeout = wait_event_timeout(ps2dev->wait, !(READ_ONCE(ps2dev->flags) & BIT_OF(PS2_FLAG_CMD1)),
                                      __msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500));
    if (READ_ONCE(ps2dev->cmdcnt) && !(READ_ONCE(ps2dev->flags) & BIT_OF(PS2_FLAG_CMD1))) {
      timeout = ps2_adjust_timeout(ps2dev, command, timeout);
      wait_event_timeout(ps2dev->wait, !(READ_ONCE(ps2dev->flags) & BIT_OF(PS2_FLAG_CMD)), timeout);
    }
  }
  serio_pause_rx(ps2dev->serio);
  if (param)
    for (unsigned int i = 0; i < receive; i++) param[i] = ps2dev->cmdbuf[(receive - 1) - i];
  // A mouse answers the self-test with one byte only.
  if (ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1)) rc = -EPROTO;
  else rc = 0;
out:
  ps2dev->flags = 0;
  serio_continue_rx(ps2dev->serio);
  return rc == -EAGAIN ? -EPROTO : rc;
}

int ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command) {
  ps2_begin_command(ps2dev);
  int rc = __ps2_command(ps2dev, param, command);
  ps2_end_command(ps2dev);
  return rc;
}

// Sends a byte as four resolution settings of two bits, highest first: 0xb4 goes out as 2, 3, 1,
// 0. The mutex is held throughout so that no other command can split the sequence, and the first
// failure ends it.
int ps2_sliced_command(struct ps2dev *ps2dev, u8 byte) {
  ps2_begin_command(ps2dev);
  int rc = __ps2_command(ps2dev, nullptr, PS2_CMD_SETSCALE11);
  for (int shift = 6; !rc && shift >= 0; shift -= 2) {
    u8 d = (byte >> shift) & 3;
    rc = __ps2_command(ps2dev, &d, PS2_CMD_SETRES);
  }
  ps2_end_command(ps2dev);
  return rc;
}

void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout_ms) {
  if (maxbytes > sizeof(ps2dev->cmdbuf)) {
    WARN_ON(1);
    maxbytes = sizeof(ps2dev->cmdbuf);
  }
  ps2_begin_command(ps2dev);
  serio_pause_rx(ps2dev->serio);
  ps2dev->flags = BIT_OF(PS2_FLAG_CMD);
  ps2dev->cmdcnt = (u8)maxbytes;
  serio_continue_rx(ps2dev->serio);
  wait_event_timeout(ps2dev->wait, !(READ_ONCE(ps2dev->flags) & BIT_OF(PS2_FLAG_CMD)),
                     __msecs_to_jiffies(timeout_ms));
  ps2_end_command(ps2dev);
}

// ---- the receive hooks (port lock held) --------------------------------------------------------------------

bool ps2_handle_response(struct ps2dev *ps2dev, u8 byte) {
  if (ps2dev->cmdcnt) ps2dev->cmdbuf[--ps2dev->cmdcnt] = byte;
  if (ps2dev->flags & BIT_OF(PS2_FLAG_CMD1)) {
    ps2dev->flags &= ~BIT_OF(PS2_FLAG_CMD1);
    if (ps2dev->cmdcnt) wake_up(&ps2dev->wait);
  }
  if (!ps2dev->cmdcnt) {
    ps2dev->flags &= ~BIT_OF(PS2_FLAG_CMD);
    wake_up(&ps2dev->wait);
  }
  return true;
}

bool ps2_handle_ack(struct ps2dev *ps2dev, u8 byte) {
  switch (byte) {
  case PS2_RET_ACK:
    ps2dev->nak = 0;
    break;
  case PS2_RET_NAK:
    ps2dev->flags |= BIT_OF(PS2_FLAG_NAK);
    ps2dev->nak = PS2_RET_NAK;
    break;
  case PS2_RET_ERR:
    // 0xfc counts as a rejection only after an earlier 0xfe for the same byte; the NAK flag
    // carries that over to the second attempt.
    if (ps2dev->flags & BIT_OF(PS2_FLAG_NAK)) {
      ps2dev->flags &= ~BIT_OF(PS2_FLAG_NAK);
      ps2dev->nak = PS2_RET_ERR;
      break;
    }
    [[fallthrough]];
  case 0x00:
  case 0x03:
  case 0x04:
    // Mice that answer get ID without acknowledging it.
    if (ps2dev->flags & BIT_OF(PS2_FLAG_WAITID)) {
      ps2dev->nak = 0;
      break;
    }
    [[fallthrough]];
  default:
    // Not an acknowledgement: the device may still be sending data, which
    // is taken out of the stream only while the command byte is in flight.
    ps2dev->flags &= ~BIT_OF(PS2_FLAG_WAITID);
    return ps2dev->flags & BIT_OF(PS2_FLAG_ACK_CMD);
  }
  if (!ps2dev->nak) {
    ps2dev->flags &= ~BIT_OF(PS2_FLAG_NAK);
    if (ps2dev->cmdcnt) ps2dev->flags |= BIT_OF(PS2_FLAG_CMD) | BIT_OF(PS2_FLAG_CMD1);
  }
  ps2dev->flags &= ~BIT_OF(PS2_FLAG_ACK);
  wake_up(&ps2dev->wait);
  // An ID byte that stood in for the acknowledgement is also the first answer, so it is stored as
  // well.
  if (byte != PS2_RET_ACK) ps2_handle_response(ps2dev, byte);
  return true;
}

// Ends a command early. A sender waiting for an acknowledgement finds nak = 1 and reports -EIO.
void ps2_cmd_aborted(struct ps2dev *ps2dev) {
  if (ps2dev->flags & BIT_OF(PS2_FLAG_ACK)) ps2dev->nak = 1;
  if (ps2dev->flags & (BIT_OF(PS2_FLAG_ACK) | BIT_OF(PS2_FLAG_CMD))) wake_up(&ps2dev->wait);
  ps2dev->flags &= BIT_OF(PS2_FLAG_NAK);
}
