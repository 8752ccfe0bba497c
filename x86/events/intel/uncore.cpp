// The Intel uncore framework: boxes per type and die, pmu registration and
// naming, event initialisation, counter scheduling per box, counting with
// the polling timer, free-running counters and the CPU online/offline
// moves of the owning CPU.
#include "uncore.h"

#include "nolvo/cpuhotplug.h"
#include "nolvo/compiler.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

// Exposes Intel uncore counters as perf pmus: a pmu for each box of a unit type, backed by an
// uncore_box per die. intel_uncore_start lets the model's set-up fill the three type lists, then
// uncore_event_cpu_online allocates the MSR and MMIO boxes and takes references on them, the first
// of which registers the pmu; PCI boxes come from uncore_pci_probe. An event is checked in
// event_init, placed by event_add, which reschedules its whole box, and polled by the box's timer
// while it runs. These steps share the box's event list, active mask and counter tags. Teardown
// drops references before the types and boxes are freed.
struct uncore_unit_type **uncore_msr_uncores;
struct uncore_unit_type **uncore_mmio_uncores;
struct uncore_unit_type **uncore_pci_uncores;
struct pci_extra_dev uncore_extra_pci_dev[UNCORE_MAX_DIES];
struct pci_driver_record *uncore_pci_driver;
// One entry per PCI segment, translating a bus number to a die. Lookup and release take
// pci2phy_map_lock around their walk of this list.
LIST_HEAD(pci2phy_map_head);
DEFINE_MUTEX(pci2phy_map_lock);

namespace {

void *uncore_ioremap(u64 addr, unsigned long size) { return ioremap(addr, size); }
void uncore_iounmap(void *addr) { iounmap(addr); }
const struct uncore_mmio_map_ops uncore_ioremap_ops = {uncore_ioremap, uncore_iounmap};

int uncore_owner_cpu = -1;  // the CPU that owns die 0's boxes, -1 none

// The cast needs the embedded struct pmu to be the first member of struct uncore_pmu;
// uncore_pmu_enable and uncore_pmu_disable depend on the same layout.
struct uncore_pmu *uncore_event_pmu(struct perf_event *event) {
  return reinterpret_cast<struct uncore_pmu *>(event->pmu);
}

// The shared registers trail the structure in the same allocation, so one kfree releases both.
// Zeroed memory gives a reference count, masks and flags that start empty. The cpu of -1 means
// unowned, and uncore_pmu_event_init refuses events on such a box. The caller must still set
// box->pmu, which nearly every other helper follows.
struct uncore_box *uncore_alloc_box(struct uncore_unit_type *type) {
  size_t size = sizeof(struct uncore_box) + (size_t)type->num_shared_regs * sizeof(struct intel_uncore_extra_reg);
  auto *box = static_cast<struct uncore_box *>(kzalloc(size, GFP_KERNEL));
  if (!box) return nullptr;
  for (int i = 0; i < type->num_shared_regs; i++) spin_lock_init(&box->shared_regs[i].lock);
  hrtimer_init(&box->hrtimer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  box->hrtimer.callback = uncore_pmu_hrtimer;
  box->cpu = -1;
  box->die_id = -1;
  box->pci_id = -1;
  box->hrtimer_duration = UNCORE_PMU_HRTIMER_INTERVAL;
  INIT_LIST_HEAD(&box->active_list);
  return box;
}

// The flag makes init_box run once until the matching exit, and lets uncore_box_exit skip a box
// that was never initialised, such as the scratch box of a group check.
void uncore_box_init(struct uncore_box *box) {
  if (!(box->flags & UNCORE_BOX_FLAG_INITIATED)) {
    box->flags |= UNCORE_BOX_FLAG_INITIATED;
    if (box->pmu->type->ops->init_box) box->pmu->type->ops->init_box(box);
  }
}

void uncore_box_exit(struct uncore_box *box) {
  if (box->flags & UNCORE_BOX_FLAG_INITIATED) {
    box->flags &= ~(unsigned long)UNCORE_BOX_FLAG_INITIATED;
    if (box->pmu->type->ops->exit_box) box->pmu->type->ops->exit_box(box);
  }
}

void uncore_pmu_start_hrtimer(struct uncore_box *box) {
  hrtimer_start(&box->hrtimer, box->hrtimer_duration, HRT_REL | HRT_PINNED | HRT_HARD);
}

void uncore_pmu_cancel_hrtimer(struct uncore_box *box) { hrtimer_cancel(&box->hrtimer); }

// The counter and control registers of counter `idx`.
u32 uncore_event_ctl(const struct uncore_box *box, int idx) {
  const struct uncore_unit_type *t = box->pmu->type;
  if (t->access == uncore_access::msr)
    return t->event_ctl + (u32)(t->pair_ctr_ctl ? 2 * idx : idx) + uncore_msr_box_offset(box);
  return t->event_ctl + (u32)((box->flags & UNCORE_BOX_FLAG_CTL_OFFS8) ? 8 * idx : 4 * idx);
}

u32 uncore_perf_ctr(const struct uncore_box *box, int idx) {
  const struct uncore_unit_type *t = box->pmu->type;
  if (t->access == uncore_access::msr)
    return t->perf_ctr + (u32)(t->pair_ctr_ctl ? 2 * idx : idx) + uncore_msr_box_offset(box);
  // Counters outside MSR space are spaced 8 bytes apart whatever the control spacing is, so
  // counter 3 is at +24.
  return t->perf_ctr + (u32)(8 * idx);
}

// The type number in config starts at 1, hence the -1; uncore_pmu_event_init checks type and index
// before calling this. With a counter_offset of 8 and a box_offset of 0x100, counter 2 of box 1 is
// at counter_base + 0x10 + 0x100. A box_offsets table, when present, replaces the multiplication.
u32 uncore_freerunning_counter(const struct uncore_box *box, const struct perf_event *event) {
  const struct uncore_unit_type *t = box->pmu->type;
  const struct freerunning_counters *f = &t->freerunning[uncore_freerunning_type(event->attr.config) - 1];
  u32 idx = uncore_freerunning_idx(event->attr.config);
  u32 pmu_idx = (u32)box->pmu->pmu_idx;
  return f->counter_base + idx * f->counter_offset + (f->box_offsets ? f->box_offsets[pmu_idx] : f->box_offset * pmu_idx);
}

void uncore_assign_hw_event(struct uncore_box *box, struct perf_event *event, int idx) {
  const struct uncore_unit_type *t = box->pmu->type;
  struct x86_hw_event *hwc = &event->x86;
  hwc->counter = idx;
  // Every assignment bumps the counter's tag and the event remembers it. If another event takes
  // the counter in between, the tags differ, and uncore_pmu_event_add reprograms the event even
  // though its counter number is unchanged.
  hwc->prev_tag = ++box->tags[idx];
  if (uncore_pmc_fixed(idx)) {
    u32 off = t->access == uncore_access::msr ? uncore_msr_box_offset(box) : 0;
    hwc->counter_msr = t->fixed_ctr + off;
    hwc->config_msr = t->fixed_ctl + off;
    return;
  }
  hwc->config_msr = uncore_event_ctl(box, idx);
  hwc->counter_msr = uncore_perf_ctr(box, idx);
}

const struct counter_constraint uncore_constraint_fixed = counter_constraint_make(
    ~0ull, ~0ull, 1ull << UNCORE_PMC_IDX_FIXED);
const struct counter_constraint uncore_constraint_empty = {0, 0, 0, 0, 0, 0, 0};

// The order sets the priority: the type's own hook, then its constraint table, then the fixed
// counter, then any general counter. A null from the hook means it imposes nothing and the search
// goes on. The hook may reserve shared filter fields, so a result that is not kept must be
// returned through uncore_put_event_constraint.
const struct counter_constraint *uncore_get_event_constraint(struct uncore_box *box, struct perf_event *event) {
  struct uncore_unit_type *t = box->pmu->type;
  if (t->ops->get_constraint) {
    const struct counter_constraint *c = t->ops->get_constraint(box, event);
    if (c) return c;
  }
  if (t->constraints) {
    const struct counter_constraint *c = counter_constraint_lookup(t->constraints, event->x86.hw_config);
    if (c) return c;
  }
  if ((event->attr.config & 0xFF) == UNCORE_FIXED_EVENT && t->fixed_ctl) return &uncore_constraint_fixed;
  return &t->unconstrainted;
}

void uncore_put_event_constraint(struct uncore_box *box, struct perf_event *event) {
  if (box->pmu->type->ops->put_constraint) box->pmu->type->ops->put_constraint(box, event);
}

// Collects the leader (and its siblings when `dogrp`) into the box; the
// number collected or -EINVAL beyond the box's counters.
int uncore_collect_events(struct uncore_box *box, struct perf_event *leader, bool dogrp) {
  int max_count = uncore_num_counters(box);
  // The fixed counter adds one slot. A box with 4 general counters and a fixed one accepts 5
  // events and refuses the sixth.
  if (box->pmu->type->fixed_ctl) max_count++;
  if (box->n_events >= max_count) return -EINVAL;
  int n = box->n_events;
  // Groups may mix pmus, so a leader or sibling belonging to another pmu is skipped and takes no
  // slot here. n_events is left alone: the caller commits the returned number once scheduling has
  // succeeded.
  if (leader->pmu == &box->pmu->pmu && leader->state >= PERF_STATE_OFF) box->event_list[n++] = leader;
  if (!dogrp) return n;
  struct perf_event *event;
  list_for_each_entry(event, &leader->sibling_list, sibling_entry) {
    if (event->pmu != &box->pmu->pmu || event->state <= PERF_STATE_OFF) continue;
    if (n >= max_count) return -EINVAL;
    box->event_list[n++] = event;
  }
  return n;
}

// Works on die 0's box, the one uncore_box_of also returns. A pmu without a box, or a type without
// the hook, is left as it is.
void uncore_pmu_enable(struct pmu *pmu) {
  auto *upmu = reinterpret_cast<struct uncore_pmu *>(pmu);
  struct uncore_box *box = upmu->boxes[0];
  if (box && upmu->type->ops->enable_box) upmu->type->ops->enable_box(box);
}

void uncore_pmu_disable(struct pmu *pmu) {
  auto *upmu = reinterpret_cast<struct uncore_pmu *>(pmu);
  struct uncore_box *box = upmu->boxes[0];
  if (box && upmu->type->ops->disable_box) upmu->type->ops->disable_box(box);
}

// Checks the event's group on a scratch box, scheduling without assigning
// (every constraint is given back): 0 or -EINVAL.
int uncore_validate_group(struct uncore_pmu *pmu, struct perf_event *event) {
  struct uncore_box *fake = uncore_alloc_box(pmu->type);
  if (!fake) return -ENOMEM;
  fake->pmu = pmu;
  int ret = -EINVAL;
  // The group as it stands is collected first and the new event second, since the event is not yet
  // among the leader's siblings. The null assign array makes uncore_assign_events test the fit
  // without recording counters, so the real box is untouched.
  int n = uncore_collect_events(fake, event->group_leader, true);
  if (n >= 0) {
    fake->n_events = n;
    n = uncore_collect_events(fake, event, false);
    if (n >= 0) {
      fake->n_events = n;
      ret = uncore_assign_events(fake, nullptr, n);
    }
  }
  kfree(fake);
  return ret;
}

// A type may bring a ready-made pmu as a template; otherwise the callbacks of this driver are
// filled in. The registered flag is set on success alone, so uncore_pmu_unregister can be called
// after a failed or repeated teardown without effect.
int uncore_pmu_register(struct uncore_pmu *pmu) {
  const struct uncore_unit_type *t = pmu->type;
  if (t->pmu_template) {
    pmu->pmu = *t->pmu_template;
  } else {
    memset(&pmu->pmu, 0, sizeof(pmu->pmu));
    pmu->pmu.task_ctx_kind = perf_invalid_context;
    pmu->pmu.enable = uncore_pmu_enable;
    pmu->pmu.disable = uncore_pmu_disable;
    pmu->pmu.event_init = uncore_pmu_event_init;
    pmu->pmu.add = uncore_pmu_event_add;
    pmu->pmu.del = uncore_pmu_event_del;
    pmu->pmu.start = uncore_pmu_event_start;
    pmu->pmu.stop = uncore_pmu_event_stop;
    pmu->pmu.read = uncore_pmu_event_read;
    pmu->pmu.capabilities = PERF_PMU_CAP_NO_EXCLUDE;
    pmu->pmu.sysfs_groups = t->attr_groups;
  }
  // A type with a single box drops the index: "imc" becomes uncore_imc, while box 2 of a multi-box
  // "cbox" becomes uncore_cbox_2. An empty name gives plain "uncore", whose format simply ignores
  // the extra argument.
  if (t->num_boxes == 1)
    snprintf(pmu->name, sizeof(pmu->name), t->name[0] ? "uncore_%s" : "uncore", t->name);
  else
    snprintf(pmu->name, sizeof(pmu->name), "uncore_%s_%d", t->name, pmu->pmu_idx);
  int ret = perf_pmu_register(&pmu->pmu, pmu->name, -1);
  if (!ret) pmu->registered = 1;
  return ret;
}

void uncore_pmu_unregister(struct uncore_pmu *pmu) {
  if (!pmu->registered) return;
  perf_pmu_unregister(&pmu->pmu);
  pmu->registered = 0;
}

// A null pmus means the type was never set up or is already freed, so a list that was initialised
// only in part can be handed here whole. The pmu is unregistered before its boxes go, to keep new
// events away from them.
void uncore_free_type(struct uncore_unit_type *type) {
  if (!type->pmus) return;
  for (int i = 0; i < type->num_boxes; i++) {
    struct uncore_pmu *pmu = &type->pmus[i];
    uncore_pmu_unregister(pmu);
    for (int d = 0; d < UNCORE_MAX_DIES; d++) {
      // The timer is embedded in the box, so it must be finished before the memory is freed.
      if (pmu->boxes[d]) hrtimer_cancel(&pmu->boxes[d]->hrtimer);
      kfree(pmu->boxes[d]);
      pmu->boxes[d] = nullptr;
    }
  }
  kfree(type->pmus);
  type->pmus = nullptr;
  kfree(type->topology);
  type->topology = nullptr;
  uncore_type_attrs_exit(type);
}

int uncore_type_init(struct uncore_unit_type *type) {
  auto *pmus = static_cast<struct uncore_pmu *>(kzalloc(sizeof(struct uncore_pmu) * (size_t)type->num_boxes, GFP_KERNEL));
  if (!pmus) return -ENOMEM;
  for (int i = 0; i < type->num_boxes; i++) {
    pmus[i].pmu_idx = i;
    pmus[i].type = type;
  }
  // Stored before the steps that can fail, because uncore_free_type finds what to release through
  // this pointer.
  type->pmus = pmus;
  if (type->get_topology) {
    type->topology = static_cast<u64 *>(kzalloc(sizeof(u64) * UNCORE_MAX_DIES, GFP_KERNEL));
    // The topology is optional: a failed allocation or lookup leaves it null and set-up carries
    // on.
    if (type->topology && type->get_topology(type)) {
      kfree(type->topology);
      type->topology = nullptr;
    }
  }
  int ret = uncore_type_attrs_init(type);
  if (ret) return ret;
  // The default constraint allows each general counter: 4 counters give the mask 0xF.
  type->unconstrainted = counter_constraint_make(0, 0, (1ull << uncore_type_counters(type)) - 1);
  return 0;
}

// Stops at the first failure and leaves the earlier types initialised; the caller is expected to
// pass the same list to uncore_types_exit.
int uncore_types_init(struct uncore_unit_type **types) {
  for (; types && *types; types++) {
    int ret = uncore_type_init(*types);
    if (ret) return ret;
  }
  return 0;
}

void uncore_types_exit(struct uncore_unit_type **types) {
  for (; types && *types; types++) uncore_free_type(*types);
}

// Makes sure every pmu of the types has a box for `die`; -ENOMEM.
int allocate_boxes(struct uncore_unit_type **types, int die) {
  for (; types && *types; types++) {
    struct uncore_unit_type *type = *types;
    for (int i = 0; i < type->num_boxes; i++) {
      struct uncore_pmu *pmu = &type->pmus[i];
      // A box that exists already is kept, so this can run again for each CPU that comes online.
      // After an allocation failure the boxes made so far stay attached to their pmus and are
      // freed with the type.
      if (pmu->boxes[die]) continue;
      struct uncore_box *box = uncore_alloc_box(type);
      if (!box) return -ENOMEM;
      box->pmu = pmu;
      box->die_id = die;
      pmu->boxes[die] = box;
    }
  }
  return 0;
}

// Takes the CPU's reference of a box: the first initialises the box and,
// as the first box of its pmu, registers the pmu.  0, or the registration's
// error with the reference not taken (the box exited again).
int uncore_box_get(struct uncore_box *box) {
  struct uncore_pmu *pmu = box->pmu;
  if (atomic_inc_return(&box->refcnt) > 1) return 0;
  uncore_box_init(box);
  // activeboxes counts the initialised boxes of a pmu, refcnt the CPUs using one box. With two
  // CPUs on one die, refcnt reaches 2 while activeboxes stays 1, and the pmu is registered once.
  if (++pmu->activeboxes > 1) return 0;
  int ret = uncore_pmu_register(pmu);
  if (ret) {
    pmu->activeboxes--;
    atomic_dec(&box->refcnt);
    uncore_box_exit(box);
  }
  return ret;
}

// Drops it: the last reference exits the box and, with its pmu's last box,
// unregisters the pmu.
void uncore_box_put(struct uncore_box *box) {
  if (atomic_dec_return(&box->refcnt)) return;
  uncore_box_exit(box);
  if (--box->pmu->activeboxes == 0) uncore_pmu_unregister(box->pmu);
}

// Drops the CPU's references of the die's boxes of the types, those before
// `stop` only when it is given.
void uncore_boxes_put(struct uncore_unit_type **types, int die, const struct uncore_box *stop) {
  for (; types && *types; types++) {
    for (int i = 0; i < (*types)->num_boxes; i++) {
      struct uncore_box *box = (*types)->pmus[i].boxes[die];
      if (!box) continue;
      // The box that failed has given up its own reference in uncore_box_get, so the walk ends
      // before it. Both walks must visit the types and boxes in the same order for this to undo
      // exactly what was taken.
      if (box == stop) return;
      uncore_box_put(box);
    }
  }
}

// Takes them all, or none: a failure gives back the references taken.
int uncore_boxes_get(struct uncore_unit_type **types, int die) {
  for (struct uncore_unit_type **t = types; t && *t; t++) {
    for (int i = 0; i < (*t)->num_boxes; i++) {
      struct uncore_box *box = (*t)->pmus[i].boxes[die];
      if (!box) continue;
      int ret = uncore_box_get(box);
      if (ret) {
        uncore_boxes_put(types, die, box);
        return ret;
      }
    }
  }
  return 0;
}

// With no old owner there are no events to move, so just the box's CPU is set; going offline uses
// that path too, with -1 as the new CPU. Otherwise the events of a registered pmu are migrated
// before the box records its new owner.
void uncore_change_type_ctx(struct uncore_unit_type *type, int old_cpu, int new_cpu) {
  for (int i = 0; i < type->num_boxes; i++) {
    struct uncore_pmu *pmu = &type->pmus[i];
    struct uncore_box *box = pmu->boxes[0];
    if (!box) continue;
    if (old_cpu < 0) {
      box->cpu = new_cpu;
      continue;
    }
    if (pmu->registered) perf_pmu_migrate_context(&pmu->pmu, old_cpu, new_cpu);
    box->cpu = new_cpu;
  }
}

void uncore_change_context(struct uncore_unit_type **types, int old_cpu, int new_cpu) {
  for (; types && *types; types++) uncore_change_type_ctx(*types, old_cpu, new_cpu);
}

}  // namespace

const struct uncore_mmio_map_ops *uncore_mmio_map = &uncore_ioremap_ops;

void uncore_freerunning_nop(struct uncore_box *, struct perf_event *) {}

// The per-box flag takes precedence over the type's layout. Otherwise a table gives the offset, or
// a fixed stride does: msr_offset 0x10 puts box 3 at 0x30.
u32 uncore_msr_box_offset(const struct uncore_box *box) {
  const struct uncore_unit_type *t = box->pmu->type;
  if (box->flags & UNCORE_BOX_FLAG_CFL8_CBOX_MSR_OFFS) return uncore_cbox7_offset();
  return t->msr_offsets ? t->msr_offsets[box->pmu->pmu_idx] : t->msr_offset * (u32)box->pmu->pmu_idx;
}

bool uncore_mmio_range_ok(struct uncore_box *box, unsigned long offset, unsigned long size) {
  // The offset is tested first so that the unsigned subtraction cannot wrap. With 0x1000 bytes
  // mapped, a 4-byte access at 0xFFC passes, one at 0xFFE has only 2 bytes left and fails, and one
  // at 0x2000 fails the first test.
  if (offset <= box->io_size && box->io_size - offset >= size) return true;
  pr_warn_once("perf uncore: Invalid offset 0x%lx exceeds mapped area of %s.\n", offset, box->pmu->type->name);
  return false;
}

bool uncore_mmio_is_valid_offset(struct uncore_box *box, unsigned long offset) {
  return uncore_mmio_range_ok(box, offset, 4);
}

// A map size of 0 counts as a failure. io_size becomes 0 whenever there is no mapping, which makes
// uncore_mmio_range_ok reject every access of nonzero size.
int uncore_mmio_map_box(struct uncore_box *box, u64 addr) {
  u32 size = box->pmu->type->mmio_map_size;
  box->io_addr = size ? uncore_mmio_map->map(addr, size) : nullptr;
  if (!box->io_addr) {
    box->io_size = 0;
    pr_warn("perf uncore: Failed to ioremap for %s.\n", box->pmu->type->name);
    return -ENOMEM;
  }
  box->io_size = size;
  return 0;
}

// An unmapped box or an offset outside the mapping reads as 0 instead of faulting. The volatile
// access makes the compiler perform a real 32-bit load on each call.
u64 uncore_mmio_read_counter32(struct uncore_box *box, struct perf_event *event) {
  if (!box->io_addr) return 0;
  u32 off = event->x86.counter_msr;
  if (!uncore_mmio_range_ok(box, off, 4)) return 0;
  return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(box->io_addr) + off);
}

struct uncore_box *uncore_box_of(struct uncore_pmu *pmu, int cpu) {
  (void)cpu;  // one processor: every CPU is on die 0
  return pmu->boxes[0];
}

// Gathers a constraint per event, tries to keep every event where it was, and falls back to the
// general scheduler with the smallest and largest constraint weights. A null assign only asks
// whether the events fit. Events below box->n_events are already counting; those from there up to
// n are being added.
int uncore_assign_events(struct uncore_box *box, int assign[], int n) {
  const struct counter_constraint *c;
  u64 used_mask = 0;
  int i, wmin = UNCORE_PMC_IDX_MAX, wmax = 0, ret = 0;
  for (i = 0; i < n; i++) {
    c = uncore_get_event_constraint(box, box->event_list[i]);
    box->event_constraint[i] = c;
    if (c->weight < wmin) wmin = c->weight;
    if (c->weight > wmax) wmax = c->weight;
  }
  // Fast path: each event keeps its previous counter.
  for (i = 0; i < n; i++) {
    struct x86_hw_event *hwc = &box->event_list[i]->x86;
    c = box->event_constraint[i];
    // One event without a usable earlier counter ends the fast path, and the general scheduler
    // then places all n events afresh. A new event carries -1, so adding one normally goes that
    // way; the entries of assign filled so far are overwritten.
    if (hwc->counter == -1 || hwc->counter >= UNCORE_PMC_IDX_MAX) break;
    if (!(c->counters & (1ull << hwc->counter))) break;
    if (used_mask & (1ull << hwc->counter)) break;
    used_mask |= 1ull << hwc->counter;
    if (assign) assign[i] = hwc->counter;
  }
  if (i != n) ret = perf_assign_events(box->event_constraint, n, wmin, wmax, n, assign);
  // A validation gives back every constraint; a failed schedule only those
  // of the events being added: the events already counting keep the
  // filter fields they hold.
  if (!assign || ret) {
    for (i = assign ? box->n_events : 0; i < n; i++) uncore_put_event_constraint(box, box->event_list[i]);
  }
  return ret ? -EINVAL : 0;
}

// Adds the counter's advance since last_raw to event->count. The width depends on the kind of
// counter. A full wrap between two reads cannot be seen, which is why the box timer keeps polling
// while events are active.
void uncore_perf_event_update(struct uncore_box *box, struct perf_event *event) {
  int idx = event->x86.counter;
  const struct uncore_unit_type *t = box->pmu->type;
  int width;
  if (uncore_pmc_freerunning(idx))
    width = (int)t->freerunning[uncore_freerunning_type(event->attr.config) - 1].bits;
  else if (uncore_pmc_fixed(idx))
    width = t->fixed_ctr_bits;
  else
    width = t->perf_ctr_bits;
  // Shifting both values to the top of 64 bits discards the bits above the counter's width. For a
  // 48-bit counter the shift is 16: going from 0xFFFFFFFFFFFF to 1 gives 0x20000 after the
  // subtraction and 2 after shifting back.
  int shift = 64 - width;
  u64 prev, now;
  // The timer can update the same event between the read and the exchange. Losing that race
  // repeats the read with the new last_raw, so the same advance is not added twice.
  do {
    prev = READ_ONCE(event->last_raw);
    now = t->ops->read_counter(box, event);
  } while (!x86_pmu_cmpxchg64(&event->last_raw, prev, now));
  // Uncore counters only count up: the difference is taken modulo the
  // width, so that an advance of more than half the range between two
  // polls is not read as a step backwards.
  u64 delta = ((now << shift) - (prev << shift)) >> shift;
  atomic64_add((s64)delta, &event->count);
}

enum hrtimer_restart uncore_pmu_hrtimer(struct hrtimer *timer) {
  struct uncore_box *box = container_of(timer, struct uncore_box, hrtimer);
  // Letting the timer lapse is fine on an idle box, because the next event to start raises
  // n_active from 0 and arms it again.
  if (!box->n_active || box->cpu != 0) return HRT_NORESTART;  // one CPU: CPU 0 is the current one
  unsigned long flags;
  local_irq_save(flags);
  struct perf_event *event;
  // Free-running events are on the active list and the others in the events array under
  // active_mask, so both are visited. Interrupts are off to keep this CPU from changing either
  // during the walk.
  list_for_each_entry(event, &box->active_list, pmu_entry) uncore_perf_event_update(box, event);
  for (int bit = 0; bit < UNCORE_PMC_IDX_MAX; bit++)
    if (box->active_mask & (1ull << bit)) uncore_perf_event_update(box, box->events[bit]);
  local_irq_restore(flags);
  // Moves the expiry past the current time in whole intervals, so periods missed by a late
  // callback are skipped, not replayed.
  hrtimer_forward(timer, ktime_get(), box->hrtimer_duration);
  return HRT_RESTART;
}

// Moves the event to the box's owning CPU whatever CPU was asked for, and resets its counter
// state. Free-running events get their register here for good; the others get a filtered
// configuration, and their counter comes later from uncore_pmu_event_add.
int uncore_pmu_event_init(struct perf_event *event) {
  if (event->attr.type != (u32)event->pmu->type) return -ENOENT;
  struct uncore_pmu *pmu = uncore_event_pmu(event);
  struct x86_hw_event *hwc = &event->x86;
  // Uncore events count system-wide on one CPU and never sample.
  if (event->attr.sample_interval || event->cpu < 0) return -EINVAL;
  struct uncore_box *box = uncore_box_of(pmu, event->cpu);
  if (!box || box->cpu < 0) return -EINVAL;
  event->cpu = box->cpu;
  event->event_traits |= PERF_EV_READ_ANY_PKG;
  hwc->counter = -1;
  // No counter tag is expected to match this value, so the event is seen as unplaced until
  // uncore_assign_hw_event gives it a tag.
  hwc->prev_tag = ~0ull;
  hwc->extra_reg.slot = EXTRA_REG_NONE;
  hwc->extra_reg.allocated = false;
  hwc->extra_reg.held = 0;
  hwc->branch_reg.slot = EXTRA_REG_NONE;
  hwc->branch_reg.allocated = false;
  const struct uncore_unit_type *t = pmu->type;
  u64 config = event->attr.config;
  int ret = 0;
  if (uncore_is_freerunning_event(config)) {
    unsigned int grp = uncore_freerunning_type(config);
    if (!grp || (int)grp > t->num_freerunning_types) return -EINVAL;
    if (uncore_freerunning_idx(config) >= t->freerunning[grp - 1].num_counters) return -EINVAL;
    hwc->counter = UNCORE_PMC_IDX_FREERUNNING;
    hwc->counter_msr = uncore_freerunning_counter(box, event);
    hwc->hw_config = 0;
    return 0;
  }
  if ((config & 0xFF) == UNCORE_FIXED_EVENT) {
    if (!t->fixed_ctl) return -EINVAL;
    if (t->single_fixed && pmu->pmu_idx > 0) return -EINVAL;
    hwc->hw_config = 0;
  } else {
    // A type of free-running counters only has no general control
    // registers: its general counters would be programmed at register 0 + i.
    if (!t->event_ctl) return -EINVAL;
    // Drops the config bits the type does not define. event_mask_ext covers the upper half, so an
    // extension of 0x1 lets config bit 32 through.
    hwc->hw_config = config & (t->event_mask | ((u64)t->event_mask_ext << 32));
    if (t->ops->hw_config) {
      ret = t->ops->hw_config(box, event);
      if (ret) return ret;
    }
  }
  // Only an event joining an existing group needs the check that all members fit the box together;
  // a leader has no companions yet.
  if (event->group_leader != event) ret = uncore_validate_group(pmu, event);
  return ret;
}

void uncore_pmu_event_start(struct perf_event *event, int flags) {
  (void)flags;
  struct uncore_box *box = uncore_box_of(uncore_event_pmu(event), event->cpu);
  int idx = event->x86.counter;
  if (idx == -1 || idx >= UNCORE_PMC_IDX_MAX) return;
  if (uncore_pmc_freerunning(idx)) {
    // An event that is not stopped is already on the active list, and adding it twice would
    // corrupt the list.
    if (!(event->hw_state & PERF_HES_STOPPED)) return;
    event->hw_state = 0;
    list_add_tail(&event->pmu_entry, &box->active_list);
    event->last_raw = box->pmu->type->ops->read_counter(box, event);
    if (box->n_active++ == 0) uncore_pmu_start_hrtimer(box);
    return;
  }
  event->hw_state = 0;
  box->events[idx] = event;
  box->n_active++;
  box->active_mask |= 1ull << idx;
  // The starting value is read before the counter is enabled, so counts left over from earlier use
  // are not credited to this event.
  event->last_raw = box->pmu->type->ops->read_counter(box, event);
  box->pmu->type->ops->enable_event(box, event);
  // The timer runs exactly while the box has active events: the first to start arms it and the
  // last to stop cancels it.
  if (box->n_active == 1) uncore_pmu_start_hrtimer(box);
}

void uncore_pmu_event_stop(struct perf_event *event, int flags) {
  struct uncore_box *box = uncore_box_of(uncore_event_pmu(event), event->cpu);
  int idx = event->x86.counter;
  if (uncore_pmc_freerunning(idx)) {
    if (event->hw_state & PERF_HES_STOPPED) return;  // not on the active list
    event->hw_state = PERF_HES_STOPPED | PERF_HES_UPTODATE;
    list_del(&event->pmu_entry);
    if (--box->n_active == 0) uncore_pmu_cancel_hrtimer(box);
    if (flags & PERF_EF_UPDATE) uncore_perf_event_update(box, event);
    return;
  }
  // The lower bound keeps an unplaced event, whose counter is -1, from reaching the shift. An
  // event stopped earlier has lost its mask bit and skips the hardware step, so n_active drops
  // once per start.
  if (idx >= 0 && idx < UNCORE_PMC_IDX_MAX && (box->active_mask & (1ull << idx))) {
    box->pmu->type->ops->disable_event(box, event);
    box->active_mask &= ~(1ull << idx);
    box->events[idx] = nullptr;
    event->hw_state |= PERF_HES_STOPPED;
    if (--box->n_active == 0) uncore_pmu_cancel_hrtimer(box);
  }
  // The up-to-date flag means the final value is already folded in. Reading again later could pick
  // up counts of another event that has since received the counter.
  if ((flags & PERF_EF_UPDATE) && !(event->hw_state & PERF_HES_UPTODATE)) {
    uncore_perf_event_update(box, event);
    event->hw_state |= PERF_HES_UPTODATE;
  }
}

// Adding one event may move others, so the work goes in a fixed order: schedule all, stop those
// that move, then assign and start. Stopping first matters because one event's new counter may be
// another's old one. A failed schedule returns before n_events changes, leaving the running events
// as they were.
int uncore_pmu_event_add(struct perf_event *event, int flags) {
  struct uncore_box *box = uncore_box_of(uncore_event_pmu(event), event->cpu);
  if (!box) return -ENODEV;
  struct x86_hw_event *hwc = &event->x86;
  if (uncore_pmc_freerunning(hwc->counter)) {
    event->hw_state = PERF_HES_STOPPED | PERF_HES_UPTODATE;
    if (flags & PERF_EF_START) uncore_pmu_event_start(event, 0);
    return 0;
  }
  int n = uncore_collect_events(box, event, false);
  if (n < 0) return n;
  event->hw_state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
  // PERF_HES_ARCH marks an event that must get a counter but not run; the last loop assigns it and
  // skips its start.
  if (!(flags & PERF_EF_START)) event->hw_state |= PERF_HES_ARCH;
  int assign[UNCORE_PMC_IDX_MAX];
  int ret = uncore_assign_events(box, assign, n);
  if (ret) return ret;
  // Stop the events whose counter moved.
  for (int i = 0; i < box->n_events; i++) {
    struct perf_event *e = box->event_list[i];
    struct x86_hw_event *h = &e->x86;
    if (h->counter == assign[i] && h->prev_tag == box->tags[assign[i]]) continue;
    if (e->hw_state & PERF_HES_STOPPED) e->hw_state |= PERF_HES_ARCH;  // stays stopped once moved
    uncore_pmu_event_stop(e, PERF_EF_UPDATE);
  }
  // Give the moved and new events their counters.
  for (int i = 0; i < n; i++) {
    struct perf_event *e = box->event_list[i];
    struct x86_hw_event *h = &e->x86;
    if (h->counter != assign[i] || h->prev_tag != box->tags[assign[i]])
      uncore_assign_hw_event(box, e, assign[i]);
    else if (i < box->n_events)
      continue;
    if (e->hw_state & PERF_HES_ARCH) continue;
    uncore_pmu_event_start(e, 0);
  }
  // Committed last, since both loops use the old number to tell existing events from new ones.
  box->n_events = n;
  return 0;
}

void uncore_pmu_event_del(struct perf_event *event, int flags) {
  (void)flags;
  struct uncore_box *box = uncore_box_of(uncore_event_pmu(event), event->cpu);
  // The stop must come while the event still holds its counter, for the final read to reach the
  // right register.
  uncore_pmu_event_stop(event, PERF_EF_UPDATE);
  // Free-running events never enter event_list and keep the counter set at initialisation, so they
  // can be added again as they are.
  if (uncore_pmc_freerunning(event->x86.counter)) return;
  for (int i = 0; i < box->n_events; i++) {
    if (event != box->event_list[i]) continue;
    uncore_put_event_constraint(box, event);
    // Closes the gap, moving events and constraints together because both arrays are indexed
    // alike: removing B from A, B, C leaves A, C.
    for (++i; i < box->n_events; i++) {
      box->event_list[i - 1] = box->event_list[i];
      box->event_constraint[i - 1] = box->event_constraint[i];
    }
    --box->n_events;
    break;
  }
  event->x86.counter = -1;
  event->x86.prev_tag = ~0ull;
}

void uncore_pmu_event_read(struct perf_event *event) {
  struct uncore_box *box = uncore_box_of(uncore_event_pmu(event), event->cpu);
  uncore_perf_event_update(box, event);
}

int uncore_cpumask_show(char *buf, size_t size) {
  if (uncore_owner_cpu < 0) return snprintf(buf, size, "\n");
  return snprintf(buf, size, "%d\n", uncore_owner_cpu);
}

// Takes the CPU's references on the MSR and MMIO boxes, all or none, then claims ownership if no
// CPU has it. The pmus are registered before an owner is set; until then event initialisation
// fails because box->cpu is -1. PCI boxes are not referenced here, as each lives from probe to
// remove, but they do receive the owner.
int uncore_event_cpu_online(unsigned int cpu) {
  int ret = allocate_boxes(uncore_msr_uncores, 0);
  if (!ret) ret = allocate_boxes(uncore_mmio_uncores, 0);
  if (ret) return ret;
  ret = uncore_boxes_get(uncore_msr_uncores, 0);
  if (ret) return ret;
  ret = uncore_boxes_get(uncore_mmio_uncores, 0);
  if (ret) {
    uncore_boxes_put(uncore_msr_uncores, 0, nullptr);
    return ret;
  }
  if (uncore_owner_cpu >= 0) return 0;
  uncore_owner_cpu = (int)cpu;
  uncore_change_context(uncore_msr_uncores, -1, (int)cpu);
  uncore_change_context(uncore_mmio_uncores, -1, (int)cpu);
  uncore_change_context(uncore_pci_uncores, -1, (int)cpu);
  return 0;
}

// A CPU that is not the owner just drops its references. The owner first marks the boxes unowned,
// so no new event can be initialised on them.
int uncore_event_cpu_offline(unsigned int cpu) {
  if (uncore_owner_cpu == (int)cpu) {
    // One processor: no other CPU of the die takes over; the boxes become unowned.
    uncore_owner_cpu = -1;
    uncore_change_context(uncore_msr_uncores, -1, -1);
    uncore_change_context(uncore_mmio_uncores, -1, -1);
    uncore_change_context(uncore_pci_uncores, -1, -1);
  }
  uncore_boxes_put(uncore_msr_uncores, 0, nullptr);
  uncore_boxes_put(uncore_mmio_uncores, 0, nullptr);
  return 0;
}

// ---- configuration-space boxes -----------------------------------------------------------------

struct pci2phy_map *__find_pci2phy_map(int segment) {
  struct pci2phy_map *map;
  list_for_each_entry(map, &pci2phy_map_head, list) if (map->segment == segment) return map;
  map = static_cast<struct pci2phy_map *>(kzalloc(sizeof(*map), GFP_KERNEL));
  if (!map) return nullptr;
  map->segment = segment;
  for (int &die : map->pbus_to_dieid) die = -1;
  list_add_tail(&map->list, &pci2phy_map_head);
  return map;
}

// Gives -1 both for a segment without a map and for a bus whose die was not recorded;
// uncore_pci_probe turns either into -ENODEV.
int uncore_pcibus_to_dieid(struct pci_bus *bus) {
  int die = -1;
  mutex_lock(&pci2phy_map_lock);
  struct pci2phy_map *map;
  list_for_each_entry(map, &pci2phy_map_head, list) {
    if (map->segment == pci_domain_nr(bus)) {
      die = map->pbus_to_dieid[bus->number];
      break;
    }
  }
  mutex_unlock(&pci2phy_map_lock);
  return die;
}

void uncore_free_pcibus_map(void) {
  mutex_lock(&pci2phy_map_lock);
  while (!list_empty(&pci2phy_map_head)) {
    struct pci2phy_map *map = list_first_entry(&pci2phy_map_head, struct pci2phy_map, list);
    list_del(&map->list);
    kfree(map);
  }
  mutex_unlock(&pci2phy_map_lock);
}

namespace {

int uncore_nr_types(struct uncore_unit_type **types) {
  int n = 0;
  while (types && types[n]) n++;
  return n;
}

// The driver data of the table entry naming the device's id, slot and
// function, or 0 when none does.
unsigned long uncore_pci_find_full_data(const struct pci_dev *pdev) {
  const struct pci_id_entry *ids = uncore_pci_driver ? uncore_pci_driver->id_table : nullptr;
  for (; ids && ids->vendor; ids++) {
    if (ids->vendor != pdev->vendor || ids->device != pdev->device) continue;
    unsigned long data = ids->driver_value;
    if (data > 0xFFFF && UNCORE_PCI_DEV_DEV(data) == PCI_SLOT(pdev->devfn) &&
        UNCORE_PCI_DEV_FUNC(data) == PCI_FUNC(pdev->devfn))
      return data;
  }
  return 0;
}

}  // namespace

// Finds the die from the bus and the type and box from the id entry's data, then creates the box.
// Unlike the MSR and MMIO boxes, it has no CPU reference count: the bound device keeps it alive
// until uncore_pci_remove.
int uncore_pci_probe(struct pci_dev *pdev, const struct pci_id_entry *id) {
  int die = uncore_pcibus_to_dieid(pdev->bus);
  if (die < 0 || die >= UNCORE_MAX_DIES) return -ENODEV;
  unsigned long data = id->driver_value;
  // Data above 0xFFFF also encodes a slot and function. Several table entries can share a device
  // id, so the entry passed in may describe a different function and the table is searched again
  // for the exact one.
  if (data > 0xFFFF) {
    data = uncore_pci_find_full_data(pdev);
    if (!data) return -ENODEV;
  }
  unsigned int type_idx = UNCORE_PCI_DEV_TYPE(data), idx = UNCORE_PCI_DEV_IDX(data);
  if (type_idx == UNCORE_EXTRA_PCI_DEV) {
    if ((int)idx >= UNCORE_EXTRA_PCI_DEV_MAX) return -ENODEV;
    uncore_extra_pci_dev[die].dev[idx] = pdev;
    // Extra devices have no box. The null driver data is how uncore_pci_remove recognises them and
    // clears their slot instead of freeing a box.
    dev_set_drvdata(&pdev->dev, nullptr);
    return 0;
  }
  if ((int)type_idx >= uncore_nr_types(uncore_pci_uncores)) return -ENODEV;
  struct uncore_unit_type *type = uncore_pci_uncores[type_idx];
  if (!type->pmus || (int)idx >= type->num_boxes) return -ENODEV;
  struct uncore_pmu *pmu = &type->pmus[idx];
  if (pmu->boxes[die]) return -EINVAL;  // the box has its device already
  struct uncore_box *box = uncore_alloc_box(type);
  if (!box) return -ENOMEM;
  box->pmu = pmu;
  box->die_id = die;
  box->pci_dev = pdev;
  // While the driver is first being registered no CPU owns the boxes, so this is -1 until
  // uncore_event_cpu_online hands out the owner. A device probed later gets the owner at once.
  box->cpu = uncore_owner_cpu;
  uncore_box_init(box);
  pmu->boxes[die] = box;
  dev_set_drvdata(&pdev->dev, box);
  // The box is fully set up and published before the pmu is registered, because events may arrive
  // as soon as registration succeeds. A failure undoes these steps and frees the box.
  if (++pmu->activeboxes > 1) return 0;
  int ret = uncore_pmu_register(pmu);
  if (ret) {
    pmu->activeboxes--;
    pmu->boxes[die] = nullptr;
    dev_set_drvdata(&pdev->dev, nullptr);
    uncore_box_exit(box);
    kfree(box);
  }
  return ret;
}

void uncore_pci_remove(struct pci_dev *pdev) {
  auto *box = static_cast<struct uncore_box *>(dev_get_drvdata(&pdev->dev));
  if (!box) {
    for (auto &extra : uncore_extra_pci_dev)
      for (struct pci_dev *&dev : extra.dev)
        if (dev == pdev) dev = nullptr;
    return;
  }
  struct uncore_pmu *pmu = box->pmu;
  dev_set_drvdata(&pdev->dev, nullptr);
  pmu->boxes[box->die_id] = nullptr;
  if (--pmu->activeboxes == 0) uncore_pmu_unregister(pmu);
  hrtimer_cancel(&box->hrtimer);
  uncore_box_exit(box);
  kfree(box);
}

namespace {

// Registers the driver of the model's PCI types; 0 or an error (the types
// are then left out).
int uncore_pci_init(void) {
  if (!uncore_pci_driver) return -ENODEV;
  int ret = uncore_types_init(uncore_pci_uncores);
  if (!ret) {
    uncore_pci_driver->name = "intel_uncore";
    uncore_pci_driver->probe = uncore_pci_probe;
    uncore_pci_driver->remove = uncore_pci_remove;
    ret = pci_register_driver(uncore_pci_driver);
    if (!ret) return 0;
  }
  uncore_types_exit(uncore_pci_uncores);
  uncore_free_pcibus_map();
  return ret;
}

// The driver goes first: unregistering it removes the bound devices, and uncore_pci_remove still
// uses the pmus that uncore_types_exit frees.
void uncore_pci_exit(void) {
  if (uncore_pci_driver && uncore_pci_uncores) pci_unregister_driver(uncore_pci_driver);
  uncore_types_exit(uncore_pci_uncores);
  uncore_free_pcibus_map();
  memset(uncore_extra_pci_dev, 0, sizeof(uncore_extra_pci_dev));
  uncore_pci_driver = nullptr;
}

}  // namespace

const struct uncore_model_row *uncore_model_lookup(u8 model) {
  for (int i = 0; i < uncore_model_table_size; i++)
    if (uncore_model_table[i].model == model) return &uncore_model_table[i];
  return nullptr;
}

int intel_uncore_init(void) {
  u32 r[4];
  x86_pmu_cpuid(1, 0, r);
  // The model's high digit comes from the extended field. An eax of 0x906EA gives family 6, base
  // model 0xE and extended model 9, so model 0x9E.
  unsigned int family = (r[0] >> 8) & 0xF, model = (r[0] >> 4) & 0xF;
  if (family == 0xF) family += (r[0] >> 20) & 0xFF;
  if (family >= 6) model |= ((r[0] >> 16) & 0xF) << 4;
  x86_pmu_cpuid(1, 0, r);
  if (family != 6 || (r[2] & (1u << 31))) return -ENODEV;  // no uncore under a hypervisor
  x86_pmu_cpuid(0, 0, r);
  if (r[1] != 0x756E6547 || r[3] != 0x49656E69 || r[2] != 0x6C65746E) return -ENODEV;  // "GenuineIntel"
  return intel_uncore_start(uncore_model_lookup((u8)model));
}

// Tries each access method on its own: one whose types cannot be initialised is dropped and the
// rest carry on. The result is -ENODEV only when no list remains. The CPU is brought online last,
// once the lists are final.
int intel_uncore_start(const struct uncore_model_row *row) {
  if (!row) return -ENODEV;
  uncore_msr_uncores = uncore_mmio_uncores = uncore_pci_uncores = nullptr;
  if (row->msr_init && row->msr_init() == 0 && uncore_types_init(uncore_msr_uncores)) {
    uncore_types_exit(uncore_msr_uncores);
    uncore_msr_uncores = nullptr;
  }
  // A server model's PCI set-up builds the bus-to-die map and gives its
  // types and driver; the client models' selects the memory controller,
  // whose box is reached through its mapping and kept like an MMIO box.
  uncore_pci_driver = nullptr;
  if (row->pci_init && row->pci_init() == 0) {
    if (uncore_pci_uncores) {
      if (uncore_pci_init()) {
        uncore_pci_uncores = nullptr;
        uncore_pci_driver = nullptr;
      }
    } else if (uncore_types_init(uncore_mmio_uncores)) {
      uncore_types_exit(uncore_mmio_uncores);
      uncore_mmio_uncores = nullptr;
    }
  } else {
    uncore_pci_uncores = nullptr;
    uncore_pci_driver = nullptr;
    uncore_free_pcibus_map();
  }
  if (row->mmio_init && row->mmio_init() == 0 && uncore_types_init(uncore_mmio_uncores)) {
    uncore_types_exit(uncore_mmio_uncores);
    uncore_mmio_uncores = nullptr;
  }
  if (!uncore_msr_uncores && !uncore_mmio_uncores && !uncore_pci_uncores) return -ENODEV;
  int ret = uncore_event_cpu_online(0);
  // A failed online step has returned its references and set no owner, so the exit skips the
  // offline step and just frees the drivers and types.
  if (ret) intel_uncore_exit();
  return ret;
}

// The owner's references go first, which exits the boxes and unregisters their pmus while the
// types still exist. Clearing the lists at the end makes a second call find nothing to free.
void intel_uncore_exit(void) {
  if (uncore_owner_cpu >= 0) uncore_event_cpu_offline((unsigned int)uncore_owner_cpu);
  uncore_pci_exit();
  uncore_types_exit(uncore_msr_uncores);
  uncore_types_exit(uncore_mmio_uncores);
  uncore_msr_uncores = uncore_mmio_uncores = uncore_pci_uncores = nullptr;
}

namespace {

constexpr int CPUHP_AP_PERF_X86_UNCORE_ONLINE = 165;

// The boot set-up: the one CPU is online already, so the hot-plug state is
// registered without running its start-up again.
int intel_uncore_boot(void) {
  if (intel_uncore_init()) return 0;
  int ret = __cpuhp_setup_state(CPUHP_AP_PERF_X86_UNCORE_ONLINE, "perf/x86/intel/uncore:online", false,
                                uncore_event_cpu_online, uncore_event_cpu_offline, false);
  if (ret < 0) intel_uncore_exit();
  return 0;
}

}  // namespace

device_initcall(intel_uncore_boot);
