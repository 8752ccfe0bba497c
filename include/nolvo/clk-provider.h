// Clock providers: describing a clock with a clk_hw and a table of
// operations, registering it in the clock tree, the provider-side reads,
// and the ready-made clock types (fixed rate, fixed factor, gate, divider,
// multiplexer, multiplier, fractional divider, composite).
#pragma once

#include "nolvo/clk.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

// Left incomplete in this header: a provider can store the pointer but can't reach fields through
// it, so state is read through the clk_hw_* calls below.
struct clk_core;
struct dentry;
struct device;

// ---- core flags (the names are those "clk_flags" shows) ----
#define CLK_SET_RATE_GATE 0x1u           // rate-protected while prepared
#define CLK_SET_PARENT_GATE 0x2u         // parent changes only while unprepared
#define CLK_SET_RATE_PARENT 0x4u         // rate (and duty cycle) requests go to the parent
#define CLK_IGNORE_UNUSED 0x8u           // never switched off by the unused sweep
// Values 0x10 and 0x20 are not defined in this list, so the sequence jumps from 0x8 to 0x40. These
// bits go into the unsigned long `flags` of clk_init_desc, not into the u8 `flags` of the
// ready-made types.
#define CLK_GET_RATE_NOCACHE 0x40u       // clk_get_rate recalculates first
#define CLK_SET_RATE_NO_REPARENT 0x80u   // multiplexer rate choice keeps the parent
#define CLK_GET_ACCURACY_NOCACHE 0x100u  // clk_get_accuracy recalculates first
#define CLK_RECALC_NEW_RATES 0x200u      // new rates calculated again after the change
#define CLK_SET_RATE_UNGATE 0x400u       // prepared and enabled around its own rate change
#define CLK_IS_CRITICAL 0x800u           // always on
#define CLK_OPS_PARENT_ENABLE 0x1000u    // parents on around parent and rate changes
#define CLK_DUTY_CYCLE_PARENT 0x2000u    // duty cycle of the parent

// A rate request handed to rate determination.
struct clk_rate_req {
  unsigned long rate;
  unsigned long min_rate;
  unsigned long max_rate;
  // Determination returns an int status, so its answer travels back in this record: the rate
  // settled on, and the parent and parent rate it relies on.
  unsigned long best_parent_rate;
  struct clk_hw *best_parent_hw;
};

// A fraction of the period, so num 1 and den 4 is 25%. A den of 0 describes no duty cycle.
struct clk_duty {
  unsigned int num;
  unsigned int den;
};

// The types refer to one another in a ring: clk_hw points to clk_init_desc, that points to the
// operations, and the operations take a clk_hw. Declaring the name first lets the table be written
// before the record.
struct clk_hw;

// Provider operations; any slot may be null.
struct clk_provider_ops {
  // On and off come in two levels, prepare and enable, with separate state reads. As a slot may be
  // null, a caller has to test it before the call.
  int (*prepare)(struct clk_hw *hw);
  void (*unprepare)(struct clk_hw *hw);
  int (*is_prepared)(struct clk_hw *hw);
  void (*unprepare_unused)(struct clk_hw *hw);
  int (*enable)(struct clk_hw *hw);
  void (*disable)(struct clk_hw *hw);
  int (*is_enabled)(struct clk_hw *hw);
  void (*disable_unused)(struct clk_hw *hw);
  // Saving can report failure and restoring can't, so whatever could go wrong has to be found
  // here.
  int (*save_context)(struct clk_hw *hw);
  void (*restore_context)(struct clk_hw *hw);
  // The parent's rate is passed in, so the callback needs just its own divisor or multiplier
  // settings and no lookup in the tree.
  unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
  // The signed result leaves room for a negative error, but with a 32-bit long it ends at
  // 2147483647 Hz. The parent rate is a pointer so that the callback can hand back a different
  // one.
  long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
  // Takes the whole request, limits included, and can name another parent as well. The int is a
  // status, so the rate keeps the full unsigned long range.
  int (*determine_rate)(struct clk_hw *hw, struct clk_rate_req *req);
  int (*set_parent)(struct clk_hw *hw, u8 index);
  // The u8 result has no room for a negative error code, so a provider can't report a failed read
  // through it.
  u8 (*get_parent)(struct clk_hw *hw);
  int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
  // Changes both in one step. Going from a 100 MHz parent divided by 1 to an 800 MHz parent
  // divided by 8 should stay at 100 MHz; switching the parent first in a separate step would run
  // the clock at 800 MHz in between.
  int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index);
  unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
  int (*get_phase)(struct clk_hw *hw);
  int (*set_phase)(struct clk_hw *hw, int degrees);
  int (*get_duty_cycle)(struct clk_hw *hw, struct clk_duty *duty);
  int (*set_duty_cycle)(struct clk_hw *hw, struct clk_duty *duty);
  // May fail, unlike its counterpart `terminate`, which returns nothing.
  int (*init)(struct clk_hw *hw);
  void (*terminate)(struct clk_hw *hw);
  void (*debug_init)(struct clk_hw *hw, struct dentry *dentry);
};

// One possible parent: by provider handle, by connection id of a lookup,
// by global name, or by firmware index (-1: none).
struct clk_parent_desc {
  const struct clk_hw *hw;
  const char *fw_name;
  const char *name;
  // Signed so that -1 can mean none. A zero-filled entry holds firmware index 0, which is a real
  // index, so -1 has to be written explicitly.
  int index;
};

// What a provider registers; not kept.  One parent array is used:
// parent_names, else parent_data, else parent_hws.
struct clk_init_desc {
  const char *name;
  const struct clk_provider_ops *ops;
  const char *const *parent_names;
  const struct clk_parent_desc *parent_data;
  const struct clk_hw **parent_hws;
  // Counts the entries of whichever parent array is used. As a u8 it ends at 255, which keeps
  // parent indices within the u8 that set_parent takes.
  u8 num_parents;
  // Core CLK_* bits. Type-specific bits reuse the same numbers: 0x1 is CLK_SET_RATE_GATE here but
  // CLK_GATE_BIT_DISABLES in a clk_gate, so the two sets must not be mixed.
  unsigned long flags;
};

// Embedded in the provider's own record.
struct clk_hw {
  struct clk_core *core;
  struct clk *clk;                    // the provider's own handle
  // Must be set before registration and can't be read afterwards, not even from a callback; use
  // clk_hw_get_name and the other reads instead. Registering the same record again needs it set
  // anew.
  const struct clk_init_desc *init;  // cleared as registration starts
};

// ---- registration ----
int clk_hw_register(struct device *dev, struct clk_hw *hw);
int of_clk_hw_register(void *node, struct clk_hw *hw);
struct clk *clk_register(struct device *dev, struct clk_hw *hw);
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
int devm_clk_hw_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
void clk_hw_unregister(struct clk_hw *hw);
// Takes the device too, because a managed registration is recorded against it. A clock registered
// through a devm_ call is dropped early through this counterpart, not through plain
// clk_unregister, or the device's record of it would remain.
void devm_clk_unregister(struct device *dev, struct clk *clk);
void devm_clk_hw_unregister(struct device *dev, struct clk_hw *hw);

// ---- provider-side reads (no locks: for providers inside callbacks) ----
const char *clk_hw_get_name(const struct clk_hw *hw);
unsigned int clk_hw_get_num_parents(const struct clk_hw *hw);
unsigned long clk_hw_get_flags(const struct clk_hw *hw);
struct clk_hw *__clk_get_hw(struct clk *clk);
struct clk_hw *clk_hw_get_parent(const struct clk_hw *hw);
// Indices run from 0 to clk_hw_get_num_parents - 1, in the order of the parent array given at
// registration.
struct clk_hw *clk_hw_get_parent_by_index(const struct clk_hw *hw, unsigned int index);
// The result is signed and must be checked before it is narrowed to the u8 that set_parent takes:
// -22 would turn into index 234.
int clk_hw_get_parent_index(struct clk_hw *hw);
unsigned long clk_hw_get_rate(const struct clk_hw *hw);
bool clk_hw_rate_is_protected(const struct clk_hw *hw);
bool clk_hw_is_prepared(const struct clk_hw *hw);
bool clk_hw_is_enabled(const struct clk_hw *hw);
bool __clk_is_enabled(struct clk *clk);
void clk_hw_set_rate_range(struct clk_hw *hw, unsigned long min_rate, unsigned long max_rate);
// Returns the bare rate as unsigned long, so an error can't be told from a rate by its sign.
// __clk_determine_rate has a separate status and also reports the chosen parent.
unsigned long clk_hw_round_rate(struct clk_hw *hw, unsigned long rate);
int __clk_determine_rate(struct clk_hw *hw, struct clk_rate_req *req);
int __clk_mux_determine_rate(struct clk_hw *hw, struct clk_rate_req *req);
// Closest may lie above the request: for 100 MHz with 90 and 105 on offer, the distances are 10
// and 5, so 105 is chosen. A caller that must not exceed the request can't use this form.
int __clk_mux_determine_rate_closest(struct clk_hw *hw, struct clk_rate_req *req);
// Has the same value as CLK_MUX_NEAREST, so a multiplexer's own flags byte can serve as the
// `flags` argument below. Changing one without the other would break that match.
#define CLK_MUX_DETERMINE_CLOSEST 0x10u
int clk_mux_determine_rate_flags(struct clk_hw *hw, struct clk_rate_req *req, unsigned long flags);
int clk_hw_set_parent(struct clk_hw *hw, struct clk_hw *parent);
// Returns int, whereas the restore_context slot returns void, so it doesn't fit that slot
// directly; a provider calls it from its own callback.
int clk_gate_restore_context(struct clk_hw *hw);
int clk_save_context(void);
void clk_restore_context(void);
void clk_hw_move_to_parent(struct clk_hw *hw, struct clk_hw *new_parent);
unsigned int clk_get_enable_count(struct clk *clk);

// ---- handles for the lookup code ----
struct clk *clk_hw_create_clk(struct device *dev, struct clk_hw *hw, const char *dev_id, const char *con_id);
void clk_release_handle(struct clk *clk);
struct clk_core *clk_core_find_by_name(const char *name);
struct clk *clk_lookup_by_name(const char *name);

// ---- fixed rate ----
struct clk_fixed_rate {
  // Callbacks receive just the clk_hw pointer and get from it to the surrounding record by the
  // member's offset, so `hw` has to be embedded by value. The other ready-made types follow the
  // same pattern.
  struct clk_hw hw;
  unsigned long fixed_rate;
  unsigned long fixed_accuracy;
  u8 flags;
};
#define CLK_FIXED_USE_PARENT_ACCURACY 0x1u
extern const struct clk_provider_ops clk_fixed_rate_ops;
// Two flag sets are passed: `flags` holds core bits, `clk_fixed_flags` the CLK_FIXED_* ones. The
// latter belong in a u8 field, so bits above 0x80 would be lost. The three parent arguments mirror
// the choices in clk_init_desc.
struct clk_hw *__clk_hw_register_fixed_rate(struct device *dev, void *node, const char *name,
                                            const char *parent_name, const struct clk_hw *parent_hw,
                                            const struct clk_parent_desc *parent_data, unsigned long flags,
                                            unsigned long fixed_rate, unsigned long fixed_accuracy,
                                            unsigned long clk_fixed_flags);
struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                          unsigned long flags, unsigned long fixed_rate);
struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate);
void clk_unregister_fixed_rate(struct clk *clk);
// The registration calls take no clk_fixed_rate from the caller, so that record is made on their
// side. Use this matching call rather than plain clk_hw_unregister, which knows nothing of the
// type around the clk_hw.
void clk_hw_unregister_fixed_rate(struct clk_hw *hw);

// ---- fixed factor ----
struct clk_fixed_factor {
  struct clk_hw hw;
  // The rate is parent * mult / div: 24000000 with mult 25 and div 2 gives 300000000. A div of 0
  // is meaningless.
  unsigned int mult;
  unsigned int div;
};
extern const struct clk_provider_ops clk_fixed_factor_ops;
struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, unsigned int mult, unsigned int div);
struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                      unsigned long flags, unsigned int mult, unsigned int div);
void clk_unregister_fixed_factor(struct clk *clk);
void clk_hw_unregister_fixed_factor(struct clk_hw *hw);

// ---- gate ----
struct clk_gate {
  struct clk_hw hw;
  void *reg;
  u8 bit_idx;
  u8 flags;
  // Clocks whose bits share one register must share one lock; otherwise two read-modify-write
  // sequences can overlap and one clock's change is lost.
  spinlock_t *lock;
};
// Inverts the sense of the bit: 1 stops the clock and 0 lets it run.
#define CLK_GATE_BIT_DISABLES 0x1u
// The upper 16 bits of the write select which lower bits change, so bit_idx must be below 16. For
// bit 3, writing 0x00080008 sets it and 0x00080000 clears it.
#define CLK_GATE_UPPER_MASK_WRITE 0x2u
#define CLK_GATE_BE_REG 0x4u
extern const struct clk_provider_ops clk_gate_ops;
struct clk_hw *__clk_hw_register_gate(struct device *dev, void *node, const char *name, const char *parent_name,
                                      const struct clk_hw *parent_hw, const struct clk_parent_desc *parent_data,
                                      unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags,
                                      spinlock_t *lock);
struct clk_hw *clk_hw_register_gate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags,
                                    spinlock_t *lock);
struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name, unsigned long flags,
                              void *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock);
int clk_gate_is_enabled(struct clk_hw *hw);
void clk_unregister_gate(struct clk *clk);
void clk_hw_unregister_gate(struct clk_hw *hw);

// ---- divider ----
struct clk_divider_table_row {
  unsigned int val;
  // A table without such a closing row would be read past its end.
  unsigned int div;  // 0 ends the table
};
struct clk_divider {
  struct clk_hw hw;
  void *reg;
  u8 shift;
  u8 width;
  u8 flags;
  const struct clk_divider_table_row *table;
  spinlock_t *lock;
};
// Without an encoding flag the divisor is the field value plus one. A field of 3 thus means 4 by
// default, 3 with this flag and 8 with CLK_DIVIDER_POW2.
#define CLK_DIVIDER_VALUE_IS_DIVISOR 0x1u
#define CLK_DIVIDER_POW2 0x2u
#define CLK_DIVIDER_ALLOW_ZERO 0x4u
#define CLK_DIVIDER_UPPER_MASK_WRITE 0x8u
// With a 100 MHz parent and 45 MHz wanted, divisor 2 gives 50 and divisor 3 about 33.3. Nearest
// takes 2, while rounding that must not exceed the request takes 3.
#define CLK_DIVIDER_NEAREST 0x10u
#define CLK_DIVIDER_RO 0x20u
// Field value 0 stands for the largest divisor, 1 << width: 16 for a field of 4 bits.
#define CLK_DIVIDER_ZERO_MEANS_MAX 0x40u
// Takes the last bit of the u8 `flags`. Another divider flag would need a wider field and wider
// clk_divider_flags parameters.
#define CLK_DIVIDER_BE_REG 0x80u
extern const struct clk_provider_ops clk_divider_ops;
extern const struct clk_provider_ops clk_divider_ro_ops;
struct clk_hw *__clk_hw_register_divider(struct device *dev, void *node, const char *name,
                                         const char *parent_name, const struct clk_hw *parent_hw,
                                         const struct clk_parent_desc *parent_data, unsigned long flags,
                                         void *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                         const struct clk_divider_table_row *table, spinlock_t *lock);
struct clk *clk_register_divider_table(struct device *dev, const char *name, const char *parent_name,
                                       unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                       const struct clk_divider_table_row *table, spinlock_t *lock);
// Yields the register field value, not the divisor: 100 MHz down to 25 MHz is divisor 4, which the
// default encoding stores as 3. The int leaves room for a negative error, so check it before
// writing the register.
int divider_get_val(unsigned long rate, unsigned long parent_rate, const struct clk_divider_table_row *table,
                    u8 width, unsigned long flags);
// Here `flags` comes before `width`, the reverse of divider_get_val. Both are integers, so swapped
// arguments still compile.
unsigned long divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate, unsigned int val,
                                  const struct clk_divider_table_row *table, unsigned long flags,
                                  unsigned long width);
long divider_round_rate_parent(struct clk_hw *hw, struct clk_hw *parent, unsigned long rate,
                               unsigned long *prate, const struct clk_divider_table_row *table, u8 width,
                               unsigned long flags);
// For a divider that can't be changed: `val` is its present field value, so just the parent rate
// can move. With val 3, meaning 4, a request for 25 MHz needs a parent at 100 MHz.
long divider_ro_round_rate_parent(struct clk_hw *hw, struct clk_hw *parent, unsigned long rate,
                                  unsigned long *prate, const struct clk_divider_table_row *table, u8 width,
                                  unsigned long flags, unsigned int val);
void clk_unregister_divider(struct clk *clk);
void clk_hw_unregister_divider(struct clk_hw *hw);

// ---- multiplexer ----
struct clk_mux {
  struct clk_hw hw;
  void *reg;
  const u32 *table;
  // Given unshifted: a two-bit field at bit 4 has shift 4 and mask 0x3, not 0x30.
  u32 mask;
  u8 shift;
  u8 flags;
  spinlock_t *lock;
};
// Changes how a parent index is stored when there is no table: index 2 becomes 3 with this flag,
// and 4 (1 << 2) with CLK_MUX_ONE_HOT.
#define CLK_MUX_VALUE_PLUS_ONE 0x1u
#define CLK_MUX_ONE_HOT 0x2u
#define CLK_MUX_UPPER_MASK_WRITE 0x4u
#define CLK_MUX_RO 0x8u
#define CLK_MUX_NEAREST 0x10u
#define CLK_MUX_BE_REG 0x20u
extern const struct clk_provider_ops clk_mux_ops;
extern const struct clk_provider_ops clk_mux_ro_ops;
struct clk_hw *__clk_hw_register_mux(struct device *dev, void *node, const char *name, u8 num_parents,
                                     const char *const *parent_names, const struct clk_hw **parent_hws,
                                     const struct clk_parent_desc *parent_data, unsigned long flags, void *reg,
                                     u8 shift, u32 mask, u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
struct clk *clk_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
                                   u8 num_parents, unsigned long flags, void *reg, u8 shift, u32 mask,
                                   u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
unsigned int clk_mux_index_to_val(const u32 *table, unsigned int flags, u8 index);
// The inverse of clk_mux_index_to_val, so both need the same table and flags. A register can hold
// a value that matches no parent, hence the signed result, to be checked before use as an index.
int clk_mux_val_to_index(struct clk_hw *hw, const u32 *table, unsigned int flags, unsigned int val);
void clk_unregister_mux(struct clk *clk);
void clk_hw_unregister_mux(struct clk_hw *hw);

// ---- multiplier ----
struct clk_multiplier {
  struct clk_hw hw;
  void *reg;
  u8 shift;
  u8 width;
  u8 flags;
  spinlock_t *lock;
};
#define CLK_MULT_ZERO_IS_BYPASS 0x1u
// Numbered differently from CLK_DIVIDER_NEAREST (0x10); 0x2 in a divider means CLK_DIVIDER_POW2.
// Flags can't be carried from one clock type to another.
#define CLK_MULT_NEAREST 0x2u
#define CLK_MULT_BE_REG 0x4u
extern const struct clk_provider_ops clk_multiplier_ops;

// ---- fractional divider (rate = parent * m / n) ----
struct clk_fractional_divider {
  struct clk_hw hw;
  void *reg;
  u8 mshift;
  u8 mwidth;
  // Follows from mshift and mwidth, which are all the registration call takes. Code that fills
  // this record itself must keep the masks in step with shift and width.
  u32 mmask;
  u8 nshift;
  u8 nwidth;
  u32 nmask;
  u8 flags;
  // Picks m and n for the wanted rate and returns them through the pointers; being void, it can't
  // refuse a rate.
  void (*approximation)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate, unsigned long *m,
                        unsigned long *n);
  spinlock_t *lock;
};
// The fields store m - 1 and n - 1: a ratio of 3/8 is written as 2 and 7, and an 8-bit field
// reaches 256.
#define CLK_FRAC_FIELDS_MINUS_ONE 0x1u
#define CLK_FRAC_BE_REG 0x2u
extern const struct clk_provider_ops clk_fractional_divider_ops;
// Despite its name, `clk_divider_flags` takes CLK_FRAC_* bits: big-endian access is 0x2 here, not
// CLK_DIVIDER_BE_REG (0x80).
struct clk_hw *clk_hw_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
                                                  unsigned long flags, void *reg, u8 mshift, u8 mwidth,
                                                  u8 nshift, u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift,
                                            u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
void clk_hw_unregister_fractional_divider(struct clk_hw *hw);

// ---- composite: a multiplexer, a rate part and a gate as one clock ----
struct clk_composite {
  struct clk_hw hw;
  // A table held by value, so slots can be filled to suit the parts this one clock has. It must
  // live as long as the clock.
  struct clk_provider_ops ops;
  struct clk_hw *mux_hw;
  struct clk_hw *rate_hw;
  struct clk_hw *gate_hw;
  const struct clk_provider_ops *mux_ops;
  const struct clk_provider_ops *rate_ops;
  const struct clk_provider_ops *gate_ops;
};
// Pass the hw and ops of a part together, since the operations work on the record around that
// clk_hw. num_parents is an int here but a u8 in clk_init_desc, where 256 would become 0.
struct clk_hw *clk_hw_register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                         int num_parents, struct clk_hw *mux_hw,
                                         const struct clk_provider_ops *mux_ops, struct clk_hw *rate_hw,
                                         const struct clk_provider_ops *rate_ops, struct clk_hw *gate_hw,
                                         const struct clk_provider_ops *gate_ops, unsigned long flags);
struct clk_hw *clk_hw_register_composite_pdata(struct device *dev, const char *name,
                                               const struct clk_parent_desc *parent_data, int num_parents,
                                               struct clk_hw *mux_hw, const struct clk_provider_ops *mux_ops,
                                               struct clk_hw *rate_hw, const struct clk_provider_ops *rate_ops,
                                               struct clk_hw *gate_hw, const struct clk_provider_ops *gate_ops,
                                               unsigned long flags);
struct clk *clk_register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                   int num_parents, struct clk_hw *mux_hw, const struct clk_provider_ops *mux_ops,
                                   struct clk_hw *rate_hw, const struct clk_provider_ops *rate_ops,
                                   struct clk_hw *gate_hw, const struct clk_provider_ops *gate_ops,
                                   unsigned long flags);
void clk_hw_unregister_composite(struct clk_hw *hw);
void clk_unregister_composite(struct clk *clk);

// ---- lookups (see clkdev.h for the full set) ----
// Registers the clock for lookup under the connection id (or none) and the device name.
int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_id);
int clk_hw_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id);
int devm_clk_hw_register_clkdev(struct device *dev, struct clk_hw *hw, const char *con_id, const char *dev_id);
// Finds the entry by device and the two ids, so pass the same values as at registration.
void devm_clk_release_clkdev(struct device *dev, const char *con_id, const char *dev_id);
