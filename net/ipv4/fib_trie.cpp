// The IPv4 forwarding table: a level-compressed radix trie of 32-bit
// prefixes.  Inner nodes index a field of the key; leaves hold the sorted
// list of routes (aliases) of one key.  Nodes grow and shrink so that the
// trie stays shallow; every structural change publishes the new node before
// the old one is freed after a grace period, so lookups run without locks.
#include "fib_kernel_routes.h"
#include "net/nexthop.h"
#include "net/ip_fib.h"
#include "net/dst.h"
#include "net/route.h"
#include "net/fib_notifier.h"
#include "nolvo/socket.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "net/netdevice.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/proc_fs.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"

namespace {

// The key width in bits. As a node's pos it also marks a table's root holder, since inner nodes
// built here start below bit 32.
constexpr unsigned int KEYLENGTH = 32;
constexpr unsigned int TNODE_HEADER = __builtin_offsetof(struct fib_trie_node, kv.child);
// The number of times one trie_resize() call may double or halve the same node.
constexpr unsigned int MAX_WORK = 10;
constexpr u8 FA_S_ACCESSED = 0x01;

struct kmem_cache *trie_leaf_cache;
struct kmem_cache *fib_alias_cache;
// Bytes of nodes handed to deferred freeing since the last full grace period.
unsigned int tnode_free_size;

} // namespace

// The bound on that total ("fib_sync_mem").
unsigned int fib_sync_mem = 524288;

namespace {

using kv_t = struct fib_key_vector;

// Code passes kv_t pointers around; the parent link, the slot counts and the RCU head live in the
// enclosing fib_trie_node, reached from here.
inline struct fib_trie_node *tn_info(kv_t *kv) { return container_of(kv, struct fib_trie_node, kv); }
inline kv_t *node_parent(kv_t *n) { return tn_info(n)->parent; }
inline void node_set_parent(kv_t *n, kv_t *tp) {
  if (n) tn_info(n)->parent = tp;
}
// The root holder has no parent, so climbs through node_parent() must stop when this becomes true.
inline bool is_trie(const kv_t *n) { return n->pos >= KEYLENGTH; }
inline bool is_leaf(const kv_t *n) { return !n->bits; }
// A leaf reports no children, which lets loops over the slots pass over it without a separate
// test.
inline u32 child_length(const kv_t *n) { return n->bits ? 1u << n->bits : 0; }
// The slot of `key` in `kv` (the root holder has one slot).
inline u32 get_index(u32 key, const kv_t *kv) { return kv->pos >= KEYLENGTH ? 0 : (key ^ kv->key) >> kv->pos; }
// Pairs with the release stores of trie_set_child() and put_child_root(): a reader that sees a
// child pointer also sees the contents written to that child before it was published.
inline kv_t *get_child(kv_t *tn, u32 i) { return __atomic_load_n(&tn->child[i], __ATOMIC_CONSUME); }
// Each child slot takes four bytes, so a node of 4 index bits needs the header plus 64 bytes.
inline u32 tnode_size(unsigned int bits) { return TNODE_HEADER + (4u << bits); }

inline u32 ntohl32(__be32 v) { return __builtin_bswap32(v); }
// A /24 gives 0xFFFFFF00 before the byte swap. Length 0 has its own branch because shifting a
// 32-bit value by 32 is undefined.
inline __be32 inet_mask_of(u8 plen) { return plen ? __builtin_bswap32(~0u << (32 - plen)) : 0; }

// The release call must fit the allocator that tnode_new() chose, so both use the same 4096-byte
// limit. The bits field has to stay intact until this runs, as it alone tells a leaf from an inner
// node and gives the size.
void node_free_rcu(struct rcu_entry *head) {
  struct fib_trie_node *n = container_of(head, struct fib_trie_node, rcu);
  if (!n->kv.bits)
    kmem_cache_free(trie_leaf_cache, n);
  else if (tnode_size(n->kv.bits) <= 4096)
    kfree(n);
  else
    vfree(n);
}
inline void node_free(kv_t *n) { call_rcu(&tn_info(n)->rcu, node_free_rcu); }

// Builds a leaf that already holds fa, so a leaf is not published empty. The alias still belongs
// to the caller when this returns null.
kv_t *leaf_new(u32 key, struct fib_alias *fa) {
  auto *l = (struct fib_trie_node *)kmem_cache_zalloc(trie_leaf_cache, GFP_KERNEL);
  if (!l) return nullptr;
  l->kv.key = key;
  l->kv.pos = 0;
  l->kv.bits = 0;
  l->kv.slen = fa->slen;
  INIT_HLIST_HEAD(&l->kv.leaf);
  hlist_add_head(&fa->link, &l->kv.leaf);
  return &l->kv;
}

// Builds an unlinked inner node that indexes bits pos to pos + bits - 1 of the key. The caller
// sets its parent and publishes it.
kv_t *tnode_new(u32 key, int pos, int bits) {
  // Above 29 bits the size no longer fits 32 bits: four bytes times 2^30 slots is already 2^32.
  // Callers handle this null like a failed allocation.
  if (bits > 29 || bits < 1) return nullptr;
  u32 size = tnode_size((unsigned int)bits);
  auto *tn = (struct fib_trie_node *)(size <= 4096 ? kzalloc(size, GFP_KERNEL) : vzalloc(size));
  if (!tn) return nullptr;
  tn->empty_slots = 1u << bits;
  tn->full_slots = 0;
  u32 shift = (u32)(pos + bits);
  tn->kv.key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
  tn->kv.pos = (u8)pos;
  tn->kv.bits = (u8)bits;
  // The suffix length of a node is the longest one below it, but at least pos. Equal to pos means
  // that no route below has host bits reaching into the index field.
  tn->kv.slen = (u8)pos;
  return &tn->kv;
}

// A child whose index field starts where this node's ends.
inline bool tnode_full(const kv_t *tn, const kv_t *n) { return n && n->pos + n->bits == tn->pos && !is_leaf(n); }

// Stores a child and keeps the empty and full counts in step, which should_inflate(),
// should_halve() and should_collapse() rely on. The suffix length is raised here but not lowered:
// after a removal node_pull_suffix() does that.
void trie_set_child(kv_t *tn, u32 i, kv_t *n) {
  kv_t *chi = get_child(tn, i);
  struct fib_trie_node *info = tn_info(tn);
  if (!n && chi)
    info->empty_slots++;
  else if (n && !chi)
    info->empty_slots--;
  // A full child is one that inflating this node would dissolve into two slots, so such children
  // are counted apart from the merely present ones.
  bool wasfull = tnode_full(tn, chi), isfull = tnode_full(tn, n);
  if (wasfull && !isfull)
    info->full_slots--;
  else if (!wasfull && isfull)
    info->full_slots++;
  if (n && tn->slen < n->slen) tn->slen = n->slen;
  // This store comes last, and its release order makes the child's own fields visible to a reader
  // before the pointer is.
  __atomic_store_n(&tn->child[i], n, __ATOMIC_RELEASE);
}

// The root holder has a single slot and keeps no counts, so its child is stored directly. A null n
// empties the slot.
void put_child_root(kv_t *tp, u32 key, kv_t *n) {
  if (is_trie(tp))
    __atomic_store_n(&tp->child[0], n, __ATOMIC_RELEASE);
  else
    trie_set_child(tp, get_index(key, tp), n);
}

// Nodes replaced in one pass are chained through their RCU heads.
inline void tnode_free_init(kv_t *tn) { tn_info(tn)->rcu.next = nullptr; }
// Inserts n right behind the head tn, so the chain's order is not the order of insertion. A node
// can be on one chain only, and its RCU head must not be in use by call_rcu() yet.
inline void tnode_free_append(kv_t *tn, kv_t *n) {
  tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
  tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

// Frees tn and all nodes chained to it, after a grace period. They must already be unreachable for
// new lookups.
void trie_free_nodes(kv_t *tn) {
  struct rcu_entry *head = &tn_info(tn)->rcu;
  while (head) {
    // The next link is read before node_free(), because call_rcu() takes over the same RCU head
    // and overwrites it.
    head = head->next;
    tnode_free_size += tnode_size(tn->bits);
    node_free(tn);
    if (head) tn = &container_of(head, struct fib_trie_node, rcu)->kv;
  }
  // Bound what deferred frees hold during a large rebuild.
  if (tnode_free_size >= fib_sync_mem) {
    // Waiting for a grace period can sleep, so structural changes must not run in atomic context
    // or within an RCU read-side section.
    tnode_free_size = 0;
    synchronize_rcu();
  }
}

// Corrects the parent links below a node that has just replaced another. Backtracking lookups
// climb through these links, and until they change they lead to the replaced nodes, which stay
// readable until the grace period ends.
void trie_reparent_children(kv_t *tn) {
  for (u32 i = child_length(tn); i;) {
    kv_t *inode = get_child(tn, --i);
    if (!inode) continue;
    // A node built in this pass already points here: re-link its children.
    if (node_parent(inode) == tn)
      trie_reparent_children(inode);
    else
      node_set_parent(inode, tn);
  }
}

kv_t *trie_resize(kv_t *tn);

// Puts tn in the place of oldtnode and returns the parent, whose slot now holds tn. The new node
// gets its own parent link before it is published, and the old chain is freed only after the
// children point away from it.
kv_t *trie_replace(kv_t *oldtnode, kv_t *tn) {
  kv_t *tp = node_parent(oldtnode);
  node_set_parent(tn, tp);
  put_child_root(tp, tn->key, tn);
  trie_reparent_children(tn);
  trie_free_nodes(oldtnode);
  // Full children may themselves be due for a change now that their parent has another size.
  // Resizing one can replace it, but trie_resize() returns its parent, so tn remains the same node
  // during the loop.
  for (u32 i = child_length(tn); i;) {
    kv_t *inode = get_child(tn, --i);
    if (tnode_full(tn, inode)) tn = trie_resize(inode);
  }
  return tp;
}

// Doubles the child array by taking one more key bit at the low end. A child in slot i moves to
// slot 2i or 2i + 1, and a full child is dissolved one level up. Needs pos of at least 1, which
// should_inflate() checks. Returns the parent, or null with the trie unchanged.
kv_t *inflate(kv_t *oldtnode) {
  kv_t *tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
  if (!tn) return nullptr;
  // Two chains are kept: behind the old node the ones to free on success, behind the new node the
  // ones to free on failure.
  tnode_free_init(oldtnode);
  tnode_free_init(tn);
  // The bit that the new node indexes in addition. For a full child it is the top bit of the
  // child's own index field.
  u32 m = 1u << tn->pos;
  for (u32 i = child_length(oldtnode); i;) {
    kv_t *inode = get_child(oldtnode, --i);
    if (!inode) continue;
    if (!tnode_full(oldtnode, inode)) {
      // A leaf, or a node that skips bits, moves as it is; its key decides between the two new
      // slots.
      trie_set_child(tn, get_index(inode->key, tn), inode);
      continue;
    }
    tnode_free_append(oldtnode, inode);
    // A full child with one index bit has exactly the two slots needed here, so its children move
    // up and the child itself is dropped.
    if (inode->bits == 1) {
      trie_set_child(tn, 2 * i + 1, get_child(inode, 1));
      trie_set_child(tn, 2 * i, get_child(inode, 0));
      continue;
    }
    // Split the full child in two along its top index bit.
    kv_t *node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
    if (!node1) goto nomem;
    tnode_free_append(tn, node1);
    {
      kv_t *node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
      if (!node0) goto nomem;
      tnode_free_append(tn, node0);
      // The upper half of the child's slots goes to node1 and the lower half to node0, two slots
      // of each per round. With 4 slots, slots 3 and 2 become node1's 1 and 0, and slots 1 and 0
      // become node0's. At least two index bits here keep j even.
      for (u32 k = child_length(inode), j = k / 2; j;) {
        trie_set_child(node1, --j, get_child(inode, --k));
        trie_set_child(node0, j, get_child(inode, j));
        trie_set_child(node1, --j, get_child(inode, --k));
        trie_set_child(node0, j, get_child(inode, j));
      }
      node_set_parent(node1, tn);
      node_set_parent(node0, tn);
      // The halves are linked after they are filled, so that trie_set_child() passes their final
      // suffix lengths on to tn.
      trie_set_child(tn, 2 * i + 1, node1);
      trie_set_child(tn, 2 * i, node0);
    }
  }
  return trie_replace(oldtnode, tn);
nomem:
  // The partly built nodes go; the old node stays as it was.
  {
    // Until trie_replace() runs, none of the existing children has had its parent link changed, so
    // dropping the new chain is all that is needed.
    struct rcu_entry *head = &tn_info(tn)->rcu;
    kv_t *n = tn;
    while (head) {
      head = head->next;
      node_free(n);
      if (head) n = &container_of(head, struct fib_trie_node, rcu)->kv;
    }
  }
  return nullptr;
}

// The reverse of inflate(): gives up the lowest index bit, so slots 2i and 2i + 1 share slot i.
// Needs at least two index bits, which should_halve() checks. Returns the parent, or null with the
// trie unchanged.
kv_t *halve(kv_t *oldtnode) {
  kv_t *tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
  if (!tn) return nullptr;
  tnode_free_init(oldtnode);
  tnode_free_init(tn);
  for (u32 i = child_length(oldtnode); i;) {
    // Slots are taken in pairs from the top, the odd one first. After both steps i is the even
    // slot, so slots 7 and 6 leave i at 6 and go to slot 3.
    kv_t *node1 = get_child(oldtnode, --i);
    kv_t *node0 = get_child(oldtnode, --i);
    if (!node1 || !node0) {
      trie_set_child(tn, i / 2, node1 ? node1 : node0);
      continue;
    }
    // Two children for one slot get a new 1-bit node, which decides on the index bit that the
    // halved node gives up.
    kv_t *inode = tnode_new(node0->key, oldtnode->pos, 1);
    if (!inode) {
      struct rcu_entry *head = &tn_info(tn)->rcu;
      kv_t *n = tn;
      while (head) {
        head = head->next;
        node_free(n);
        if (head) n = &container_of(head, struct fib_trie_node, rcu)->kv;
      }
      return nullptr;
    }
    tnode_free_append(tn, inode);
    trie_set_child(inode, 1, node1);
    trie_set_child(inode, 0, node0);
    node_set_parent(inode, tn);
    trie_set_child(tn, i / 2, inode);
  }
  return trie_replace(oldtnode, tn);
}

// Removes a node that has at most one child and hands its slot to that child. With no child at all
// the slot becomes empty. The old node still points to the child, so a lookup inside it can
// finish.
kv_t *collapse(kv_t *oldtnode) {
  kv_t *n = nullptr;
  for (u32 i = child_length(oldtnode); !n && i;) n = get_child(oldtnode, --i);
  kv_t *tp = node_parent(oldtnode);
  put_child_root(tp, oldtnode->key, n);
  node_set_parent(n, tp);
  node_free(oldtnode);
  return tp;
}

// Works out a node's suffix length again from its children. A route in slot i can have a suffix
// longer than pos only if the low bits of i are zero, so odd slots need no look and the stride
// starts at 2.
u8 trie_recompute_suffix(kv_t *tn) {
  u8 slen = tn->pos;
  // Only slot 0 can hold a suffix of pos + bits or more, and it is visited first. The old value is
  // a limit too, as this runs after removals. Reaching the smaller of the two ends the scan early.
  u8 slen_max = (u8)(tn->pos + tn->bits - 1 < tn->slen ? tn->pos + tn->bits - 1 : tn->slen);
  // Held in 64 bits: a default route below a node with pos 0 shifts the stride of 2 by 32.
  u64 stride = 2;
  for (u64 i = 0; i < child_length(tn); i += stride) {
    kv_t *n = get_child(tn, (u32)i);
    if (!n || n->slen <= slen) continue;
    // Children with a longer suffix sit at slots aligned to it: widen the stride.
    stride <<= (n->slen - slen);
    slen = n->slen;
    i &= ~(stride - 1);
    if (slen >= slen_max) break;
  }
  tn->slen = slen;
  return slen;
}

// Each full child counts twice, because it would fill two slots after doubling. Below another
// inner node 8 slots give a threshold of 400, so children plus full children must reach 8. Below
// the root holder the threshold is 240 and 5 are enough. A node with pos 0 has no lower bit to
// take.
bool should_inflate(const kv_t *tp, const kv_t *tn) {
  u64 used = child_length(tn);
  u64 threshold = used * (is_trie(tp) ? 30 : 50);
  used -= tn_info((kv_t *)tn)->empty_slots;
  used += tn_info((kv_t *)tn)->full_slots;
  return used > 1 && tn->pos && 50 * used >= threshold;
}

// With 16 slots below an inner node the threshold is 400, so 2 or 3 children lead to halving;
// directly below the root holder only 2 do. Fewer than two children is a case for collapse()
// instead.
bool should_halve(const kv_t *tp, const kv_t *tn) {
  u64 used = child_length(tn);
  u64 threshold = used * (is_trie(tp) ? 15 : 25);
  used -= tn_info((kv_t *)tn)->empty_slots;
  return tn->bits > 1 && used > 1 && 100 * used < threshold;
}

bool should_collapse(const kv_t *tn) {
  u64 used = child_length(tn) - tn_info((kv_t *)tn)->empty_slots;
  if (tn->bits == KEYLENGTH && tn_info((kv_t *)tn)->full_slots) used++;
  return used < 2;
}

// Brings one node to a fitting size and returns its parent, so that trie_rebalance() can go on
// upwards. The node passed in may have been freed on return. A failed allocation just ends the
// work, as the trie is valid at any size.
kv_t *trie_resize(kv_t *tn) {
  kv_t *tp = node_parent(tn);
  // The slot in the parent stays the same while the node in it is replaced, which is how the loops
  // find the new node after each step.
  u32 cindex = get_index(tn->key, tp);
  unsigned int max_work = MAX_WORK;
  while (should_inflate(tp, tn) && max_work) {
    kv_t *np = inflate(tn);
    if (!np) break;
    tp = np;
    max_work--;
    tn = get_child(tp, cindex);
  }
  tp = node_parent(tn);
  // A node that has grown in this call is not considered for halving or collapsing.
  if (max_work != MAX_WORK) return tp;
  while (should_halve(tp, tn) && max_work) {
    kv_t *np = halve(tn);
    if (!np) break;
    tp = np;
    max_work--;
    tn = get_child(tp, cindex);
  }
  if (should_collapse(tn)) return collapse(tn);
  return node_parent(tn);
}

// Lowers suffix lengths upwards after a suffix below tn became shorter; slen is the longest one
// known to remain. It stops at the first node whose value does not change, since the ancestors
// then have no reason to change either.
void node_pull_suffix(kv_t *tn, u8 slen) {
  u8 node_slen = tn->slen;
  while (node_slen > tn->pos && node_slen > slen) {
    slen = trie_recompute_suffix(tn);
    if (node_slen == slen) break;
    tn = node_parent(tn);
    node_slen = tn->slen;
  }
}

// Raises suffix lengths upwards until a node already has at least slen. The root holder has 32,
// the largest possible, so the climb ends there.
void node_push_suffix(kv_t *tn, u8 slen) {
  while (tn->slen < slen) {
    tn->slen = slen;
    tn = node_parent(tn);
  }
}

void trie_rebalance(kv_t *tn) {
  while (!is_trie(tn)) tn = trie_resize(tn);
}

// Finds the leaf with exactly this key, or null. In both cases *tp is the last node descended
// through, which is the leaf's parent or the place where fib_insert_node() would hang a new one.
kv_t *fib_find_node(struct fib_table *tb, kv_t **tp, u32 key) {
  kv_t *pn, *n = tb->trie;
  u32 index = 0;
  do {
    pn = n;
    n = get_child(n, index);
    if (!n) break;
    index = get_index(key, n);
    if (index >> n->bits) {
      n = nullptr;
      break;
    }
  } while (!is_leaf(n));
  *tp = pn;
  return n;
}

// A leaf's list is ordered by rising suffix length, falling table id, falling TOS and rising
// priority. This returns the first alias of the group at or behind the given TOS and priority,
// thus the place to insert before; callers must compare the fields themselves for an exact match.
// Null means that the new alias goes to the group's end. With find_first, TOS and priority are
// ignored.
struct fib_alias *alias_find(struct hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id, bool find_first) {
  if (!fah) return nullptr;
  struct fib_alias *fa;
  hlist_for_each_entry(fa, fah, link) {
    if (fa->slen < slen) continue;
    if (fa->slen != slen) break;
    if (fa->tb_id > tb_id) continue;
    if (fa->tb_id != tb_id) break;
    if (find_first) return fa;
    if (fa->tos > tos) continue;
    if (fa->info->priority >= prio || fa->tos < tos) return fa;
  }
  return nullptr;
}

// The new entry's own links are complete before the release store makes it reachable, so a
// concurrent reader sees the list either with or without it.
void hlist_add_before_entry(struct hlist_node *n, struct hlist_node *next) {
  n->pprev = next->pprev;
  n->next = next;
  next->pprev = &n->next;
  __atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
}
void hlist_add_behind_entry(struct hlist_node *n, struct hlist_node *prev) {
  n->next = prev->next;
  n->pprev = &prev->next;
  if (n->next) n->next->pprev = &n->next;
  __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
}

// Adds a new leaf for a key that fib_find_node() did not find, with tp being the parent it
// reported. On failure the alias is unlinked again and remains the caller's.
int fib_insert_node(kv_t *tp, struct fib_alias *fa, u32 key) {
  kv_t *l = leaf_new(key, fa);
  if (!l) return -ENOMEM;
  kv_t *n = get_child(tp, get_index(key, tp));
  if (n) {
    // The slot is taken: a 1-bit node at the highest differing bit holds both.
    kv_t *tn = tnode_new(key, (int)__fls(key ^ n->key), 1);
    if (!tn) {
      hlist_del(&fa->link);
      node_free(l);
      return -ENOMEM;
    }
    node_set_parent(tn, tp);
    trie_set_child(tn, get_index(key, tn) ^ 1, n);
    put_child_root(tp, key, tn);
    node_set_parent(n, tn);
    tp = tn;
  }
  // The ancestors' suffix lengths are raised before the leaf is published. A lookup that reached
  // the leaf's neighbourhood with the old values would not come back for a shorter prefix.
  node_push_suffix(tp, fa->slen);
  node_set_parent(l, tp);
  put_child_root(tp, key, l);
  trie_rebalance(tp);
  return 0;
}

// Links nw before fa, or without fa behind the last alias of the same suffix length and table.
// Without a leaf l it creates one. Afterwards tp may have been replaced by rebalancing, so callers
// must look it up again.
int alias_link(kv_t *tp, kv_t *l, struct fib_alias *nw, struct fib_alias *fa, u32 key) {
  if (!l) return fib_insert_node(tp, nw, key);
  if (fa) {
    hlist_add_before_entry(&nw->link, &fa->link);
  } else {
    struct fib_alias *last;
    hlist_for_each_entry(last, &l->leaf, link) {
      // Stops at the first alias that sorts behind the new one, so fa ends as the last entry that
      // belongs in front of it, or stays null when the new alias opens the list.
      if (nw->slen < last->slen) break;
      if (nw->slen == last->slen && nw->tb_id > last->tb_id) break;
      fa = last;
    }
    if (fa)
      hlist_add_behind_entry(&nw->link, &fa->link);
    else
      hlist_add_head(&nw->link, &l->leaf);
  }
  if (l->slen < nw->slen) {
    l->slen = nw->slen;
    node_push_suffix(tp, nw->slen);
  }
  return 0;
}

// Takes an alias out of its leaf and removes the leaf with its last alias. It neither frees the
// alias nor drops its route information; both are left to the caller. Rebalancing may replace tp.
void alias_unlink(kv_t *tp, kv_t *l, struct fib_alias *old) {
  // Saved because it still leads to the list position after the removal: *pprev is then the alias
  // that followed, or null if old was the last one.
  struct hlist_node **pprev = old->link.pprev;
  hlist_del_rcu(&old->link);
  if (hlist_empty(&l->leaf)) {
    // The slot is cleared first, so the recomputed suffix lengths no longer count the leaf.
    put_child_root(tp, l->key, nullptr);
    if (tp->slen == l->slen) node_pull_suffix(tp, tp->pos);
    node_free(l);
    trie_rebalance(tp);
    return;
  }
  // The last alias went: the leaf's suffix is the new last one's.
  if (*pprev) return;
  // The list is not empty here, so pprev lies inside the preceding alias and not in the list head.
  // The list is sorted by suffix length, so the last alias has the longest.
  struct fib_alias *last = container_of(pprev, struct fib_alias, link.next);
  l->slen = last->slen;
  node_pull_suffix(tp, last->slen);
}

void alias_free_rcu(struct rcu_entry *head) {
  kmem_cache_free(fib_alias_cache, container_of(head, struct fib_alias, rcu));
}

bool prefix_mismatch(u32 key, const kv_t *n) {
  u32 prefix = n->key;
  return (key ^ prefix) & (prefix | -prefix);
}

int validate_prefix(u32 key, u8 plen, const char **msg) {
  if (plen > KEYLENGTH) {
    *msg = "Invalid prefix length";
    return -EINVAL;
  }
  if (plen < KEYLENGTH && (key << plen)) {
    *msg = "Invalid prefix for given prefix length";
    return -EINVAL;
  }
  return 0;
}

} // namespace

// ---- route types --------------------------------------------------------------------------------------------

int fib_type_error(u8 type) {
  switch (type) {
  case RTN_BLACKHOLE:
  case RTN_NAT:
  case RTN_XRESOLVE: return -EINVAL;
  case RTN_UNREACHABLE: return -EHOSTUNREACH;
  case RTN_PROHIBIT:
  case RTN_POLICY_FAILED: return -EACCES;
  case RTN_THROW: return -EAGAIN;
  default: return 0;
  }
}

namespace {
void fib_info_free_rcu(struct rcu_entry *head) { fib_info_destroy(container_of(head, struct fib_info, rcu)); }
} // namespace

// Drops the reference of one route. The last one takes the record out of its lookup structures and
// then drops one client reference, so results still held by lookups keep the record alive. Null is
// accepted.
void fib_info_release(struct fib_info *fi) {
  if (!fi || !refcount_dec_and_test(&fi->treeref)) return;
  if (fi->linked) fib_info_unlink(fi);
  fib_info_client_put(fi);
}

void fib_info_client_put(struct fib_info *fi) {
  if (refcount_dec_and_test(&fi->clntref)) free_fib_info(fi);
}

void free_fib_info(struct fib_info *fi) {
  // A record still in the hashes is in use: freeing it would leave them pointing at freed memory.
  if (!fi->dead) {
    pr_warn("Freeing alive fib_info %p\n", fi);
    return;
  }
  call_rcu(&fi->rcu, fib_info_free_rcu);
}

// ---- tables ---------------------------------------------------------------------------------------------------

struct fib_table *fib_table_alloc(u32 id, struct fib_table *alias) {
  auto *tb = (struct fib_table *)kzalloc(sizeof(struct fib_table), GFP_KERNEL);
  if (!tb) return nullptr;
  tb->id = id;
  tb->default_route_count = 0;
  if (alias) {
    tb->trie = alias->trie;
  } else {
    // This pos makes is_trie() true, and the suffix length of 32 stops node_push_suffix() here.
    tb->root.kv.pos = KEYLENGTH;
    tb->root.kv.slen = KEYLENGTH;
    tb->root.kv.child[0] = nullptr;
    tb->trie = &tb->root.kv;
  }
  return tb;
}

namespace {
void table_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct fib_table, rcu)); }
} // namespace

// Frees the table structure alone. Nodes and aliases still in its trie are not freed, so the table
// has to be emptied first or share another's trie.
void fib_table_release(struct fib_table *tb) { call_rcu(&tb->rcu, table_free_rcu); }

// Finds the longest matching prefix and, within it, the first usable next hop. It descends by the
// key's bits as though all skipped bits matched, checks at the end, and backtracks to shorter
// prefixes on a mismatch. Returns 0 with *res filled, -EAGAIN without a match, or the error of the
// route type. The caller must be in an RCU read-side section.
int fib_table_lookup(struct fib_table *tb, const struct fib_flow_key *flp, struct fib_lookup_result *res,
                     int fib_flags) {
  const u32 key = ntohl32(flp->daddr);
  kv_t *pn = tb->trie, *n = get_child(pn, 0);
  u32 cindex = 0;
  if (!n) return -EAGAIN;
  enum class step { descend, prefix, backtrack, leaf } st = step::descend;
  for (;;) {
    switch (st) {
    case step::descend: {
      u32 index = get_index(key, n);
      // Skipped bits differ: only a shorter prefix below can still match.
      if (index >> n->bits) {
        st = step::prefix;
        break;
      }
      if (is_leaf(n)) {
        st = step::leaf;
        break;
      }
      // A shorter prefix lives below: remember where to come back to.
      if (n->slen > n->pos) {
        pn = n;
        cindex = index;
      }
      n = get_child(n, index);
      if (!n) st = step::backtrack;
      break;
    }
    case step::prefix:
      // Here the key is known to differ from the path, so a /32 leaf, whose suffix length and pos
      // are both 0, cannot match and is left at once.
      if (prefix_mismatch(key, n) || n->slen == n->pos) {
        st = step::backtrack;
        break;
      }
      if (is_leaf(n)) {
        st = step::leaf;
        break;
      }
      // A shorter prefix has zeros in all lower bits, so from here on slot 0 is the only one that
      // can hold it.
      n = get_child(n, 0);
      if (!n) st = step::backtrack;
      break;
    case step::backtrack:
      // Slot 0 has nothing shorter beside it, so the search moves up to the parent and goes on
      // from the slot that led here. At the root holder every candidate has been tried.
      while (!cindex) {
        u32 pkey = pn->key;
        if (is_trie(pn)) return -EAGAIN;
        pn = node_parent(pn);
        cindex = get_index(pkey, pn);
      }
      // Try the next slot up that clears one more low bit.
      cindex &= cindex - 1;
      n = get_child(pn, cindex);
      st = n ? step::prefix : step::backtrack;
      break;
    case step::leaf: {
      u32 index = key ^ n->key;
      struct fib_alias *fa;
      // Aliases come with rising suffix length, so the first fit is the longest prefix in the
      // leaf. The table id is not compared: in a shared trie the routes of each table can answer,
      // the higher id first.
      hlist_for_each_entry(fa, &n->leaf, link) {
        struct fib_info *fi = fa->info;
        if (fa->slen != KEYLENGTH && index >= (1u << fa->slen)) continue;
        if (fa->tos && fa->tos != flp->tos) continue;
        if (fi->dead) continue;
        if (fi->scope < flp->scope) continue;
        // The flag is written only while it is clear, so repeated hits do not keep writing to
        // memory shared between CPUs.
        if (!(fa->state & FA_S_ACCESSED)) fa->state |= FA_S_ACCESSED;
        // The type is checked before the next hops, since an error route ends the lookup without
        // needing one.
        int err = fib_type_error(fa->type);
        if (err < 0) return err;
        if (fi->flags & RTNH_F_DEAD) continue;
        if (fi->nexthop_obj && nexthop_is_blackhole(fi->nexthop_obj)) return fib_type_error(RTN_BLACKHOLE);
        for (int nhsel = 0; nhsel < fib_info_num_path(fi); nhsel++) {
          struct fib_nh_common *nhc = fib_info_nhc(fi, nhsel);
          if (nhc->flags & RTNH_F_DEAD) continue;
          if ((nhc->flags & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE) &&
              fib_nh_ignores_linkdown(nhc))
            continue;
          if (!(flp->flags & FLOWI_FLAG_SKIP_NH_OIF) && flp->oif && flp->oif != nhc->oif) continue;
          // Unless the caller asks for none, the result carries a client reference that must be
          // returned with fib_info_client_put().
          if (!(fib_flags & FIB_LOOKUP_NOREF)) refcount_inc(&fi->clntref);
          res->prefix = __builtin_bswap32(n->key);
          res->prefix_len = (u8)(KEYLENGTH - fa->slen);
          res->path_index = (u8)nhsel;
          res->type = fa->type;
          res->scope = fi->scope;
          res->nhc = nhc;
          res->info = fi;
          res->table = tb;
          res->alias_list = &n->leaf;
          return err;
        }
        // A nexthop object with no usable member ends the search in this leaf.
        if (fi->nexthop_obj) break;
      }
      st = step::backtrack;
      break;
    }
    }
  }
}

namespace {

// Whether the alias opens its (suffix length, table) group in the leaf: the
// one route of the group the FIB notifier chain hears about.
bool first_of_group(kv_t *l, const struct fib_alias *fa) {
  return alias_find(&l->leaf, fa->slen, 0, 0, fa->tb_id, true) == fa;
}

struct fib_entry_notice entry_notice(u32 key, const struct fib_alias *fa) {
  return {{AF_INET, nullptr}, key, (int)(KEYLENGTH - fa->slen), fa->info, fa->tos, fa->type, fa->tb_id};
}

// Returns the notifier chain's answer, which lets a listener refuse a route that is being added.
int notify_entry(unsigned long event, u32 key, const struct fib_alias *fa) {
  struct fib_entry_notice info = entry_notice(key, fa);
  return fib4_notify_all(fa->info->net, event, &info.info);
}

// A route about to go: when it opened its group, the next one of the group
// takes its place, or the group is gone.
void alias_notify_delete(kv_t *l, u32 key, const struct fib_alias *fa) {
  // Has to run while the alias is still linked, as both its place in the group and its successor
  // are read from the list. The chain's answer is ignored: a removal cannot be refused.
  if (!first_of_group(l, fa)) return;
  struct fib_alias *next = hlist_entry_safe(fa->link.next, struct fib_alias, link);
  if (next && next->slen == fa->slen && next->tb_id == fa->tb_id)
    notify_entry(FIB_EVENT_ENTRY_REPLACE, key, next);
  else
    notify_entry(FIB_EVENT_ENTRY_DEL, key, fa);
}

} // namespace

// Adds, replaces or appends a route as the netlink flags ask. It consumes the caller's reference
// on req->info: on success the new alias holds it, and the paths through release give it back,
// including the one that returns 0 because the same route is already in place. req->info must not
// be null.
int fib_table_add_route(struct fib_table *tb, const struct fib_route_request *req, const char **msg,
                        u16 *reply_flags) {
  u16 unused_flags;
  if (!reply_flags) reply_flags = &unused_flags;
  *reply_flags = 0;
  u32 key = ntohl32(req->dst);
  u8 plen = req->dst_len, slen = (u8)(KEYLENGTH - plen), tos = req->tos;
  struct fib_info *fi = req->info;
  int err = validate_prefix(key, plen, msg);
  if (err) goto release;
  {
    kv_t *tp;
    kv_t *l = fib_find_node(tb, &tp, key);
    struct fib_alias *fa = l ? alias_find(&l->leaf, slen, tos, fi->priority, tb->id, false) : nullptr;
    u16 nlflags = NLM_F_EXCL_FLAG;
    // alias_find() also returns the alias to insert before, so equality has to be tested. Only
    // routes of equal TOS and priority are in conflict with the new one.
    if (fa && fa->tos == tos && fa->info->priority == fi->priority) {
      if (req->nlflags & NLM_F_EXCL_FLAG) {
        err = -EEXIST;
        goto release;
      }
      nlflags &= (u16)~NLM_F_EXCL_FLAG;
      struct fib_alias *fa_first = fa, *fa_match = nullptr;
      // Searches the run of equal TOS and priority for the identical route. Without a match fa
      // ends behind the run, which is the insertion point for an append.
      for (struct fib_alias *f = fa; f; f = hlist_entry_safe(f->link.next, struct fib_alias, link)) {
        if (f->slen != slen || f->tb_id != tb->id || f->tos != tos || f->info->priority != fi->priority) break;
        if (f->type == req->type && f->info == fi) {
          fa_match = f;
          break;
        }
        fa = hlist_entry_safe(f->link.next, struct fib_alias, link);
      }
      if (req->nlflags & NLM_F_REPLACE_FLAG) {
        if (fa_match) {
          // The first of the run is the one a replace would change. If it is already identical
          // nothing is left to do; an identical route further down is a duplicate.
          err = fa_match == fa_first ? 0 : -EEXIST;
          goto release;
        }
        auto *nw = (struct fib_alias *)kmem_cache_zalloc(fib_alias_cache, GFP_KERNEL);
        if (!nw) {
          err = -ENOBUFS;
          goto release;
        }
        nw->tos = fa_first->tos;
        nw->info = fi;
        nw->type = req->type;
        nw->state = fa_first->state & (u8)~FA_S_ACCESSED;
        nw->slen = fa_first->slen;
        nw->tb_id = tb->id;
        nw->default_index = -1;
        // The new alias goes in before the old one comes out, so a concurrent lookup finds one or
        // the other and not a gap. Prefix and suffix length are the same, so the trie and the
        // default route count need no update.
        hlist_add_before_entry(&nw->link, &fa_first->link);
        hlist_del_rcu(&fa_first->link);
        if (first_of_group(l, nw)) {
          err = notify_entry(FIB_EVENT_ENTRY_REPLACE, key, nw);
          if (err) {
            hlist_add_before_entry(&fa_first->link, &nw->link);
            hlist_del_rcu(&nw->link);
            call_rcu(&nw->rcu, alias_free_rcu);
            goto release;
          }
        }
        fib_info_release(fa_first->info);
        call_rcu(&fa_first->rcu, alias_free_rcu);
        *reply_flags = NLM_F_REPLACE_FLAG;
        return 0;
      }
      if (fa_match) {
        err = -EEXIST;
        goto release;
      }
      // An append keeps fa behind the equal routes; otherwise the new route goes in front of them.
      if (req->nlflags & NLM_F_APPEND_FLAG) nlflags |= NLM_F_APPEND_FLAG;
      else fa = fa_first;
    }
    if (!(req->nlflags & NLM_F_CREATE_FLAG)) {
      err = -ENOENT;
      goto release;
    }
    nlflags |= NLM_F_CREATE_FLAG;
    auto *nw = (struct fib_alias *)kmem_cache_zalloc(fib_alias_cache, GFP_KERNEL);
    if (!nw) {
      err = -ENOBUFS;
      goto release;
    }
    nw->info = fi;
    nw->tos = tos;
    nw->type = req->type;
    nw->slen = slen;
    nw->tb_id = tb->id;
    nw->default_index = -1;
    err = alias_link(tp, l, nw, fa, key);
    if (err) {
      // A failed alias_link() has not made the alias reachable, so it is freed without a grace
      // period.
      kmem_cache_free(fib_alias_cache, nw);
      goto release;
    }
    // Linking may have created the leaf and rebuilt nodes above it, so both pointers are looked up
    // again before use.
    l = fib_find_node(tb, &tp, key);
    if (first_of_group(l, nw)) {
      err = notify_entry(FIB_EVENT_ENTRY_REPLACE, key, nw);
      if (err) {
        alias_unlink(tp, l, nw);
        call_rcu(&nw->rcu, alias_free_rcu);
        goto release;
      }
    }
    if (!plen) tb->default_route_count++;
    *reply_flags = nlflags;
    return 0;
  }
release:
  fib_info_release(fi);
  return err;
}

namespace {

// Removes the first alias of the prefix and TOS that `matches` accepts.
template <typename M, typename R>
int remove_matching(struct fib_table *tb, __be32 dst, u8 plen, u8 tos, const char **msg, M &&matches, R &&removed) {
  u32 key = ntohl32(dst);
  u8 slen = (u8)(KEYLENGTH - plen);
  int err = validate_prefix(key, plen, msg);
  if (err) return err;
  kv_t *tp;
  kv_t *l = fib_find_node(tb, &tp, key);
  if (!l) return -ESRCH;
  // Priority 0 makes this the first alias of the TOS whatever its priority. If none has that TOS
  // it may return one with a lower TOS, which the loop rejects.
  struct fib_alias *fa = alias_find(&l->leaf, slen, tos, 0, tb->id, false);
  if (!fa) return -ESRCH;
  struct fib_alias *fa_to_delete = nullptr;
  for (; fa; fa = hlist_entry_safe(fa->link.next, struct fib_alias, link)) {
    if (fa->slen != slen || fa->tb_id != tb->id || fa->tos != tos) break;
    if (matches(fa)) {
      fa_to_delete = fa;
      break;
    }
  }
  if (!fa_to_delete) return -ESRCH;
  alias_notify_delete(l, key, fa_to_delete);
  if (!plen) tb->default_route_count--;
  alias_unlink(tp, l, fa_to_delete);
  removed(fa_to_delete);
  fib_info_release(fa_to_delete->info);
  call_rcu(&fa_to_delete->rcu, alias_free_rcu);
  return 0;
}

} // namespace

int fib_table_remove_route(struct fib_table *tb, const struct fib_route_request *req, const char **msg) {
  return remove_matching(tb, req->dst, req->dst_len, req->tos, msg, [req](struct fib_alias *fa) {
    // A zero type or a null info in the request matches any route.
    return (!req->type || fa->type == req->type) && (!req->info || fa->info == req->info);
  }, [](struct fib_alias *) {});
}

int fib_table_remove_config(struct fib_table *tb, const struct fib_route_config *cfg, const char **msg) {
  return fib_table_remove_config_report(tb, cfg, msg, nullptr, nullptr);
}

int fib_table_remove_config_report(struct fib_table *tb, const struct fib_route_config *cfg, const char **msg,
                                   void (*removed)(struct fib_table *tb, const struct fib_alias *fa, void *ctx),
                                   void *ctx) {
  return remove_matching(
      tb, cfg->dst, cfg->dst_len, cfg->tos, msg,
      [cfg](struct fib_alias *fa) {
        // Zero fields of the request match anything. Scope needs 255 for that, because 0 is itself
        // a scope.
        const struct fib_info *fi = fa->info;
        return (!cfg->type || fa->type == cfg->type) &&
               (cfg->scope == 255 /* any scope */ || fi->scope == cfg->scope) &&
               (!cfg->prefsrc || fi->prefsrc == cfg->prefsrc) &&
               (!cfg->protocol || fi->protocol == cfg->protocol) && fib_info_nexthops_match(cfg, fi) == 0 &&
               fib_info_metrics_match(cfg, fi);
      },
      [tb, removed, ctx](struct fib_alias *fa) {
        if (removed) removed(tb, fa, ctx);
      });
}

// ---- statistics and checks -------------------------------------------------------------------------------------

namespace {

// The depth of a leaf is the number of inner nodes above it, so moving from a node to a leaf child
// does not add one.
void collect(kv_t *n, unsigned int depth, struct fib_trie_stats *s) {
  if (is_leaf(n)) {
    s->leaves++;
    s->total_depth += depth;
    if (depth > s->max_depth) s->max_depth = depth;
    struct fib_alias *fa;
    hlist_for_each_entry(fa, &n->leaf, link) s->prefixes++;
    return;
  }
  s->tnodes++;
  if (n->bits < 32) s->nodesizes[n->bits]++;
  s->nullpointers += tn_info(n)->empty_slots;
  for (u32 i = 0; i < child_length(n); i++) {
    kv_t *c = get_child(n, i);
    if (c) collect(c, is_leaf(c) ? depth : depth + 1, s);
  }
}

// Counts the violations of the trie's rules at n and below; 0 means consistent. It covers parent
// links, slot positions, alias order, the slot counts and the suffix lengths.
int check(kv_t *n, kv_t *parent) {
  int faults = 0;
  if (node_parent(n) != parent) faults++;
  // An index outside the parent's slots means that the node differs from the parent in the bits
  // above its index field.
  if (!is_trie(parent) && get_index(n->key, parent) >= child_length(parent)) faults++;
  if (is_leaf(n)) {
    u8 slen = 0, prev_slen = 0;
    u32 prev_tb = 0xffffffffu;
    bool first = true;
    struct fib_alias *fa;
    hlist_for_each_entry(fa, &n->leaf, link) {
      if (!first && (fa->slen < prev_slen || (fa->slen == prev_slen && fa->tb_id > prev_tb))) faults++;
      first = false;
      prev_slen = fa->slen;
      prev_tb = fa->tb_id;
      slen = fa->slen;
      // A prefix has no host bits set: with a suffix of 8 the low 8 key bits must be zero, and a
      // default route sits at key 0.
      if (fa->slen < 32 ? (n->key & ((1u << fa->slen) - 1)) != 0 : n->key != 0) faults++;
    }
    if (first || n->slen != slen) faults++;
    return faults;
  }
  // With such a field the shifts and slot loop below cannot be relied on, so the subtree is left
  // unchecked.
  if (n->bits < 1 || n->pos + n->bits > KEYLENGTH) return faults + 1;
  if (n->pos + n->bits < KEYLENGTH && (n->key & ((1u << (n->pos + n->bits)) - 1))) faults++;
  u32 empty = 0, full = 0;
  u8 slen = n->pos;
  for (u32 i = 0; i < child_length(n); i++) {
    kv_t *c = get_child(n, i);
    if (!c) {
      empty++;
      continue;
    }
    if (get_index(c->key, n) != i) faults++;
    if (tnode_full(n, c)) full++;
    if (c->slen > slen) slen = c->slen;
    faults += check(c, n);
  }
  if (empty != tn_info(n)->empty_slots || full != tn_info(n)->full_slots) faults++;
  if (n->slen != slen) faults++;
  if (child_length(n) - empty < 2) faults++;  // a node with one child is collapsed
  return faults;
}

} // namespace

void fib_trie_collect_stats(struct fib_table *tb, struct fib_trie_stats *s) {
  *s = {};
  kv_t *n = get_child(tb->trie, 0);
  if (n) collect(n, is_leaf(n) ? 0 : 1, s);
}

int fib_trie_check(struct fib_table *tb) {
  kv_t *n = get_child(tb->trie, 0);
  return n ? check(n, tb->trie) : 0;
}

namespace {

int __init fib_trie_init(void) {
  // SLAB_PANIC stops the boot if a cache cannot be made, so the result is not tested. Both caches
  // must exist before the first route is added.
  fib_alias_cache = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC, nullptr);
  trie_leaf_cache = kmem_cache_create("ip_fib_trie", sizeof(struct fib_trie_node), 0, SLAB_PANIC, nullptr);
  return 0;
}

} // namespace

fs_initcall(fib_trie_init);

// ---- the /proc/net files ---------------------------------------------------------------------------------------

namespace {

const char *const rtn_type_names[] = {"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
                                      "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
                                      "POLICY_FAILED"};

void print_table_name(struct seq_file *seq, const struct fib_table *tb) {
  if (tb->id == RT_TABLE_LOCAL)
    seq_puts(seq, "Local:\n");
  else if (tb->id == RT_TABLE_MAIN)
    seq_puts(seq, "Main:\n");
  else
    seq_printf(seq, "Id %d:\n", tb->id);
}

void print_scope(struct seq_file *seq, u8 s) {
  switch (s) {
  case 0: seq_puts(seq, "universe"); break;
  case 200: seq_puts(seq, "site"); break;
  case 253: seq_puts(seq, "link"); break;
  case 254: seq_puts(seq, "host"); break;
  case 255: seq_puts(seq, "nowhere"); break;
  default: seq_printf(seq, "scope=%d", s);
  }
}

void indent(struct seq_file *seq, unsigned int n) {
  while (n--) seq_puts(seq, "   ");
}

// One node of /proc/net/fib_trie: an inner node's line, or a leaf's line
// and a line per route of it.
void show_trie_node(struct seq_file *seq, kv_t *n, unsigned int depth) {
  __be32 key = __builtin_bswap32(n->key);
  if (!is_leaf(n)) {
    // An inner node has a depth of at least 1, so the subtraction cannot wrap around.
    indent(seq, depth - 1);
    // The length printed is that of the bits above the index field: pos 24 with 2 index bits
    // prints /6.
    seq_printf(seq, "  +-- %pI4/%u %u %u %u\n", &key, KEYLENGTH - n->pos - n->bits, n->bits, tn_info(n)->full_slots,
               tn_info(n)->empty_slots);
    return;
  }
  indent(seq, depth);
  seq_printf(seq, "  |-- %pI4\n", &key);
  struct fib_alias *fa;
  hlist_for_each_entry(fa, &n->leaf, link) {
    indent(seq, depth + 1);
    seq_printf(seq, "  /%u ", KEYLENGTH - fa->slen);
    print_scope(seq, fa->info->scope);
    if (fa->type <= RTN_MAX_TYPE)
      seq_printf(seq, " %s", rtn_type_names[fa->type]);
    else
      seq_printf(seq, " type %u", fa->type);
    if (fa->tos) seq_printf(seq, " tos=%d", fa->tos);
    seq_puts(seq, "\n");
  }
}

// The top inner node has depth 1, an inner node one more than its parent; a
// leaf has its parent's depth (0 for a leaf at the top).
unsigned int node_depth(kv_t *n) {
  unsigned int d = is_leaf(n) ? 0 : 1;
  for (kv_t *p = node_parent(n); !is_trie(p); p = node_parent(p)) d++;
  return d;
}

// The node after n in pre-order (a node, then its children by slot) within
// its trie, or null after the last.
kv_t *preorder_next(kv_t *n) {
  for (u32 i = 0; i < child_length(n); i++) {
    kv_t *c = get_child(n, i);
    if (c) return c;
  }
  // With no child left to enter, climbs until an ancestor has a later occupied slot, starting just
  // after the slot it came from.
  for (kv_t *p = node_parent(n); !is_trie(p); n = p, p = node_parent(p)) {
    for (u32 i = get_index(n->key, p) + 1; i < child_length(p); i++) {
      kv_t *c = get_child(p, i);
      if (c) return c;
    }
  }
  return nullptr;
}

// /proc/net/fib_trie: the nodes of every table (bucket by bucket of the
// table hash) in pre-order, one a position.  A later read finds the node
// it stopped at again by its key and place, else walks from the start.
struct trie_iter {
  struct seq_net_private p;
  unsigned int bucket;  // the current table's bucket
  u32 table_id;         // the current table
  loff_t pos;           // its position, while `have` is set
  bool have;
  u32 key;              // the node's key and place, to find it again
  u8 npos, nbits;
};

struct fib_table *iter_table(struct trie_iter *it, struct net_namespace *net) {
  struct fib_table *tb;
  hlist_for_each_entry(tb, fib_table_bucket(net, it->bucket), hash_link) {
    if (tb->id == it->table_id) return tb;
  }
  return nullptr;
}

void iter_keep(struct trie_iter *it, kv_t *n, loff_t pos) {
  it->pos = pos;
  it->have = true;
  it->key = n->key;
  it->npos = n->pos;
  it->nbits = n->bits;
}

// The top node of the first table with routes from bucket b on, after table
// `after` of that bucket (null: from its start).
kv_t *tables_from(struct trie_iter *it, struct net_namespace *net, unsigned int b, struct fib_table *after) {
  for (; b < FIB_TABLE_BUCKETS; b++, after = nullptr) {
    struct hlist_node *p = after ? after->hash_link.next : fib_table_bucket(net, b)->first;
    for (; p; p = p->next) {
      struct fib_table *tb = hlist_entry(p, struct fib_table, hash_link);
      kv_t *top = get_child(tb->trie, 0);
      if (top) {
        it->bucket = b;
        it->table_id = tb->id;
        return top;
      }
    }
  }
  return nullptr;
}

kv_t *iter_advance(struct trie_iter *it, struct net_namespace *net, kv_t *n) {
  kv_t *next = preorder_next(n);
  if (next) return next;
  struct fib_table *tb = iter_table(it, net);
  return tb ? tables_from(it, net, it->bucket, tb) : nullptr;
}

// The node last returned, found again in its table, or null.
kv_t *iter_refind(struct trie_iter *it, struct net_namespace *net) {
  struct fib_table *tb = iter_table(it, net);
  kv_t *n = tb ? get_child(tb->trie, 0) : nullptr;
  while (n) {
    if (n->key == it->key && n->pos == it->npos && n->bits == it->nbits) return n;
    if (is_leaf(n)) return nullptr;
    u32 i = get_index(it->key, n);
    if (i >> n->bits) return nullptr;
    n = get_child(n, i);
  }
  return nullptr;
}

// The read lock taken here is dropped in trie_seq_stop(). If the last node was at position 40 and
// is found again, a read at 41 takes one step; if it is gone, the walk starts at the first table
// and counts 41 steps.
void *trie_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *it = (struct trie_iter *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  rcu_read_lock();
  kv_t *n = it->have && *pos >= it->pos ? iter_refind(it, net) : nullptr;
  loff_t at = it->pos;
  if (!n) {
    it->have = false;
    n = tables_from(it, net, 0, nullptr);
    at = 0;
  }
  if (n) iter_keep(it, n, at);
  while (n && at < *pos) {
    n = iter_advance(it, net, n);
    if (n) iter_keep(it, n, ++at);
  }
  return n;
}

void *trie_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *it = (struct trie_iter *)seq->private_data;
  ++*pos;
  kv_t *n = iter_advance(it, seq_file_net(seq), (kv_t *)v);
  if (n) iter_keep(it, n, *pos);
  return n;
}

void trie_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int trie_seq_show(struct seq_file *seq, void *v) {
  auto *it = (struct trie_iter *)seq->private_data;
  auto *n = (kv_t *)v;
  // A table's name comes before its top node.
  if (is_trie(node_parent(n))) {
    struct fib_table *tb = iter_table(it, seq_file_net(seq));
    if (tb) print_table_name(seq, tb);
  }
  show_trie_node(seq, n, node_depth(n));
  return 0;
}

} // namespace

const struct seq_ops fib_trie_seq_ops = {trie_seq_start, trie_seq_stop, trie_seq_next, trie_seq_show};
const unsigned int fib_trie_seq_state_size = sizeof(struct trie_iter);

void fib_triestat_show_table(struct seq_file *seq, struct fib_table *tb) {
  struct fib_trie_stats s;
  fib_trie_collect_stats(tb, &s);
  print_table_name(seq, tb);
  // Scaled by 100 to print two decimals without floating point: a total of 7 over 3 leaves gives
  // 233, printed as 2.33. An empty table gives 0.
  unsigned int avdepth = s.leaves ? s.total_depth * 100 / s.leaves : 0;
  seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
  seq_printf(seq, "\tMax depth:      %u\n", s.max_depth);
  seq_printf(seq, "\tLeaves:         %u\n", s.leaves);
  seq_printf(seq, "\tPrefixes:       %u\n", s.prefixes);
  seq_printf(seq, "\tInternal nodes: %u\n\t", s.tnodes);
  // Ends one above the largest node size in use, so the loop below prints that size as its last.
  unsigned int max = 32, pointers = 0;
  while (max > 0 && s.nodesizes[max - 1] == 0) max--;
  for (unsigned int i = 1; i < max; i++) {
    if (s.nodesizes[i] != 0) {
      seq_printf(seq, "  %u: %u", i, s.nodesizes[i]);
      pointers += (1u << i) * s.nodesizes[i];
    }
  }
  seq_puts(seq, "\n");
  seq_printf(seq, "\tPointers: %u\n", pointers);
  // An estimate from fixed sizes per leaf, prefix, inner node and child pointer, not the memory
  // really allocated. The kB figure is rounded up, so 1025 bytes count as 2.
  unsigned int bytes = 32 * s.leaves + 32 * s.prefixes + 28 * s.tnodes + 4 * pointers;
  seq_printf(seq, "Null ptrs: %u\n", s.nullpointers);
  seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

namespace {

void route_line(struct seq_file *seq, u32 key, struct hlist_head *leaf, u32 tb_id) {
  __be32 prefix = __builtin_bswap32(key);
  struct fib_alias *fa;
  hlist_for_each_entry(fa, leaf, link) {
    if (fa->type == RTN_BROADCAST || fa->type == RTN_MULTICAST || fa->tb_id != tb_id) continue;
    struct fib_info *fi = fa->info;
    __be32 mask = inet_mask_of((u8)(KEYLENGTH - fa->slen));
    unsigned int flags = 0x0001;
    // The gateway flag: the first four bytes of the gateway, of either family.
    if (fi) {
      const struct fib_nh_common *nhc = fib_info_nhc(fi, 0);
      u32 first = 0;
      if (nhc->gw_family == 2) first = nhc->gw4;
      else if (nhc->gw_family == 10) __builtin_memcpy(&first, &nhc->gw6, 4);
      if (first) flags |= 0x0002;
    }
    // All ones reads the same in either byte order, so the mask of a /32 is compared without a
    // swap.
    if (mask == 0xffffffffu) flags |= 0x0004;
    if (fa->type == RTN_UNREACHABLE || fa->type == RTN_PROHIBIT) flags |= 0x0200;
    // Works with seq_pad() below, which fills the line up to this width, so records have a fixed
    // length.
    seq_setwidth(seq, 127);
    if (fi) {
      const struct fib_nh_common *nhc = fib_info_nhc(fi, 0);
      __be32 gw = nhc->gw_family == 2 ? nhc->gw4 : 0;
      // Advertised MSS (8), window (3) and RTT (4).
      const u32 *mx = fi->metrics ? fi->metrics->metrics : dst_default_metrics.metrics;
      // The MTU column is the advertised MSS plus 40, so 1460 prints as 1500, and 0 stays 0. The
      // RTT is divided by 8.
      seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                 nhc->dev ? nhc->dev->name : "*", prefix, gw, flags, 0, 0, fi->priority, mask,
                 mx[7] ? (int)mx[7] + 40 : 0, mx[2], mx[3] >> 3);
    } else {
      seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0, flags, 0, 0, 0, mask, 0, 0,
                 0);
    }
    seq_pad(seq, '\n');
  }
}

// /proc/net/route: the header at position 0, then a leaf of the main table
// per position in key order.  A read goes on from the leaf the last one
// stopped at instead of walking the table again from its start.
struct route_iter {
  struct seq_net_private p;
  struct fib_table *main;
  loff_t pos;  // the position of the leaf last returned (0: none)
  u32 key;     // its key
};

// Finds the first leaf at or after key and remembers its key. The remembered key stays unchanged
// when there is none.
struct hlist_head *route_leaf(struct route_iter *it, u32 key) {
  u32 lk;
  struct hlist_head *leaf = it->main ? fib_table_leaf_from(it->main, key, &lk) : nullptr;
  if (leaf) it->key = lk;
  return leaf;
}

// The leaf after the one last returned: none once the keys would wrap.
struct hlist_head *route_next_leaf(struct route_iter *it) {
  return it->key == ~0u ? nullptr : route_leaf(it, it->key + 1);
}

void *route_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *it = (struct route_iter *)seq->private_data;
  rcu_read_lock();
  it->main = fib_table_find(seq_file_net(seq), RT_TABLE_MAIN);
  if (!*pos) return SEQ_START_TOKEN;
  loff_t at = 1;
  struct hlist_head *leaf;
  // Resumes at the remembered key. If that leaf has gone, the next one in key order takes over its
  // position instead of the walk starting again.
  if (it->pos && *pos >= it->pos) {
    at = it->pos;
    leaf = route_leaf(it, it->key);
  } else {
    leaf = route_leaf(it, 0);
  }
  if (leaf) it->pos = at;
  while (leaf && at < *pos) {
    leaf = route_next_leaf(it);
    if (leaf) it->pos = ++at;
  }
  return leaf;
}

void *route_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *it = (struct route_iter *)seq->private_data;
  ++*pos;
  // Only the first call asks for key 0.
  struct hlist_head *leaf = v == SEQ_START_TOKEN ? route_leaf(it, 0) : route_next_leaf(it);
  if (leaf) it->pos = *pos;
  return leaf;
}

void route_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int route_seq_show(struct seq_file *seq, void *v) {
  auto *it = (struct route_iter *)seq->private_data;
  if (v == SEQ_START_TOKEN) {
    seq_setwidth(seq, 127);
    seq_puts(seq, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    seq_pad(seq, '\n');
    return 0;
  }
  // The iterator's key belongs to this leaf, since start and next record it along with the leaf
  // they return.
  route_line(seq, it->key, (struct hlist_head *)v, it->main->id);
  return 0;
}

} // namespace

const struct seq_ops fib_route_seq_ops = {route_seq_start, route_seq_stop, route_seq_next, route_seq_show};
const unsigned int fib_route_seq_state_size = sizeof(struct route_iter);

namespace {

// Calls fn for the routes of this table in key order, leaving out those of a table sharing the
// trie, and stops at the first nonzero result. The callback must not change the trie, because the
// recursion keeps pointers into it.
int walk_own(kv_t *n, struct fib_table *tb,
             int (*fn)(struct fib_table *tb, __be32 dst, const struct fib_alias *fa, void *ctx), void *ctx) {
  if (is_leaf(n)) {
    struct fib_alias *fa;
    hlist_for_each_entry(fa, &n->leaf, link) {
      if (fa->tb_id != tb->id) continue;
      int r = fn(tb, __builtin_bswap32(n->key), fa, ctx);
      if (r) return r;
    }
    return 0;
  }
  for (u32 i = 0; i < child_length(n); i++) {
    kv_t *c = get_child(n, i);
    int r = c ? walk_own(c, tb, fn, ctx) : 0;
    if (r) return r;
  }
  return 0;
}

} // namespace

namespace {

// The first leaf below n whose key is at least key, or null.
kv_t *first_leaf_from(kv_t *n, u32 key) {
  if (is_leaf(n)) return n->key >= key ? n : nullptr;
  u32 span = n->pos + n->bits >= KEYLENGTH ? ~0u : (1u << (n->pos + n->bits)) - 1;
  if ((n->key | span) < key) return nullptr;
  u32 i = key > n->key ? get_index(key, n) : 0;
  for (; i < child_length(n); i++) {
    kv_t *c = get_child(n, i);
    kv_t *l = c ? first_leaf_from(c, key) : nullptr;
    if (l) return l;
  }
  return nullptr;
}

} // namespace

// Marks the one route that agrees in table, prefix, TOS, type and route information. If it has
// been removed meanwhile nothing happens.
void fib_alias_hw_flags_set(struct net_namespace *net, const struct fib_route_fill_info *ri) {
  struct fib_table *tb = fib_table_find(net, ri->tb_id);
  if (!tb || ri->dst_len > KEYLENGTH) return;
  kv_t *tp;
  kv_t *l = fib_find_node(tb, &tp, ntohl32(ri->dst));
  if (!l) return;
  u8 slen = (u8)(KEYLENGTH - ri->dst_len);
  struct fib_alias *fa;
  hlist_for_each_entry(fa, &l->leaf, link) {
    if (fa->tb_id == ri->tb_id && fa->slen == slen && fa->tos == ri->tos && fa->info == ri->info &&
        fa->type == ri->type) {
      fa->offloaded = ri->offload;
      fa->trapped = ri->trap;
      return;
    }
  }
}

// The step for walks in key order: calling it again with *leaf_key + 1 gives the next leaf, even
// if the trie was rebuilt in between. *leaf_key is written only when a leaf is found.
struct hlist_head *fib_table_leaf_from(struct fib_table *tb, u32 key, u32 *leaf_key) {
  kv_t *top = get_child(tb->trie, 0);
  kv_t *l = top ? first_leaf_from(top, key) : nullptr;
  if (!l) return nullptr;
  *leaf_key = l->key;
  return &l->leaf;
}

namespace {

// Which of a table's own routes a flush removes.
enum class flush_kind { all, dead, dead_and_errors };

bool flushed(const struct fib_alias *fa, flush_kind kind) {
  if (kind == flush_kind::all) return true;
  const struct fib_info *fi = fa->info;
  if (!fi) return false;
  bool error_type = fib_type_error(fa->type) != 0;
  // A dead unicast route goes with either kind. A dead blackhole route goes only with
  // dead_and_errors, as does a blackhole route that is not dead.
  if (fi->flags & RTNH_F_DEAD) return kind == flush_kind::dead_and_errors || !error_type;
  // Routes of error types go only with the whole namespace.
  return error_type && kind == flush_kind::dead_and_errors;
}

// Removes the table's own routes of a kind, leaf by leaf in key order; each
// removal may rebuild the trie, so the leaf is found again every time.
int flush_routes(struct fib_table *tb, flush_kind kind) {
  int removed = 0;
  u32 key = 0, lk;
  while (fib_table_leaf_from(tb, key, &lk)) {
    for (;;) {
      kv_t *tp, *l = fib_find_node(tb, &tp, lk);
      struct fib_alias *fa, *victim = nullptr;
      if (l) hlist_for_each_entry(fa, &l->leaf, link) {
          if (fa->tb_id == tb->id && flushed(fa, kind)) {
            victim = fa;
            break;
          }
        }
      if (!victim) break;
      const char *msg;
      struct fib_route_request req = {__builtin_bswap32(lk), (u8)(KEYLENGTH - victim->slen), victim->tos,
                                      victim->type, 0, victim->info};
      // A failed removal ends the work on this leaf; trying again would pick the same victim
      // without end.
      if (fib_table_remove_route(tb, &req, &msg)) break;
      removed++;
    }
    // The last possible key has no successor, and adding 1 would start over at 0.
    if (lk == ~0u) break;
    key = lk + 1;
  }
  return removed;
}

} // namespace

int fib_table_flush_all(struct fib_table *tb) { return flush_routes(tb, flush_kind::all); }
int fib_table_purge(struct fib_table *tb, bool purge_all) {
  return flush_routes(tb, purge_all ? flush_kind::dead_and_errors : flush_kind::dead);
}

namespace {

// Frees a trie that no reader ever reached, with its aliases (their route
// information references stay with the trie they were copied from).
void trie_free_unpublished(kv_t *n) {
  if (is_leaf(n)) {
    // The next pointer is read before the alias holding it is freed.
    struct hlist_node *p = n->leaf.first, *next;
    for (; p; p = next) {
      next = p->next;
      kmem_cache_free(fib_alias_cache, hlist_entry(p, struct fib_alias, link));
    }
    kmem_cache_free(trie_leaf_cache, tn_info(n));
    return;
  }
  for (u32 i = 0; i < child_length(n); i++) {
    kv_t *c = get_child(n, i);
    if (c) trie_free_unpublished(c);
  }
  if (tnode_size(n->bits) <= 4096)
    kfree(tn_info(n));
  else
    vfree(tn_info(n));
}

} // namespace

// Gives a table that shares another's trie a new one with copies of its own routes. A table with
// its own trie is returned as it is, so the caller must compare before disposing of the old one.
// Null means out of memory, with the old table unchanged.
struct fib_table *fib_table_split_local(struct fib_table *oldt) {
  if (oldt->trie == &oldt->root.kv) return oldt;
  struct fib_table *nt = fib_table_alloc(oldt->id, nullptr);
  if (!nt) return nullptr;
  u32 key = 0, lk;
  struct hlist_head *leaf;
  while ((leaf = fib_table_leaf_from(oldt, key, &lk))) {
    struct fib_alias *fa;
    hlist_for_each_entry(fa, leaf, link) {
      if (fa->tb_id != oldt->id) continue;
      // The same route in the new trie, placed after its equals.
      auto *nw = (struct fib_alias *)kmem_cache_alloc(fib_alias_cache, GFP_KERNEL);
      int err = -ENOMEM;
      if (nw) {
        *nw = *fa;
        kv_t *tp, *l = fib_find_node(nt, &tp, lk);
        // Whole groups are copied in list order and each copy goes behind its equals, so the order
        // of TOS and priority is kept.
        err = alias_link(tp, l, nw, nullptr, lk);
      }
      if (err) {
        if (nw) kmem_cache_free(fib_alias_cache, nw);
        kv_t *top = get_child(nt->trie, 0);
        if (top) trie_free_unpublished(top);
        kfree(nt);
        return nullptr;
      }
      if (nw->slen == KEYLENGTH) nt->default_route_count++;
    }
    if (lk == ~0u) break;
    key = lk + 1;
  }
  return nt;
}

// Removes the aliases of other tables from this trie. Their route information is not released,
// because the copies made by fib_table_split_local() use the same references; releasing here would
// drop them twice. No notification is sent either.
void fib_table_purge_foreign(struct fib_table *tb) {
  u32 key = 0, lk;
  while (fib_table_leaf_from(tb, key, &lk)) {
    // Each removal may rebuild the trie: the leaf is found again every time.
    for (;;) {
      kv_t *tp, *l = fib_find_node(tb, &tp, lk);
      struct fib_alias *fa, *foreign = nullptr;
      if (l) hlist_for_each_entry(fa, &l->leaf, link) {
          if (fa->tb_id != tb->id) {
            foreign = fa;
            break;
          }
        }
      if (!foreign) break;
      alias_unlink(tp, l, foreign);
      call_rcu(&foreign->rcu, alias_free_rcu);
    }
    if (lk == ~0u) break;
    key = lk + 1;
  }
}

int fib_table_walk(struct fib_table *tb, int (*fn)(struct fib_table *tb, __be32 dst, const struct fib_alias *fa,
                                                   void *ctx), void *ctx) {
  kv_t *top = get_child(tb->trie, 0);
  return top ? walk_own(top, tb, fn, ctx) : 0;
}

namespace {

struct replay_state {
  struct notifier_block *nb;
  struct netlink_extended_ack *extack;
  __be32 last_dst;
  int last_slen;  // -1: no route of this leaf yet
};

// The first route of each suffix group of a leaf, as an entry-replace event.
int replay_route(struct fib_table *, __be32 dst, const struct fib_alias *fa, void *ctx) {
  auto *r = (struct replay_state *)ctx;
  if (!fa->info) return 0;
  // Routes come leaf by leaf with rising suffix length, so a repeated length under the same
  // address means the same group, whose first route has already been reported.
  if (dst != r->last_dst) r->last_slen = -1;
  r->last_dst = dst;
  if (fa->slen == r->last_slen) return 0;
  r->last_slen = fa->slen;
  struct fib_entry_notice info = entry_notice(ntohl32(dst), fa);
  info.info.extack = r->extack;
  return fib4_notify_one(r->nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
}

int replay_table(struct fib_table *tb, void *ctx) {
  auto *r = (struct replay_state *)ctx;
  // The next table may begin with the address and length the last one ended with, and its first
  // route must still be reported.
  r->last_slen = -1;
  return fib_table_walk(tb, replay_route, ctx);
}

} // namespace

int fib_tables_notify_all(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  struct replay_state r = {nb, extack, 0, -1};
  return fib_tables_walk(net, replay_table, &r);
}
