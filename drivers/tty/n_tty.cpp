// The default line discipline "n_tty": raw and canonical input with
// editing, echo, output processing, signals from the interrupt, quit and
// suspend characters, software flow control and throttling.
#include "nolvo/tty.h"
#include "nolvo/bitops.h"
#include "nolvo/ctype.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/uaccess.h"
#include "nolvo/workqueue.h"
#include "tty_internal.h"

// Received bytes pass through n_tty_receive_buf_common into an input ring, being edited, echoed or
// turned into signals on the way, and n_tty_read copies them out. The receive side advances the
// heads and the reader advances input_tail; release stores paired with acquire loads carry the
// data across. Echoes wait in a second ring, which __process_echoes drains into the driver under
// output_lock, the lock that program output takes as well. Both paths hold termios_rwsem shared,
// while resets hold it exclusively. n_tty_set_termios derives the mode flags and the
// special-character map, so it must run before input arrives.
#define N_TTY_BUF_SIZE 4096
// Throttling is asked for when fewer than this many slots are free, that is from 3969 unread bytes
// on.
#define TTY_THRESHOLD_THROTTLE 128
// The sender is let go again once no more than this many readable bytes are left. The wide gap to
// the throttle point keeps the two from alternating at each byte.
#define TTY_THRESHOLD_UNTHROTTLE 128
#define ECHO_COMMIT_WATERMARK 256
#define ECHO_BLOCK 256
// 4096 - (256 + 32) = 3808. When this much committed echo waits, __process_echoes drops the oldest
// entries until less is left.
#define ECHO_DISCARD_WATERMARK (N_TTY_BUF_SIZE - (ECHO_BLOCK + 32))
// n_tty_poll reports the tty writable only while fewer bytes than this wait in the driver.
#define WAKEUP_CHARS 256

// Bytes in the echo ring stand for themselves, except that 0xff starts an operation of two bytes,
// or three for ECHO_OP_ERASE_TAB. A literal 0xff is therefore stored twice, and 0xff before a
// control character asks for the ^X form.
#define ECHO_OP_START 0xff
#define ECHO_OP_MOVE_BACK_COL 0x80
#define ECHO_OP_SET_CANON_COL 0x81
#define ECHO_OP_ERASE_TAB 0x82

static_assert(ECHO_DISCARD_WATERMARK == 3808);

namespace {

struct n_tty_state {
  // The indices run on past the ring size and are masked at access, so head minus tail is the fill
  // level even after a wrap: head 4100 and tail 4090 give 10, with the newest four bytes in slots
  // 0 to 3. lines_head ends the last finished line, published_head ends what a raw reader may
  // take, and echo_committed ends what __process_echoes may send.
  size_t input_head, published_head, lines_head, echo_head, echo_committed, echo_ready;
  // One bit per byte value; a set bit sends the byte to n_tty_receive_char_special, a clear one to
  // the short path of n_tty_receive_char.
  unsigned long special_bytes[256 / BITS_PER_LONG];
  unsigned long overrun_report_time;
  int overrun_count;
  // Set when a receive with flow control stopped for lack of room; n_tty_kick_worker clears it and
  // restarts the buffer work.
  bool input_stalled;
  // literal_pending outlives a receive call, so a literal-next character at the end of one buffer
  // still protects the first byte of the next. erase_echo_open says that ECHOPRT has echoed its
  // opening backslash and still owes the closing slash.
  unsigned int literal_pending : 1, erase_echo_open : 1, raw_input : 1, raw_passthrough : 1, canonical_mode : 1,
      line_forced : 1;
  unsigned char input_ring[N_TTY_BUF_SIZE];
  // One bit per slot, set where a line ends. The byte alone cannot tell, because a newline entered
  // literally is data and an end of file is stored as 0.
  unsigned long line_end_marks[N_TTY_BUF_SIZE / BITS_PER_LONG];
  unsigned char echo_ring[N_TTY_BUF_SIZE];
  size_t input_tail, line_begin;
  // out_column follows the cursor through the output sent; line_column is the column at which the
  // current line began, which is needed to undo a tab.
  unsigned int out_column, line_column;
  size_t echo_tail;
  // Admits one reader at a time and may stay held between two calls of n_tty_read, while a cookie
  // is outstanding.
  struct mutex atomic_read_lock;
  // Covers the column counters and the room query together with the write that relies on it, so
  // that echo and program output cannot use up each other's room.
  struct mutex output_lock;
};

inline struct n_tty_state *state(struct tty *tty) { return (struct n_tty_state *)tty->ldisc_data; }
// Works because 4096 is a power of two: the low 12 bits of an index are its slot.
inline size_t mask(size_t i) { return i & (N_TTY_BUF_SIZE - 1); }
inline unsigned char *read_buf_addr(struct n_tty_state *ld, size_t i) { return &ld->input_ring[mask(i)]; }
inline unsigned char read_buf(struct n_tty_state *ld, size_t i) { return ld->input_ring[mask(i)]; }
inline unsigned char echo_buf(struct n_tty_state *ld, size_t i) { return ld->echo_ring[mask(i)]; }
inline size_t read_cnt(struct n_tty_state *ld) { return ld->input_head - ld->input_tail; }

// Termios tests.
inline bool L(struct tty *t, tcflag_t f) { return t->termios.c_lflag & f; }
inline bool I(struct tty *t, tcflag_t f) { return t->termios.c_iflag & f; }
inline bool O(struct tty *t, tcflag_t f) { return t->termios.c_oflag & f; }
inline cc_t CC(struct tty *t, unsigned int i) { return t->termios.c_cc[i]; }
// The bytes 0x80 to 0xbf. They continue a character and so take no column of their own, and
// erasing steps back over them to the lead byte.
inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
inline bool is_continuation(unsigned char c, struct tty *tty) { return I(tty, IUTF8) && is_utf8_continuation(c); }

void n_tty_kick_worker(struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  if (ld->input_stalled && !tty->closing) {
    // Cleared before the work restarts, so that a new stall recorded by that work is not wiped
    // out.
    ld->input_stalled = false;
    static DEFINE_RATELIMIT_RECORD(itty_rs, 5 * HZ, 10);
    static DEFINE_RATELIMIT_RECORD(halted_rs, 5 * HZ, 10);
    WARN(!tty->port->itty && __ratelimit(&itty_rs), "scheduling with invalid itty\n");
    // A halted discipline has had its push work cancelled: restarting it
    // here is a caller's fault.
    WARN(test_bit(TTY_LDISC_HALTED, &tty->flags) && __ratelimit(&halted_rs),
         "scheduling buffer work for halted ldisc\n");
    tty_buffer_restart_work(tty->port);
  }
}

// Counts what a reader could take now. In canonical mode that is finished lines alone, so a
// half-typed line does not keep the sender throttled.
size_t chars_in_buffer(struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  return ld->canonical_mode ? ld->lines_head - ld->input_tail : ld->published_head - ld->input_tail;
}

void n_tty_write_wakeup(struct tty *tty) {
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

void n_tty_check_throttle(struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  // With no finished line the reader can take nothing, so stopping the sender now would keep the
  // line end from arriving.
  if (ld->canonical_mode && ld->lines_head == ld->input_tail) return;
  for (;;) {
    // The request, 1 for throttle and 2 for unthrottle, is set before the fill level is looked at,
    // and the level is tested afresh as long as the call returns non-zero.
    tty->throttle_request = 1;
    int throttled = 0;
    if ((int)(N_TTY_BUF_SIZE - read_cnt(ld)) >= TTY_THRESHOLD_THROTTLE) break;
    throttled = tty_throttle_checked(tty);
    if (!throttled) break;
  }
  tty->throttle_request = 0;
}

inline bool is_pty(struct tty *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }

// A pseudo-terminal's sender is the writer on the other side, waiting for
// room in this side's flip buffer: once the reader has made room here it
// is woken directly.
void n_tty_check_unthrottle(struct tty *tty) {
  if (is_pty(tty)) {
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE) return;
    n_tty_kick_worker(tty);
    if (tty->link) tty_wakeup(tty->link);
    return;
  }
  for (;;) {
    tty->throttle_request = 2;
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE) break;
    n_tty_kick_worker(tty);
    if (!tty_unthrottle_checked(tty)) break;
  }
  tty->throttle_request = 0;
}

// Does not test for room: n_tty_receive_buf_common has limited the count beforehand. Readers do
// not see the byte until lines_head or published_head is stored.
inline void put_tty_queue(unsigned char c, struct n_tty_state *ld) {
  *read_buf_addr(ld, ld->input_head) = c;
  ld->input_head++;
}

// Callers hold termios_rwsem exclusively, so neither the reader nor the receiver is midway when
// the indices return to 0. The echo indices are left alone.
void reset_buffer_flags(struct n_tty_state *ld) {
  ld->input_head = ld->input_tail = 0;
  ld->published_head = ld->lines_head = ld->line_begin = 0;
  ld->erase_echo_open = 0;
  ld->line_forced = 0;
  memset(ld->line_end_marks, 0, sizeof(ld->line_end_marks));
}

// An input flush on a pseudo-terminal side whose peer is a packet-mode
// master is reported to it as a status byte.
void n_tty_packet_report_flush(struct tty *tty) {
  struct tty *peer = tty->link;
  if (!peer || !peer->packet_mode) return;
  unsigned long flags;
  local_irq_save(flags);
  tty->packet_status |= TIOCPKT_FLUSHREAD;
  local_irq_restore(flags);
  wake_up_interruptible(&peer->read_wait);
}

void n_tty_flush_buffer(struct tty *tty) {
  down_write(&tty->termios_rwsem);
  reset_buffer_flags(state(tty));
  // The emptied ring has the room that a stalled receive was waiting for.
  n_tty_kick_worker(tty);
  n_tty_packet_report_flush(tty);
  up_write(&tty->termios_rwsem);
}

// ---------------------------------------------------------------------------
// Output.

// Writes one byte with output processing: 0 done, -1 no room.
int do_output_char(unsigned char c, struct tty *tty, int space) {
  // The result is the room used, which __process_echoes subtracts: 2 for a newline sent as CR LF,
  // up to 8 for an expanded tab, 1 for a plain byte and 0 for a carriage return dropped at column
  // 0. On -1 nothing has been written.
  struct n_tty_state *ld = state(tty);
  if (!space) return -1;
  switch (c) {
  case '\n':
    if (O(tty, ONLRET)) ld->out_column = 0;
    if (O(tty, ONLCR)) {
      if (space < 2) return -1;
      ld->line_column = ld->out_column = 0;
      tty->ops->write(tty, (const unsigned char *)"\r\n", 2);
      return 2;
    }
    ld->line_column = ld->out_column;
    break;
  case '\r':
    if (O(tty, ONOCR) && ld->out_column == 0) return 0;
    if (O(tty, OCRNL)) {
      // The converted newline goes straight to tty_put_char and not through the newline case, so
      // ONLCR does not expand it again.
      c = '\n';
      if (O(tty, ONLRET)) ld->line_column = ld->out_column = 0;
      break;
    }
    ld->line_column = ld->out_column = 0;
    break;
  case '\t': {
    // Tab stops lie 8 apart: at column 10, 10 & 7 is 2 and the tab is worth 6 columns. With XTABS
    // it goes out as 6 blanks or not at all; otherwise the tab itself is sent and the column moves
    // by the same 6.
    int spaces = 8 - (int)(ld->out_column & 7);
    if ((tty->termios.c_oflag & TABDLY) == XTABS) {
      if (space < spaces) return -1;
      ld->out_column += (unsigned int)spaces;
      tty->ops->write(tty, (const unsigned char *)"        ", spaces);
      return spaces;
    }
    ld->out_column += (unsigned int)spaces;
    break;
  }
  case '\b':
    if (ld->out_column > 0) ld->out_column--;
    break;
  default:
    if (!iscntrl(c)) {
      if (O(tty, OLCUC)) c = __toupper(c);
      if (!is_continuation(c, tty)) ld->out_column++;
    }
    break;
  }
  tty_put_char(tty, c);
  return 1;
}

// Reduces the room used to 0 or -1, since n_tty_write advances by one input byte however many
// bytes that one became.
int process_output(unsigned char c, struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  mutex_lock(&ld->output_lock);
  int space = (int)tty_write_room(tty);
  int retval = do_output_char(c, tty, space);
  mutex_unlock(&ld->output_lock);
  return retval < 0 ? -1 : 0;
}

// Writes the longest run that needs no processing: the bytes written.
ssize_t process_output_block(struct tty *tty, const unsigned char *buf, size_t nr) {
  // Stops before the first byte that must be changed or dropped; n_tty_write hands that one to
  // process_output and calls again. With ONLCR, "ab", a newline and "cd" give a run of 2 here,
  // then the newline by itself, then a run of 2.
  struct n_tty_state *ld = state(tty);
  mutex_lock(&ld->output_lock);
  int space = (int)tty_write_room(tty);
  if (space <= 0) {
    mutex_unlock(&ld->output_lock);
    return 0;
  }
  // Cut before the scan, so that the columns move only over bytes the driver has said it can take.
  if (nr > (size_t)space) nr = (size_t)space;
  size_t i;
  for (i = 0; i < nr; i++) {
    unsigned char c = buf[i];
    bool stop = false;
    switch (c) {
    case '\n':
      if (O(tty, ONLRET)) ld->out_column = 0;
      if (O(tty, ONLCR)) stop = true;
      else ld->line_column = ld->out_column;
      break;
    case '\r':
      if (O(tty, ONOCR) && ld->out_column == 0) stop = true;
      else if (O(tty, OCRNL)) stop = true;
      else ld->line_column = ld->out_column = 0;
      break;
    case '\t': stop = true; break;
    case '\b':
      if (ld->out_column > 0) ld->out_column--;
      break;
    default:
      if (!iscntrl(c)) {
        if (O(tty, OLCUC)) stop = true;
        else if (!is_continuation(c, tty)) ld->out_column++;
      }
      break;
    }
    if (stop) break;
  }
  int written = tty->ops->write(tty, buf, (int)i);
  mutex_unlock(&ld->output_lock);
  return written;
}

// Walks the committed echo bytes into the driver: the room left.
size_t __process_echoes(struct tty *tty) {
  // Needs output_lock held. Entries are consumed whole: if the room is short the walk stops in
  // front of the entry and the next call begins there again. The value returned is the room used;
  // commit_echoes and process_echoes flush the driver when it is not zero.
  struct n_tty_state *ld = state(tty);
  int space = (int)tty_write_room(tty), old_space = space;
  size_t tail = ld->echo_tail;
  while (mask(ld->echo_committed) != mask(tail)) {
    unsigned char c = echo_buf(ld, tail);
    if (c == ECHO_OP_START) {
      unsigned char op = echo_buf(ld, tail + 1);
      switch (op) {
      case ECHO_OP_ERASE_TAB: {
        unsigned int num_chars = echo_buf(ld, tail + 2), num_bs;
        // Bit 7 marks a count taken from an earlier tab, where the column is a multiple of 8
        // already; without it the line's starting column is added. For a line begun at column 2
        // with "ab" before the tab, 2 + 2 = 4, so 8 - 4 = 4 backspaces undo it.
        if (!(num_chars & 0x80)) num_chars += ld->line_column;
        num_bs = 8 - (num_chars & 7);
        if ((int)num_bs > space) goto done;
        space -= (int)num_bs;
        while (num_bs--) {
          tty_put_char(tty, '\b');
          if (ld->out_column > 0) ld->out_column--;
        }
        tail += 3;
        break;
      }
      case ECHO_OP_SET_CANON_COL:
        ld->line_column = ld->out_column;
        tail += 2;
        break;
      case ECHO_OP_MOVE_BACK_COL:
        if (ld->out_column > 0) ld->out_column--;
        tail += 2;
        break;
      case ECHO_OP_START:
        if (space < 1) goto done;
        tty_put_char(tty, ECHO_OP_START);
        ld->out_column++;
        space--;
        tail += 2;
        break;
      default:
        if (space < 2) goto done;
        // Flipping bit 0100 gives the printable partner: 3 is shown as ^C and 0177 as ^?.
        tty_put_char(tty, '^');
        tty_put_char(tty, op ^ 0100);
        ld->out_column += 2;
        space -= 2;
        tail += 2;
      }
    } else {
      if (O(tty, OPOST)) {
        int retval = do_output_char(c, tty, space);
        if (retval < 0) break;
        space -= retval;
      } else {
        if (!space) break;
        tty_put_char(tty, c);
        space -= 1;
      }
      tail += 1;
    }
  }
done:
  // Too much pending: drop whole entries down to below the discard level.
  while (ld->echo_committed - tail >= ECHO_DISCARD_WATERMARK) {
    // An operation is skipped with its operands, so the tail cannot land in the middle of one and
    // have an operand echoed as text.
    if (echo_buf(ld, tail) == ECHO_OP_START) {
      tail += echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
    } else {
      tail++;
    }
  }
  ld->echo_tail = tail;
  return (size_t)(old_space - space);
}

void commit_echoes(struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  mutex_lock(&ld->output_lock);
  size_t head = ld->echo_head;
  ld->echo_ready = head;
  size_t old = ld->echo_committed - ld->echo_tail;
  size_t nr = head - ld->echo_tail;
  // Less than 256 pending bytes stay for process_echoes or flush_echoes. Above that, sending is
  // tried about once per further block: with nothing committed before, 256 goes out because 256 %
  // 256 is 0, while 300 waits because 44 is greater than 0.
  if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
    mutex_unlock(&ld->output_lock);
    return;
  }
  ld->echo_committed = head;
  size_t echoed = __process_echoes(tty);
  mutex_unlock(&ld->output_lock);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

void process_echoes(struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  if (ld->echo_ready == ld->echo_tail) return;
  mutex_lock(&ld->output_lock);
  // Goes as far as commit_echoes last marked, so an entry that is still being added beyond that
  // point is not sent in part.
  ld->echo_committed = ld->echo_ready;
  size_t echoed = __process_echoes(tty);
  mutex_unlock(&ld->output_lock);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

// Hands every pending echo to the driver at the end of a receive; with
// ECHONL alone that is the newline, which must not wait for the next output.
void flush_echoes(struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  if (!(L(tty, ECHO) || L(tty, ECHONL)) || ld->echo_committed == ld->echo_head) return;
  mutex_lock(&ld->output_lock);
  // May go up to echo_head itself, because this runs on the receive path, which is the one that
  // adds entries. The driver's flush_chars is left to __receive_buf, which calls it next.
  ld->echo_committed = ld->echo_head;
  __process_echoes(tty);
  mutex_unlock(&ld->output_lock);
}

inline void add_echo_byte(unsigned char c, struct n_tty_state *ld) {
  ld->echo_ring[mask(ld->echo_head)] = c;
  ld->echo_head++;
}
void echo_move_back_col(struct n_tty_state *ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}
// Queued as an operation and not carried out at once, because out_column is right only after the
// echoes ahead of it have been sent.
void echo_set_canon_col(struct n_tty_state *ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}
// The count modulo 8 is enough, since the other end uses just the low three bits of the sum; that
// leaves bit 7 for the after-tab mark. 10 columns after a tab are stored as 0x82.
void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_state *ld) {
  add_echo_byte(ECHO_OP_START, ld);
  add_echo_byte(ECHO_OP_ERASE_TAB, ld);
  num_chars &= 7;
  if (after_tab) num_chars |= 0x80;
  add_echo_byte((unsigned char)num_chars, ld);
}
void echo_char_raw(unsigned char c, struct n_tty_state *ld) {
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_START, ld);
  } else {
    add_echo_byte(c, ld);
  }
}
void echo_char(unsigned char c, struct tty *tty) {
  struct n_tty_state *ld = state(tty);
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_START, ld);
  } else {
    // The start byte followed by the character reaches the default case of __process_echoes and
    // comes out as ^X. A tab stays plain, and callers pass a newline that should move the cursor
    // to echo_char_raw.
    if (L(tty, ECHOCTL) && iscntrl(c) && c != '\t') add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
  }
}
void finish_erasing(struct n_tty_state *ld) {
  if (ld->erase_echo_open) {
    echo_char_raw('/', ld);
    ld->erase_echo_open = 0;
  }
}

// ---------------------------------------------------------------------------
// Input.

void eraser(unsigned char c, struct tty *tty) {
  // Works on the unfinished line, from lines_head to input_head; finished lines cannot be edited
  // any more. A character that is neither VERASE nor VWERASE is taken as the kill character.
  struct n_tty_state *ld = state(tty);
  enum { ERASE, WERASE, KILL } kill_type;
  if (ld->input_head == ld->lines_head) return;
  if (c == CC(tty, VERASE)) {
    kill_type = ERASE;
  } else if (c == CC(tty, VWERASE)) {
    kill_type = WERASE;
  } else {
    if (!L(tty, ECHO)) {
      ld->input_head = ld->lines_head;
      return;
    }
    // Wiping the line off the screen takes ECHOK, ECHOKE and ECHOE together. If one is missing,
    // the input is dropped in one step and the kill character is echoed in its place.
    if (!L(tty, ECHOK) || !L(tty, ECHOKE) || !L(tty, ECHOE)) {
      ld->input_head = ld->lines_head;
      finish_erasing(ld);
      echo_char(CC(tty, VKILL), tty);
      if (L(tty, ECHOK)) echo_char_raw('\n', ld);
      return;
    }
    kill_type = KILL;
  }
  int seen_alnums = 0;
  while (mask(ld->input_head) != mask(ld->lines_head)) {
    size_t head = ld->input_head;
    size_t cnt;
    // Step back over a whole UTF-8 character.
    do {
      head--;
      c = read_buf(ld, head);
    } while (is_continuation(c, tty) && mask(head) != mask(ld->lines_head));
    if (is_continuation(c, tty)) break;  // a character that would be cut stays
    // Trailing blanks and punctuation go first, then letters, digits and underscores up to the
    // next other character: "foo bar, " becomes "foo ".
    if (kill_type == WERASE) {
      if (isalnum(c) || c == '_') {
        seen_alnums++;
      } else if (seen_alnums) {
        break;
      }
    }
    cnt = ld->input_head - head;
    ld->input_head = head;
    if (L(tty, ECHO)) {
      if (L(tty, ECHOPRT)) {
        if (!ld->erase_echo_open) {
          echo_char_raw('\\', ld);
          ld->erase_echo_open = 1;
        }
        echo_char(c, tty);
        // The lead byte was echoed from c; the continuation bytes are still in the ring beyond the
        // new head and are read from there.
        while (--cnt > 0) {
          head++;
          echo_char_raw(read_buf(ld, head), ld);
          echo_move_back_col(ld);
        }
      } else if (kill_type == ERASE && !L(tty, ECHOE)) {
        echo_char(CC(tty, VERASE), tty);
      } else if (c == '\t') {
        unsigned int num_chars = 0;
        int after_tab = 0;
        size_t tail = ld->input_head;
        // The columns used since the line start or the last tab.
        while (mask(tail) != mask(ld->lines_head)) {
          tail--;
          c = read_buf(ld, tail);
          if (c == '\t') {
            after_tab = 1;
            break;
          } else if (iscntrl(c)) {
            if (L(tty, ECHOCTL)) num_chars += 2;
          } else if (!is_continuation(c, tty)) {
            num_chars++;
          }
        }
        echo_erase_tab(num_chars, after_tab, ld);
      } else {
        // Shown as ^X a control character covers two columns, so the backspace, blank, backspace
        // sequence is sent twice. Without ECHOCTL nothing is sent for it.
        if (iscntrl(c) && L(tty, ECHOCTL)) {
          echo_char_raw('\b', ld);
          echo_char_raw(' ', ld);
          echo_char_raw('\b', ld);
        }
        if (!iscntrl(c) || L(tty, ECHOCTL)) {
          echo_char_raw('\b', ld);
          echo_char_raw(' ', ld);
          echo_char_raw('\b', ld);
        }
      }
    }
    if (kill_type == ERASE) break;
  }
  if (ld->input_head == ld->lines_head && L(tty, ECHO)) finish_erasing(ld);
}

// The group returned by tty_get_pgrp is given back with put_pid once the signal is sent; without a
// foreground group no signal goes out.
void isig(int sig, struct tty *tty) {
  struct pid *pgrp = tty_get_pgrp(tty);
  if (pgrp) {
    kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
  }
}

void n_tty_receive_signal_char(struct tty *tty, int signal, unsigned char c) {
  if (L(tty, NOFLSH)) {
    isig(signal, tty);
  } else {
    struct n_tty_state *ld = state(tty);
    // The caller holds the lock shared, but discarding the buffers needs it exclusively, so it is
    // released, taken for writing, and handed back shared at the end. Others can run in the gaps:
    // ring indices read before this call must not be used after it.
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);
    isig(signal, tty);
    mutex_lock(&ld->output_lock);
    ld->echo_head = ld->echo_tail = 0;
    ld->echo_ready = ld->echo_committed = 0;
    mutex_unlock(&ld->output_lock);
    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ld);
    n_tty_packet_report_flush(tty);
    up_write(&tty->termios_rwsem);
    down_read(&tty->termios_rwsem);
  }
  // Restarts output that a stop character had halted, before the echo of the signal character is
  // queued.
  if (I(tty, IXON)) start_tty(tty);
  if (L(tty, ECHO)) {
    echo_char(c, tty);
    commit_echoes(tty);
  } else {
    process_echoes(tty);
  }
}

// The mark and the byte are in place before the release store of lines_head, which pairs with the
// acquire load in canon_copy_from_read_buf. In another order a reader could see the line without
// its end.
void n_tty_end_line(struct tty *tty, unsigned char c) {
  struct n_tty_state *ld = state(tty);
  set_bit(mask(ld->input_head), ld->line_end_marks);
  put_tty_queue(c, ld);
  smp_store_release(&ld->lines_head, ld->input_head);
  kill_fasync(&tty->fasync, SIGIO, POLL_IN);
  __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLIN | POLLRDNORM));
}

void n_tty_receive_char(struct tty *tty, unsigned char c) {
  struct n_tty_state *ld = state(tty);
  if (tty->stopped && !tty->ioctl_stopped && I(tty, IXON) && I(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (L(tty, ECHO)) {
    finish_erasing(ld);
    if (ld->input_head == ld->lines_head) echo_set_canon_col(ld);
    echo_char(c, tty);
    commit_echoes(tty);
  }
  // With PARMRK, 0xff opens a marker sequence, so a real 0xff is doubled to let the reader tell
  // the two apart.
  if (c == 0xff && I(tty, PARMRK)) put_tty_queue(c, ld);
  put_tty_queue(c, ld);
}

// 1 when the byte was literal-next.
int n_tty_receive_char_special(struct tty *tty, unsigned char c) {
  // The order of the tests is the priority: flow control, signals, newline translation, then line
  // editing. What no stage claims is queued at the end like an ordinary byte, such as a newline
  // outside canonical mode.
  struct n_tty_state *ld = state(tty);
  if (I(tty, IXON)) {
    if (c == CC(tty, VSTART)) {
      start_tty(tty);
      process_echoes(tty);
      return 0;
    }
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
      return 0;
    }
  }
  if (L(tty, ISIG)) {
    if (c == CC(tty, VINTR)) {
      n_tty_receive_signal_char(tty, SIGINT, c);
      return 0;
    } else if (c == CC(tty, VQUIT)) {
      n_tty_receive_signal_char(tty, SIGQUIT, c);
      return 0;
    } else if (c == CC(tty, VSUSP)) {
      n_tty_receive_signal_char(tty, SIGTSTP, c);
      return 0;
    }
  }
  if (tty->stopped && !tty->ioctl_stopped && I(tty, IXON) && I(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  // Comes before the canonical tests, so that a carriage return turned into a newline by ICRNL
  // ends the line.
  if (c == '\r') {
    if (I(tty, IGNCR)) return 0;
    if (I(tty, ICRNL)) c = '\n';
  } else if (c == '\n' && I(tty, INLCR)) {
    c = '\r';
  }
  if (ld->canonical_mode) {
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L(tty, IEXTEN))) {
      eraser(c, tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == CC(tty, VLNEXT) && L(tty, IEXTEN)) {
      // The stored flag reaches the next receive call; the result 1 makes
      // n_tty_receive_buf_standard apply it to the next byte of the same buffer.
      ld->literal_pending = 1;
      if (L(tty, ECHO)) {
        finish_erasing(ld);
        if (L(tty, ECHOCTL)) {
          // Shows ^ and puts the cursor back on it, so the echo of the next character overwrites
          // it.
          echo_char_raw('^', ld);
          echo_char_raw('\b', ld);
        }
      }
      commit_echoes(tty);
      return 1;
    }
    if (c == CC(tty, VREPRINT) && L(tty, ECHO) && L(tty, IEXTEN)) {
      finish_erasing(ld);
      echo_char(c, tty);
      echo_char_raw('\n', ld);
      // Echoes the unfinished line once more on a new row; the input itself does not change.
      for (size_t tail = ld->lines_head; mask(tail) != mask(ld->input_head); tail++)
        echo_char(read_buf(ld, tail), tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == '\n') {
      if (L(tty, ECHO) || L(tty, ECHONL)) {
        echo_char_raw('\n', ld);
        commit_echoes(tty);
      }
      n_tty_end_line(tty, c);
      return 0;
    }
    // Nothing is echoed. Text typed before it on the line is handed to the reader without a
    // newline; with no such text the read returns 0, the end of file.
    if (c == CC(tty, VEOF)) {
      n_tty_end_line(tty, 0);  // the end-of-file marker
      return 0;
    }
    if ((c == CC(tty, VEOL)) || (c == CC(tty, VEOL2) && L(tty, IEXTEN))) {
      if (L(tty, ECHO)) {
        if (ld->input_head == ld->lines_head) echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
      }
      if (c == 0xff && I(tty, PARMRK)) put_tty_queue(c, ld);
      n_tty_end_line(tty, c);
      return 0;
    }
  }
  if (L(tty, ECHO)) {
    finish_erasing(ld);
    if (c == '\n') {
      echo_char_raw('\n', ld);
    } else {
      if (ld->input_head == ld->lines_head) echo_set_canon_col(ld);
      echo_char(c, tty);
    }
    commit_echoes(tty);
  }
  if (c == 0xff && I(tty, PARMRK)) put_tty_queue(c, ld);
  put_tty_queue(c, ld);
  return 0;
}

// With INPCK and PARMRK a bad byte 0x41 is stored as 0xff, 0, 0x41, without PARMRK as a single 0,
// and with IGNPAR not at all. Without INPCK it is kept as it came.
void n_tty_receive_parity_error(struct tty *tty, unsigned char c) {
  struct n_tty_state *ld = state(tty);
  if (I(tty, INPCK)) {
    if (I(tty, IGNPAR)) return;
    if (I(tty, PARMRK)) {
      put_tty_queue(0xff, ld);
      put_tty_queue(0, ld);
      put_tty_queue(c, ld);
    } else {
      put_tty_queue(0, ld);
    }
  } else {
    put_tty_queue(c, ld);
  }
  __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLIN);
}

void n_tty_receive_char_flagged(struct tty *tty, unsigned char c, char flag) {
  struct n_tty_state *ld = state(tty);
  switch (flag) {
  case TTY_BREAK:
    if (I(tty, IGNBRK)) return;
    if (I(tty, BRKINT)) {
      n_tty_receive_signal_char(tty, SIGINT, c);
      return;
    }
    // A break carries no character, so with PARMRK it is stored as 0xff, 0, 0 and otherwise as one
    // 0.
    if (I(tty, PARMRK)) {
      put_tty_queue(0xff, ld);
      put_tty_queue(0, ld);
    }
    put_tty_queue(0, ld);
    return;
  case TTY_PARITY:
  case TTY_FRAME: n_tty_receive_parity_error(tty, c); return;
  case TTY_OVERRUN:
    ld->overrun_count++;
    // Each overrun is counted, but a message appears no more than about once a second and covers
    // those since the previous message.
    if (time_after(jiffies, ld->overrun_report_time + HZ)) {
      pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ld->overrun_count);
      ld->overrun_report_time = jiffies;
      ld->overrun_count = 0;
    }
    return;
  default: pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
  }
}

inline bool needs_preprocessing(struct tty *tty) { return I(tty, ISTRIP) || (I(tty, IUCLC) && L(tty, IEXTEN)); }

inline unsigned char preprocess(struct tty *tty, unsigned char c) {
  if (I(tty, ISTRIP)) c &= 0x7f;
  if (I(tty, IUCLC) && L(tty, IEXTEN)) c = __tolower(c);
  return c;
}

// A normal byte goes straight to n_tty_receive_char, past the special_bytes test; that is what
// takes the special effect from an erase character or a newline.
void n_tty_receive_char_lnext(struct tty *tty, unsigned char c, char flag) {
  state(tty)->literal_pending = 0;
  if (flag == TTY_NORMAL)
    n_tty_receive_char(tty, preprocess(tty, c));
  else
    n_tty_receive_char_flagged(tty, c, flag);
}

// Nothing is stored while the tty closes. Bytes are still examined for the stop and start
// characters, so that output which is draining can be halted and resumed.
void n_tty_receive_buf_closing(struct tty *tty, const unsigned char *cp, const char *fp, int count) {
  while (count--) {
    char flag = fp ? *fp++ : TTY_NORMAL;
    unsigned char c = *cp++;
    if (flag != TTY_NORMAL || !I(tty, IXON)) continue;
    c = preprocess(tty, c);
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
    } else if (c == CC(tty, VSTART) ||
               (tty->stopped && !tty->ioctl_stopped && I(tty, IXANY) && c != CC(tty, VINTR) &&
                c != CC(tty, VQUIT) && c != CC(tty, VSUSP))) {
      start_tty(tty);
      process_echoes(tty);
    }
  }
}

void n_tty_receive_buf_standard(struct tty *tty, const unsigned char *cp, const char *fp, int count) {
  struct n_tty_state *ld = state(tty);
  bool lnext = false;
  while (count--) {
    unsigned char c = *cp++;
    char flag = fp ? *fp++ : TTY_NORMAL;
    if (lnext) {
      lnext = false;
      n_tty_receive_char_lnext(tty, c, flag);
      continue;
    }
    if (flag != TTY_NORMAL) {
      n_tty_receive_char_flagged(tty, c, flag);
      continue;
    }
    c = preprocess(tty, c);
    // With external processing the byte is stored without echo and without the test for special
    // characters.
    if (L(tty, EXTPROC)) {
      put_tty_queue(c, ld);
      continue;
    }
    if (!test_bit(c, ld->special_bytes))
      n_tty_receive_char(tty, c);
    else if (n_tty_receive_char_special(tty, c))
      lnext = true;
  }
}

void __receive_buf(struct tty *tty, const unsigned char *cp, const char *fp, int count) {
  struct n_tty_state *ld = state(tty);
  // The flags are not looked at: n_tty_set_termios allows this path only if breaks and parity
  // errors need no treatment and the driver declares TTY_DRIVER_REAL_RAW. A run that crosses the
  // end of the ring is copied in two parts, the second from slot 0.
  if (ld->raw_passthrough) {
    while (count > 0) {
      size_t head = mask(ld->input_head);
      size_t n = N_TTY_BUF_SIZE - head;
      if (n > (size_t)count) n = (size_t)count;
      memcpy(read_buf_addr(ld, head), cp, n);
      ld->input_head += n;
      cp += n;
      count -= (int)n;
    }
  } else if (ld->raw_input || (L(tty, EXTPROC) && !needs_preprocessing(tty))) {
    while (count--) {
      char flag = fp ? *fp++ : TTY_NORMAL;
      if (flag == TTY_NORMAL)
        put_tty_queue(*cp++, ld);
      else
        n_tty_receive_char_flagged(tty, *cp++, flag);
    }
  } else if (tty->closing && !L(tty, EXTPROC)) {
    n_tty_receive_buf_closing(tty, cp, fp, count);
  } else {
    // The previous buffer ended with literal-next, so the first byte here is the one it protects.
    if (ld->literal_pending && count) {
      char flag = fp ? *fp++ : TTY_NORMAL;
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
    n_tty_receive_buf_standard(tty, cp, fp, count);
    flush_echoes(tty);
    if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
  }
  // In canonical mode input becomes readable line by line through n_tty_end_line; in the other
  // modes the whole batch is published below.
  if (ld->canonical_mode && !L(tty, EXTPROC)) return;
  smp_store_release(&ld->published_head, ld->input_head);
  if (read_cnt(ld)) {
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLIN | POLLRDNORM));
  }
}

// Returns how many bytes were taken. With flow set, running out of room is noted in input_stalled
// so that the reader can restart the buffer work later; n_tty_receive_buf passes false and drops
// the count.
int n_tty_receive_buf_common(struct tty *tty, const unsigned char *cp, const char *fp, int count, bool flow) {
  struct n_tty_state *ld = state(tty);
  int rcvd = 0, room;
  bool overflow;
  down_read(&tty->termios_rwsem);
  do {
    size_t tail = smp_load_acquire(&ld->input_tail);
    room = N_TTY_BUF_SIZE - (int)(ld->input_head - tail);
    // One byte can fill three slots with PARMRK. An empty ring then admits (4096 + 2) / 3 - 1 =
    // 1365 bytes, which need at most 4095 slots; without PARMRK it admits 4095.
    if (I(tty, PARMRK)) room = (room + 2) / 3;
    room--;
    if (room <= 0) {
      // A full ring with no finished line would block for good: the reader waits for a line end
      // that finds no room. Here bytes are taken one at a time, each over the one before, until a
      // line end comes. With readable data in the ring the room becomes 0 and the loop ends.
      overflow = ld->canonical_mode && ld->lines_head == tail;
      if (overflow && room < 0) ld->input_head--;  // the newest byte gives way
      room = overflow;
      ld->input_stalled = flow && !overflow;
    } else {
      overflow = false;
    }
    int n = count < room ? count : room;
    if (!n) break;
    // In the overflow case n is 1, so the first flag is the one that matters. A parity error,
    // which might need three slots, is dropped but still counted as received.
    if (!overflow || !fp || *fp != TTY_PARITY) __receive_buf(tty, cp, fp, n);
    cp += n;
    if (fp) fp += n;
    count -= n;
    rcvd += n;
  } while (!test_bit(TTY_LDISC_CHANGING, &tty->flags));
  tty->ldisc_room = room;
  if (is_pty(tty)) {
    // An overflowing line takes every byte, emptying the flip buffer the
    // writer on the other side may be waiting on: wake it.
    if (overflow) {
      tty->throttle_request = 2;
      tty_unthrottle_checked(tty);
      tty->throttle_request = 0;
    }
  } else if (!(ld->canonical_mode && ld->lines_head == ld->input_tail)) {
    if ((int)(N_TTY_BUF_SIZE - read_cnt(ld)) < TTY_THRESHOLD_THROTTLE) n_tty_check_throttle(tty);
  }
  up_read(&tty->termios_rwsem);
  return rcvd;
}

void n_tty_receive_buf(struct tty *tty, const unsigned char *cp, const char *fp, int count) {
  n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(struct tty *tty, const unsigned char *cp, const char *fp, int count) {
  return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_set_termios(struct tty *tty, const struct ktermios *old) {
  struct n_tty_state *ld = state(tty);
  // Unread bytes must be readable under the new mode. On a switch to canonical input they are
  // closed as one line by a mark on the last of them, so no newline has to be typed; on leaving it
  // the marks go and the bytes are read as raw input. A null old, as at open, takes this path too.
  if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
    memset(ld->line_end_marks, 0, sizeof(ld->line_end_marks));
    ld->line_begin = ld->input_tail;
    if (L(tty, ICANON) && read_cnt(ld)) {
      set_bit(mask(ld->input_head - 1), ld->line_end_marks);
      ld->lines_head = ld->input_head;
      ld->line_forced = 1;
    } else {
      ld->lines_head = ld->input_tail;
      ld->line_forced = 0;
    }
    ld->published_head = ld->input_head;
    ld->erase_echo_open = 0;
    ld->literal_pending = 0;
  }
  // L returns bool, so the flag arrives as 0 or 1. A raw mask result would lose its higher bits in
  // this one-bit field.
  ld->canonical_mode = L(tty, ICANON);
  if (I(tty, ISTRIP) || I(tty, IUCLC) || I(tty, IGNCR) || I(tty, ICRNL) || I(tty, INLCR) || L(tty, ICANON) ||
      I(tty, IXON) || L(tty, ISIG) || L(tty, ECHO) || I(tty, PARMRK)) {
    memset(ld->special_bytes, 0, sizeof(ld->special_bytes));
    if (I(tty, IGNCR) || I(tty, ICRNL)) set_bit('\r', ld->special_bytes);
    if (I(tty, INLCR)) set_bit('\n', ld->special_bytes);
    if (L(tty, ICANON)) {
      set_bit(CC(tty, VERASE), ld->special_bytes);
      set_bit(CC(tty, VKILL), ld->special_bytes);
      set_bit(CC(tty, VEOF), ld->special_bytes);
      set_bit('\n', ld->special_bytes);
      set_bit(CC(tty, VEOL), ld->special_bytes);
      if (L(tty, IEXTEN)) {
        set_bit(CC(tty, VWERASE), ld->special_bytes);
        set_bit(CC(tty, VLNEXT), ld->special_bytes);
        set_bit(CC(tty, VEOL2), ld->special_bytes);
        if (L(tty, ECHO)) set_bit(CC(tty, VREPRINT), ld->special_bytes);
      }
    }
    if (I(tty, IXON)) {
      set_bit(CC(tty, VSTART), ld->special_bytes);
      set_bit(CC(tty, VSTOP), ld->special_bytes);
    }
    if (L(tty, ISIG)) {
      set_bit(CC(tty, VINTR), ld->special_bytes);
      set_bit(CC(tty, VQUIT), ld->special_bytes);
      set_bit(CC(tty, VSUSP), ld->special_bytes);
    }
    // Comes after the assignments above, because each disabled character among them has set bit 0.
    clear_bit(0, ld->special_bytes);  // a disabled character is 0
    ld->raw_input = 0;
    ld->raw_passthrough = 0;
  } else {
    ld->raw_input = 1;
    if ((I(tty, IGNBRK) || (!I(tty, BRKINT) && !I(tty, PARMRK))) && (I(tty, IGNPAR) || !I(tty, INPCK)) &&
        (tty->driver->flags & TTY_DRIVER_REAL_RAW))
      ld->raw_passthrough = 1;
    else
      ld->raw_passthrough = 0;
  }
  // With IXON off a start character is no longer recognised, so output that was stopped under it
  // would stay stopped. A stop made through ioctl_stopped is left in force.
  if (!I(tty, IXON) && old && (old->c_iflag & IXON) && !tty->ioctl_stopped) {
    start_tty(tty);
    process_echoes(tty);
  }
  // What counts as available input depends on the mode, so sleepers have to test again under the
  // new settings.
  wake_up_interruptible_all(&tty->write_wait);
  wake_up_interruptible_all(&tty->read_wait);
}

// The read, write and receive functions use ldisc_data without a test for null, so none of them
// may run for this tty afterwards.
void n_tty_close(struct tty *tty) {
  n_tty_packet_report_flush(tty);
  kfree(tty->ldisc_data);
  tty->ldisc_data = nullptr;
}

int n_tty_open(struct tty *tty) {
  // Zeroed memory is a valid start: indices at 0, no line marks and no mode flags.
  auto *ld = (struct n_tty_state *)kzalloc(sizeof(struct n_tty_state), GFP_KERNEL);
  if (!ld) return -ENOMEM;
  ld->overrun_report_time = jiffies;
  __mutex_init(&ld->atomic_read_lock, "&ldata->atomic_read_lock", nullptr);
  __mutex_init(&ld->output_lock, "&ldata->output_lock", nullptr);
  tty->ldisc_data = ld;
  tty->closing = 0;
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  // Needs ldisc_data in place. The null old termios forces the complete set-up from the present
  // settings.
  n_tty_set_termios(tty, nullptr);
  tty_unthrottle(tty);
  return 0;
}

// ---------------------------------------------------------------------------
// Reading.

bool input_available_p(struct tty *tty, int poll) {
  struct n_tty_state *ld = state(tty);
  // A poll waits for VMIN bytes if VTIME is 0, so VMIN 10 reports readable at 10 bytes. In the
  // other cases, and for a read, one byte is enough.
  int amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;
  if (ld->canonical_mode && !L(tty, EXTPROC)) return ld->lines_head != ld->input_tail;
  return ld->published_head - ld->input_tail >= (size_t)amt;
}

// Copies committed raw input: true when more remains.
bool copy_from_read_buf(struct tty *tty, unsigned char **kbp, size_t *nr) {
  struct n_tty_state *ld = state(tty);
  size_t head = smp_load_acquire(&ld->published_head);
  size_t tail = mask(ld->input_tail);
  size_t n = head - ld->input_tail;
  // Copies one unbroken piece. With the tail in slot 4000, 200 bytes waiting and a large enough
  // buffer, 96 are copied and true is returned; the next call takes the other 104 from slot 0.
  if (n > N_TTY_BUF_SIZE - tail) n = N_TTY_BUF_SIZE - tail;
  if (n > *nr) n = *nr;
  if (n) {
    unsigned char *from = read_buf_addr(ld, tail);
    memcpy(*kbp, from, n);
    bool is_eof = n == 1 && *from == CC(tty, VEOF);
    // Input typed with echo off, such as a password, is wiped before the release store gives the
    // slots back; after that store the receiver may write there.
    if (ld->canonical_mode && !L(tty, ECHO)) memset(from, 0, n);
    smp_store_release(&ld->input_tail, ld->input_tail + n);
    // With external processing a canonical line arrives unedited: an
    // end-of-file character that is all there is reads as end of file.
    if (L(tty, EXTPROC) && ld->canonical_mode && is_eof && head == ld->input_tail) n = 0;
    *kbp += n;
    *nr -= n;
    return head != ld->input_tail;
  }
  return false;
}

// The line end at `i` is an end-of-file marker, which is not read as data.
inline bool is_eof_marker(struct tty *tty, struct n_tty_state *ld, size_t i) {
  // If VEOF is 0 the character is disabled, so a 0 at a line end is then ordinary data.
  return read_buf(ld, i) == 0 && CC(tty, VEOF) != 0;
}

// A line end was consumed: the next line begins at the tail.
void line_end_consumed(struct n_tty_state *ld) {
  if (!ld->line_forced)
    ld->line_begin = ld->input_tail;
  else
    ld->line_forced = 0;
}

// Copies up to and including the next line end: true when more of the line remains.
bool canon_copy_from_read_buf(struct tty *tty, unsigned char **kbp, size_t *nr) {
  struct n_tty_state *ld = state(tty);
  size_t canon_head = smp_load_acquire(&ld->lines_head);
  if (!*nr) {
    // The caller's buffer is full after the last byte of a line ended by
    // EOF: the marker goes with that read, or the next would see a false
    // end of file.
    size_t tail = ld->input_tail;
    if (tail != canon_head && test_bit(mask(tail), ld->line_end_marks) && is_eof_marker(tty, ld, tail)) {
      clear_bit(mask(tail), ld->line_end_marks);
      smp_store_release(&ld->input_tail, tail + 1);
      line_end_consumed(ld);
    }
    return false;
  }
  size_t n = canon_head - ld->input_tail;
  if (n > *nr) n = *nr;
  size_t tail = ld->input_tail;
  size_t eol = (size_t)-1;
  for (size_t i = 0; i < n; i++) {
    if (test_bit(mask(tail + i), ld->line_end_marks)) {
      eol = i;
      break;
    }
  }
  bool found = eol != (size_t)-1;
  if (found) n = eol + 1;
  // n counts the slots consumed and c the bytes delivered; they differ when the line ends in an
  // end-of-file marker. "ab" and the marker give n = 3, c = 2; the marker alone gives n = 1, c =
  // 0, and the read returns 0.
  size_t c = n;
  if (found && is_eof_marker(tty, ld, tail + eol)) c = n - 1;
  for (size_t i = 0; i < c; i++) (*kbp)[i] = read_buf(ld, tail + i);
  if (!L(tty, ECHO))
    for (size_t i = 0; i < n; i++) *read_buf_addr(ld, tail + i) = 0;
  *kbp += c;
  *nr -= c;
  // The mark has to go before the slot is released, or a plain byte stored there later would read
  // as a line end.
  if (found) clear_bit(mask(tail + eol), ld->line_end_marks);
  smp_store_release(&ld->input_tail, ld->input_tail + n);
  if (found) {
    line_end_consumed(ld);
    return false;
  }
  return ld->input_tail != canon_head;
}

int job_control(struct tty *tty, struct file *file) {
  if (file && file->f_op->write_iter == console_fops.write_iter) return 0;
  return __tty_check_change(tty, SIGTTIN);
}

ssize_t n_tty_read(struct tty *tty, struct file *file, unsigned char *kbuf, size_t nr, void **cookie,
                   unsigned long offset) {
  struct n_tty_state *ld = state(tty);
  unsigned char *kb = kbuf;
  if (*cookie) {
    // A continued call: the locks are still held from the last one.
    if (ld->canonical_mode && !L(tty, EXTPROC)) {
      if (canon_copy_from_read_buf(tty, &kb, &nr)) return kb - kbuf;
    } else {
      if (copy_from_read_buf(tty, &kb, &nr) && kb - kbuf >= 1) return kb - kbuf;
    }
    n_tty_kick_worker(tty);
    n_tty_check_unthrottle(tty);
    up_read(&tty->termios_rwsem);
    mutex_unlock(&ld->atomic_read_lock);
    *cookie = nullptr;
    return kb - kbuf;
  }
  int c = job_control(tty, file);
  if (c < 0) return c;
  if (file && (file->f_flags & O_NONBLOCK)) {
    // A non-blocking reader does not wait for another reader either.
    if (!mutex_trylock(&ld->atomic_read_lock)) return -EAGAIN;
  } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
    return -ERESTARTSYS;
  }
  down_read(&tty->termios_rwsem);
  // Stays 0 in canonical mode, so the loop ends after one line even if that line delivers no
  // bytes, which is how a lone end-of-file character gives a result of 0.
  int minimum = 0;
  long timeout = MAX_SCHEDULE_TIMEOUT;
  if (!ld->canonical_mode) {
    minimum = CC(tty, VMIN);
    if (!minimum) {
      // At least one byte, within VTIME tenths of a second in all.
      minimum = 1;
      timeout = (long)CC(tty, VTIME) * 10;
    }
  }
  size_t tail = ld->input_tail;
  ssize_t retval = 0;
  struct wait_entry wait;
  // Goes with wait_woken: a wake-up that arrives between the test for input and the sleep is
  // remembered in the entry and not lost.
  init_waitqueue_func_entry(&wait, woken_wake_function, current_task);
  add_wait_queue(&tty->read_wait, &wait);
  while (nr) {
    // A packet-mode master returns a pending status byte of its slave alone.
    if (tty->packet_mode && tty->link && tty->link->packet_status) {
      if (kb != kbuf) break;
      unsigned long flags;
      // Fetching and clearing are one step with interrupts off, so that a status bit set by an
      // interrupt in between is not lost.
      local_irq_save(flags);
      unsigned char cs = tty->link->packet_status;
      tty->link->packet_status = 0;
      local_irq_restore(flags);
      *kb++ = cs;
      nr--;
      break;
    }
    if (!input_available_p(tty, 0)) {
      // Bytes may still sit in the flip buffer. The lock is given up while waiting because the
      // receive work takes it too, exclusively when a signal character flushes the buffers;
      // keeping it could block both sides.
      up_read(&tty->termios_rwsem);
      tty_buffer_flush_work(tty->port);
      down_read(&tty->termios_rwsem);
      if (!input_available_p(tty, 0)) {
        // Tested after the flush and a second look at the ring, so that data sent before the other
        // side closed is delivered ahead of -EIO.
        if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(file) || test_bit(TTY_HUPPING, &tty->flags)) break;
        if (!timeout) break;
        if ((file && (file->f_flags & O_NONBLOCK)) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
          retval = -EAGAIN;
          break;
        }
        if (task_signal_pending(current_task)) {
          retval = -ERESTARTSYS;
          break;
        }
        up_read(&tty->termios_rwsem);
        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
        down_read(&tty->termios_rwsem);
        continue;
      }
    }
    if (tty->packet_mode && kb == kbuf) {
      *kb++ = TIOCPKT_DATA;
      nr--;
      // A one-byte read in packet mode gets the TIOCPKT_DATA byte alone; the data stays in the
      // ring.
      if (!nr) break;
    }
    if (ld->canonical_mode && !L(tty, EXTPROC)) {
      if (canon_copy_from_read_buf(tty, &kb, &nr)) goto more_to_be_read;
    } else {
      if (copy_from_read_buf(tty, &kb, &nr) && kb - kbuf >= minimum) goto more_to_be_read;
    }
    n_tty_check_unthrottle(tty);
    if (kb - kbuf >= minimum) break;
    // With VMIN, VTIME is the time between bytes: it runs only once the
    // first bytes came, and starts again with each arrival.
    if (CC(tty, VTIME) && CC(tty, VMIN)) timeout = (long)CC(tty, VTIME) * 10;
    if (ld->canonical_mode && kb > kbuf) break;
  }
  if (tail != ld->input_tail) n_tty_kick_worker(tty);
  remove_wait_queue(&tty->read_wait, &wait);
  up_read(&tty->termios_rwsem);
  mutex_unlock(&ld->atomic_read_lock);
  // Bytes already gathered take precedence over the error or signal that ended the loop.
  if (kb - kbuf) retval = kb - kbuf;
  return retval;

more_to_be_read:
  // The TTY core calls again with the cookie; the locks stay held.
  remove_wait_queue(&tty->read_wait, &wait);
  *cookie = cookie;
  return kb - kbuf;
}

// ---------------------------------------------------------------------------
// Writing, polling and the rest.

ssize_t n_tty_write(struct tty *tty, struct file *file, const unsigned char *buf, size_t nr) {
  const unsigned char *b = buf;
  ssize_t retval = 0;
  if (L(tty, TOSTOP) && !(file && file->f_op->write_iter == console_fops.write_iter)) {
    retval = tty_check_change(tty);
    if (retval) return retval;
  }
  down_read(&tty->termios_rwsem);
  // Echoes marked ready go first and so keep their place ahead of the new output.
  process_echoes(tty);
  struct wait_entry wait;
  init_waitqueue_func_entry(&wait, woken_wake_function, current_task);
  add_wait_queue(&tty->write_wait, &wait);
  for (;;) {
    if (task_signal_pending(current_task)) {
      retval = -ERESTARTSYS;
      break;
    }
    if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    if (O(tty, OPOST)) {
      while (nr > 0) {
        ssize_t num = process_output_block(tty, b, nr);
        if (num < 0) {
          retval = num;
          goto break_out;
        }
        b += num;
        nr -= (size_t)num;
        if (nr == 0) break;
        // The byte that stopped the block is processed by itself. If it does not fit, b still
        // points at it and it is tried again after the wait.
        if (process_output(*b, tty) < 0) break;
        b++;
        nr--;
      }
      if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
    } else {
      struct n_tty_state *ld = state(tty);
      while (nr > 0) {
        mutex_lock(&ld->output_lock);
        int c = tty->ops->write(tty, b, (int)nr);
        mutex_unlock(&ld->output_lock);
        if (c < 0) {
          retval = c;
          goto break_out;
        }
        if (!c) break;
        b += c;
        nr -= (size_t)c;
      }
    }
    if (!nr) break;
    if ((file && (file->f_flags & O_NONBLOCK)) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
      retval = -EAGAIN;
      break;
    }
    // Not held during the sleep, or a flush or a change of settings would have to wait until the
    // driver drains.
    up_read(&tty->termios_rwsem);
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    down_read(&tty->termios_rwsem);
  }
break_out:
  remove_wait_queue(&tty->write_wait, &wait);
  // Leaves word that bytes were refused; n_tty_write_wakeup clears the bit and sends SIGIO.
  if (nr && tty->fasync) set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  up_read(&tty->termios_rwsem);
  // A partial write reports its length; the error is returned only if nothing was accepted.
  return b - buf ? b - buf : retval;
}

unsigned int n_tty_poll(struct tty *tty, struct file *file, struct poll_table *wait) {
  unsigned int mask_out = 0;
  if (wait) {
    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
  }
  if (input_available_p(tty, 1)) {
    mask_out |= POLLIN | POLLRDNORM;
  } else {
    // Pending receive work is finished before the tty is reported as having no input, since the
    // bytes may not have reached the ring yet.
    tty_buffer_flush_work(tty->port);
    if (input_available_p(tty, 1)) mask_out |= POLLIN | POLLRDNORM;
  }
  if (tty->packet_mode && tty->link && tty->link->packet_status) mask_out |= POLLPRI | POLLIN | POLLRDNORM;
  if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file)) mask_out |= POLLHUP;
  if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
      tty_write_room(tty) > 0)
    mask_out |= POLLOUT | POLLWRNORM;
  return mask_out;
}

// Counts the bytes of finished lines without the end-of-file markers: "ab", a newline and a marker
// take 4 slots and give 3.
size_t inq_canon(struct n_tty_state *ld) {
  if (ld->lines_head == ld->input_tail) return 0;
  size_t head = ld->lines_head, tail = ld->input_tail;
  size_t nr = head - tail;
  // Skip end-of-file markers.
  while (mask(head) != mask(tail)) {
    if (test_bit(mask(tail), ld->line_end_marks) && read_buf(ld, tail) == 0) nr--;
    tail++;
  }
  return nr;
}

int n_tty_ioctl(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg) {
  struct n_tty_state *ld = state(tty);
  int retval;
  switch (cmd) {
  case 0x5411:  // output queue
    return put_user((int)tty_chars_in_buffer(tty), (int __user *)arg) ? -EFAULT : 0;
  case 0x541b:  // input queue
    // Held exclusively so that neither reader nor receiver moves the indices or marks during the
    // count, and released before put_user, which can fault and sleep.
    down_write(&tty->termios_rwsem);
    if (L(tty, ICANON) && !L(tty, EXTPROC))
      retval = (int)inq_canon(ld);
    else
      retval = (int)read_cnt(ld);
    up_write(&tty->termios_rwsem);
    return put_user(retval, (int __user *)arg) ? -EFAULT : 0;
  default: return n_tty_ioctl_helper(tty, file, cmd, arg);
  }
}

} // namespace

// Bytes received and not yet read on a tty whose discipline reads through
// N_TTY's state (N_TTY and those that inherit its operations; 0 under any
// other); callable from interrupt context.
size_t n_tty_unread(struct tty *tty) {
  // The reference keeps the discipline in place while its state is read. Comparing ops->read shows
  // that ldisc_data holds a struct n_tty_state; another discipline may keep something else there.
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (!ld) return 0;
  size_t n = ld->ops->read == n_tty_read && tty->ldisc_data ? read_cnt(state(tty)) : 0;
  tty_ldisc_deref(ld);
  return n;
}

struct line_discipline_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_counted = n_tty_receive_buf2,
};

// Copies the handlers together with the name and magic. The owner, reference count and flags
// belong to the registration of n_tty itself, so the copy starts without them.
void n_tty_inherit_ops(struct line_discipline_ops *ops) {
  *ops = n_tty_ops;
  ops->owner = nullptr;
  ops->refcount = ops->flags = 0;
}
