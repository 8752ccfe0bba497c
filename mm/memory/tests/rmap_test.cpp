// Tests of the anonymous-memory lineages and the reverse walk: the
// anon_vmas and links two forks build, the reuse of an unused anon_vma,
// sharing with a neighbour, a walk visiting exactly the chained areas, the
// file walk, and the map counts with their node counters.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/rmap.h"
#include "nolvo/vmstat.h"
#include "test_space.h"

using namespace test_space;

namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = PAGE_SIZE;

int links_of(const struct vm_area_struct *area) {
  int n = 0;
  const struct list_head *pos;
  list_for_each(pos, &area->anon_chains) n++;
  return n;
}

// The child's copy of an area, chained as fork chains it and linked into
// the child's space.
struct vm_area_struct *fork_area(struct ktest *t, struct mm_struct *child_mm, struct vm_area_struct *parent) {
  struct vm_area_struct *c = vm_area_struct_dup(parent);
  if (!c) return nullptr;
  c->owner_mm = child_mm;
  if (!KT_EXPECT_EQ(t, anon_chains_fork(c, parent), 0)) {
    vm_area_struct_free(c);
    return nullptr;
  }
  struct vm_area_struct *prev;
  struct rb_tree_node **link, *rb_parent_node;
  KT_EXPECT_EQ(t, vm_area_find_links(child_mm, c->start, c->end, &prev, &link, &rb_parent_node), 0);
  vm_area_link(child_mm, c, prev, link, rb_parent_node);
  return c;
}

// Collects the areas a reverse walk visits.
struct visits {
  int n;
  struct vm_area_struct *area[8];
  unsigned long addr[8];
  struct vm_area_struct *skip;
};
bool record_visit(struct page *page, struct vm_area_struct *area, unsigned long addr, void *cookie) {
  struct visits *v = (struct visits *)cookie;
  if (v->n < 8) {
    v->area[v->n] = area;
    v->addr[v->n] = addr;
  }
  v->n++;
  return true;
}
bool skip_marked(struct vm_area_struct *area, void *cookie) { return area == ((struct visits *)cookie)->skip; }

// Walks a page that is mapped and belongs to `anon` at index; true when
// exactly the listed areas were visited (in any order).
bool walk_visits_of(struct ktest *t, struct page *page, void *mapping_word, unsigned long index,
                    struct vm_area_struct *skip, struct vm_area_struct *const *want, int nwant) {
  page->mapping = (struct address_space *)mapping_word;
  page->index = index;
  atomic_set(&page->_mapcount, 0);
  struct visits v = {};
  v.skip = skip;
  struct reverse_walk_control rwc = {};
  rwc.cookie = &v;
  rwc.per_area = record_visit;
  rwc.skip_area = skip_marked;
  page_rmap_walk(page, &rwc);
  page->mapping = nullptr;
  page_mapcount_reset(page);
  bool ok = KT_EXPECT_EQ(t, v.n, nwant);
  for (int k = 0; k < nwant; k++) {
    struct vm_area_struct *w = want[k];
    bool seen = false;
    for (int i = 0; i < v.n && i < 8; i++)
      if (v.area[i] == w) {
        seen = true;
        ok &= KT_EXPECT_EQ(t, v.addr[i], w->start + ((index - w->file_pgoff) << PAGE_SHIFT));
      }
    if (!seen) {
      KT_FAIL(t, "the walk missed area %lx-%lx of space %p", w->start, w->end, w->owner_mm);
      ok = false;
    }
  }
  return ok;
}

template <typename... Areas>
bool walk_visits(struct ktest *t, struct page *page, void *mapping_word, unsigned long index,
                 struct vm_area_struct *skip, Areas... want) {
  struct vm_area_struct *const list[] = {want..., nullptr};
  return walk_visits_of(t, page, mapping_word, index, skip, list, (int)sizeof...(want));
}

inline void *anon_word(struct anon_vma *anon) { return (void *)((unsigned long)anon + PAGE_MAPPING_ANON); }

void t_lineage_two_forks(struct ktest *t) {
  static struct mm_struct pm, c1m, c2m, c3m, c4m;
  space_init(&pm);
  space_init(&c1m);
  space_init(&c2m);
  space_init(&c3m);
  space_init(&c4m);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);

  struct vm_area_struct *p = add_area(&pm, A, A + 4 * P, RW);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_ASSERT_EQ(t, anon_root_prepare(p), 0);
  struct anon_vma *a0 = p->anon_root;
  KT_EXPECT_TRUE(t, a0->root_anon == a0 && a0->parent_anon == a0);
  KT_EXPECT_EQ(t, a0->child_count, 1u);  // the self link
  KT_EXPECT_EQ(t, a0->active_area_count, 1u);
  KT_EXPECT_EQ(t, atomic_read(&a0->ref_count), 1);

  // Fork: the child gets its own anon_vma under the parent's.
  struct vm_area_struct *c1 = fork_area(t, &c1m, p);
  KT_ASSERT_TRUE(t, c1 != nullptr);
  struct anon_vma *a1 = c1->anon_root;
  KT_EXPECT_TRUE(t, a1 != a0 && a1->root_anon == a0 && a1->parent_anon == a0);
  KT_EXPECT_EQ(t, a0->child_count, 2u);
  KT_EXPECT_EQ(t, a1->child_count, 0u);
  KT_EXPECT_EQ(t, a1->active_area_count, 1u);
  KT_EXPECT_EQ(t, atomic_read(&a0->ref_count), 2);
  KT_EXPECT_EQ(t, links_of(c1), 2);

  // The child forks again: a third level.
  struct vm_area_struct *c2 = fork_area(t, &c2m, c1);
  KT_ASSERT_TRUE(t, c2 != nullptr);
  struct anon_vma *a2 = c2->anon_root;
  KT_EXPECT_TRUE(t, a2->root_anon == a0 && a2->parent_anon == a1);
  KT_EXPECT_EQ(t, a1->child_count, 1u);
  KT_EXPECT_EQ(t, atomic_read(&a0->ref_count), 3);
  KT_EXPECT_EQ(t, links_of(c2), 3);

  // A page of each level is found in exactly the areas chained to it.
  unsigned long index = p->file_pgoff + 2;
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a0), index, nullptr, p, c1, c2));
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a1), index, nullptr, c1, c2));
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a2), index, nullptr, c2));
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a0), index, c1, p, c2));  // skipped
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a0), p->file_pgoff + 4, nullptr));  // past the areas

  // While every anon_vma has an area, a fork makes a new one.
  struct vm_area_struct *c4 = fork_area(t, &c4m, c2);
  KT_ASSERT_TRUE(t, c4 != nullptr);
  KT_EXPECT_TRUE(t, c4->anon_root != a0 && c4->anon_root != a1 && c4->anon_root != a2);
  KT_EXPECT_EQ(t, c4->anon_root->parent_anon, a2);
  KT_EXPECT_EQ(t, a2->child_count, 1u);
  remove_area(&c4m, c4);  // its anon_vma is left empty and goes
  KT_EXPECT_EQ(t, a2->child_count, 0u);
  KT_EXPECT_EQ(t, atomic_read(&a0->ref_count), 3);

  // The middle child's area goes: its anon_vma stays (the grandchild is
  // chained to it) without an area and with one child, so the next fork
  // reuses it instead of adding a level.
  remove_area(&c1m, c1);
  KT_EXPECT_EQ(t, a1->active_area_count, 0u);
  KT_EXPECT_EQ(t, a1->child_count, 1u);
  struct vm_area_struct *c3 = fork_area(t, &c3m, c2);
  KT_ASSERT_TRUE(t, c3 != nullptr);
  KT_EXPECT_EQ(t, c3->anon_root, a1);
  KT_EXPECT_EQ(t, a1->active_area_count, 1u);
  KT_EXPECT_EQ(t, links_of(c3), 3);
  KT_EXPECT_EQ(t, atomic_read(&a0->ref_count), 3);  // no new member
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a1), index, nullptr, c2, c3));
  KT_EXPECT_TRUE(t, walk_visits(t, page, anon_word(a0), index, nullptr, p, c2, c3));

  space_teardown(&c3m);
  space_teardown(&c2m);
  KT_EXPECT_EQ(t, atomic_read(&a0->ref_count), 1);  // the other members are gone
  KT_EXPECT_EQ(t, a0->child_count, 1u);
  space_teardown(&pm);
  __free_page(page);
}

void t_prepare_shares_neighbour(struct ktest *t) {
  static struct mm_struct mm;
  struct share_case {
    const char *what;
    unsigned long flags2;
    unsigned long gap_pages;
    bool shares;
  } cases[] = {
      {"same flags", RW, 0, true},
      {"access bits differ", RO, 0, true},
      {"other flags differ", RW | VM_DONTCOPY, 0, false},
      {"not touching", RW, 1, false},
  };
  for (const auto &c : cases) {
    space_init(&mm);
    struct vm_area_struct *a = add_area(&mm, A, A + 2 * P, RW);
    struct vm_area_struct *b = add_area(&mm, A + (2 + c.gap_pages) * P, A + (4 + c.gap_pages) * P, c.flags2);
    KT_ASSERT_TRUE(t, a && b);
    KT_ASSERT_EQ(t, anon_root_prepare(a), 0);
    KT_ASSERT_EQ(t, anon_root_prepare(b), 0);
    if ((a->anon_root == b->anon_root) != c.shares) KT_FAIL(t, "%s: shared %d", c.what, !c.shares);
    KT_EXPECT_EQ(t, a->anon_root->active_area_count, c.shares ? 2u : 1u);
    space_teardown(&mm);
  }
  // A neighbour whose chain holds more than one link (a forked area) lends nothing.
  static struct mm_struct child;
  space_init(&mm);
  space_init(&child);
  struct vm_area_struct *a = add_area(&mm, A, A + 2 * P, RW);
  KT_ASSERT_TRUE(t, a && anon_root_prepare(a) == 0);
  struct vm_area_struct *ca = fork_area(t, &child, a);
  struct vm_area_struct *cb = add_area(&child, A + 2 * P, A + 4 * P, RW);
  KT_ASSERT_TRUE(t, ca && cb);
  KT_ASSERT_EQ(t, anon_root_prepare(cb), 0);
  KT_EXPECT_TRUE(t, cb->anon_root != ca->anon_root);
  space_teardown(&child);
  space_teardown(&mm);
}

void t_file_walk(struct ktest *t) {
  static struct mm_struct m1, m2;
  static struct test_file f;
  space_init(&m1);
  space_init(&m2);
  file_init(&f);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  // Pages 0-3 and 10-12 in one space, 2-5 shared in another.
  struct vm_area_struct *x = add_area(&m1, A, A + 4 * P, RO, &f, 0);
  struct vm_area_struct *y = add_area(&m1, A + 8 * P, A + 11 * P, RO, &f, 10);
  struct vm_area_struct *z = add_area(&m2, A, A + 4 * P, RW | VM_SHARED, &f, 2);
  KT_ASSERT_TRUE(t, x && y && z);
  KT_EXPECT_EQ(t, atomic_read(&f.mapping.writable_map_count), 1);
  KT_EXPECT_TRUE(t, walk_visits(t, page, &f.mapping, 3, nullptr, x, z));
  KT_EXPECT_TRUE(t, walk_visits(t, page, &f.mapping, 5, nullptr, z));
  KT_EXPECT_TRUE(t, walk_visits(t, page, &f.mapping, 11, nullptr, y));
  KT_EXPECT_TRUE(t, walk_visits(t, page, &f.mapping, 7, nullptr));
  space_teardown(&m1);
  space_teardown(&m2);
  KT_EXPECT_EQ(t, atomic_read(&f.mapping.writable_map_count), 0);
  __free_page(page);
}

void t_map_counts(struct ktest *t) {
  static struct mm_struct pm, cm;
  space_init(&pm);
  space_init(&cm);
  struct vm_area_struct *p = add_area(&pm, A, A + 4 * P, RW);
  KT_ASSERT_TRUE(t, p && anon_root_prepare(p) == 0);
  struct vm_area_struct *c = fork_area(t, &cm, p);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, c && page);
  struct pglist_data *node = page_pgdat(page);
  unsigned long anon0 = node_page_state(node, NR_ANON_MAPPED), file0 = node_page_state(node, NR_FILE_MAPPED);

  // A new page: exclusive to the area's own anon_vma.
  page_add_new_anon_map(page, c, A + 3 * P);
  KT_EXPECT_TRUE(t, PageSwapBacked(page) && PageAnon(page));
  KT_EXPECT_EQ(t, page->mapping, (struct address_space *)anon_word(c->anon_root));
  KT_EXPECT_EQ(t, page->index, c->file_pgoff + 3);
  KT_EXPECT_EQ(t, atomic_read(&page->_mapcount), 0);
  KT_EXPECT_EQ(t, node_page_state(node, NR_ANON_MAPPED), anon0 + 1);
  struct anon_vma *got = page_anon_vma_get(page);
  KT_EXPECT_EQ(t, got, c->anon_root);
  if (got) anon_vma_put(got);
  got = page_anon_vma_lock_read(page);
  KT_EXPECT_EQ(t, got, c->anon_root);
  if (got) {
    KT_EXPECT_TRUE(t, rwsem_is_locked(&got->root_anon->rwsem));
    anon_vma_unlock_read(got);
  }
  // A second mapping counts no page; the mapping word stays.
  page_add_anon_map(page, p, A + 3 * P);
  KT_EXPECT_EQ(t, atomic_read(&page->_mapcount), 1);
  KT_EXPECT_EQ(t, node_page_state(node, NR_ANON_MAPPED), anon0 + 1);
  KT_EXPECT_EQ(t, page->mapping, (struct address_space *)anon_word(c->anon_root));
  page_remove_map(page);
  page_mlock(page);
  page_remove_map(page);  // the last mapping: uncounted, no longer locked in memory
  KT_EXPECT_EQ(t, atomic_read(&page->_mapcount), -1);
  KT_EXPECT_EQ(t, node_page_state(node, NR_ANON_MAPPED), anon0);
  KT_EXPECT_FALSE(t, PageMlocked(page));
  KT_EXPECT_TRUE(t, page_anon_vma_get(page) == nullptr);  // not mapped

  // Not yet anonymous, not exclusive: the lineage's root.
  page->mapping = nullptr;
  page_add_anon_map_flags(page, c, A, 0);
  KT_EXPECT_EQ(t, page->mapping, (struct address_space *)anon_word(p->anon_root));
  page_remove_map(page);
  page->mapping = nullptr;
  page_add_anon_map_flags(page, c, A, RMAP_EXCLUSIVE);
  KT_EXPECT_EQ(t, page->mapping, (struct address_space *)anon_word(c->anon_root));
  page_remove_map(page);
  page->mapping = nullptr;
  __ClearPageSwapBacked(page);

  // A file page.
  page_add_file_map(page);
  page_add_file_map(page);
  KT_EXPECT_EQ(t, node_page_state(node, NR_FILE_MAPPED), file0 + 1);
  page_remove_map(page);
  page_remove_map(page);
  KT_EXPECT_EQ(t, node_page_state(node, NR_FILE_MAPPED), file0);
  KT_EXPECT_TRUE(t, page_anon_vma_lock_read(page) == nullptr);

  __free_page(page);
  space_teardown(&cm);
  space_teardown(&pm);
}

const struct ktest_case rmap_cases[] = {
    KTEST_CASE(t_lineage_two_forks),
    KTEST_CASE(t_prepare_shares_neighbour),
    KTEST_CASE(t_file_walk),
    KTEST_CASE(t_map_counts),
};

} // namespace

KTEST_SUITE(rmap, rmap_cases);
