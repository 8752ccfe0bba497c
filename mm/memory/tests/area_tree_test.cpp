// Tests of the area set: a long random run of insertions, removals,
// splits, merges and adjustments checked against a model after every step
// (list and tree order, the count, every subtree gap, highest_end, the
// file tree, lookups and both free-range searches), then tables for the
// searches, lookups, the lookup cache, merge refusals, the adjustment's
// remove modes, splitting and the interval trees.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/rbtree.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "test_space.h"

using namespace test_space;

namespace {

// RW and RO differ in VM_WRITE alone. That single bit is enough for a merge to be refused, which
// op_merge and t_merge_refusals rely on.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long P = PAGE_SIZE;
// The searches return an address or a negative errno cast to unsigned long, so the models return
// this same value and the two results can be compared directly.
constexpr unsigned long NOMEM = (unsigned long)-ENOMEM;

// The generator starts from a constant and is shared by the random run and t_file_tree, so the
// numbers one test draws depend on how many were drawn before it.
struct ktest_rng rng = {0x2545f491};
// n must not be 0, since it is the divisor. Callers return early or add 1 where a count could be
// empty, as op_remove does with no areas.
u32 rnd_below(u32 n) { return ktest_rng_next(&rng) % n; }

// ---- structure checks ------------------------------------------------------------

// The largest gap of a subtree, checking every node's stored value on the way.
unsigned long check_gaps(struct ktest *t, struct rb_tree_node *rb, bool *ok) {
  if (!rb) return 0;
  struct vm_area_struct *a = rb_entry(rb, struct vm_area_struct, tree_node);
  // Starts from the node's own gap and raises it to the larger of the two maxima recomputed below.
  // A wrong stored value in a child therefore neither hides nor causes a mismatch here.
  unsigned long max = area_gap(a);
  unsigned long l = check_gaps(t, rb->left, ok), r = check_gaps(t, rb->right, ok);
  if (l > max) max = l;
  if (r > max) max = r;
  // ok doubles as a latch: after the first mismatch the rest of the tree is walked silently.
  // check_space passes in a value that may already be false, and then no gap is reported at all.
  if (a->subtree_gap != max && *ok) {
    KT_FAIL(t, "area %lx-%lx: subtree_gap %lx, want %lx", a->start, a->end, a->subtree_gap, max);
    *ok = false;
  }
  return max;
}

// The largest last page index of a file-tree subtree, checked likewise.
unsigned long check_file_tree(struct ktest *t, struct rb_tree_node *rb, bool *ok, int *count) {
  if (!rb) return 0;
  (*count)++;
  struct vm_area_struct *a = rb_entry(rb, struct vm_area_struct, file_tree_node);
  // Last page indices are inclusive, so an area of 4 pages at index 10 contributes 13. An empty
  // subtree returns 0, which cannot raise an unsigned maximum.
  unsigned long max = vma_last_pgoff(a);
  unsigned long l = check_file_tree(t, rb->left, ok, count), r = check_file_tree(t, rb->right, ok, count);
  if (l > max) max = l;
  if (r > max) max = r;
  if (a->file_tree_last != max && *ok) {
    KT_FAIL(t, "file area %lx-%lx: file_tree_last %lu, want %lu", a->start, a->end, a->file_tree_last, max);
    *ok = false;
  }
  return max;
}

// List and tree in step, in order, counted, with right gaps and highest_end.
bool check_space(struct ktest *t, struct mm_struct *mm) {
  int n = 0;
  struct vm_area_struct *prev = nullptr;
  // rb advances in lockstep with the list walk. A tree with too few nodes makes rb null while an
  // area remains and fails inside the loop; one with too many leaves rb non-null after it.
  struct rb_tree_node *rb = rb_first(&mm->area_tree);
  for (struct vm_area_struct *a = mm->first_area; a; prev = a, a = a->next_area, n++) {
    // Neighbours may touch, because ends are exclusive: prev->end == a->start passes and only a
    // larger prev->end is an overlap. Empty areas are rejected as well.
    if (a->prev_area != prev || a->start >= a->end || (prev && prev->end > a->start) || a->owner_mm != mm) {
      KT_FAIL(t, "list broken at area %d (%lx-%lx)", n, a->start, a->end);
      return false;
    }
    if (rb != &a->tree_node) {
      KT_FAIL(t, "tree order differs from the list at area %d", n);
      return false;
    }
    rb = rb_next(rb);
  }
  if (rb) {
    KT_FAIL(t, "tree holds more areas than the list");
    return false;
  }
  bool ok = KT_EXPECT_EQ(t, mm->area_count, n);
  // highest_end is the end of the last area in the list, or 0 for an empty space. The &= does not
  // short-circuit, so a wrong count and a wrong end are both reported.
  ok &= KT_EXPECT_EQ(t, mm->highest_end, prev ? prev->end : 0ul);
  check_gaps(t, mm->area_tree.node, &ok);
  return ok;
}

// The file tree holds exactly the file areas, with right maxima.
bool check_file_areas(struct ktest *t, struct mm_struct *mm, struct test_file *f) {
  // Three counts must agree: file areas in the list, nodes met by walking the tree directly, and
  // areas returned by the iterator. This presumes that every file area of mm maps f and that no
  // other space does.
  int want = 0, in_tree = 0, found = 0;
  for (struct vm_area_struct *a = mm->first_area; a; a = a->next_area) want += a->file != nullptr;
  bool ok = true;
  check_file_tree(t, f->mapping.map_tree.root.node, &ok, &in_tree);
  ok &= KT_EXPECT_EQ(t, in_tree, want);
  // The cached leftmost node must follow each insertion and removal. In an empty tree both sides
  // are null.
  ok &= KT_EXPECT_TRUE(t, f->mapping.map_tree.leftmost == rb_first(&f->mapping.map_tree.root));
  struct vm_area_struct *a;
  // The range 0 to ULONG_MAX overlaps every area, so an area the iterator skips here points at its
  // descent through file_tree_last or its step to the next node.
  file_tree_foreach(a, &f->mapping.map_tree, 0, ULONG_MAX) {
    ok &= KT_EXPECT_TRUE(t, a->file == &f->file && a->owner_mm == mm);
    found++;
  }
  ok &= KT_EXPECT_EQ(t, found, want);
  return ok;
}

// ---- the model ---------------------------------------------------------------------

constexpr unsigned long BASE = 0x10000000;
// With 4 KiB pages the span is 16 MiB, from 0x10000000 up to 0x11000000. It is small enough that
// random areas often collide, touch and leave short gaps.
constexpr unsigned long SPAN_PAGES = 4096;
constexpr unsigned long LIMIT = BASE + SPAN_PAGES * P;
// model_insert does not check this bound. t_random_run keeps to it by removing an area once more
// than 592 are held, and a single operation adds at most one.
constexpr int MAX_AREAS = 600;

struct model_area {
  unsigned long start, end, flags, pgoff;
  bool file;
};
// Entries 0 to n-1 are sorted by start and do not overlap, so entry i stands for the i-th area of
// the mm's list. Each operation must keep this true, as the checks and the gap scans index by it.
struct model {
  model_area a[MAX_AREAS];
  int n;
};
model m;

// Both ranges are half-open, so a range that starts exactly where an area ends is free.
bool model_free(unsigned long start, unsigned long end) {
  for (int i = 0; i < m.n; i++)
    if (m.a[i].start < end && m.a[i].end > start) return false;
  return true;
}
// Shifts larger entries up from the top until x fits. Callers pass a range that overlaps no entry,
// so equal starts do not arise.
void model_insert(const model_area &x) {
  int i = m.n;
  while (i > 0 && m.a[i - 1].start > x.start) {
    m.a[i] = m.a[i - 1];
    i--;
  }
  m.a[i] = x;
  m.n++;
}
// The source and destination overlap, hence memmove. Erasing the last entry moves 0 bytes. Later
// entries drop by one index, so indices and references past i name other areas afterwards.
void model_erase(int i) {
  memmove(&m.a[i], &m.a[i + 1], (size_t)(m.n - i - 1) * sizeof(m.a[0]));
  m.n--;
}

bool check_against_model(struct ktest *t, struct mm_struct *mm) {
  int i = 0;
  for (struct vm_area_struct *a = mm->first_area; a; a = a->next_area, i++) {
    // The bound on i comes first so that a surplus area is reported and not compared with a stale
    // entry. Flags and offsets must match exactly, which catches a split or merge that got the
    // range right but the contents wrong.
    if (i >= m.n || a->start != m.a[i].start || a->end != m.a[i].end || a->flags != m.a[i].flags ||
        (a->file != nullptr) != m.a[i].file || a->file_pgoff != m.a[i].pgoff) {
      KT_FAIL(t, "area %d is %lx-%lx flags %lx pgoff %lx, the model says otherwise", i, a->start, a->end,
              a->flags, a->file_pgoff);
      return false;
    }
  }
  return KT_EXPECT_EQ(t, i, m.n);
}

// The searches as linear scans over the model's gaps (no stacks in the run).
bool search_lengths(const struct unmapped_area_request *r, unsigned long *length, unsigned long *low,
                    unsigned long *high) {
  // The length is padded by the mask so that a gap found for it still fits after alignment moves
  // the address. A sum that wraps means no gap can do.
  if (__builtin_add_overflow(r->length, r->align_mask, length)) return false;
  if (r->high_limit < *length) return false;
  *high = r->high_limit - *length;
  // high is the largest start a gap may have and low the smallest end. low_limit <= high also
  // means that low_limit + length cannot exceed high_limit, so low does not wrap. Limits
  // 0x10012000 and 0x20000000 with padded length 0x5000 give low 0x10017000 and high 0x1fffb000.
  if (r->low_limit > *high) return false;
  *low = r->low_limit + *length;
  return true;
}

unsigned long model_lowest(const struct unmapped_area_request *r) {
  unsigned long length, low, high, gap_start = 0;
  if (!search_lengths(r, &length, &low, &high)) return NOMEM;
  bool found = false;
  for (int i = 0; i < m.n && !found; i++) {
    // The gap below the first area counts from address 0. Gaps are visited upwards, so once one
    // starts above high, so do the rest and the scan can give up.
    unsigned long gs = i ? m.a[i - 1].end : 0, ge = m.a[i].start;
    if (gs > high) return NOMEM;
    if (ge >= low && ge > gs && ge - gs >= length) {
      gap_start = gs;
      found = true;
    }
  }
  // No gap between areas fits, so the open space after the last area is tried. It has no upper end
  // and only its start is tested; with no areas it begins at 0.
  if (!found) {
    gap_start = m.n ? m.a[m.n - 1].end : 0;
    if (gap_start > high) return NOMEM;
  }
  if (gap_start < r->low_limit) gap_start = r->low_limit;
  // Rounds up to the next address whose bits under the mask equal the offset. From 0x10010000 with
  // mask 0xf000 and offset 0x3000 this gives 0x10013000. The step is at most align_mask, which the
  // padded length has reserved.
  return gap_start + ((r->align_offset - gap_start) & r->align_mask);
}

unsigned long model_highest(const struct unmapped_area_request *r) {
  unsigned long length, low, high, gap_end = 0;
  if (!search_lengths(r, &length, &low, &high)) return NOMEM;
  // The space above the last area is the highest candidate. If it starts at or below high, it wins
  // outright and the range ends at high_limit.
  unsigned long top = m.n ? m.a[m.n - 1].end : 0;
  if (top <= high) {
    gap_end = r->high_limit;
  } else {
    bool found = false;
    for (int i = m.n - 1; i >= 0 && !found; i--) {
      unsigned long gs = i ? m.a[i - 1].end : 0, ge = m.a[i].start;
      // Gaps are visited downwards here, so once one ends below low, the remaining ones do too.
      if (ge < low) return NOMEM;
      if (gs <= high && ge > gs && ge - gs >= length) {
        gap_end = ge;
        found = true;
      }
    }
    if (!found) return NOMEM;
  }
  if (gap_end > r->high_limit) gap_end = r->high_limit;
  // The real length is subtracted, not the padded one; the padding is used up by rounding down. An
  // end of 0x20000000 with length 0x2000 gives 0x1fffe000, and mask 0x3000 lowers that to
  // 0x1fffc000.
  gap_end -= r->length;
  return gap_end - ((gap_end - r->align_offset) & r->align_mask);
}

// ---- the random run ------------------------------------------------------------------

struct run_state {
  struct ktest *t;
  struct mm_struct *mm;
  struct test_file *f;
};

// Finds the area for model entry i through find_vma, so each operation also exercises the lookup.
// On null the caller returns with the model unchanged, and the recorded failure ends the run.
struct vm_area_struct *area_at(run_state &s, int i) {
  struct vm_area_struct *a = find_vma(s.mm, m.a[i].start);
  if (!a || a->start != m.a[i].start) {
    KT_FAIL(s.t, "find_vma(%lx) misses the area there", m.a[i].start);
    return nullptr;
  }
  return a;
}

// Three in four areas are RW, so neighbours often agree on flags and merges have a fair chance,
// while RO areas keep producing refusals.
unsigned long pick_flags() { return rnd_below(4) ? RW : RO; }

void op_insert(run_state &s) {
  unsigned long pages = 1 + rnd_below(32);
  // The start is drawn so that the whole range stays below LIMIT whatever its length. The range
  // may overlap existing areas on purpose: the model then decides whether add_area must succeed or
  // refuse.
  unsigned long start = BASE + rnd_below((u32)(SPAN_PAGES - pages)) * P, end = start + pages * P;
  bool file = !rnd_below(4);
  // A file area gets a random page index below 1000, while an anonymous one gets its address in
  // pages, the value that op_merge later expects to continue.
  model_area x = {start, end, pick_flags(), file ? rnd_below(1000) : start >> PAGE_SHIFT, file};
  struct vm_area_struct *a = add_area(s.mm, start, end, x.flags, file ? s.f : nullptr, x.pgoff);
  if (model_free(start, end)) {
    if (KT_EXPECT_TRUE(s.t, a != nullptr)) model_insert(x);
  } else {
    KT_EXPECT_TRUE(s.t, a == nullptr);
  }
}

void op_remove(run_state &s) {
  if (!m.n) return;
  int i = (int)rnd_below((u32)m.n);
  struct vm_area_struct *a = area_at(s, i);
  if (!a) return;
  u64 seq = s.mm->area_seq;
  remove_area(s.mm, a);
  // A removal must advance area_seq by exactly one; op_adjust holds the areas absorbed by an
  // adjustment to the same count.
  KT_EXPECT_EQ(s.t, s.mm->area_seq, seq + 1);
  model_erase(i);
}

void op_split(run_state &s) {
  if (!m.n) return;
  int i = (int)rnd_below((u32)m.n);
  unsigned long pages = (m.a[i].end - m.a[i].start) >> PAGE_SHIFT;
  if (pages < 2) return;
  struct vm_area_struct *a = area_at(s, i);
  if (!a) return;
  // The split point lies from 1 to pages - 1 pages into the area, so both halves keep at least one
  // page.
  unsigned long addr = m.a[i].start + (1 + rnd_below((u32)pages - 1)) * P;
  // below chooses whether the new object takes the lower or the upper half. The model records
  // ranges, not objects, so its update is the same for both.
  int below = (int)rnd_below(2);
  if (!KT_EXPECT_EQ(s.t, vm_area_split(s.mm, a, addr, below), 0)) return;
  // The upper half is copied before the entry is cut, so it keeps the old end, flags and file. Its
  // page index advances by the length of the lower half.
  model_area upper = m.a[i];
  upper.start = addr;
  upper.pgoff += (addr - m.a[i].start) >> PAGE_SHIFT;
  m.a[i].end = addr;
  model_insert(upper);
}

bool compatible(const model_area &x, unsigned long flags, bool file) { return x.flags == flags && x.file == file; }

// Takes a free range touching area i above or below, asks for a merge, and predicts from the model
// which neighbours should join it. If none should, the range is mapped as an area of its own.
void op_merge(run_state &s) {
  if (!m.n) return;
  int i = (int)rnd_below((u32)m.n);
  const model_area &x = m.a[i];
  unsigned long len = (1 + rnd_below(8)) * P, addr, end;
  if (rnd_below(2)) {
    addr = x.end;
    unsigned long limit = i + 1 < m.n ? m.a[i + 1].start : LIMIT;
    // The range is clipped at the next area or at LIMIT. When clipped to the next area it touches
    // both neighbours, which is how three-way merges come about.
    end = addr + len < limit ? addr + len : limit;
  } else {
    end = x.start;
    unsigned long limit = i ? m.a[i - 1].end : BASE;
    addr = end - len > limit && end - len < end ? end - len : limit;
  }
  if (end <= addr) return;
  unsigned long pglen = (end - addr) >> PAGE_SHIFT;
  // One time in three the flags are drawn afresh, and may still come out equal to x's. The flags
  // and the file property are copied out here because later model updates can move the entry x
  // refers to.
  unsigned long flags = rnd_below(3) ? x.flags : pick_flags();
  bool file = x.file;
  unsigned long pgoff;
  // The index is chosen to continue x: after its last page, or pglen before its first. A file area
  // at index 5 cannot be extended down by 8 pages, as that would fall before page 0, so the step
  // is dropped.
  if (!file)
    pgoff = addr >> PAGE_SHIFT;
  else if (addr == x.end)
    pgoff = x.pgoff + ((x.end - x.start) >> PAGE_SHIFT);
  else if (x.pgoff >= pglen)
    pgoff = x.pgoff - pglen;
  else
    return;

  // The expected outcome.
  int pi = -1, ni = -1;
  // Looks up the areas touching each end of the range. One of them is area i; the other end may
  // touch nothing and leave its index at -1, which both lambdas reject.
  for (int k = 0; k < m.n; k++) {
    if (m.a[k].end == addr) pi = k;
    if (m.a[k].start == end) ni = k;
  }
  // The predecessor can take the range only if its page indices run straight into it: 4 pages from
  // index 40 need pgoff 44.
  auto after_ok = [&](int k) {
    return k >= 0 && compatible(m.a[k], flags, file) &&
           m.a[k].pgoff + ((m.a[k].end - m.a[k].start) >> PAGE_SHIFT) == pgoff;
  };
  auto before_ok = [&](int k) { return k >= 0 && compatible(m.a[k], flags, file) && m.a[k].pgoff == pgoff + pglen; };

  struct vm_area_struct *prev;
  struct vm_area_struct *next = vm_area_find_with_previous(s.mm, addr, &prev);
  // The range is a hole, so the first area ending above addr must start at or after end.
  KT_EXPECT_TRUE(s.t, !next || next->start >= end);
  struct vm_area_struct *got =
      vm_area_merge(s.mm, prev, addr, end, flags, nullptr, file ? &s.f->file : nullptr, pgoff);

  unsigned long want_start = 0;
  // The predecessor takes precedence. If the successor fits too, all three become one area and its
  // entry goes. The successor grows downwards, with a new start and page index, only when the
  // predecessor does not fit.
  if (after_ok(pi)) {
    want_start = m.a[pi].start;
    if (before_ok(ni)) {
      m.a[pi].end = m.a[ni].end;
      model_erase(ni);
    } else {
      m.a[pi].end = end;
    }
  } else if (before_ok(ni)) {
    m.a[ni].start = addr;
    m.a[ni].pgoff = pgoff;
    want_start = addr;
  }
  // 0 can stand for "no merge expected" because every area in the run starts at BASE or above.
  if (!want_start) {
    KT_EXPECT_TRUE(s.t, got == nullptr);
    // Map it on its own, as a mapping call would.
    if (add_area(s.mm, addr, end, flags, file ? s.f : nullptr, pgoff)) model_insert({addr, end, flags, pgoff, file});
    return;
  }
  // Comparing the start is enough to tell which neighbour grew. The full shape is compared by
  // check_against_model at the end of the step.
  if (KT_EXPECT_TRUE(s.t, got != nullptr)) KT_EXPECT_EQ(s.t, got->start, want_start);
}

// Draws one of six boundary changes and returns without acting when the layout does not allow it.
// x and n are references into the model array, so they are updated before model_erase shifts the
// entries.
void op_adjust(run_state &s) {
  if (!m.n) return;
  int i = (int)rnd_below((u32)m.n);
  struct vm_area_struct *v = area_at(s, i);
  if (!v) return;
  model_area &x = m.a[i];
  bool has_next = i + 1 < m.n, has_next2 = i + 2 < m.n;
  unsigned long next_start = has_next ? m.a[i + 1].start : LIMIT;
  unsigned long prev_end = i ? m.a[i - 1].end : BASE;
  // Only the file property must match, not flags or page indices: vm_area_adjust is called
  // directly here, without the compatibility tests of a merge, and the surviving area keeps its
  // own flags.
  auto same_kind = [&](int k) { return k < m.n && m.a[k].file == x.file; };
  unsigned long pages = (x.end - x.start) >> PAGE_SHIFT;

  switch (rnd_below(6)) {
  case 0: {  // move the boundary with an adjacent next area
    if (!has_next || next_start != x.end || !same_kind(i + 1)) return;
    model_area &n = m.a[i + 1];
    unsigned long span = (n.end - x.start) >> PAGE_SHIFT;
    // The new boundary lies at least one page inside the combined span, so neither area becomes
    // empty. The area passed last to vm_area_adjust is the one that grows.
    unsigned long b = x.start + (1 + rnd_below((u32)span - 1)) * P;
    if (b == x.end) return;
    struct vm_area_struct *nv = v->next_area;
    KT_EXPECT_EQ(s.t, vm_area_adjust(v, x.start, b, x.pgoff, nullptr, b > x.end ? v : nv), 0);
    // The arithmetic is signed because the boundary can move either way. Moving it down 2 pages
    // turns a next area at index 50 into one at 48.
    n.pgoff = (unsigned long)((long)n.pgoff + ((long)b - (long)x.end) / (long)P);
    x.end = b;
    n.start = b;
    break;
  }
  case 1: {  // grow the end into free space
    if (next_start <= x.end) return;
    // The growth can reach next_start exactly. The two areas then touch but remain separate, since
    // an adjustment does not merge them.
    unsigned long e = x.end + (1 + rnd_below((u32)((next_start - x.end) >> PAGE_SHIFT))) * P;
    KT_EXPECT_EQ(s.t, vm_area_adjust(v, x.start, e, x.pgoff, nullptr, v), 0);
    x.end = e;
    break;
  }
  case 2: {  // grow the start down into free space
    if (prev_end >= x.start) return;
    unsigned long d = (1 + rnd_below((u32)((x.start - prev_end) >> PAGE_SHIFT))) * P;
    // The page index falls with the start, so an area mapping the file near its beginning cannot
    // grow down past page 0.
    if (x.pgoff < (d >> PAGE_SHIFT)) return;
    KT_EXPECT_EQ(s.t, vm_area_adjust(v, x.start - d, x.end, x.pgoff - (d >> PAGE_SHIFT), nullptr, v), 0);
    x.start -= d;
    x.pgoff -= d >> PAGE_SHIFT;
    break;
  }
  case 3: {  // shrink the last area
    // With no area after it, the shortened end is also the new highest_end, which check_space
    // verifies after the step.
    if (has_next || pages < 2) return;
    unsigned long e = x.start + (1 + rnd_below((u32)pages - 1)) * P;
    KT_EXPECT_EQ(s.t, vm_area_adjust(v, x.start, e, x.pgoff, nullptr, v), 0);
    x.end = e;
    break;
  }
  case 4: {  // absorb the next area, or the next two
    bool two = has_next2 && rnd_below(2) && same_kind(i + 2);
    if (!has_next || !same_kind(i + 1)) return;
    // The absorbed areas need not touch x: the new end is that of the last one absorbed, so holes
    // in between are swallowed too.
    int last = two ? i + 2 : i + 1;
    u64 seq = s.mm->area_seq;
    KT_EXPECT_EQ(s.t, vm_area_adjust(v, x.start, m.a[last].end, x.pgoff, nullptr, v), 0);
    KT_EXPECT_EQ(s.t, s.mm->area_seq, seq + (two ? 2 : 1));
    x.end = m.a[last].end;
    model_erase(i + 1);
    // The same index is erased twice because the first removal moved the second absorbed area down
    // to i + 1.
    if (two) model_erase(i + 1);
    break;
  }
  case 5: {  // fold into the adjacent next area
    // The next area survives and takes over x's range, so its index drops by x's length: 2 pages
    // folded into an area at 102 give 100. An index smaller than that length would go below 0, so
    // the case is skipped.
    if (!has_next || next_start != x.end || !same_kind(i + 1) || m.a[i + 1].pgoff < pages) return;
    model_area &n = m.a[i + 1];
    KT_EXPECT_EQ(s.t, vm_area_adjust(v, x.start, n.end, n.pgoff - pages, nullptr, v->next_area), 0);
    n.start = x.start;
    n.pgoff -= pages;
    // Must come last: erasing i shifts the next area's entry into its place, and x and n no longer
    // name the areas they did.
    model_erase(i);
    break;
  }
  }
}

void check_lookups_and_searches(run_state &s) {
  // find_vma at a random address against the model.
  unsigned long addr = BASE - 4 * P + rnd_below((u32)(SPAN_PAGES + 8)) * P + rnd_below(4096);
  int want = -1;
  for (int i = 0; i < m.n; i++) {
    // find_vma answers with the first area that ends above addr, which may begin above it too. The
    // address is drawn from 4 pages below BASE to just under 4 above LIMIT, so both edges are
    // covered.
    if (m.a[i].end > addr) {
      want = i;
      break;
    }
  }
  struct vm_area_struct *a = find_vma(s.mm, addr);
  if (want < 0)
    KT_EXPECT_TRUE(s.t, a == nullptr);
  else if (KT_EXPECT_TRUE(s.t, a != nullptr))
    KT_EXPECT_EQ(s.t, a->start, m.a[want].start);

  static const unsigned long masks[] = {0, 0xffff, 0x3fffff};
  struct unmapped_area_request r;
  // One request in eight has length 0, leaving the alignment slack as the whole padded length.
  // Clearing the sub-page bits gives masks of 0, 0xf000 and 0x3ff000.
  r.length = rnd_below(8) ? (1 + rnd_below(64)) * P : 0;
  r.align_mask = masks[rnd_below(3)] & PAGE_MASK;
  r.align_offset = (rnd_below(1024) * P) & r.align_mask;
  r.low_limit = BASE - 16 * P + rnd_below((u32)SPAN_PAGES) * P;
  // The window can be empty or shorter than the padded length, so the refusals of search_lengths
  // are compared as well as the successes.
  r.high_limit = r.low_limit + rnd_below((u32)SPAN_PAGES + 64) * P;
  // The request names no address space, so this relies on the as_owner that t_random_run holds for
  // the whole run.
  KT_EXPECT_EQ(s.t, unmapped_area_lowest(&r), model_lowest(&r));
  KT_EXPECT_EQ(s.t, unmapped_area_highest(&r), model_highest(&r));

  // A file query against the areas that map the file.
  unsigned long first = rnd_below(1100), last = first + rnd_below(64);
  int want_count = 0, count = 0;
  for (int i = 0; i < m.n; i++)
    if (m.a[i].file && m.a[i].pgoff <= last &&
        m.a[i].pgoff + ((m.a[i].end - m.a[i].start) >> PAGE_SHIFT) - 1 >= first)
      want_count++;
  struct vm_area_struct *f;
  file_tree_foreach(f, &s.f->mapping.map_tree, first, last) count++;
  KT_EXPECT_EQ(s.t, count, want_count);
}

void t_random_run(struct ktest *t) {
  static struct mm_struct mm;
  static struct test_file f;
  space_init(&mm);
  file_init(&f);
  // The model is global, so it has to be emptied together with the fresh space, or the first
  // comparison would fail.
  m.n = 0;
  as_owner owner(&mm);
  run_state s = {t, &mm, &f};

  for (int step = 0; step < 4000; step++) {
    int failures = t->failures;
    u32 op = rnd_below(100);
    // Below 4 areas an insertion is forced whatever was drawn, so that the other operations have
    // neighbours to work on. Otherwise the shares are 30 insert, 12 remove, 15 split, 20 merge and
    // 23 adjust in a hundred.
    if (op < 30 || m.n < 4)
      op_insert(s);
    else if (op < 42)
      op_remove(s);
    else if (op < 57)
      op_split(s);
    else if (op < 77)
      op_merge(s);
    else
      op_adjust(s);
    if (m.n > MAX_AREAS - 8) op_remove(s);
    // The order matters: the later checks walk the list that check_space has just validated, and
    // the short-circuit skips them if it is broken. The lookups run only on a structure that
    // passed all three.
    bool ok = check_space(t, &mm) && check_against_model(t, &mm) && check_file_areas(t, &mm, &f);
    if (ok) check_lookups_and_searches(s);
    // Stops at the first failing step, since the space and the model may differ from then on and
    // later reports would be noise. The op printed is the number drawn, even where an insertion
    // was forced.
    if (t->failures != failures) {
      KT_FAIL(t, "the run stops at step %d (op %u)", step, op);
      break;
    }
  }
  ktest_note("random run ended with %d areas", mm.area_count);
  space_teardown(&mm);
  KT_EXPECT_EQ(t, mm.area_count, 0);
  KT_EXPECT_TRUE(t, mm.first_area == nullptr && mm.area_tree.node == nullptr);
  // Teardown must also take the file areas out of the file's tree, not just out of the space.
  KT_EXPECT_TRUE(t, f.mapping.map_tree.root.node == nullptr);
}

// ---- lookups ---------------------------------------------------------------------------

void t_find_vma(struct ktest *t) {
  static struct mm_struct mm;
  space_init(&mm);
  struct vm_area_struct *prev;
  KT_EXPECT_TRUE(t, find_vma(&mm, 0x1000) == nullptr);
  KT_EXPECT_TRUE(t, vm_area_find_with_previous(&mm, 0x1000, &prev) == nullptr && prev == nullptr);

  struct vm_area_struct *a = add_area(&mm, 0x10000000, 0x10004000, RW);
  struct vm_area_struct *b = add_area(&mm, 0x10010000, 0x10011000, RW);
  KT_ASSERT_TRUE(t, a && b);
  // Both lookups must agree on the first area ending above the address; prev is the area before
  // that answer, or the last area when there is none.
  struct {
    unsigned long addr;
    struct vm_area_struct *want, *want_prev;
  } cases[] = {
      {0x0, a, nullptr},          // below everything: the first area
      {0x10000000, a, nullptr},   // its first byte
      {0x10003fff, a, nullptr},   // its last byte
      {0x10004000, b, a},         // its end: in the hole, the next area
      {0x1000c123, b, a},         // inside the hole
      {0x10010fff, b, a},
      {0x10011000, nullptr, b},   // past the last area: none, prev is the last
      {0xbfffffff, nullptr, b},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, find_vma(&mm, c.addr), c.want);
    KT_EXPECT_EQ(t, vm_area_find_with_previous(&mm, c.addr, &prev), c.want);
    KT_EXPECT_EQ(t, prev, c.want_prev);
  }
  space_teardown(&mm);
}

void t_lookup_cache(struct ktest *t) {
  static struct mm_struct mm, other;
  space_init(&mm);
  space_init(&other);
  // a and b share a cache slot (16 MiB apart); c takes another (4 MiB from a).
  struct vm_area_struct *a = add_area(&mm, 0x10000000, 0x10001000, RW);
  struct vm_area_struct *b = add_area(&mm, 0x11000000, 0x11001000, RW);
  struct vm_area_struct *c = add_area(&mm, 0x10400000, 0x10401000, RW);
  struct vm_area_struct *d = add_area(&mm, 0x20000000, 0x20001000, RW);
  KT_ASSERT_TRUE(t, a && b && c && d);
  // These two checks guard the assumption the rest of the test is built on. If the slot
  // calculation changes, they fail here and explain the later failures.
  KT_EXPECT_EQ(t, area_cache_slot(0x10000000), area_cache_slot(0x11000000));
  KT_EXPECT_NE(t, area_cache_slot(0x10000000), area_cache_slot(0x10400000));
  {
    as_owner owner(&mm);
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&mm, 0x10000000) == nullptr);  // empty
    KT_EXPECT_EQ(t, find_vma(&mm, 0x10000000), a);
    KT_EXPECT_EQ(t, find_vma(&mm, 0x10400000), c);
    KT_EXPECT_EQ(t, vma_lookup_cache_find(&mm, 0x10000800), a);  // hits, both kept
    KT_EXPECT_EQ(t, vma_lookup_cache_find(&mm, 0x10400800), c);
    // 0x10001000 is a's exclusive end. find_vma would answer c, the next area up, but the cache
    // may answer only with an area that contains the address.
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&mm, 0x10001000) == nullptr);  // in a hole
    KT_EXPECT_EQ(t, find_vma(&mm, 0x11000000), b);  // takes a's slot
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&mm, 0x10000000) == nullptr);
    KT_EXPECT_EQ(t, vma_lookup_cache_find(&mm, 0x11000000), b);
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&other, 0x11000000) == nullptr);  // another space
    // Any removal empties the cache, even of areas that stay.
    remove_area(&mm, d);
    // Neither b nor c was removed, yet both entries must be gone. The find_vma that follows walks
    // the tree again and refills the slot.
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&mm, 0x11000000) == nullptr);
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&mm, 0x10400000) == nullptr);
    KT_EXPECT_EQ(t, find_vma(&mm, 0x11000000), b);
    KT_EXPECT_EQ(t, vma_lookup_cache_find(&mm, 0x11000000), b);
  }
  {
    // A kernel thread borrowing the space never fills or hits the cache.
    as_owner owner(&mm, true);
    KT_EXPECT_EQ(t, find_vma(&mm, 0x10000000), a);
    KT_EXPECT_TRUE(t, vma_lookup_cache_find(&mm, 0x10000000) == nullptr);
    bool empty = true;
    for (auto *slot : current_task->area_cache) empty &= slot == nullptr;
    KT_EXPECT_TRUE(t, empty);
  }
  space_teardown(&mm);
}

// ---- free-range searches -------------------------------------------------------------------

void t_gap_searches(struct ktest *t) {
  static struct mm_struct mm;
  space_init(&mm);
  // The guard gap can be set on the command line, so the layout and the expected results are
  // computed from it and hold for each configured value.
  const unsigned long guard = stack_guard_gap;
  // [0x10000000, 0x10010000) [0x10020000, 0x10030000), a stack at
  // 0x10040000 + guard + 2 pages, and a stack starting closer to 0 than
  // the guard gap.
  KT_ASSERT_TRUE(t, add_area(&mm, 0x10000000, 0x10010000, RW));
  KT_ASSERT_TRUE(t, add_area(&mm, 0x10020000, 0x10030000, RW));
  // The usable gap below this stack runs from 0x10030000 to stack - guard, which is 0x10042000. A
  // length of 0x12000 fills it exactly, and 0x13000 has to go above the stack.
  unsigned long stack = 0x10040000 + guard + 2 * P;
  KT_ASSERT_TRUE(t, add_area(&mm, stack, stack + 4 * P, RW | VM_GROWSDOWN));
  // Half the guard gap, rounded down to a page: with a 16-page guard it is 0x8000. Subtracting the
  // whole guard from such a start would go below 0, so the usable start has to stop at 0.
  const unsigned long low_stack = (guard / 2) & PAGE_MASK;
  KT_ASSERT_TRUE(t, add_area(&mm, low_stack, low_stack + 0x10000, RW | VM_GROWSDOWN));
  as_owner owner(&mm);
  const unsigned long top = stack + 4 * P;

  // Each case runs the same request through both searches; lowest and highest are the two expected
  // addresses, or NOMEM. They coincide where just one position fits.
  struct search_case {
    const char *what;
    unsigned long length, low, high, mask, offset;
    unsigned long lowest, highest;
  } cases[] = {
      {"low limit inside a gap", 2 * P, 0x10012000, 0x20000000, 0, 0, 0x10012000, 0x1fffe000},
      {"aligned low limit", 2 * P, 0x10012000, 0x20000000, 0x3000, 0, 0x10014000, 0x1fffc000},
      {"alignment with an offset", P, 0x10010000, 0x10020000, 0xf000, 0x3000, 0x10013000, 0x10013000},
      {"a gap just big enough", 0x10000, 0x10000000, 0x10030000, 0, 0, 0x10010000, 0x10010000},
      {"too small with the alignment slack", 0x10000, 0x10000000, 0x10030000, 0x1000, 0, NOMEM, NOMEM},
      // The gap below the stack ends where its guard begins.
      {"up to the stack's guard", 0x12000, 0x10030000, stack, 0, 0, 0x10030000, 0x10030000},
      {"never into the guard", 0x13000, 0x10030000, 0x10200000, 0, 0, top, 0x101ed000},
      // A stack that starts below the guard gap leaves nothing usable below it.
      {"usable start 0", P, 0, low_stack, 0, 0, NOMEM, NOMEM},
      {"alignment only, high below the mask", 0, 0, 0xfff, 0x1000, 0, NOMEM, NOMEM},
      {"alignment only", 0, 0x10010000, 0x10020000, 0x1000, 0, 0x10010000, 0x10020000},
      {"low above high", P, 0x20000000, 0x10000000, 0, 0, NOMEM, NOMEM},
      {"length above high", 0x3000, 0, 0x2000, 0, 0, NOMEM, NOMEM},
      {"length overflows with the mask", 0xfffff000, 0, 0xfffff000, 0x2000, 0, NOMEM, NOMEM},
  };
  for (const auto &c : cases) {
    struct unmapped_area_request r = {c.length, c.low, c.high, c.mask, c.offset};
    unsigned long lo = unmapped_area_lowest(&r), hi = unmapped_area_highest(&r);
    if (lo != c.lowest || hi != c.highest)
      KT_FAIL(t, "%s: lowest %lx highest %lx, want %lx %lx", c.what, lo, hi, c.lowest, c.highest);
    // A second check, independent of the table: the lowest answer must lie wholly inside the
    // limits. Error values are skipped, as they are not addresses.
    if (!IS_ERR_VALUE(lo)) KT_EXPECT_TRUE(t, lo + c.length <= c.high && lo >= c.low);
  }
  space_teardown(&mm);
}

// "stack_guard_gap=" is taken only when its whole value is a number of pages.
void t_guard_gap_option(struct ktest *t) {
  const char *opt = saved_cmdline ? strstr(saved_cmdline, "stack_guard_gap=") : nullptr;
  unsigned long want = STACK_GUARD_GAP_DEFAULT;
  if (opt) {
    const char *v = opt + strlen("stack_guard_gap=");
    unsigned long pages = 0;
    // An empty value does not count as a number, so "stack_guard_gap=" keeps the default.
    bool number = *v && *v != ' ';
    for (; *v && *v != ' '; v++) {
      // One non-digit rejects the whole value: "16x" gives the default, not 16 pages. The digits
      // gathered so far are then ignored, whereas a plain 16 gives 0x10000 bytes.
      if (*v < '0' || *v > '9') number = false;
      pages = pages * 10 + (unsigned long)(*v - '0');
    }
    if (number) want = pages << PAGE_SHIFT;
  }
  KT_EXPECT_EQ(t, stack_guard_gap, want);
}

// ---- merging --------------------------------------------------------------------------------

const struct vm_operations_struct closing_ops = {nullptr, [](struct vm_area_struct *) {}};

void t_merge_refusals(struct ktest *t) {
  static struct mm_struct mm;
  static struct test_file f, g;
  file_init(&f);
  file_init(&g);
  struct merge_case {
    const char *what;
    unsigned long prev_flags, flags;
    bool prev_file, file_g, closing;
    long pgoff_skew;
    bool merges;
  } cases[] = {
      {"same flags", RW, RW, false, false, false, 0, true},
      {"other flags", RW, RO, false, false, false, 0, false},
      {"a special flag", RW | VM_IO, RW | VM_IO, false, false, false, 0, false},
      {"mixed map", RW | VM_MIXEDMAP, RW | VM_MIXEDMAP, false, false, false, 0, false},
      {"a close operation", RW, RW, true, false, true, 0, false},
      {"same file", RW, RW, true, false, false, 0, true},
      {"another file", RW, RW, true, true, false, 0, false},
      {"offsets that do not continue", RW, RW, true, false, false, 1, false},
  };
  for (const auto &c : cases) {
    space_init(&mm);
    struct vm_area_struct *p = add_area(&mm, 0x10000000, 0x10004000, c.prev_flags, c.prev_file ? &f : nullptr, 40);
    KT_ASSERT_TRUE(t, p != nullptr);
    if (c.closing) p->ops = &closing_ops;
    struct file *file = !c.prev_file ? nullptr : c.file_g ? &g.file : &f.file;
    // The area covers 4 pages, so the range after it continues at file page 44, or at 0x10004 for
    // anonymous memory, whose index is the address in pages. The skew of 1 breaks that continuity.
    unsigned long pgoff = (c.prev_file ? 44 : 0x10004) + (unsigned long)c.pgoff_skew;
    struct vm_area_struct *got = vm_area_merge(&mm, p, 0x10004000, 0x10006000, c.flags, nullptr, file, pgoff);
    if ((got == p) != c.merges) KT_FAIL(t, "%s: merge gave %p, want %s", c.what, got, c.merges ? "prev" : "none");
    // A refusal must leave the area as it was, so its end is checked in both outcomes.
    KT_EXPECT_EQ(t, p->end, c.merges ? 0x10006000ul : 0x10004000ul);
    KT_EXPECT_TRUE(t, check_space(t, &mm));
    // Puts the file areas' usual operations back, so that the teardown does not run with the
    // test's stub.
    if (c.closing) p->ops = &file_area_ops;
    space_teardown(&mm);
  }
}

void t_merge_both_neighbours(struct ktest *t) {
  static struct mm_struct mm;
  // prev [A, B) and next [C, D) with anon_vmas X and Y; the range [B, C)
  // joins both only when their anon_vmas are equal or one is missing.
  struct neighbour_case {
    const char *what;
    bool prev_anon, next_anon, same;
    bool absorbs;
  } cases[] = {
      {"no anon_vmas", false, false, false, true},
      {"prev only", true, false, false, true},
      {"next only", false, true, false, true},
      {"two different", true, true, false, false},
  };
  for (const auto &c : cases) {
    space_init(&mm);
    struct vm_area_struct *p = add_area(&mm, 0x10000000, 0x10002000, RW);
    struct vm_area_struct *n = add_area(&mm, 0x10004000, 0x10006000, RW);
    KT_ASSERT_TRUE(t, p && n);
    if (c.prev_anon) KT_ASSERT_EQ(t, anon_root_prepare(p), 0);
    if (c.next_anon) KT_ASSERT_EQ(t, anon_root_prepare(n), 0);
    int count = mm.area_count;
    struct vm_area_struct *got = vm_area_merge(&mm, p, 0x10002000, 0x10004000, RW, nullptr, nullptr, 0x10002);
    // The predecessor takes the range in all four cases. Conflicting anon_vmas stop only the
    // absorption of the successor, which then stays as a separate area touching it at 0x10004000.
    KT_EXPECT_EQ(t, got, p);
    KT_EXPECT_EQ(t, p->end, c.absorbs ? 0x10006000ul : 0x10004000ul);
    KT_EXPECT_EQ(t, mm.area_count, c.absorbs ? count - 1 : count);
    if (c.absorbs && c.next_anon && !c.prev_anon) KT_EXPECT_TRUE(t, p->anon_root != nullptr);  // lent by next
    if (!KT_EXPECT_TRUE(t, check_space(t, &mm))) KT_FAIL(t, "case %s", c.what);
    space_teardown(&mm);
  }

  // Merging in front of next: next grows down over the range.
  space_init(&mm);
  // The predecessor is RO and cannot take an RW range, which leaves the successor. It grows down
  // by 2 pages and its index drops from 0x10004 to 0x10002.
  struct vm_area_struct *p = add_area(&mm, 0x10000000, 0x10002000, RO);
  struct vm_area_struct *n = add_area(&mm, 0x10004000, 0x10006000, RW);
  KT_ASSERT_TRUE(t, p && n);
  KT_EXPECT_EQ(t, vm_area_merge(&mm, p, 0x10002000, 0x10004000, RW, nullptr, nullptr, 0x10002), n);
  KT_EXPECT_EQ(t, n->start, 0x10002000ul);
  KT_EXPECT_EQ(t, n->file_pgoff, 0x10002ul);
  KT_EXPECT_TRUE(t, check_space(t, &mm));
  space_teardown(&mm);
}

// ---- adjusting and splitting ----------------------------------------------------------------

void t_adjust_remove_modes(struct ktest *t) {
  static struct mm_struct mm;
  static struct test_file f;
  struct mode_case {
    const char *what;
    int expand;             // 0: the area itself, 1: next
    unsigned long new_end;  // in pages from 0x10000000
    int removed;
    unsigned long survivor_start, survivor_end, survivor_pgoff;
  } cases[] = {
      {"mode 1: absorbs next", 0, 4, 1, 0x10000000, 0x10004000, 100},
      {"mode 2: absorbs next and the one after", 0, 6, 2, 0x10000000, 0x10006000, 100},
      {"mode 3: folded into next", 1, 4, 1, 0x10000000, 0x10004000, 100},
  };
  for (const auto &c : cases) {
    space_init(&mm);
    file_init(&f);
    // V [0, 2) N [2, 4) N2 [4, 6) pages, mapping file pages 100 on.
    struct vm_area_struct *v = add_area(&mm, 0x10000000, 0x10002000, RW, &f, 100);
    struct vm_area_struct *n = add_area(&mm, 0x10002000, 0x10004000, RW, &f, 102);
    struct vm_area_struct *n2 = add_area(&mm, 0x10004000, 0x10006000, RW, &f, 104);
    KT_ASSERT_TRUE(t, v && n && n2);
    // Only the area that goes has anonymous pages: the survivor takes its anon_vma.
    struct vm_area_struct *loser = c.expand ? v : n;
    KT_ASSERT_EQ(t, anon_root_prepare(loser), 0);
    struct anon_vma *anon = loser->anon_root;
    u64 seq = mm.area_seq;
    unsigned long pgoff = c.expand ? 100 : v->file_pgoff;
    KT_EXPECT_EQ(t, vm_area_adjust(v, 0x10000000, 0x10000000 + c.new_end * P, pgoff, nullptr, c.expand ? n : v), 0);
    KT_EXPECT_EQ(t, mm.area_count, 3 - c.removed);
    // area_seq must advance once for each area removed, so mode 2 adds 2.
    KT_EXPECT_EQ(t, mm.area_seq, seq + (u64)c.removed);
    // The survivor is looked up by address because which object remains depends on the mode: v in
    // modes 1 and 2, n in mode 3.
    struct vm_area_struct *s = find_vma(&mm, 0x10000000);
    KT_ASSERT_TRUE(t, s != nullptr);
    if (s->start != c.survivor_start || s->end != c.survivor_end || s->file_pgoff != c.survivor_pgoff)
      KT_FAIL(t, "%s: survivor %lx-%lx at %lu", c.what, s->start, s->end, s->file_pgoff);
    KT_EXPECT_EQ(t, s->anon_root, anon);
    KT_EXPECT_TRUE(t, check_space(t, &mm) && check_file_areas(t, &mm, &f));
    space_teardown(&mm);
  }
}

int failing_split(struct vm_area_struct *, unsigned long) { return -EINVAL; }
// The third operation is the split hook. Its error must reach the caller of vm_area_split
// unchanged.
const struct vm_operations_struct no_split_ops = {nullptr, nullptr, failing_split};

void t_split(struct ktest *t) {
  static struct mm_struct mm;
  static struct test_file f;
  space_init(&mm);
  file_init(&f);
  struct vm_area_struct *a = add_area(&mm, 0x10000000, 0x10008000, RW, &f, 10);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_ASSERT_EQ(t, anon_root_prepare(a), 0);

  // The upper part is new: it maps file pages 13 on and shares the anon_vma.
  KT_EXPECT_EQ(t, vm_area_split(&mm, a, 0x10003000, 0), 0);
  struct vm_area_struct *up = a->next_area;
  KT_ASSERT_TRUE(t, up != nullptr);
  KT_EXPECT_EQ(t, up->start, 0x10003000ul);
  KT_EXPECT_EQ(t, up->file_pgoff, 13ul);
  KT_EXPECT_EQ(t, a->end, 0x10003000ul);
  KT_EXPECT_EQ(t, up->anon_root, a->anon_root);
  // Each area sharing the anon_vma is counted, so one split takes the count from 1 to 2.
  KT_EXPECT_EQ(t, a->anon_root->active_area_count, 2u);
  // The lower part is new: the old area moves up.
  KT_EXPECT_EQ(t, vm_area_split(&mm, up, 0x10005000, 1), 0);
  // up is still the same object, now starting at 0x10005000 with index 13 + 2 = 15. The new area
  // sits in front of it and keeps index 13.
  KT_EXPECT_EQ(t, up->start, 0x10005000ul);
  KT_EXPECT_EQ(t, up->file_pgoff, 15ul);
  KT_EXPECT_EQ(t, up->prev_area->file_pgoff, 13ul);
  KT_EXPECT_EQ(t, mm.area_count, 3);
  KT_EXPECT_TRUE(t, check_space(t, &mm) && check_file_areas(t, &mm, &f));

  // Refused at the area limit, and by the area's own split operation.
  int saved = sysctl_max_map_count;
  // With the limit equal to the current count, one more area is too many. The old limit is
  // restored straight after, as it is a global setting.
  sysctl_max_map_count = mm.area_count;
  KT_EXPECT_EQ(t, vm_area_split(&mm, up, 0x10006000, 0), -ENOMEM);
  sysctl_max_map_count = saved;
  KT_EXPECT_EQ(t, sysctl_max_map_count, DEFAULT_MAX_MAP_COUNT);
  up->ops = &no_split_ops;
  KT_EXPECT_EQ(t, vm_area_split(&mm, up, 0x10006000, 0), -EINVAL);
  up->ops = &file_area_ops;
  // Both refused splits must leave the space as it was, with no half-made area linked in.
  KT_EXPECT_EQ(t, mm.area_count, 3);
  space_teardown(&mm);
}

void t_insert(struct ktest *t) {
  static struct mm_struct mm;
  space_init(&mm);
  struct vm_area_struct *a = add_area(&mm, 0x10004000, 0x10008000, RW);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, a->file_pgoff, 0x10004ul);  // anonymous: its address in pages
  static const struct {
    unsigned long start, end;
  } overlaps[] = {{0x10000000, 0x10004001}, {0x10007fff, 0x10009000}, {0x10005000, 0x10006000},
                  {0x10000000, 0x10010000}};
  for (const auto &o : overlaps) KT_EXPECT_TRUE(t, add_area(&mm, o.start, o.end, RW) == nullptr);
  KT_EXPECT_TRUE(t, add_area(&mm, 0x10000000, 0x10004000, RW) != nullptr);  // touching is fine

  // An accounted area that the overcommit policy refuses.
  int mode = sysctl_overcommit_memory;
  unsigned long kbytes = sysctl_overcommit_kbytes;
  sysctl_overcommit_memory = OVERCOMMIT_NEVER;
  sysctl_overcommit_kbytes = 4;
  // The request is for 256 MiB against a limit of 4 KiB, so it must fail, and the commit counter
  // must return to this value: a refused area may not leave a charge behind.
  s64 committed = committed_pages;
  KT_EXPECT_TRUE(t, add_area(&mm, 0x20000000, 0x30000000, RW | VM_ACCOUNT) == nullptr);
  KT_EXPECT_EQ(t, committed_pages, committed);
  sysctl_overcommit_memory = mode;
  sysctl_overcommit_kbytes = kbytes;
  KT_EXPECT_EQ(t, mm.area_count, 2);
  KT_EXPECT_TRUE(t, check_space(t, &mm));
  space_teardown(&mm);
}

// ---- interval trees --------------------------------------------------------------------------

void t_file_tree(struct ktest *t) {
  // Odd areas copy the even one before them, as a duplicated space's do,
  // and go in right after it.
  constexpr int N = 48;
  static struct vm_area_struct areas[N];
  static bool in[N];
  // The tree is used on its own here: the areas are bare zeroed objects in no address space, with
  // just the range and page index that the tree needs.
  struct rb_tree_root_cached tree = RB_ROOT_CACHED;
  for (int i = 0; i < N; i++) {
    memset(&areas[i], 0, sizeof(areas[i]));
    areas[i].start = 0x10000000;
    areas[i].end = i & 1 ? areas[i - 1].end : 0x10000000 + (1 + rnd_below(20)) * P;
    areas[i].file_pgoff = i & 1 ? areas[i - 1].file_pgoff : rnd_below(100);
    in[i] = false;
  }
  for (int step = 0; step < 2000; step++) {
    int i = (int)rnd_below(N);
    if (!in[i]) {
      // Inserting after a given area requires that area to be in the tree already. If the even
      // partner is out, the odd one goes in by the ordinary search.
      if ((i & 1) && in[i - 1])
        file_tree_insert_after(&areas[i], &areas[i - 1], &tree);
      else
        file_tree_insert(&areas[i], &tree);
      in[i] = true;
    } else {
      file_tree_remove(&areas[i], &tree);
      in[i] = false;
    }
    unsigned long first = rnd_below(130), last = first + rnd_below(20);
    int want = 0, got = 0;
    // The expected count comes from a plain scan over all areas, using the overlap of two
    // inclusive page ranges.
    for (int k = 0; k < N; k++) want += in[k] && areas[k].file_pgoff <= last && vma_last_pgoff(&areas[k]) >= first;
    struct vm_area_struct *a;
    unsigned long prev_start = 0;
    bool ordered = true;
    file_tree_foreach(a, &tree, first, last) {
      got++;
      // Results must come in order of first page index. Equal indices are allowed, since each odd
      // area has the index of its partner.
      ordered &= a->file_pgoff >= prev_start && a->file_pgoff <= last && vma_last_pgoff(a) >= first;
      prev_start = a->file_pgoff;
    }
    // A mismatch ends the loop but not the test: the areas still in the tree are removed below,
    // and the tree must then be empty.
    if (!KT_EXPECT_EQ(t, got, want) || !KT_EXPECT_TRUE(t, ordered)) break;
    KT_EXPECT_TRUE(t, tree.leftmost == rb_first(&tree.root));
  }
  for (int i = 0; i < N; i++)
    if (in[i]) file_tree_remove(&areas[i], &tree);
  KT_EXPECT_TRUE(t, tree.root.node == nullptr && tree.leftmost == nullptr);

  // Two areas with the same first index are both found.
  file_tree_insert(&areas[0], &tree);
  file_tree_insert(&areas[1], &tree);
  int both = 0;
  struct vm_area_struct *a;
  // The query covers a single page index, which both areas hold as their first page. An iterator
  // that stopped at the first equal key would count 1.
  file_tree_foreach(a, &tree, areas[0].file_pgoff, areas[0].file_pgoff) both += a == &areas[0] || a == &areas[1];
  KT_EXPECT_EQ(t, both, 2);
}

const struct ktest_case area_tree_cases[] = {
    KTEST_CASE(t_random_run),         KTEST_CASE(t_find_vma),       KTEST_CASE(t_lookup_cache),
    KTEST_CASE(t_gap_searches),       KTEST_CASE(t_merge_refusals), KTEST_CASE(t_merge_both_neighbours),
    KTEST_CASE(t_adjust_remove_modes), KTEST_CASE(t_split),          KTEST_CASE(t_insert),
    KTEST_CASE(t_file_tree),          KTEST_CASE(t_guard_gap_option),
};

} // namespace

KTEST_SUITE(area_tree, area_tree_cases);
// A valid value: t_guard_gap_option expects 16 pages, and the gap searches run with that smaller
// guard.
KTEST_CONFIG(area_tree, "guard16", "", "stack_guard_gap=16");
// Trailing junk after the digits, for which t_guard_gap_option expects the default gap.
KTEST_CONFIG(area_tree, "guard-junk", "", "stack_guard_gap=16x");
KTEST_CONFIG(area_tree, "guard-empty", "", "stack_guard_gap=");
