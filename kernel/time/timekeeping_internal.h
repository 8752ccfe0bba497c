// What timekeeping calls in the other time code, and its test hooks.
#pragma once

#include "nolvo/time.h"

struct tk_state;
struct module;

// The vDSO time data page: refreshed inside every timekeeping update.
void vdso_publish(struct tk_state *tk);
// The sleep-time histogram.
void sleep_time_record(const struct sec_nsec64 *slept);
// Clocksource owners: held while timekeeping reads their counter.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void timekeeping_setup(void);

// For the tests: counters of the live record, the suspended flag, and a
// call made with the live record locked for writing.
void tk_test_counters(u32 *clock_set_seq, u8 *source_change_seq, s32 *tai_seconds);
bool tk_test_is_suspended(void);
void tk_test_in_write_section(void (*fn)(void *), void *arg);
