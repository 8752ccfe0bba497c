// Events on the SCI: the PM1 fixed events (power and sleep buttons, the
// RTC alarm, the PM timer, the global lock) and the general-purpose events
// of the GPE0 block, whose _Lxx and _Exx methods run from the "kacpid"
// queue.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Turns the system control interrupt into calls of registered handlers or firmware methods.
// acpi_sci_dispatch reads the status and enable registers found through the FADT, calls fixed
// event handlers directly and passes each pending general-purpose event to gpe_dispatch. That
// calls a raw handler at once, or switches the event off and queues gpe_method_work, which runs
// the method and switches it on again. The gpes table holds the enable counts and masks that
// decide whether an enable bit may be set. acpi_events_initialize clears the enable registers, so
// it has to run before events are enabled.
struct fixed_event {
  u16 status_bit;
  u32 (*handler)(void *);
  void *context;
};
// Indexed by event number, so the order of the rows matters. Each bit has the same position in the
// PM1 status and enable registers, which is why one value serves both.
static struct fixed_event fixed[ACPI_NUM_FIXED_EVENTS] = {
    {0x0001, nullptr, nullptr},  // PM timer
    {0x0020, nullptr, nullptr},  // global lock
    {0x0100, nullptr, nullptr},  // power button
    {0x0200, nullptr, nullptr},  // sleep button
    {0x0400, nullptr, nullptr},  // RTC alarm
};

#define GPE_MAX 128
struct gpe {
  u8 enabled;  // the runtime enable count, capped
  u8 wake;     // 1: may wake the system, 2: also armed in the wake mask
  // Overrides the enable count without changing it, so unmasking can restore the earlier state.
  u8 masked;
  u32 (*raw)(acpi_handle, u32, void *);
  void *context;
};
static struct gpe gpes[GPE_MAX];
static bool sci_installed;
static acpi_gbl_event_handler global_handler;
static void *global_context;

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context) {
  if (!handler) return AE_BAD_PARAMETER;
  if (global_handler) return AE_ALREADY_EXISTS;
  // The context is stored before the handler, because dispatch tests the handler and passes the
  // context along with it.
  global_context = context;
  global_handler = handler;
  return AE_OK;
}

// The event block holds the status registers followed by the enable registers, so half its length
// is both the size of one set and the offset of the enable set. A length of 4 gives 2.
static u32 pm1_len(void) { return acpi_gbl_FADT.pm1_event_length / 2; }

// The PM1 registers may be split over two blocks, so the values of both are combined; a block the
// FADT leaves at zero contributes nothing.
static u32 pm1_read(u32 off) {
  u32 v = 0, w = 0;
  u32 width = pm1_len() >= 2 ? 16 : 8;
  if (acpi_gbl_FADT.pm1a_event_block) acpi_os_read_port(acpi_gbl_FADT.pm1a_event_block + off, &v, width);
  if (acpi_gbl_FADT.pm1b_event_block) acpi_os_read_port(acpi_gbl_FADT.pm1b_event_block + off, &w, width);
  return v | w;
}

// Writes the same value to both blocks, whichever of them implements the bit.
static void pm1_write(u32 off, u32 v) {
  u32 width = pm1_len() >= 2 ? 16 : 8;
  if (acpi_gbl_FADT.pm1a_event_block) acpi_os_write_port(acpi_gbl_FADT.pm1a_event_block + off, v, width);
  if (acpi_gbl_FADT.pm1b_event_block) acpi_os_write_port(acpi_gbl_FADT.pm1b_event_block + off, v, width);
}

// Half the block is status bytes with eight events each: a length of 16 gives 8 bytes and 64
// events. Without a block the count is 0, and the range checks then reject every number.
static u32 gpe_count(void) {
  u32 n = acpi_gbl_FADT.gpe0_block_length / 2 * 8;
  return n > GPE_MAX ? GPE_MAX : n;
}

u32 acpi_current_gpe_count(void) { return gpe_count(); }

// One bit of the GPE0 status (half 0) or enable (half 1) registers.
static u32 gpe_port(u32 number, u32 half) {
  // With a block length of 16, the enable bit of event 0x13 is in the byte at base + 8 + 2, at bit
  // 3.
  return acpi_gbl_FADT.gpe0_block + half * (acpi_gbl_FADT.gpe0_block_length / 2) + number / 8;
}

static void gpe_bit(u32 number, u32 half, bool set) {
  // A request to enable a masked event becomes a disable here, so callers needn't check the mask
  // themselves.
  if (half && set && gpes[number].masked) set = false;
  u32 v = 0;
  acpi_os_read_port(gpe_port(number, half), &v, 8);
  v = set ? v | (1u << (number % 8)) : v & ~(1u << (number % 8));
  acpi_os_write_port(gpe_port(number, half), v, 8);
}

// Writes the single bit without reading first: writing back the other bits that are set would
// clear those events too.
static void gpe_clear_status(u32 number) {
  // Status bits clear when written with one.
  acpi_os_write_port(gpe_port(number, 0), 1u << (number % 8), 8);
}

acpi_status acpi_install_fixed_event_handler(u32 event, u32 (*handler)(void *), void *context) {
  if (event >= ACPI_NUM_FIXED_EVENTS || !handler) return AE_BAD_PARAMETER;
  if (fixed[event].handler) return AE_ALREADY_EXISTS;
  fixed[event].context = context;
  // The handler is in place before the enable bit is set below; otherwise dispatch could find the
  // event without a handler and switch it off.
  fixed[event].handler = handler;
  pm1_write(0, fixed[event].status_bit);  // stale status first
  pm1_write(pm1_len(), pm1_read(pm1_len()) | fixed[event].status_bit);
  return AE_OK;
}

acpi_status acpi_remove_fixed_event_handler(u32 event, u32 (*handler)(void *)) {
  if (event >= ACPI_NUM_FIXED_EVENTS || fixed[event].handler != handler) return AE_BAD_PARAMETER;
  // The event is switched off in the hardware before its handler goes away.
  pm1_write(pm1_len(), pm1_read(pm1_len()) & ~(u32)fixed[event].status_bit);
  fixed[event].handler = nullptr;
  fixed[event].context = nullptr;
  return AE_OK;
}

// Needs no handler to be installed, but dispatch switches the event off again if it fires without
// one.
acpi_status acpi_enable_event(u32 event, u32) {
  if (event >= ACPI_NUM_FIXED_EVENTS) return AE_BAD_PARAMETER;
  pm1_write(pm1_len(), pm1_read(pm1_len()) | fixed[event].status_bit);
  return AE_OK;
}

acpi_status acpi_disable_event(u32 event, u32) {
  if (event >= ACPI_NUM_FIXED_EVENTS) return AE_BAD_PARAMETER;
  pm1_write(pm1_len(), pm1_read(pm1_len()) & ~(u32)fixed[event].status_bit);
  return AE_OK;
}

acpi_status acpi_clear_event(u32 event) {
  if (event >= ACPI_NUM_FIXED_EVENTS) return AE_BAD_PARAMETER;
  pm1_write(0, fixed[event].status_bit);
  return AE_OK;
}

acpi_status acpi_get_event_status(u32 event, u32 *status) {
  if (event >= ACPI_NUM_FIXED_EVENTS || !status) return AE_BAD_PARAMETER;
  u16 bit = fixed[event].status_bit;
  *status = ((pm1_read(pm1_len()) & bit) ? ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET : 0) |
            ((pm1_read(0) & bit) ? ACPI_EVENT_FLAG_STATUS_SET : 0) | (fixed[event].handler ? ACPI_EVENT_FLAG_HAS_HANDLER : 0);
  return AE_OK;
}

// ---- general-purpose events ----------------------------------------------------

// The GPE's _Lxx or _Exx method, or null.
static acpi_handle gpe_method(u32 number) {
  static const char hex[] = "0123456789ABCDEF";
  char path[] = "\\_GPE._L00";
  // Characters 8 and 9 are the hex digits and character 7 is the trigger letter: event 0x1D is
  // looked up as _L1D first and then as _E1D.
  path[8] = hex[(number >> 4) & 0xf];
  path[9] = hex[number & 0xf];
  acpi_handle h;
  if (!acpi_get_handle(nullptr, path, &h)) return h;
  path[7] = 'E';
  return acpi_get_handle(nullptr, path, &h) ? nullptr : h;
}

acpi_status acpi_enable_gpe(acpi_handle, u32 number) {
  if (number >= gpe_count()) return AE_BAD_PARAMETER;
  // Refuses at 255, since one more user would wrap the count to 0 while the event is still in use.
  if (gpes[number].enabled == 0xff) return AE_LIMIT;
  // Only the first user touches the register; later ones just raise the count.
  if (!gpes[number].enabled++) gpe_bit(number, 1, true);
  return AE_OK;
}

acpi_status acpi_disable_gpe(acpi_handle, u32 number) {
  if (number >= gpe_count()) return AE_BAD_PARAMETER;
  if (!gpes[number].enabled) return AE_LIMIT;
  // The bit is cleared when the last user leaves. An unbalanced call was already turned away above
  // with AE_LIMIT.
  if (!--gpes[number].enabled) gpe_bit(number, 1, false);
  return AE_OK;
}

acpi_status acpi_clear_gpe(acpi_handle, u32 number) {
  if (number >= gpe_count()) return AE_BAD_PARAMETER;
  gpe_clear_status(number);
  return AE_OK;
}

acpi_status acpi_get_gpe_status(acpi_handle, u32 number, u32 *status) {
  if (number >= gpe_count() || !status) return AE_BAD_PARAMETER;
  u32 st = 0, en = 0;
  acpi_os_read_port(gpe_port(number, 0), &st, 8);
  acpi_os_read_port(gpe_port(number, 1), &en, 8);
  u32 bit = 1u << (number % 8);
  *status = (en & bit ? ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET : 0) |
            (st & bit ? ACPI_EVENT_FLAG_STATUS_SET : 0) |
            (gpes[number].raw || gpe_method(number) ? ACPI_EVENT_FLAG_HAS_HANDLER : 0) |
            (gpes[number].wake & 2 ? ACPI_EVENT_FLAG_WAKE_ENABLED : 0) |
            (gpes[number].masked ? ACPI_EVENT_FLAG_MASKED : 0);
  return AE_OK;
}

// Takes over the event from its _Lxx or _Exx method but doesn't enable it; that remains a separate
// call to acpi_enable_gpe.
acpi_status acpi_install_gpe_raw_handler(acpi_handle, u32 number, u32, u32 (*handler)(acpi_handle, u32, void *),
                                         void *context) {
  if (number >= gpe_count() || !handler) return AE_BAD_PARAMETER;
  if (gpes[number].raw) return AE_ALREADY_EXISTS;
  gpes[number].context = context;
  gpes[number].raw = handler;
  return AE_OK;
}

acpi_status acpi_remove_gpe_handler(acpi_handle, u32 number, u32 (*handler)(acpi_handle, u32, void *)) {
  if (number >= gpe_count() || gpes[number].raw != handler) return AE_BAD_PARAMETER;
  // The enable count is left alone, so an event that is still enabled goes to its firmware method
  // from here on.
  gpes[number].raw = nullptr;
  return AE_OK;
}

// Sets or clears the enable bit directly, leaving the enable count.
acpi_status acpi_set_gpe(acpi_handle, u32 number, u8 action) {
  if (number >= gpe_count() || action > ACPI_GPE_DISABLE) return AE_BAD_PARAMETER;
  gpe_bit(number, 1, action == ACPI_GPE_ENABLE && !gpes[number].masked);
  return AE_OK;
}

// A masked GPE stays off whatever its enable count says.
acpi_status acpi_mask_gpe(acpi_handle, u32 number, bool mask) {
  if (number >= gpe_count()) return AE_BAD_PARAMETER;
  gpes[number].masked = mask;
  // Unmasking sets the bit again only if someone still has the event enabled.
  gpe_bit(number, 1, !mask && gpes[number].enabled);
  return AE_OK;
}

acpi_status acpi_mark_gpe_for_wake(acpi_handle, u32 number) {
  if (number >= gpe_count()) return AE_BAD_PARAMETER;
  gpes[number].wake |= 1;
  return AE_OK;
}

acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle, u32 number) {
  if (number >= gpe_count() || !wake_device) return AE_BAD_PARAMETER;
  // The device is only checked for null and isn't recorded; the event gets the same mark as from
  // acpi_mark_gpe_for_wake.
  gpes[number].wake |= 1;
  return AE_OK;
}

acpi_status acpi_set_gpe_wake_mask(acpi_handle, u32 number, u8 action) {
  // An event has to be marked as a wake source before it can be armed. The choice is kept in the
  // table only; no register is written here.
  if (number >= gpe_count() || !(gpes[number].wake & 1) || action > ACPI_GPE_DISABLE) return AE_BAD_PARAMETER;
  if (action == ACPI_GPE_ENABLE) gpes[number].wake |= 2;
  else gpes[number].wake &= (u8)~2;
  return AE_OK;
}

// Every GPE of the FADT's block belongs to the \_GPE scope.
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *device) {
  if (!device || index >= gpe_count()) return AE_NOT_EXIST;
  *device = nullptr;
  return AE_OK;
}

// Enables each GPE that has an _Lxx or _Exx method and is no wake source.
acpi_status acpi_update_all_gpes(void) {
  static const char hex[] = "0123456789ABCDEF";
  for (u32 n = 0; n < gpe_count(); n++) {
    // Skipping events already enabled makes repeated calls harmless to the counts.
    if (gpes[n].enabled || (gpes[n].wake & 1)) continue;
    char path[] = "\\_GPE._L00";
    path[8] = hex[(n >> 4) & 0xf];
    path[9] = hex[n & 0xf];
    acpi_handle h;
    bool has = !acpi_get_handle(nullptr, path, &h);
    path[7] = 'E';
    has = has || !acpi_get_handle(nullptr, path, &h);
    if (has) acpi_enable_gpe(nullptr, n);
  }
  return AE_OK;
}

acpi_status acpi_disable_all_gpes(void) {
  // Writes whole bytes of the enable half, which covers events beyond GPE_MAX as well.
  for (u32 i = 0; i < acpi_gbl_FADT.gpe0_block_length / 2; i++)
    acpi_os_write_port(acpi_gbl_FADT.gpe0_block + acpi_gbl_FADT.gpe0_block_length / 2 + i, 0, 8);
  // The counts are reset to match the registers, so the next acpi_enable_gpe counts as the first
  // user again. Mask and wake marks stay.
  for (u32 i = 0; i < gpe_count(); i++) gpes[i].enabled = 0;
  return AE_OK;
}

// The _Lxx or _Exx method of a GPE runs outside the interrupt; the event is
// enabled again once it has run.
static void gpe_method_work(void *arg) {
  // The event number travels in the pointer value itself, so queueing from the interrupt needs no
  // allocation for it.
  u32 number = (u32)(uintptr_t)arg;
  static const char hex[] = "0123456789ABCDEF";
  char path[] = "\\_GPE._L00";
  path[8] = hex[(number >> 4) & 0xf];
  path[9] = hex[number & 0xf];
  acpi_handle h;
  if (acpi_get_handle(nullptr, path, &h)) {
    path[7] = 'E';
    if (acpi_get_handle(nullptr, path, &h)) h = nullptr;
  }
  if (h) acpi_evaluate_object(h, nullptr, nullptr, nullptr);
  // Cleared only after the method has run: a level-triggered source sets its status again for as
  // long as the method hasn't quieted it.
  gpe_clear_status(number);
  // The count is checked anew, because the last user may have disabled the event while the work
  // was queued.
  if (gpes[number].enabled) gpe_bit(number, 1, true);
}

static u32 gpe_dispatch(u32 number) {
  if (global_handler) global_handler(ACPI_EVENT_TYPE_GPE, nullptr, number, global_context);
  if (gpes[number].raw) {
    // A raw handler runs right here, with the event still enabled. Its status is cleared only if
    // the handler asks for that through ACPI_REENABLE_GPE.
    u32 r = gpes[number].raw(nullptr, number, gpes[number].context);
    if (r & ACPI_REENABLE_GPE) gpe_clear_status(number);
    return ACPI_INTERRUPT_HANDLED;
  }
  // Masked until the method ran.
  gpe_bit(number, 1, false);
  // A nonzero status means the work wasn't queued. The event is then cleared and enabled again
  // here, since no work item will do it later.
  if (acpi_os_execute(ACPI_OSL_GPE_HANDLER, gpe_method_work, (void *)(uintptr_t)number)) {
    gpe_clear_status(number);
    if (gpes[number].enabled) gpe_bit(number, 1, true);
  }
  return ACPI_INTERRUPT_HANDLED;
}

u32 acpi_sci_dispatch(void *) {
  u32 handled = 0;
  u32 st = pm1_read(0), en = pm1_read(pm1_len());
  for (auto &e : fixed) {
    // Status bits can be set for events nobody enabled, so both registers have to agree before an
    // event counts.
    if (!(st & en & e.status_bit)) continue;
    // Cleared before the handler runs, so that an event arriving meanwhile sets the bit again and
    // isn't lost.
    pm1_write(0, e.status_bit);
    if (global_handler) global_handler(ACPI_EVENT_TYPE_FIXED, nullptr, (u32)(&e - fixed), global_context);
    if (e.handler) handled |= e.handler(e.context);
    else pm1_write(pm1_len(), pm1_read(pm1_len()) & ~(u32)e.status_bit);  // nobody wants it
  }
  u32 half = acpi_gbl_FADT.gpe0_block_length / 2;
  for (u32 i = 0; i < half; i++) {
    u32 s = 0, e = 0;
    acpi_os_read_port(acpi_gbl_FADT.gpe0_block + i, &s, 8);
    acpi_os_read_port(acpi_gbl_FADT.gpe0_block + half + i, &e, 8);
    // Bit 3 of byte 2 is event 19. The comparison with gpe_count keeps the index inside gpes when
    // the block has more than 128 events.
    for (u32 b = 0; b < 8; b++)
      if (s & e & (1u << b) && i * 8 + b < gpe_count()) handled |= gpe_dispatch(i * 8 + b);
  }
  // Returning 0 tells the caller that no event was handled, which matters when the interrupt line
  // is shared.
  return handled ? ACPI_INTERRUPT_HANDLED : 0;
}

acpi_status acpi_events_initialize(void) {
  // Without a PM1a event block there is nothing to set up, and that counts as success, as does a
  // repeated call.
  if (sci_installed || !acpi_gbl_FADT.pm1a_event_block) return AE_OK;
  // Nothing fires before someone asks for it.
  pm1_write(pm1_len(), 0);
  // Leftover status is cleared after the enables are off and before the interrupt handler is
  // installed, so old events aren't delivered as new ones.
  pm1_write(0, 0xffff);
  acpi_disable_all_gpes();
  for (u32 i = 0; i < acpi_gbl_FADT.gpe0_block_length / 2; i++)
    acpi_os_write_port(acpi_gbl_FADT.gpe0_block + i, 0xff, 8);
  acpi_status s = acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_sci_dispatch, nullptr);
  // Set only on success, so a later call can try again after a failure.
  if (!s) sci_installed = true;
  return s;
}
