// Clocks as consumers see them: handles got by name, prepare and enable
// counts, rates, ranges, parents, phase, duty cycle, rate-change
// listeners and the bulk and managed forms.
//
// A null handle is a clock that is not there: every call on it succeeds
// and does nothing.
#pragma once

#include "nolvo/types.h"

struct clk;
struct device;
struct notifier_block;

// Rate-change events heard by a clock's listeners.
#define CLK_EVENT_PRE 0x1u    // before a change: a result with the stop bit vetoes
#define CLK_EVENT_POST 0x2u   // after it
#define CLK_EVENT_ABORT 0x4u  // a change announced with CLK_EVENT_PRE did not happen

// What a listener is told (in this order).
struct clk_rate_change_data {
  struct clk *clk;
  unsigned long old_rate;
  unsigned long new_rate;
};

// One element of a bulk request.
struct clk_bulk_entry {
  const char *id;
  struct clk *clk;
};

// ---- handles ----
struct clk *clk_get(struct device *dev, const char *con_id);
struct clk *clk_get_sys(const char *dev_id, const char *con_id);
void clk_put(struct clk *clk);
struct clk *devm_clk_get(struct device *dev, const char *id);
struct clk *devm_clk_get_optional(struct device *dev, const char *id);
void devm_clk_put(struct device *dev, struct clk *clk);
struct clk *devm_get_clk_from_child(struct device *dev, void *child_node, const char *con_id);

// ---- bulk ----
int clk_bulk_get(struct device *dev, int num, struct clk_bulk_entry *clks);
int clk_bulk_get_optional(struct device *dev, int num, struct clk_bulk_entry *clks);
void clk_bulk_put(int num, struct clk_bulk_entry *clks);
int clk_bulk_get_all(struct device *dev, struct clk_bulk_entry **clks);
void clk_bulk_put_all(int num, struct clk_bulk_entry *clks);
int clk_bulk_prepare(int num, const struct clk_bulk_entry *clks);
void clk_bulk_unprepare(int num, const struct clk_bulk_entry *clks);
int clk_bulk_enable(int num, const struct clk_bulk_entry *clks);
void clk_bulk_disable(int num, const struct clk_bulk_entry *clks);
int devm_clk_bulk_get(struct device *dev, int num, struct clk_bulk_entry *clks);
int devm_clk_bulk_get_optional(struct device *dev, int num, struct clk_bulk_entry *clks);
int devm_clk_bulk_get_all(struct device *dev, struct clk_bulk_entry **clks);

// ---- one clock ----
int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
static inline int clk_prepare_enable(struct clk *clk) {
  int ret = clk_prepare(clk);
  if (ret) return ret;
  ret = clk_enable(clk);
  if (ret) clk_unprepare(clk);
  return ret;
}
static inline void clk_disable_unprepare(struct clk *clk) {
  clk_disable(clk);
  clk_unprepare(clk);
}
unsigned long clk_get_rate(struct clk *clk);
int clk_set_rate(struct clk *clk, unsigned long rate);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate_range(struct clk *clk, unsigned long min, unsigned long max);
int clk_set_min_rate(struct clk *clk, unsigned long rate);
int clk_set_max_rate(struct clk *clk, unsigned long rate);
int clk_set_rate_exclusive(struct clk *clk, unsigned long rate);
int clk_rate_exclusive_get(struct clk *clk);
void clk_rate_exclusive_put(struct clk *clk);
struct clk *clk_get_parent(struct clk *clk);
int clk_set_parent(struct clk *clk, struct clk *parent);
bool clk_has_parent(struct clk *clk, struct clk *parent);
unsigned long clk_get_accuracy(struct clk *clk);
int clk_get_phase(struct clk *clk);
int clk_set_phase(struct clk *clk, int degrees);
int clk_set_duty_cycle(struct clk *clk, unsigned int num, unsigned int den);
int clk_get_scaled_duty_cycle(struct clk *clk, unsigned int scale);
bool clk_is_match(const struct clk *p, const struct clk *q);
int clk_notifier_register(struct clk *clk, struct notifier_block *nb);
int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb);

// The clock's name, null for a null handle.
const char *__clk_get_name(const struct clk *clk);
