// Intel branch trace store: the hardware record and the AUX buffer of the
// "intel_bts" pmu, with its chunk layout.
#pragma once

#include "nolvo/types.h"

struct perf_event;

struct bts_record {
  u64 from, to, flags;  // flags bit 4: predicted
};
static_assert(sizeof(struct bts_record) == 24);

constexpr unsigned long BTS_SAFETY_MARGIN = 4080;

struct bts_phys {
  void *page;           // first page of the chunk
  unsigned long offset; // the chunk's byte offset in the AUX area
  unsigned long displacement;  // bytes skipped at its start
  unsigned long size;   // usable bytes, a multiple of 24
};

struct bts_buffer {
  unsigned long real_size;  // the AUX area's bytes
  unsigned int nr_pages, nr_bufs, cur_buf;
  bool snapshot;
  unsigned long head;       // the area offset the last update found
  unsigned long end, data_size;
  void **pages;
  struct bts_phys buf[];
};

// The pmu's aux_setup: the buffer record, or null (a snapshot buffer of more
// than one chunk, no memory).
void *bts_buffer_setup_aux(struct perf_event *event, void **pages, int nr_pages, bool overwrite);
void bts_buffer_free_aux(void *data);

// The "intel_bts" event initialisation: -2 for other types, -13 for an
// event excluding the kernel without the right to see kernel addresses,
// -16 while another branch-trace user holds the facility; the event's
// destroy callback gives the facility and the hardware back.
extern int intel_bts_pmu_type;
int intel_bts_event_init(struct perf_event *event);

// The records of a pseudo-counter drain that become samples: those kept are
// moved to the front; an event excluding the kernel drops records whose
// source or target is a kernel address.  Returns the count kept.
unsigned int bts_filter_records(struct perf_event *event, struct bts_record *recs, unsigned int n);

// The BTS pseudo-counter (47) of the Intel driver.
// Start: debug control gets trace messages and BTS on, the interrupt when
// `config` has the interrupt bit, no kernel-mode records when its OS bit is
// clear, no user-mode records when its USR bit is clear.
void intel_pmu_enable_bts(u64 config);
// Stop: the BTS bits of debug control cleared (with a debug store).
void intel_pmu_disable_bts(void);
// The drain: the branches buffered since the last drain become samples of
// the event on the pseudo-counter (IP the source, address the target).
// Returns 1 when the buffer held records, else 0.
int intel_pmu_drain_bts_buffer(void);
// The configure step of a branch-instructions event with period 1: -95
// without BTS in use, for an event counting kernel mode or a precise one;
// -16 while another branch-trace facility has users; else the event holds
// the BTS facility until it is destroyed.
int intel_pmu_bts_event_setup(struct perf_event *event);

// Buffer reset: the window the hardware writes next, from the AUX head;
// under 4080 bytes left in a chunk it moves to the next one (wrapping),
// zeroing the old chunk's tail and skipping the AUX head past it; -28 for
// an empty window of a non-snapshot buffer.
struct perf_output_cursor;
int bts_buffer_reset(struct bts_buffer *buf, struct perf_output_cursor *handle);
// The debug store's BTS base, index, maximum and threshold for the window.
void bts_config_buffer(struct bts_buffer *buf);

// The "intel_bts" pmu's hooks in the Intel interrupt handler: local disable
// (an active event becomes inactive) and enable (an inactive one restarts),
// and the buffer interrupt: 1 when the BTS index reached the threshold.
void intel_bts_disable_local(void);
void intel_bts_enable_local(void);
int intel_bts_interrupt(void);

// The "intel_bts" pmu record boot registers: capabilities, context kind and
// operations.
struct pmu;
void intel_bts_pmu_fill(struct pmu *pmu);
