// The clock adjustment interface: the kernel and old 32-bit timex
// records, their mode and status bits and the clock states.
#pragma once

#include "nolvo/types.h"

// Mode bits.
#define MOD_OFFSET 0x0001u
#define MOD_FREQUENCY 0x0002u
#define MOD_MAXERROR 0x0004u
#define MOD_ESTERROR 0x0008u
#define MOD_STATUS 0x0010u
#define MOD_TIMECONST 0x0020u
#define MOD_TAI 0x0080u
#define MOD_SETOFFSET 0x0100u
#define MOD_MICRO 0x1000u
#define MOD_NANO 0x2000u
#define MOD_TICK 0x4000u
#define MOD_ADJTIME 0x8000u
// With MOD_ADJTIME, 0x2000 asks only for the remaining slew.
#define MOD_ADJTIME_READONLY 0x2000u

// Status bits; 0xff00 are read-only.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Clock states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

// The kernel record, also the layout of the 64-bit clock_adjtime.
struct timex_record {
  u32 modes;
  u32 pad0;
  s64 offset;
  s64 freq;
  s64 maxerror;
  s64 esterror;
  s32 status;
  u32 pad1;
  s64 constant;
  s64 precision;
  s64 tolerance;
  s64 time_sec;
  s64 time_usec;  // µs, or ns with STA_NANO
  s64 tick;
  s64 ppsfreq;
  s64 jitter;
  s32 shift;
  u32 pad2;
  s64 stabil;
  s64 jitcnt;
  s64 calcnt;
  s64 errcnt;
  s64 stbcnt;
  s32 tai;
  u32 pad3[11];
};
static_assert(sizeof(struct timex_record) == 208);
static_assert(__builtin_offsetof(struct timex_record, status) == 40);
static_assert(__builtin_offsetof(struct timex_record, time_sec) == 72);
static_assert(__builtin_offsetof(struct timex_record, shift) == 112);
static_assert(__builtin_offsetof(struct timex_record, stabil) == 120);
static_assert(__builtin_offsetof(struct timex_record, tai) == 160);

// The old 32-bit record (adjtimex and the 32-bit clock_adjtime): 21
// words from modes to tai, then padding.
struct timex_record32 {
  s32 word[21];
  s32 pad[11];
};
static_assert(sizeof(struct timex_record32) == 128);

// The clock state (TIME_OK .. TIME_ERROR) or a negative error; the record
// is filled with the current values.
int adjtimex_common(struct timex_record *t);
// Old 32-bit layout to the kernel record and back.
void timex_from_old32(struct timex_record *t, const struct timex_record32 *o);
void timex_to_old32(struct timex_record32 *o, const struct timex_record *t);
