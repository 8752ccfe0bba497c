// The Geode companion-chip timers on register models: the SCx200 counter's
// enable byte and frequency for both clocks and a correction, and the
// MFGPT clock event's programming (periodic at 2048 / 100, one-shot
// deltas, stop) and its interrupt: not ours without an event flag, handled
// and restarted in periodic state, quiet once shut down.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/clocksource.h"
#include "nolvo/cs5535.h"
#include "nolvo/interrupt.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/x86/iosf_mbi.h"
#include "../geode_timers_internal.h"

namespace {

// Replaces the port accessors of both drivers with functions backed by plain variables, then calls
// the drivers' own entry points and compares what they wrote. Each test saves the global pointers
// and state it changes and puts them back at its end, because the drivers' real objects are used
// rather than copies.
u8 hrt_cfg;
u16 hrt_cfg_port;
u32 hrt_inl(u16 port) { return port == 0x9008 ? 0x12345678u : 0; }
void hrt_outb(u8 v, u16 port) {
  hrt_cfg = v;
  hrt_cfg_port = port;
}
const struct scx200_hrt_port_ops hrt_model = {hrt_inl, hrt_outb};

u16 mfgpt_regs[4];
int setup_writes;
// Four 16-bit registers start at port 0x6100, so the byte offset is halved to get the index:
// 0x6106 becomes 3, the setup register. Index 1 is compare 2 and index 2 the counter.
u16 mfgpt_in16(u16 port) { return mfgpt_regs[(port - 0x6100) / 2 & 3]; }
void mfgpt_out16(u16 v, u16 port) {
  if (port >= 0x6100 && port < 0x6108) mfgpt_regs[(port - 0x6100) / 2] = v;
  if (port == 0x6106) setup_writes++;
}
void no_msr(u32, u32 *lo, u32 *hi) { *lo = *hi = 0; }
void no_wrmsr(u32, u32, u32) {}
const struct cs5535_access mfgpt_model = {mfgpt_in16, mfgpt_out16, no_msr, no_wrmsr};

int events;
void count_event(struct clockevent_device *) { events++; }

}  // namespace

static void t_scx200_hrt(struct ktest *t) {
  const struct scx200_hrt_port_ops *saved = scx200_hrt_ports;
  unsigned int saved_base = scx200_cb_base;
  scx200_hrt_ports = &hrt_model;
  scx200_cb_base = 0x9000;
  // A configuration byte of 1 is the enable bit alone, and 3 adds the clock select. The last row
  // shows that the correction is scaled along with the clock: -10 ppm takes 270 Hz off 27 MHz.
  static const struct {
    bool mhz27;
    int ppm;
    u8 cfg;
    u32 freq;
  } rows[] = {{false, 0, 1, 1000000}, {true, 0, 3, 27000000}, {false, 20, 1, 1000020}, {true, -10, 3, 26999730}};
  for (const auto &r : rows) {
    u32 freq = 0;
    ktest_capture_buffer<256> cap;
    cap.start();
    KT_EXPECT_EQ(t, scx200_hrt_setup(r.mhz27, r.ppm, &freq), 0);
    cap.stop();
    // The line is the driver's own text, as it stands.
    char line[64];
    snprintf(line, sizeof(line), "enabling scx200 high-res timer (%s MHz +%d ppm)\n", r.mhz27 ? "27" : "1", r.ppm);
    if (strcmp(cap.buf, line)) KT_FAIL(t, "logged \"%s\"", cap.buf);
    KT_EXPECT_EQ(t, hrt_cfg, r.cfg);
    // Base 0x9000 plus timer offset 0x08 plus configuration offset 0x05.
    KT_EXPECT_EQ(t, hrt_cfg_port, 0x900d);
    KT_EXPECT_EQ(t, freq, r.freq);
  }
  KT_EXPECT_EQ(t, cs_hrt.read(&cs_hrt), 0x12345678ull);
  KT_EXPECT_EQ(t, cs_hrt.rating, 250);
  scx200_hrt_ports = saved;
  scx200_cb_base = saved_base;
}

static void t_mfgpt_clockevent(struct ktest *t) {
  static struct cs5535_mfgpt_chip chip = {0, 0x6100, nullptr, true};
  static struct cs5535_mfgpt_timer timer = {&chip, 0};
  const struct cs5535_access *saved_io = cs5535_io;
  struct cs5535_mfgpt_timer *saved_timer = cs5535_event_clock;
  // The whole device is copied, since the test overwrites both its handler and its state.
  struct clockevent_device saved_dev = cs5535_clockevent;
  cs5535_io = &mfgpt_model;
  cs5535_event_clock = &timer;
  struct clockevent_device *d = &cs5535_clockevent;

  KT_EXPECT_EQ(t, d->to_periodic(d), 0);
  // 2048 / 100 truncated to an integer.
  KT_EXPECT_EQ(t, mfgpt_regs[1], 20);
  KT_EXPECT_EQ(t, mfgpt_regs[3], 0xc000);
  KT_EXPECT_EQ(t, d->set_next_event(0x1234, d), 0);
  KT_EXPECT_EQ(t, mfgpt_regs[1], 0x1234);
  KT_EXPECT_EQ(t, mfgpt_regs[2], 0);
  KT_EXPECT_EQ(t, d->to_shutdown(d), 0);
  KT_EXPECT_EQ(t, mfgpt_regs[3], 0x7fff);

  // The interrupt: no event flag is not ours.
  d->event_handler = count_event;
  events = 0;
  // Bit 15 lies outside the 0x7000 mask that mfgpt_tick tests, so this value alone must not be
  // claimed.
  mfgpt_regs[3] = 0x8000;
  KT_EXPECT_EQ(t, mfgpt_tick(7, &timer), IRQ_UNCLAIMED);
  static const struct {
    ce_state state;
    u16 setup_after;
    int events;
  } rows[] = {
      {ce_state::periodic, 0xc000, 1}, {ce_state::oneshot, 0x7fff, 1}, {ce_state::shutdown, 0x7fff, 0},
      {ce_state::detached, 0x7fff, 0},
  };
  // All four states claim the interrupt, but only periodic and one-shot deliver an event. The
  // setup register tells those two apart: periodic ends with the start value 0xc000, one-shot with
  // the stop value 0x7fff.
  for (const auto &r : rows) {
    events = 0;
    d->state = r.state;
    mfgpt_regs[3] = 0xc000 | 0x4000;  // compare-2 event
    // A nonzero count makes the handler's reset to 0 visible.
    mfgpt_regs[2] = 99;
    KT_EXPECT_EQ(t, mfgpt_tick(7, &timer), IRQ_CLAIMED);
    KT_EXPECT_EQ(t, mfgpt_regs[3], r.setup_after);
    KT_EXPECT_EQ(t, events, r.events);
    // In the shutdown and detached states mfgpt_tick returns before it touches the counter, so the
    // reset is expected only where an event was delivered.
    if (r.events) KT_EXPECT_EQ(t, mfgpt_regs[2], 0);
  }
  cs5535_clockevent = saved_dev;
  cs5535_event_clock = saved_timer;
  cs5535_io = saved_io;
}

static const struct ktest_case geode_timer_cases[] = {
    KTEST_CASE(t_scx200_hrt),
    KTEST_CASE(t_mfgpt_clockevent),
};
KTEST_SUITE(geode_timers, geode_timer_cases);
