// The terminal layer: terminal lines (`tty`), the drivers that provide
// them, line disciplines, termios, and the locks every line carries.
//
// Lock order: the global tty mutex, a tty's lock (`legacy_mutex`), its
// line-discipline semaphore, its termios semaphore.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/llist.h"
#include "nolvo/mutex.h"
#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

// The fields and prototypes below name these types through pointers, so incomplete types are
// enough and their own headers need not be pulled in. The early names also let `tty`, `tty_driver`
// and `tty_port`, which point at one another, be defined in any order.
struct cdev;
struct device;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct module;
struct pid;
struct poll_table;
struct proc_dir_entry;
struct seq_file;
struct task_struct;
struct tty;
struct tty_driver;
struct tty_port;

// Each kind of object has its own number, and `magic` is the first member of `tty`, `tty_driver`
// and `line_discipline_ops`. The word at offset 0 therefore tells them apart when a pointer of the
// wrong kind is passed; keep `magic` first when adding fields.
#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

// ---------------------------------------------------------------------------
// The line-discipline semaphore: a reader-writer semaphore with time-outs
// that prefers waiting writers over new readers.  `count` holds the
// number of active holders in its low 16 bits and a bias of -0x10000 for
// every waiter and every writer.

#define LDSEM_ACTIVE_MASK 0xffff
#define LDSEM_ACTIVE_BIAS 1
// Waiters add to the bits above the active count and leave the low half alone. Two readers with
// one waiter give 2 - 0x10000 = -0xfffe, and masking that with LDSEM_ACTIVE_MASK still yields 2.
// While fewer than 0x10000 holders are active, a negative count means that there is a waiter or a
// writer.
#define LDSEM_WAIT_BIAS (-0x10000)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
// A writer counts as one active holder plus the negative bias: -0x10000 + 1 = -0xffff, whose low
// 16 bits are 1. The sign is what tells it from a single reader, whose count is plain 1.
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

struct ld_semaphore {
  atomic_t count;
  int queued_readers;
  struct list_head read_wait;
  struct list_head write_wait;
  spinlock_t wait_lock;
};

void ldsem_init(struct ld_semaphore *sem);
// Time-outs are in ticks; MAX_SCHEDULE_TIMEOUT waits without limit.
// 1 when granted, 0 when the time ran out.
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
// The release must match the way the semaphore was taken, because the two biases differ. Taking 1
// off a write hold of -0xffff would leave -0x10000, which reads as one waiter and no holder
// instead of a free semaphore at 0.
void ldsem_up_write(struct ld_semaphore *sem);

// ---------------------------------------------------------------------------
// Termios.  The kernel keeps every termios in the 44-byte form with speeds.

#define NCCS 19
typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef unsigned int speed_t;

struct ktermios {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  // This byte and the 19 control characters fill exactly 20 bytes, so the speeds start at offset
  // 36 without padding. The fields up to here have the same types and order as `struct termios`,
  // which makes the first 36 bytes of the two records identical in layout.
  cc_t c_line;
  cc_t c_cc[NCCS];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(struct ktermios) == 44);

// The 36-byte record without speeds, and the 18-byte termio record.
struct termios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[NCCS];
};
static_assert(sizeof(struct termios) == 36);

#define NCC 8
// The flag words are 16 bits wide, so flags above bit 15, such as EXTPROC (0x10000), cannot be
// carried in this record. With NCC at 8 it has slots for the indexes VINTR (0) to VSWTC (7);
// VSTART (8) and later have no place, so a conversion to the larger forms must take them from
// elsewhere.
struct termio {
  unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line;
  unsigned char c_cc[NCC];
};
// Four shorts end at 8, `c_line` takes byte 8 and `c_cc` bytes 9 to 16. That makes 17 bytes, and
// the 2-byte alignment of the shorts rounds the size up to 18.
static_assert(sizeof(struct termio) == 18 && __builtin_offsetof(struct termio, c_cc) == 9);

// Control-character indexes.
enum : unsigned int {
  // These index `c_cc`. The highest, VEOL2 at 16, must stay below NCCS (19), and a new index below
  // NCC would also become part of the short termio record.
  VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSWTC = 7,
  VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VREPRINT = 12, VDISCARD = 13, VWERASE = 14,
  VLNEXT = 15, VEOL2 = 16,
};

// Input flags.
#define IGNBRK 0x1u
#define BRKINT 0x2u
#define IGNPAR 0x4u
#define PARMRK 0x8u
#define INPCK 0x10u
#define ISTRIP 0x20u
#define INLCR 0x40u
#define IGNCR 0x80u
#define ICRNL 0x100u
#define IUCLC 0x200u
#define IXON 0x400u
#define IXANY 0x800u
#define IXOFF 0x1000u
#define IMAXBEL 0x2000u
#define IUTF8 0x4000u
// Output flags.
#define OPOST 0x1u
#define OLCUC 0x2u
#define ONLCR 0x4u
#define OCRNL 0x8u
#define ONOCR 0x10u
#define ONLRET 0x20u
#define TABDLY 0x1800u
// TABDLY is the mask of a two-bit field and XTABS is the value with both bits set. Compare with
// `(c_oflag & TABDLY) == XTABS`; a mere non-zero test would also accept 0x800 and 0x1000.
#define XTABS 0x1800u
// Control flags.
#define CBAUD 0x100fu
#define CBAUDEX 0x1000u
// BOTHER is the extension bit with the low four bits clear, and says that the rate stands in the
// speed fields instead of a code. Compare the whole field, `(c_cflag & CBAUD) == BOTHER`: testing
// the bit alone would also match extended codes such as 0x1001.
#define BOTHER 0x1000u
// By the termios convention this rate asks for a hang-up, so a zeroed `c_cflag` is not a neutral
// default.
#define B0 0x0u
#define B9600 0xdu
#define B38400 0xfu
#define CSIZE 0x30u
// CS8 equals its mask CSIZE because both bits are set. Clear CSIZE before storing another
// character size, and test for eight bits by comparing the whole field.
#define CS8 0x30u
#define CSTOPB 0x40u
#define CREAD 0x80u
#define PARENB 0x100u
#define PARODD 0x200u
#define HUPCL 0x400u
#define CLOCAL 0x800u
// The input rate uses the same codes as the output rate, moved up by 16 bits. B9600 (0xd) for
// input is 0xd0000, and the field's mask is CBAUD << IBSHIFT = 0x100f0000.
#define IBSHIFT 16
// Local flags.
#define ISIG 0x1u
#define ICANON 0x2u
#define ECHO 0x8u
#define ECHOE 0x10u
#define ECHOK 0x20u
#define ECHONL 0x40u
#define NOFLSH 0x80u
#define TOSTOP 0x100u
#define ECHOCTL 0x200u
#define ECHOPRT 0x400u
#define ECHOKE 0x800u
#define FLUSHO 0x1000u
#define PENDIN 0x4000u
#define IEXTEN 0x8000u
#define EXTPROC 0x10000u

extern const struct ktermios tty_std_termios;


// ---------------------------------------------------------------------------
// Flip buffers: the per-port queue of received bytes and their flags.

#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

#define TTYB_NO_FLAGS 0x1
#define TTYB_DEFAULT_MEM_LIMIT 0xa0000   // 655360 bytes
#define TTY_BUFFER_PAGE 1792             // bytes inserted per round

// One chunk: the header, then `size` data bytes and `size` flag bytes.
struct tty_buffer {
  // The two links share storage, so a chunk can be on a queue or on a free list, but not on both.
  // Read `next` before the chunk goes to the free list, since linking it there overwrites the
  // value.
  union {
    struct tty_buffer *next;
    struct llist_node free;
  };
  int used;
  // This counts characters, and each one needs a data byte and a flag byte. A chunk of 256 takes
  // the header plus 512 bytes, with the flags starting at tty_buffer_data() + 256.
  int size;
  int commit;
  int read;
  int flags;
};
// The data bytes follow the header.
static inline unsigned char *tty_buffer_data(struct tty_buffer *b) { return (unsigned char *)(b + 1); }

struct flip_queue {
  struct tty_buffer *head;
  struct work_item work;
  struct mutex lock;
  atomic_t exclusive_requests;
  // This chunk is part of the queue itself and has no data area: tty_buffer_data() on it would
  // point at `recycled`. It must never be given a size to fill, and it must not be freed like an
  // allocated chunk.
  struct tty_buffer sentinel;
  struct llist_head recycled;
  atomic_t bytes_used;
  int byte_limit;
  struct tty_buffer *tail;
};

// ---------------------------------------------------------------------------
// Ports: the persistent side of a line.

struct tty_port_ops {
  int (*carrier_raised)(struct tty_port *port);
  void (*dtr_rts)(struct tty_port *port, int raise);
  void (*shutdown)(struct tty_port *port);
  int (*activate)(struct tty_port *port, struct tty *tty);
  void (*destruct)(struct tty_port *port);
};

struct tty_port_client_ops {
  // `fp` is `const unsigned char *` and `count` is `size_t` here, while the line-discipline
  // receivers take `const char *` and `int`. Code that passes input on to a discipline has to cast
  // the flags and keep the count within the range of an int.
  int (*receive_buf)(struct tty_port *port, const unsigned char *cp, const unsigned char *fp, size_t count);
  void (*write_wakeup)(struct tty_port *port);
};

// Port flag bits.
#define ASYNCB_HUP_NOTIFY 0
// These are bit numbers, not masks: TTY_PORT_ACTIVE (2) stands for the mask 0x4.
// TTY_PORT_INITIALIZED and ASYNCB_HUP_NOTIFY are both 0, so the two sets cannot share a word; the
// port has `flags` and `internal_flags`.
enum : unsigned int {
  TTY_PORT_INITIALIZED = 0,
  TTY_PORT_SUSPENDED = 1,
  TTY_PORT_ACTIVE = 2,
  TTY_PORT_KOPENED = 5,
};
#define TTY_PORT_CLOSING_WAIT_NONE 65535

struct tty_port {
  struct flip_queue buf;
  struct tty *tty;
  struct tty *itty;
  const struct tty_port_ops *ops;
  const struct tty_port_client_ops *receiver_ops;
  int open_sleepers;
  int count;
  struct wait_queue_head open_wait;
  struct wait_queue_head delta_msr_wait;
  unsigned long flags;
  unsigned long internal_flags;
  // Neighbouring bit-fields are one memory location, so setting either rewrites both. Two contexts
  // that change them at the same time need a common lock, or one change can be lost.
  unsigned int is_console : 1, low_latency : 1;
  struct mutex mutex;
  struct mutex buf_mutex;
  unsigned char *tx_page;
  int close_delay;
  int closing_wait;
  int drain_per_char;
  refcount_t kref;
  // The callbacks in `tty_port_client_ops` are given the port and no context of their own, so
  // whatever state the receiver needs must be reachable from the port.
  void *receiver_data;
};
// The address of a port is thus also the address of its flip queue. The build stops if a field is
// put in front of `buf`, before code that relies on the shared address can go wrong.
static_assert(__builtin_offsetof(struct tty_port, buf) == 0);

// ---------------------------------------------------------------------------
// Line disciplines.

#define NR_LDISCS 30
#define N_TTY 0
#define N_INPUT 2  // input devices on serial lines (drivers/input/serio/serport.cpp)
#define N_NULL 27

struct line_discipline_ops {
  int magic;
  const char *name;
  int num;
  int flags;
  int (*open)(struct tty *tty);
  void (*close)(struct tty *tty);
  void (*flush_buffer)(struct tty *tty);
  // `cookie` is passed by address, so the discipline can leave a pointer with its caller between
  // the calls of one longer read.
  ssize_t (*read)(struct tty *tty, struct file *file, unsigned char *buf, size_t count, void **cookie,
                  unsigned long offset);
  ssize_t (*write)(struct tty *tty, struct file *file, const unsigned char *buf, size_t count);
  int (*ioctl)(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg);
  int (*compat_ioctl)(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg);
  void (*set_termios)(struct tty *tty, const struct ktermios *old);
  unsigned int (*poll)(struct tty *tty, struct file *file, struct poll_table *wait);
  void (*hangup)(struct tty *tty);
  void (*receive_buf)(struct tty *tty, const unsigned char *cp, const char *fp, int count);
  void (*write_wakeup)(struct tty *tty);
  void (*carrier_notify)(struct tty *tty, int status);
  // Takes the same arguments as `receive_buf` but has a result, so a discipline can tell its
  // caller how much it accepted. `receive_buf` returns nothing and has no way to refuse part of
  // its input.
  int (*receive_counted)(struct tty *tty, const unsigned char *cp, const char *fp, int count);
  struct module *owner;
  // A plain int, unlike the `refcount_t` counters of ttys, ports and drivers, so changes to it
  // must be serialized by a lock. It cannot be changed through `tty_ldisc::ops`, which is a
  // pointer to const.
  int refcount;
};

// One discipline attached to one tty.
struct tty_ldisc {
  const struct line_discipline_ops *ops;
  // tty_ldisc_deref() is given just the discipline, so this pointer is its way back to the
  // semaphore in the tty that it has to release.
  struct tty *tty;
};

// ---------------------------------------------------------------------------
// Drivers.

struct tty_driver_ops {
  struct tty *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
  int (*install)(struct tty_driver *driver, struct tty *tty);
  void (*remove)(struct tty_driver *driver, struct tty *tty);
  int (*open)(struct tty *tty, struct file *file);
  void (*close)(struct tty *tty, struct file *file);
  void (*shutdown)(struct tty *tty);
  void (*cleanup)(struct tty *tty);
  int (*write)(struct tty *tty, const unsigned char *buf, int count);
  int (*put_char)(struct tty *tty, unsigned char ch);
  // A driver may merely queue the characters it gets through `put_char`, so a run of such calls
  // ends with this one to start the output.
  void (*flush_chars)(struct tty *tty);
  // The result is unsigned, so a negative error would look like a huge amount of room. A driver
  // that can take nothing returns 0.
  unsigned int (*write_room)(struct tty *tty);
  unsigned int (*chars_in_buffer)(struct tty *tty);
  int (*ioctl)(struct tty *tty, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(struct tty *tty, unsigned int cmd, unsigned long arg);
  // `old` holds the settings before the change, and the new ones are already in `tty->termios`. A
  // driver finds what changed by comparing the two, for example `(old->c_cflag ^
  // tty->termios.c_cflag) & CSIZE` for a new character size.
  void (*set_termios)(struct tty *tty, const struct ktermios *old);
  void (*throttle)(struct tty *tty);
  void (*unthrottle)(struct tty *tty);
  void (*stop)(struct tty *tty);
  void (*start)(struct tty *tty);
  void (*hangup)(struct tty *tty);
  int (*break_ctl)(struct tty *tty, int state);
  void (*flush_buffer)(struct tty *tty);
  void (*set_ldisc)(struct tty *tty);
  // The time-out is an int here and a long in tty_wait_until_sent(). Both are 32 bits wide on this
  // target, so no value is cut off on the way down.
  void (*wait_until_sent)(struct tty *tty, int timeout);
  void (*send_xchar)(struct tty *tty, char ch);
  int (*tiocmget)(struct tty *tty);
  // Two masks let a single call raise some lines and drop others, while lines in neither mask stay
  // as they are. With `set` 0x2 and `clear` 0x4, DTR goes up and RTS goes down.
  int (*tiocmset)(struct tty *tty, unsigned int set, unsigned int clear);
  // The untyped pointer gives no type check, so caller and driver must agree that it is a `struct
  // winsize`, as in tty_do_resize().
  int (*resize)(struct tty *tty, const void *winsize);
  int (*get_icount)(struct tty *tty, void *icount);
  int (*get_serial)(struct tty *tty, void *serial);
  int (*set_serial)(struct tty *tty, void *serial);
  void (*show_fdinfo)(struct tty *tty, struct seq_file *m);
  int (*proc_show)(struct seq_file *m, void *v);
};

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x01u
// The TTY_DRIVER_* flags are masks to be combined with `|`, unlike the TTY_* bits of a tty and the
// TTY_PORT_* bits, which are bit numbers.
#define TTY_DRIVER_RESET_TERMIOS 0x02u
#define TTY_DRIVER_REAL_RAW 0x04u
#define TTY_DRIVER_DYNAMIC_DEV 0x08u
#define TTY_DRIVER_DEVPTS_MEM 0x10u
#define TTY_DRIVER_HARDWARE_BREAK 0x20u
#define TTY_DRIVER_DYNAMIC_ALLOC 0x40u
#define TTY_DRIVER_UNNUMBERED_NODE 0x80u

// Driver types.
#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
// The values overlap the driver types (1 is also TTY_DRIVER_TYPE_SYSTEM), so a `subtype` means
// master or slave just when `type` is TTY_DRIVER_TYPE_PTY.
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2

struct tty_driver {
  int magic;
  refcount_t kref;
  struct cdev **char_devices;
  struct module *owner;
  const char *driver_name;
  const char *name;
  int name_number_base;
  int major;
  int minor_start;
  unsigned int num;
  short type;
  short subtype;
  struct ktermios init_termios;
  unsigned long flags;
  struct proc_dir_entry *proc_entry;
  struct tty_driver *peer_driver;
  // This array and the two after it are reached by line index, and their types carry no length. An
  // index must be checked against `num` before it is used.
  struct tty **line_ttys;
  struct tty_port **line_ports;
  struct ktermios **saved_termios;
  void *driver_state;
  const struct tty_driver_ops *ops;
  struct list_head tty_drivers;
};

// ---------------------------------------------------------------------------
// Terminal lines.

struct winsize {
  unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

// tty flag bits.
enum : unsigned int {
  // These are bit numbers for the tty's `flags`. TTY_HUPPED (18) is the mask 0x40000; writing
  // `flags & TTY_HUPPED` would test 0x12 instead, which includes bit 1, TTY_IO_ERROR. The numbers
  // must stay below 32 to fit an unsigned long here.
  TTY_THROTTLED = 0,
  TTY_IO_ERROR = 1,
  TTY_OTHER_CLOSED = 2,
  TTY_EXCLUSIVE = 3,
  TTY_DO_WRITE_WAKEUP = 5,
  TTY_LDISC_OPEN = 11,
  TTY_PTY_LOCK = 16,
  TTY_NO_WRITE_SPLIT = 17,
  TTY_HUPPED = 18,
  TTY_HUPPING = 19,
  TTY_LDISC_CHANGING = 20,
  TTY_LDISC_HALTED = 22,
};

// Packet-mode status bits of a pseudo-terminal slave (`packet_status`),
// read by its master as one byte; data reads start with TIOCPKT_DATA.
#define TIOCPKT_DATA 0x00
// The status bits can be combined: a flush of both directions is 0x01 | 0x02 = 0x03. Together they
// make 0x7f, which fits the byte in `packet_status`. As TIOCPKT_DATA is 0, a status byte must be
// non-zero for the master to tell it from the start of data.
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

struct fasync_entry;

struct tty {
  int magic;
  // Whoever keeps a tty pointer beyond the lock or reference that made it valid needs a reference
  // of its own, taken with tty_kref_get() and returned with tty_kref_put(). The plain `count`
  // below is a separate number and does not replace it.
  refcount_t kref;
  struct device *dev;
  struct tty_driver *driver;
  // The tty has its own pointer to the operations beside the one in its driver, so a later change
  // of `driver->ops` does not by itself reach ttys that are already set up.
  const struct tty_driver_ops *ops;
  int index;
  struct ld_semaphore ldisc_sem;
  // The pointer can change when the discipline is switched, so use it through a reference from
  // tty_ldisc_ref_wait() or tty_ldisc_ref(), which holds `ldisc_sem` for reading until
  // tty_ldisc_deref().
  struct tty_ldisc *ldisc;
  struct mutex atomic_write_lock;
  struct mutex legacy_mutex;
  struct mutex throttle_mutex;
  // As this comes last in the lock order, code that holds it must not go on to wait for
  // `ldisc_sem` or `legacy_mutex`. Another task that holds one of those and waits for this one
  // would then deadlock with it.
  struct rwsem termios_rwsem;
  struct mutex winsize_mutex;
  struct ktermios termios, locked_termios;
  char name[64];
  struct pid *pgrp;
  struct pid *session;
  unsigned long flags;
  int count;
  struct winsize winsize;
  unsigned int stopped : 1, ioctl_stopped : 1;
  unsigned char packet_status;
  // `packet_status` stands between this bit and the `stopped` bits, which makes them separate
  // memory locations. Writing this one cannot disturb the others, while `stopped` and
  // `ioctl_stopped` share a location and need a common lock.
  unsigned int packet_mode : 1;
  int ldisc_room;
  int throttle_request;
  struct tty *link;
  struct fasync_entry *fasync;  // files asking for SIGIO
  struct wait_queue_head write_wait;
  struct wait_queue_head read_wait;
  // The work item lives inside the tty, so the tty's memory must stay until a queued item has run.
  // The same holds for `secure_attention_work`.
  struct work_item hangup_work;
  void *ldisc_data;
  void *driver_data;
  spinlock_t files_lock;
  // Links `tty_file_link` records through their `list` member, not the files themselves.
  struct list_head open_files;
  int closing;
  unsigned char *write_bounce;
  int write_bounce_size;
  struct work_item secure_attention_work;
  struct tty_port *port;
};

// One open file of a tty, kept in the file's private pointer.
struct tty_file_link {
  // The record can be reached from both sides: a file finds its tty through its private pointer,
  // and a walk over `open_files` finds each file.
  struct tty *tty;
  struct file *file;
  struct list_head list;
};

// ---------------------------------------------------------------------------
// Locks of a tty.

extern struct mutex tty_mutex;
void tty_lock(struct tty *tty);
// Can return without the lock when a signal arrives, so the result must be checked; after a
// failure tty_unlock() must not be called.
int tty_lock_interruptible(struct tty *tty);
void tty_unlock(struct tty *tty);
void tty_lock_slave(struct tty *tty);
void tty_unlock_slave(struct tty *tty);

// References.
struct tty *tty_kref_get(struct tty *tty);
void tty_kref_put(struct tty *tty);

// ---------------------------------------------------------------------------
// Drivers and lines.

struct sysfs_attribute_group;
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
// Leaves the owner null, so a driver that has to name its module calls __tty_alloc_driver()
// itself.
#define tty_alloc_driver(lines, flags) __tty_alloc_driver((lines), nullptr, (flags))
void tty_set_operations(struct tty_driver *driver, const struct tty_driver_ops *ops);
// Comes after the driver's fields and operations have been filled in, because from here on an open
// can reach them.
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
struct tty_driver *tty_driver_kref_get(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
void put_tty_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *parent,
                                        void *drvdata, const struct sysfs_attribute_group **groups);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
int tty_dev_name_to_number(const char *name, dev_t *number);

int tty_standard_install(struct tty_driver *driver, struct tty *tty);
void tty_init_termios(struct tty *tty);
void tty_save_termios(struct tty *tty);
const char *tty_name(const struct tty *tty);
const char *tty_driver_name(const struct tty *tty);
dev_t tty_devnum(struct tty *tty);
int tty_put_char(struct tty *tty, unsigned char c);
void tty_wakeup(struct tty *tty);
void stop_tty(struct tty *tty);
void start_tty(struct tty *tty);
int tty_do_resize(struct tty *tty, const struct winsize *ws);
int tty_hung_up_p(struct file *file);
void tty_write_kernel_message(struct tty *tty, const char *msg);
int tty_send_flow_char(struct tty *tty, char ch);

// References to a tty's current discipline (held for reading).
struct tty_ldisc *tty_ldisc_ref_wait(struct tty *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty *tty);
// One call for each reference obtained. Do not wait for a second reference while holding one:
// waiting writers go before new readers, so a writer that queued in between waits for the first
// reference while the second request waits for the writer.
void tty_ldisc_deref(struct tty_ldisc *ld);

// The /dev/console "active" attribute's text.
ssize_t console_active_show_text(char *buf, size_t size);
void console_sysfs_notify_active(void);

#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

// ---------------------------------------------------------------------------
// Baud rates and job control.

speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty *tty, speed_t ibaud, speed_t obaud);

// The background check: 0, -EIO or -ERESTARTSYS (the signal was sent to
// the caller's process group).
int tty_check_change(struct tty *tty);
// The caller picks the signal, for example SIGTTIN for a background read and SIGTTOU for a write
// or a settings change.
int __tty_check_change(struct tty *tty, int sig);
struct pid *tty_get_pgrp(struct tty *tty);
struct tty *get_current_tty(void);

// Flip buffers.
void tty_buffer_init(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
unsigned int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size);
// `flags[i]` belongs to `chars[i]`, so both arrays need `size` entries. The bytes 0x41 0x42 with
// the flags TTY_NORMAL, TTY_PARITY mark the second byte alone as bad.
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size);
int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag) {
  return __tty_insert_flip_char(port, ch, flag);
}
// Marks each byte TTY_NORMAL. Input with break, framing, parity or overrun conditions needs one of
// the forms that take a flag.
static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size) {
  return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
// Hands back a place in the queue through `chars` for the caller to fill, which saves a copy. The
// result can be less than `size`, and no more than that many bytes may be written.
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
// Inserting just fills the queue; this passes the characters on towards the discipline. A driver
// inserts a whole batch and then pushes once, and without the push the input would sit in the
// queue.
void tty_flip_buffer_push(struct tty_port *port);
int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const unsigned char *chars, size_t size);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_flush(struct tty *tty, struct tty_ldisc *ld);
void tty_buffer_free_all(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count);

// Ports.
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
                                        struct device *parent);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
                                             struct device *parent, void *drvdata,
                                             const struct sysfs_attribute_group **attr_grp);
struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver, unsigned int index,
                                               struct device *parent);
struct device *tty_port_register_device_attr_serdev(struct tty_port *port, struct tty_driver *driver,
                                                    unsigned int index, struct device *parent, void *drvdata,
                                                    const struct sysfs_attribute_group **attr_grp);
void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty *tty);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
struct tty *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty *tty);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
void tty_port_tty_wakeup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_hangup(struct tty_port *port);
int tty_port_open(struct tty_port *port, struct tty *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty *tty);
void tty_port_close(struct tty_port *port, struct tty *tty, struct file *filp);

// Line disciplines: registry, instances and switching.
extern int tty_ldisc_autoload;
// The table is not copied into a `tty_ldisc`, which points at it, so it must outlive each tty that
// uses it. Release its memory no earlier than after a successful tty_unregister_ldisc().
int tty_register_ldisc(int disc, struct line_discipline_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
// Replacing the discipline excludes its readers, so the caller must not hold a reference from
// tty_ldisc_ref() or tty_ldisc_ref_wait(); the switch would be waiting for its own caller.
int tty_set_ldisc(struct tty *tty, int disc);
void tty_ldisc_flush(struct tty *tty);
void tty_ldisc_release(struct tty *tty);

// Termios.
int tty_set_termios(struct tty *tty, struct ktermios *new_termios);
int tty_mode_ioctl(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty *tty, unsigned long arg);
void tty_wait_until_sent(struct tty *tty, long timeout);
void tty_throttle(struct tty *tty);
void tty_unthrottle(struct tty *tty);
int tty_throttle_checked(struct tty *tty);
int tty_unthrottle_checked(struct tty *tty);
// The destination comes first: `old` is const and is the source of the hardware settings written
// into `new_termios`.
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
unsigned int tty_chars_in_buffer(struct tty *tty);
size_t n_tty_unread(struct tty *tty);
unsigned int tty_write_room(struct tty *tty);
void tty_driver_flush_buffer(struct tty *tty);
void tty_hangup(struct tty *tty);
void tty_vhangup(struct tty *tty);
void tty_vhangup_with_session(struct tty *tty);
void tty_hangup_own(void);
struct tty *tty_kopen(dev_t device);
void tty_kclose(struct tty *tty);
void tty_release_struct(struct tty *tty, int idx);
void n_tty_inherit_ops(struct line_discipline_ops *ops);
void disassociate_ctty(int on_exit);
// Sends a break of `duration` ms: 0, -EINTR or the driver's error.
int tty_send_break(struct tty *tty, unsigned int duration);
// Pseudo-terminals: the master's open of its slave (0x5441), a new fd or an error.
int ptm_open_peer(struct file *master, struct tty *tty, int flags);
// This is an eightieth of TTYB_DEFAULT_MEM_LIMIT (655360 / 8192 = 80), so the two sides of a pair
// together hold at most about 16 KiB of unread bytes.
#define PTY_FLIP_LIMIT 8192   // flip-buffer bytes each side of a pair holds

// Queues the secure-attention kill of every process holding the tty.
void do_SAK(struct tty *tty);
// The job-control ioctls (0x540e, 0x540f, 0x5410, 0x5422, 0x5429), or -ENOIOCTLCMD.
long tty_jobctrl_ioctl(struct tty *tty, struct tty *real_tty, struct file *file, unsigned int cmd,
                       unsigned long arg);
