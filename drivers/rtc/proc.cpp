// /proc/driver/rtc: the state of clock 0.
#include "nolvo/kernel.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rtc.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Publishes the clock with id 0 as the read-only file /proc/driver/rtc. rtc_proc_add_device hands
// the clock over as the entry's private data, and rtc_proc_show takes it back from the seq_file to
// print the time, the alarm and whatever the driver's own proc operation adds. Adding and removing
// apply the same id test, so another clock neither creates the entry nor takes away that of clock
// 0. A name cut short by the ten-byte buffer counts as no match.
static bool is_rtc_hctosys(struct rtc_device *rtc) {
  char name[10];
  int size = snprintf(name, sizeof(name), "rtc%d", rtc->id);
  if (size >= (int)sizeof(name)) return false;
  return !strncmp(name, "rtc0", sizeof(name));
}

static const char *yes_no(int v) { return v ? "yes" : "no"; }

static int rtc_proc_show(struct seq_file *seq, void *) {
  struct rtc_device *rtc = (struct rtc_device *)seq->private_data;
  struct rtc_calendar_time tm;
  if (!rtc_read_time(rtc, &tm)) seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
  struct rtc_wake_alarm alrm;
  // If the alarm can't be read this whole block is left out, the update and periodic lines
  // included, yet the read still succeeds.
  if (!rtc_read_alarm(rtc, &alrm)) {
    seq_printf(seq, "alrm_time\t: %ptRt\n", &alrm.time);
    seq_printf(seq, "alrm_date\t: %ptRd\n", &alrm.time);
    seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alrm.enabled));
    seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alrm.pending));
    seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->update_timer.enabled));
    seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->periodic_enabled));
    seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
    seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
  }
  seq_puts(seq, "24hr\t\t: yes\n");
  if (rtc->ops && rtc->ops->proc) rtc->ops->proc(rtc->dev.parent, seq);
  return 0;
}

void rtc_proc_add_device(struct rtc_device *rtc) {
  if (is_rtc_hctosys(rtc)) proc_create_single_data("driver/rtc", 0444, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc) {
  if (is_rtc_hctosys(rtc)) remove_proc_entry("driver/rtc", nullptr);
}
