// The ACPI embedded controller: its record, the exported transactions and
// query handlers, and the port accesses tests put a register model in
// place of.
#pragma once

#include "nolvo/types.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"

// Status register (read from the command port).
#define ACPI_EC_FLAG_OBF 0x01u    // output buffer full
#define ACPI_EC_FLAG_IBF 0x02u    // input buffer full
#define ACPI_EC_FLAG_BURST 0x10u  // burst mode
#define ACPI_EC_FLAG_SCI 0x20u    // event pending (SCI_EVT)

// Commands (written to the command port).
#define ACPI_EC_COMMAND_READ 0x80u
#define ACPI_EC_COMMAND_WRITE 0x81u
#define ACPI_EC_BURST_ENABLE 0x82u
#define ACPI_EC_BURST_DISABLE 0x83u
#define ACPI_EC_COMMAND_QUERY 0x84u

// acpi_ec.flags, bit numbers.
enum : unsigned int {
  EC_FLAGS_QUERY_ENABLED = 0,
  EC_FLAGS_QUERY_PENDING = 1,
  EC_FLAGS_QUERY_GUARDING = 2,
  EC_FLAGS_EVENT_HANDLER_INSTALLED = 3,
  EC_FLAGS_EC_HANDLER_INSTALLED = 4,
  EC_FLAGS_QUERY_METHODS_INSTALLED = 5,
  EC_FLAGS_STARTED = 6,
  EC_FLAGS_STOPPED = 7,  // stopping
  EC_FLAGS_EVENTS_MASKED = 8,
};

// When firmware clears SCI_EVT ("acpi.ec_event_clearing").
enum acpi_ec_event_clearing : unsigned int {
  ACPI_EC_EVT_TIMING_STATUS = 0,  // on EC_SC accesses
  ACPI_EC_EVT_TIMING_QUERY = 1,   // on QR_EC writes
  ACPI_EC_EVT_TIMING_EVENT = 2,   // on event reads
};
extern unsigned int ec_event_clearing;

// transaction.flags
#define ACPI_EC_COMMAND_POLL 0x01u      // the command was sent
#define ACPI_EC_COMMAND_COMPLETE 0x02u  // complete

struct transaction {
  const u8 *wdata;
  u8 *rdata;
  u16 irq_count;
  u8 command;
  u8 wi;
  u8 ri;
  u8 wlen;
  u8 rlen;
  u8 flags;
};

struct acpi_ec {
  acpi_handle handle;
  int gpe;  // -1: none
  int irq;  // -1: none
  unsigned long command_addr;
  unsigned long data_addr;
  bool global_lock;
  unsigned long flags;
  unsigned long reference_count;  // 1 while started, plus one per transaction in progress
  struct mutex mutex;
  struct wait_queue_head wait;
  struct list_head list;  // query handlers
  struct transaction *curr;
  spinlock_t lock;
  struct work_item work;
  unsigned long timestamp;  // ticks, of the last port access
  unsigned long nr_pending_queries;
  unsigned long events_in_progress;
  unsigned long queries_in_progress;
  bool busy_polling;
  unsigned int polling_guard;  // µs
};

typedef int (*acpi_ec_query_func)(void *data);

struct acpi_ec_query_handler {
  struct list_head node;
  acpi_ec_query_func func;
  acpi_handle handle;
  void *data;
  u8 query_bit;
  atomic_t refs;
};

extern struct acpi_ec *first_ec;
extern struct acpi_ec *boot_ec;

// 0 or a negative error: -ENODEV without first_ec, -EINVAL for a length
// without its buffer or an EC not started, -ETIME after five attempts.
int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned int wdata_len, u8 *rdata, unsigned int rdata_len);
acpi_handle ec_get_handle(void);

int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle, acpi_ec_query_func func,
                              void *data);
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit);

// Sleep: the first EC's transactions stop (as for suspend) and start again.
void acpi_ec_block_transactions(void);
void acpi_ec_unblock_transactions(void);

// Start-up: the boot EC from the ECDT, then from the namespace, then the
// "ec" driver (after the namespace scan).
void acpi_ec_ecdt_probe(void);
void acpi_ec_dsdt_probe(void);
int acpi_ec_init(void);

// The EC's GPE handler (tests call it in place of an interrupt) and a wait
// until the event and query work queued so far has run.
u32 acpi_ec_gpe_handler(acpi_handle gpe_device, u32 gpe_number, void *data);
void acpi_ec_flush_work(void);

// The EC's port accesses; tests put a register model in their place.
struct acpi_ec_port_access {
  u8 (*in)(u16 port);
  void (*out)(u8 value, u16 port);
};
extern const struct acpi_ec_port_access *acpi_ec_io;

// The ECDT: its fixed part, then the EC's namespace path.
struct __packed acpi_table_ecdt {
  struct acpi_table_header header;
  struct acpi_generic_address control;
  struct acpi_generic_address data;
  u32 uid;
  u8 gpe;
  char id[];
};
static_assert(__builtin_offsetof(acpi_table_ecdt, control) == 36);
static_assert(__builtin_offsetof(acpi_table_ecdt, data) == 48);
static_assert(__builtin_offsetof(acpi_table_ecdt, gpe) == 64);
static_assert(__builtin_offsetof(acpi_table_ecdt, id) == 65);
