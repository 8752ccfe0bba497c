// The longest-prefix-match trie: values stored under bit-string prefixes
// (a 4-byte prefix length, then the data, most significant bit first), a
// lookup answering with the longest stored prefix that matches the key.  A
// path-compressed binary trie whose branching nodes without a value are
// marked intermediate; readers walk it under RCU, writers change it with
// interrupts off and free replaced nodes after a grace period.
#include "nolvo/bpf_map.h"
#include "nolvo/btf.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

// A key is a 4-byte length followed by the data, so these bounds allow 1 to 256 data bytes and a
// max_prefixlen of 8 to 2048.
constexpr u32 TRIE_KEY_MIN = 5, TRIE_KEY_MAX = 260;
constexpr u32 TRIE_VALUE_MAX = 4194024;
constexpr u32 TRIE_FLAGS_OTHER = MAP_F_NUMA_NODE | MAP_F_USER_ACCESS | MAP_F_PROG_READ_ONLY | MAP_F_PROG_WRITE_ONLY;
constexpr u32 NODE_INTERMEDIATE = 1;
// Nodes are allocated with the trie lock held and interrupts off, and trie_next_key allocates its
// stack inside its caller's RCU read section, so neither may sleep.
constexpr gfp_t NODE_GFP = GFP_ATOMIC | __GFP_NOWARN;

struct trie_key {
  u32 prefixlen;
  u8 data[];
};

// An intermediate node has both children: trie_update creates it with two, and trie_delete removes
// it when it loses a leaf. leftmost depends on this when it follows child[0] without a check.
struct trie_node {
  struct rcu_entry rcu;
  struct trie_node *child[2];
  u32 prefixlen;
  u32 flags;
  u8 data[];  // data size bytes, then the value
};

struct lpm_trie {
  struct bpf_map map;
  struct trie_node *root;
  // Counts the nodes that carry a value. Intermediate nodes are left out, so the trie can hold
  // more nodes than max_entries.
  u32 n_entries;
  u32 max_prefixlen;
  u32 data_size;
  spinlock_t lock;
};

// The cast works because map is the first member of lpm_trie, so it has to stay first.
lpm_trie *trie_of(struct bpf_map *map) { return (lpm_trie *)map; }

bool intermediate(const trie_node *n) { return n->flags & NODE_INTERMEDIATE; }

// Bit i of the data, most significant bit of byte 0 first.
u32 data_bit(const u8 *data, u32 i) { return (data[i / 8] >> (7 - i % 8)) & 1; }

u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The number of leading bits the node's prefix and the key share, at most
// the shorter of the two prefix lengths.
u32 match_len(const lpm_trie *trie, const trie_node *node, const trie_key *key) {
  u32 limit = node->prefixlen < key->prefixlen ? node->prefixlen : key->prefixlen;
  u32 total = 0, i = 0, size = trie->data_size;
  while (total < limit && i < size) {
    u32 diff, width;
    if (size - i >= 4) {
      diff = be32_at(node->data + i) ^ be32_at(key->data + i);
      width = 32;
      i += 4;
    } else if (size - i >= 2) {
      diff = ((u32)node->data[i] << 8 | node->data[i + 1]) ^ ((u32)key->data[i] << 8 | key->data[i + 1]);
      // The shift lines the 16 bits up with bit 31, where clz starts counting: an XOR of 0x0100
      // becomes 0x01000000, which gives 7 shared bits.
      diff <<= 16;
      width = 16;
      i += 2;
    } else {
      diff = (u32)(node->data[i] ^ key->data[i]) << 24;
      width = 8;
      i += 1;
    }
    // The test comes first because __builtin_clz is undefined for zero.
    if (diff) {
      total += (u32)__builtin_clz(diff);
      break;
    }
    total += width;
  }
  // Blocks are compared whole, so the count can run past the limit into bits outside a prefix. If
  // 4-byte data is identical and the lengths are 16 and 24, total reaches 32 and the result is cut
  // to 16.
  return total < limit ? total : limit;
}

u8 *node_value(const lpm_trie *trie, trie_node *node) { return node->data + trie->data_size; }

// A null value makes a node without room for one, as used for branches. The caller still has to
// fill in prefixlen and the data before the node is published.
trie_node *node_alloc(const lpm_trie *trie, const u8 *value) {
  u32 size = sizeof(trie_node) + trie->data_size + (value ? trie->map.value_size : 0);
  auto *node = (trie_node *)kmalloc(size, NODE_GFP);
  if (!node) return nullptr;
  node->child[0] = node->child[1] = nullptr;
  node->flags = 0;
  if (value) memcpy(node->data + trie->data_size, value, trie->map.value_size);
  return node;
}

void node_free_later(trie_node *node) {
  if (node) kfree_rcu(node, rcu);
}

// Walks down from the root and remembers the last value node whose whole prefix matched. With
// lengths 8 and 16 stored on the path, a full-length key passes both and gets the value of the
// 16-bit one.
void *trie_lookup(struct bpf_map *map, void *k) {
  lpm_trie *trie = trie_of(map);
  const trie_key *key = (const trie_key *)k;
  trie_node *found = nullptr;
  for (trie_node *node = rcu_dereference(trie->root); node;) {
    u32 m = match_len(trie, node, key);
    // A match over the full length cannot be bettered. It also has to stop here because the node's
    // prefixlen would index a bit past the end of the data.
    if (m == trie->max_prefixlen) {
      found = node;
      break;
    }
    // The key leaves the path inside this node's prefix, or is shorter than it. Deeper nodes
    // extend the same prefix, so they cannot match either.
    if (m < node->prefixlen) break;
    if (!intermediate(node)) found = node;
    node = rcu_dereference(node->child[data_bit(key->data, node->prefixlen)]);
  }
  return found ? node_value(trie, found) : nullptr;
}

int trie_update(struct bpf_map *map, void *k, void *value, u64 flags) {
  lpm_trie *trie = trie_of(map);
  const trie_key *key = (const trie_key *)k;
  if (flags > UPDATE_EXIST) return -EINVAL;
  if (key->prefixlen > trie->max_prefixlen) return -EINVAL;
  spin_guard_irqsave g(&trie->lock);
  if (trie->n_entries == map->max_entries) return -ENOSPC;
  trie_node *fresh = node_alloc(trie, (const u8 *)value);
  if (!fresh) return -ENOMEM;
  // Counted up front; the paths below that add no value node, or fail, take it back.
  trie->n_entries++;
  fresh->prefixlen = key->prefixlen;
  // The whole data is copied, including bits beyond the prefix. match_len ignores them, and
  // trie_next_key hands them back as they were given.
  memcpy(fresh->data, key->data, trie->data_size);

  // slot points at the link that leads to the current node, root or child, so each case below can
  // replace that link without knowing the parent.
  trie_node **slot = &trie->root, *node;
  u32 m = 0;
  while ((node = *slot)) {
    m = match_len(trie, node, key);
    if (node->prefixlen != m || node->prefixlen == key->prefixlen || node->prefixlen == trie->max_prefixlen) break;
    slot = &node->child[data_bit(key->data, node->prefixlen)];
  }
  if (!node) {
    rcu_assign_pointer(*slot, fresh);
    return 0;
  }
  if (node->prefixlen == m && m == key->prefixlen) {
    // The same prefix: the new node takes the old one's place and children.
    fresh->child[0] = node->child[0];
    fresh->child[1] = node->child[1];
    // Replacing a value node leaves the count unchanged, while giving a value to an intermediate
    // node raises it by one.
    if (!intermediate(node)) trie->n_entries--;
    rcu_assign_pointer(*slot, fresh);
    // The old node keeps its child links, so a reader already standing on it can finish its walk
    // until the grace period ends.
    node_free_later(node);
    return 0;
  }
  // Here m is less than the node's prefixlen, so bit m of the node's data lies inside its prefix
  // and picks the side it hangs on.
  if (m == key->prefixlen) {
    // The new prefix is shorter and covers the node.
    fresh->child[data_bit(node->data, m)] = node;
    rcu_assign_pointer(*slot, fresh);
    return 0;
  }
  trie_node *branch = node_alloc(trie, nullptr);
  if (!branch) {
    trie->n_entries--;
    kfree(fresh);
    return -ENOMEM;
  }
  branch->prefixlen = m;
  branch->flags = NODE_INTERMEDIATE;
  memcpy(branch->data, node->data, trie->data_size);
  // Both prefixes are longer than m and share exactly m bits, so bit m differs and the two land on
  // opposite sides. Node 0xa0 and key 0x80, both of length 4, share 2 bits; bit 2 is 0 in the key,
  // so fresh becomes child[0] and node child[1].
  u32 b = data_bit(key->data, m);
  branch->child[b] = fresh;
  branch->child[!b] = node;
  // Published last, when both children are linked, so a reader sees either the old subtree or the
  // complete new one.
  rcu_assign_pointer(*slot, branch);
  return 0;
}

int trie_delete(struct bpf_map *map, void *k) {
  lpm_trie *trie = trie_of(map);
  const trie_key *key = (const trie_key *)k;
  if (key->prefixlen > trie->max_prefixlen) return -EINVAL;
  spin_guard_irqsave g(&trie->lock);
  trie_node **slot = &trie->root, **parent_slot = nullptr, *parent = nullptr, *node;
  while ((node = *slot)) {
    u32 m = match_len(trie, node, key);
    if (node->prefixlen != m) return -ENOENT;
    if (node->prefixlen == key->prefixlen) break;
    parent = node;
    parent_slot = slot;
    slot = &node->child[data_bit(key->data, node->prefixlen)];
  }
  if (!node || intermediate(node)) return -ENOENT;
  trie->n_entries--;
  if (node->child[0] && node->child[1]) {
    // Still a branch point: it only loses its value.
    node->flags |= NODE_INTERMEDIATE;
    return 0;
  }
  // Without this leaf the intermediate parent would have one child and no purpose, so the sibling
  // moves up into the parent's slot and both nodes go.
  if (parent && intermediate(parent) && !node->child[0] && !node->child[1]) {
    trie_node *other = parent->child[parent->child[0] == node ? 1 : 0];
    rcu_assign_pointer(*parent_slot, other);
    node_free_later(parent);
    node_free_later(node);
    return 0;
  }
  // At most one child is left here; it moves up, or the slot becomes null for a leaf.
  rcu_assign_pointer(*slot, node->child[0] ? node->child[0] : node->child[1]);
  node_free_later(node);
  return 0;
}

// The first value node in post-order under a subtree.
trie_node *leftmost(trie_node *node) {
  trie_node *found = nullptr;
  while (node) {
    // Children come before their parent in post-order, so a value node is just a candidate until
    // the walk finds nothing below it.
    if (!intermediate(node)) {
      found = node;
      node = rcu_dereference(node->child[0]) ? rcu_dereference(node->child[0]) : rcu_dereference(node->child[1]);
    } else {
      node = rcu_dereference(node->child[0]);
    }
  }
  return found;
}

int trie_next_key(struct bpf_map *map, void *k, void *next) {
  lpm_trie *trie = trie_of(map);
  const trie_key *key = (const trie_key *)k;
  trie_node *root = rcu_dereference(trie->root), *answer = nullptr;
  if (!root) return -ENOENT;
  if (!key || key->prefixlen > trie->max_prefixlen) {
    answer = leftmost(root);
  } else {
    // Prefix lengths grow strictly along a path, so it has at most max_prefixlen + 1 nodes: 33 for
    // 4 data bytes, counting length 0.
    auto **stack = (trie_node **)kmalloc(sizeof(trie_node *) * (trie->max_prefixlen + 1), NODE_GFP);
    if (!stack) return -ENOMEM;
    u32 depth = 0;
    trie_node *node = root;
    while (node) {
      stack[depth++] = node;
      u32 m = match_len(trie, node, key);
      if (node->prefixlen != m || node->prefixlen == key->prefixlen) break;
      if (node->prefixlen == trie->max_prefixlen) break;
      node = rcu_dereference(node->child[data_bit(key->data, node->prefixlen)]);
    }
    // When the walk does not end on a value node of the key's length, iteration starts again from
    // the first key.
    if (!node || node->prefixlen != key->prefixlen || intermediate(node)) {
      answer = leftmost(root);
    } else {
      int err = -ENOENT;
      // Climbs towards the root for the post-order successor. Coming from the left child, the
      // right subtree is next; otherwise the parent follows if it has a value. Running out of
      // parents means the last key was reached.
      for (u32 i = depth - 1; i > 0; i--) {
        trie_node *cur = stack[i], *up = stack[i - 1];
        trie_node *right = rcu_dereference(up->child[1]);
        if (rcu_dereference(up->child[0]) == cur && right) {
          answer = leftmost(right);
          break;
        }
        if (!intermediate(up)) {
          answer = up;
          break;
        }
      }
      if (!answer) {
        kfree(stack);
        return err;
      }
    }
    kfree(stack);
  }
  if (!answer) return -ENOENT;
  auto *out = (trie_key *)next;
  out->prefixlen = answer->prefixlen;
  memcpy(out->data, answer->data, trie->data_size);
  return 0;
}

int trie_alloc_check(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  if (!bpf_capable()) return -EPERM;
  if (!c.max_entries || !(c.map_flags & MAP_F_NO_PREALLOC) || (c.map_flags & ~(MAP_F_NO_PREALLOC | TRIE_FLAGS_OTHER)) ||
      c.key_size < TRIE_KEY_MIN || c.key_size > TRIE_KEY_MAX || c.value_size < 1 || c.value_size > TRIE_VALUE_MAX ||
      ((c.map_flags & MAP_F_PROG_READ_ONLY) && (c.map_flags & MAP_F_PROG_WRITE_ONLY)))
    return -EINVAL;
  return 0;
}

struct bpf_map *trie_alloc(union bpf_call_attr *attr) {
  const bpf_attr_map_create &c = attr->create;
  // The 64-bit sum keeps the product from wrapping. Key size 8, value size 8 and 1000 entries give
  // 36 * 1000 + 256 = 36256.
  u64 cost = ((u64)c.key_size + c.value_size + 20) * c.max_entries + 256;
  struct bpf_map_charge charge = {};
  int err = bpf_map_charge_start(&charge, cost);
  if (err) return (struct bpf_map *)ERR_PTR(err);
  auto *trie = (lpm_trie *)kzalloc(sizeof(lpm_trie), GFP_USER | __GFP_NOWARN);
  if (!trie) {
    bpf_map_charge_end(&charge);
    return (struct bpf_map *)ERR_PTR(-ENOMEM);
  }
  bpf_map_fill_from_attr(&trie->map, attr);
  bpf_map_charge_transfer(&trie->map.charge, &charge);
  trie->data_size = c.key_size - 4;
  trie->max_prefixlen = trie->data_size * 8;
  spin_lock_init(&trie->lock);
  return &trie->map;
}

// Nothing can reach the trie any more: leaves are freed one by one.
void trie_free(struct bpf_map *map) {
  lpm_trie *trie = trie_of(map);
  // Each round starts at the root and clears the link to one leaf, which in time makes its parent
  // a leaf. That needs no recursion or stack, however deep the trie is.
  while (trie->root) {
    trie_node **slot = &trie->root;
    for (;;) {
      trie_node *node = *slot;
      if (node->child[0]) {
        slot = &node->child[0];
      } else if (node->child[1]) {
        slot = &node->child[1];
      } else {
        kfree(node);
        *slot = nullptr;
        break;
      }
    }
  }
  kfree(trie);
}

int trie_check_btf(const struct bpf_map *, const struct btf *, const void *key_type, const void *) {
  const btf_type *t = (const btf_type *)key_type;
  // A key described by BTF has to be a struct. When the value alone is described, map_btf_check
  // passes type 0, which is void and is refused here.
  return t && btf_kind(t) == BTF_KIND_STRUCT ? 0 : -EINVAL;
}

}  // namespace

// No batch operations are set, so bpf_cmd_map_batch answers -ENOTSUPP for this kind once the
// permission checks pass.
const struct bpf_map_kind_ops trie_map_ops = {
    .map_alloc_check = trie_alloc_check,
    .map_alloc = trie_alloc,
    .map_free = trie_free,
    .map_get_next_key = trie_next_key,
    .map_lookup_elem = trie_lookup,
    .map_update_elem = trie_update,
    .map_delete_elem = trie_delete,
    .map_check_btf = trie_check_btf,
    .map_inner_compatible = bpf_map_meta_equal,
    .map_btf_name = "lpm_trie",
};
