// Read-only debugfs views of the clock tree: "clk/clk_summary",
// "clk/clk_dump" and their orphan-only forms, and one directory per clock
// with its counts, rates, flags and parents.
#include "nolvo/kernel.h"
#include "nolvo/debugfs.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/seq_file.h"
#include "clk_core.h"

namespace {

// Guards clk_debug_list and inited, and with them the creation and removal of the clock
// directories. The clock tree itself is covered by clk_prepare_lock instead.
DEFINE_MUTEX(clk_debug_lock);
LIST_HEAD(clk_debug_list);
struct dentry *rootdir;
bool inited;

// Both arrays end in a null pointer, which stops the loops in the show functions. Here the roots
// are printed before the orphans.
struct list_head *all_lists[] = {&clk_root_list, &clk_orphan_list, nullptr};
struct list_head *orphan_lists[] = {&clk_orphan_list, nullptr};

// The matching _show function must be defined before this is used. The pointer given to
// debugfs_create_file arrives through i_private as s->private_data, so its type has to fit the
// cast in that function: a list array for the tree files, a clk_core for the clock files.
// single_release frees what single_open allocated.
#define CLK_SHOW_FOPS(name)                                                                               \
  int name##_open(struct inode *inode, struct file *file) { return single_open(file, name##_show, inode->i_private); } \
  const struct file_ops name##_fops = {                                                                   \
      .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release}

// ---- the tree files ----

void clk_summary_show_one(struct seq_file *s, struct clk_core *c, int level) {
  // Indent and name widths add up to 31 columns, which keeps the numbers aligned while the name
  // fits. At level 2 that is 7 columns of indent and 24 for the name.
  seq_printf(s, "%*s%-*s %7d %8d %8d %11lu %10lu ", level * 3 + 1, "", 30 - level * 3, c->name,
             (int)c->enable_count, (int)c->prepare_count, (int)c->protect_count, clk_core_get_rate_recalc(c),
             clk_core_get_accuracy_recalc(c));
  // A negative phase stands for an error, so five dashes fill the column in its place.
  int phase = clk_core_get_phase(c);
  if (phase >= 0)
    seq_printf(s, "%5d", phase);
  else
    seq_puts(s, "-----");
  seq_printf(s, " %6d\n", clk_core_get_scaled_duty_cycle(c, 100000));
}

// Prints a clock before its children, going one level deeper per generation. The caller must hold
// the prepare lock, since the child lists are followed while printing.
void clk_summary_show_subtree(struct seq_file *s, struct clk_core *c, int level) {
  clk_summary_show_one(s, c, level);
  struct clk_core *child;
  list_for_each_entry(child, &c->children, child_node) clk_summary_show_subtree(s, child, level + 1);
}

int clk_summary_show(struct seq_file *s, void *data) {
  // seq_file may run a show function again with a larger buffer when the output did not fit.
  // Advancing this local pointer leaves the array untouched, so a second run starts at the first
  // list again.
  auto **lists = (struct list_head **)s->private_data;
  seq_puts(s, "                                 enable  prepare  protect                                duty\n");
  seq_puts(s, "   clock                          count    count    count        rate   accuracy phase  cycle\n");
  seq_puts(s, "---------------------------------------------------------------------------------------------\n");
  // The lock is held over the whole walk so that clocks cannot be moved or removed while their
  // list links are being followed.
  clk_prepare_lock();
  for (; *lists; lists++) {
    struct clk_core *c;
    list_for_each_entry(c, *lists, child_node) clk_summary_show_subtree(s, c, 0);
  }
  clk_prepare_unlock();
  return 0;
}
CLK_SHOW_FOPS(clk_summary);

// Leaves the JSON object open on purpose: clk_dump_subtree adds the children as further members
// and then writes the closing brace.
void clk_dump_one(struct seq_file *s, struct clk_core *c) {
  unsigned long min_rate, max_rate;
  clk_core_get_boundaries(c, &min_rate, &max_rate);
  seq_printf(s, "\"%s\": { ", c->name);
  seq_printf(s, "\"enable_count\": %d,", (int)c->enable_count);
  seq_printf(s, "\"prepare_count\": %d,", (int)c->prepare_count);
  seq_printf(s, "\"protect_count\": %d,", (int)c->protect_count);
  seq_printf(s, "\"rate\": %lu,", clk_core_get_rate_recalc(c));
  seq_printf(s, "\"min_rate\": %lu,", min_rate);
  seq_printf(s, "\"max_rate\": %lu,", max_rate);
  seq_printf(s, "\"accuracy\": %lu,", clk_core_get_accuracy_recalc(c));
  int phase = clk_core_get_phase(c);
  // Without a valid phase the key is left out altogether. The duty cycle comes last and is written
  // unconditionally, so the commas still come out right.
  if (phase >= 0) seq_printf(s, "\"phase\": %d,", phase);
  seq_printf(s, "\"duty_cycle\": %u", (unsigned int)clk_core_get_scaled_duty_cycle(c, 100000));
}

// Children are nested inside their parent's object: a clock a with a child b gives "a": {
// fields,"b": { fields}}. A comma can precede each child without a test because the parent's own
// fields have already been written.
void clk_dump_subtree(struct seq_file *s, struct clk_core *c) {
  clk_dump_one(s, c);
  struct clk_core *child;
  list_for_each_entry(child, &c->children, child_node) {
    seq_putc(s, ',');
    clk_dump_subtree(s, child);
  }
  seq_putc(s, '}');
}

int clk_dump_show(struct seq_file *s, void *data) {
  auto **lists = (struct list_head **)s->private_data;
  // Kept across the lists, so a comma also separates the last root from the first orphan. With no
  // clocks at all the output is {}.
  bool first = true;
  seq_putc(s, '{');
  clk_prepare_lock();
  for (; *lists; lists++) {
    struct clk_core *c;
    list_for_each_entry(c, *lists, child_node) {
      if (!first) seq_putc(s, ',');
      first = false;
      clk_dump_subtree(s, c);
    }
  }
  clk_prepare_unlock();
  seq_puts(s, "}\n");
  return 0;
}
CLK_SHOW_FOPS(clk_dump);

// ---- one clock's files ----

struct clk_flag_name {
  unsigned long flag;
  const char *name;
};
const struct clk_flag_name clk_flag_names[] = {
    {CLK_SET_RATE_GATE, "CLK_SET_RATE_GATE"},
    {CLK_SET_PARENT_GATE, "CLK_SET_PARENT_GATE"},
    {CLK_SET_RATE_PARENT, "CLK_SET_RATE_PARENT"},
    {CLK_IGNORE_UNUSED, "CLK_IGNORE_UNUSED"},
    {CLK_GET_RATE_NOCACHE, "CLK_GET_RATE_NOCACHE"},
    {CLK_SET_RATE_NO_REPARENT, "CLK_SET_RATE_NO_REPARENT"},
    {CLK_GET_ACCURACY_NOCACHE, "CLK_GET_ACCURACY_NOCACHE"},
    {CLK_RECALC_NEW_RATES, "CLK_RECALC_NEW_RATES"},
    {CLK_SET_RATE_UNGATE, "CLK_SET_RATE_UNGATE"},
    {CLK_IS_CRITICAL, "CLK_IS_CRITICAL"},
    {CLK_OPS_PARENT_ENABLE, "CLK_OPS_PARENT_ENABLE"},
    {CLK_DUTY_CYCLE_PARENT, "CLK_DUTY_CYCLE_PARENT"},
};

int clk_flags_show(struct seq_file *s, void *data) {
  auto *core = (struct clk_core *)s->private_data;
  // Bits are cleared from this copy as their names are printed, so what remains afterwards are the
  // bits the table does not know. A flag missing from the table therefore still shows up, as part
  // of a hexadecimal number.
  unsigned long flags = core->flags;
  for (const auto &f : clk_flag_names) {
    if (flags & f.flag) {
      seq_printf(s, "%s\n", f.name);
      flags &= ~f.flag;
    }
  }
  if (flags) seq_printf(s, "0x%lx\n", flags);  // bits without a name
  return 0;
}
CLK_SHOW_FOPS(clk_flags);

// Prints the stored rate and does not ask for a recalculation, unlike the tree files, which call
// clk_core_get_rate_recalc. The two may therefore differ for a clock whose rate changes in
// hardware.
int clk_rate_show(struct seq_file *s, void *data) {
  seq_printf(s, "%llu\n", (unsigned long long)((struct clk_core *)s->private_data)->rate);
  return 0;
}
CLK_SHOW_FOPS(clk_rate);

int clk_min_rate_show(struct seq_file *s, void *data) {
  unsigned long min_rate, max_rate;
  // The limits are gathered under the prepare lock into local variables, so printing can wait
  // until the lock is released.
  clk_prepare_lock();
  clk_core_get_boundaries((struct clk_core *)s->private_data, &min_rate, &max_rate);
  clk_prepare_unlock();
  seq_printf(s, "%lu\n", min_rate);
  return 0;
}
CLK_SHOW_FOPS(clk_min_rate);

int clk_max_rate_show(struct seq_file *s, void *data) {
  unsigned long min_rate, max_rate;
  clk_prepare_lock();
  clk_core_get_boundaries((struct clk_core *)s->private_data, &min_rate, &max_rate);
  clk_prepare_unlock();
  seq_printf(s, "%lu\n", max_rate);
  return 0;
}
CLK_SHOW_FOPS(clk_max_rate);

int clk_duty_cycle_show(struct seq_file *s, void *data) {
  auto *core = (struct clk_core *)s->private_data;
  seq_printf(s, "%u/%u\n", core->duty.num, core->duty.den);
  return 0;
}
CLK_SHOW_FOPS(clk_duty_cycle);

int current_parent_show(struct seq_file *s, void *data) {
  auto *core = (struct clk_core *)s->private_data;
  // A clock that has no parent at the moment, such as an orphan, gives an empty file.
  if (core->parent) seq_printf(s, "%s\n", core->parent->name);
  return 0;
}
CLK_SHOW_FOPS(current_parent);

// Prints one candidate parent, using the registered clock's name when the slot resolves to one and
// otherwise whatever the slot holds to describe it. The caller holds the prepare lock and chooses
// the character that follows.
void possible_parent_show(struct seq_file *s, struct clk_core *core, unsigned int i, char terminator) {
  struct clk_core *parent = clk_core_get_parent_by_index(core, (u8)i);
  const struct clk_parent_slot *slot = &core->parents[i];
  if (parent)
    seq_puts(s, parent->name);
  else if (slot->name)
    seq_puts(s, slot->name);
  else if (slot->fw_name)
    seq_printf(s, "<%s>(fw)", slot->fw_name);
  else if (slot->index < 0)
    seq_puts(s, "(missing)");
  else
    seq_printf(s, "<%d>(index)", slot->index);  // no firmware tree names indices here
  seq_putc(s, terminator);
}

int possible_parents_show(struct seq_file *s, void *data) {
  auto *core = (struct clk_core *)s->private_data;
  clk_prepare_lock();
  // Writing the test as i + 1 < num_parents avoids subtracting from an unsigned count. The last
  // parent is printed separately to end the line, which needs at least one parent;
  // clk_debug_create_one makes this file only for clocks with more than one.
  for (unsigned int i = 0; i + 1 < core->num_parents; i++) possible_parent_show(s, core, i, ' ');
  possible_parent_show(s, core, core->num_parents - 1, '\n');
  clk_prepare_unlock();
  return 0;
}
CLK_SHOW_FOPS(possible_parents);

// Both callers hold clk_debug_lock. The directory is remembered in core->dentry so that
// clk_debug_unregister can remove it later.
void clk_debug_create_one(struct clk_core *core, struct dentry *pdentry) {
  struct dentry *root = debugfs_create_dir(core->name, pdentry);
  core->dentry = root;
  debugfs_create_file("clk_rate", 0444, root, core, &clk_rate_fops);
  debugfs_create_file("clk_min_rate", 0444, root, core, &clk_min_rate_fops);
  debugfs_create_file("clk_max_rate", 0444, root, core, &clk_max_rate_fops);
  // This file and the debugfs_create_u32 ones read the fields straight through their addresses.
  // The core must therefore stay allocated until clk_debug_unregister has removed the directory.
  debugfs_create_ulong("clk_accuracy", 0444, root, &core->accuracy);
  debugfs_create_u32("clk_phase", 0444, root, (u32 *)&core->phase);
  debugfs_create_file("clk_flags", 0444, root, core, &clk_flags_fops);
  debugfs_create_u32("clk_prepare_count", 0444, root, &core->prepare_count);
  debugfs_create_u32("clk_enable_count", 0444, root, &core->enable_count);
  debugfs_create_u32("clk_protect_count", 0444, root, &core->protect_count);
  debugfs_create_u32("clk_notifier_count", 0444, root, &core->notifier_count);
  debugfs_create_file("clk_duty_cycle", 0444, root, core, &clk_duty_cycle_fops);
  if (core->num_parents > 0) debugfs_create_file("clk_parent", 0444, root, core, &current_parent_fops);
  if (core->num_parents > 1)
    debugfs_create_file("clk_possible_parents", 0444, root, core, &possible_parents_fops);
  // The driver's hook runs last, when the directory it may add files to exists.
  if (core->ops->debug_init) core->ops->debug_init(core->hw, core->dentry);
}

int __init clk_debug_init(void) {
  rootdir = debugfs_create_dir("clk", nullptr);
  debugfs_create_file("clk_summary", 0444, rootdir, all_lists, &clk_summary_fops);
  debugfs_create_file("clk_dump", 0444, rootdir, all_lists, &clk_dump_fops);
  debugfs_create_file("clk_orphan_summary", 0444, rootdir, orphan_lists, &clk_summary_fops);
  debugfs_create_file("clk_orphan_dump", 0444, rootdir, orphan_lists, &clk_dump_fops);
  // Walking the list and setting inited happen under one hold of the lock. A clock registered
  // earlier gets its directory from this walk, and one registered later gets it from
  // clk_debug_register, so none is missed or created twice.
  mutex_guard g(&clk_debug_lock);
  struct clk_core *core;
  list_for_each_entry(core, &clk_debug_list, debug_node) clk_debug_create_one(core, rootdir);
  inited = true;
  return 0;
}
late_initcall(clk_debug_init);

} // namespace

void clk_debug_register(struct clk_core *core) {
  mutex_guard g(&clk_debug_lock);
  list_add(&core->debug_node, &clk_debug_list);
  // Before clk_debug_init has run there is no parent directory to use, so the clock just waits on
  // the list.
  if (inited) clk_debug_create_one(core, rootdir);
}

void clk_debug_unregister(struct clk_core *core) {
  mutex_guard g(&clk_debug_lock);
  // The clock leaves the list under the same lock, so a clk_debug_init that runs later will not
  // create a directory for it.
  list_del_init(&core->debug_node);
  debugfs_remove(core->dentry);
  core->dentry = nullptr;
}
