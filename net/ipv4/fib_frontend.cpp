// A namespace's forwarding tables: the table hash, the main table and the
// local table that shares its trie, and the /proc/net views of them.
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

namespace {

constexpr unsigned int FIB_TABLE_HASHSZ = 256;

struct fib_net {
  struct hlist_head table_hash[FIB_TABLE_HASHSZ];
  struct fib_table *main;
  struct fib_table *local;
};
unsigned int fib_net_id;

struct fib_net *fib_net_of(struct net_namespace *net) { return (struct fib_net *)net_generic(net, fib_net_id); }

void table_insert(struct fib_net *fn, struct fib_table *tb) {
  hlist_add_head(&tb->hash_link, &fn->table_hash[tb->id & (FIB_TABLE_HASHSZ - 1)]);
}

// Every table of every bucket, in bucket order.
template <typename F> void for_each_table(struct net_namespace *net, F &&f) {
  struct fib_net *fn = fib_net_of(net);
  for (auto &bucket : fn->table_hash) {
    struct fib_table *tb;
    hlist_for_each_entry(tb, &bucket, hash_link) f(tb);
  }
}

int fib_trie_show(struct seq_file *seq, void *v) {
  for_each_table(seq_file_single_net(seq), [seq](struct fib_table *tb) { fib_trie_show_table(seq, tb); });
  return 0;
}

int fib_triestat_show(struct seq_file *seq, void *v) {
  seq_printf(seq, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n",
             (unsigned int)sizeof(struct fib_trie_node), (unsigned int)__builtin_offsetof(struct fib_trie_node, kv.child));
  for_each_table(seq_file_single_net(seq), [seq](struct fib_table *tb) { fib_triestat_show_table(seq, tb); });
  return 0;
}

int fib_route_show(struct seq_file *seq, void *v) {
  fib_route_show_table(seq, fib_get_table(seq_file_single_net(seq), RT_TABLE_MAIN));
  return 0;
}

int fib_net_init(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  for (auto &h : fn->table_hash) INIT_HLIST_HEAD(&h);
  fn->main = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  if (!fn->main) return -ENOMEM;
  // The local table shares the main table's trie until policy rules split them.
  fn->local = fib_table_alloc(RT_TABLE_LOCAL, fn->main);
  if (!fn->local) {
    fib_table_release(fn->main);
    return -ENOMEM;
  }
  table_insert(fn, fn->main);
  table_insert(fn, fn->local);
  if (!proc_create_net_single("fib_trie", 0444, net->proc_net, fib_trie_show, nullptr) ||
      !proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_show, nullptr) ||
      !proc_create_net_single("route", 0444, net->proc_net, fib_route_show, nullptr)) {
    remove_proc_entry("fib_trie", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    hlist_del(&fn->local->hash_link);
    hlist_del(&fn->main->hash_link);
    fib_table_release(fn->local);
    fib_table_release(fn->main);
    return -ENOMEM;
  }
  return 0;
}

void fib_net_exit(struct net_namespace *net) {
  struct fib_net *fn = fib_net_of(net);
  remove_proc_entry("route", net->proc_net);
  remove_proc_entry("fib_triestat", net->proc_net);
  remove_proc_entry("fib_trie", net->proc_net);
  fib_table_flush_all(fn->local);
  fib_table_flush_all(fn->main);
  hlist_del(&fn->local->hash_link);
  hlist_del(&fn->main->hash_link);
  fib_table_release(fn->local);
  fib_table_release(fn->main);
}

struct pernet_ops_record fib_net_ops = {
    .list = {},
    .init = fib_net_init,
    .exit_early = nullptr,
    .exit = fib_net_exit,
    .exit_many = nullptr,
    .id = &fib_net_id,
    .size = sizeof(struct fib_net),
};

int __init fib_frontend_init(void) { return register_pernet_subsys(&fib_net_ops); }

} // namespace

struct fib_table *fib_get_table(struct net_namespace *net, u32 id) {
  struct fib_table *tb;
  hlist_for_each_entry(tb, &fib_net_of(net)->table_hash[id & (FIB_TABLE_HASHSZ - 1)], hash_link) {
    if (tb->id == id) return tb;
  }
  return nullptr;
}

fs_initcall(fib_frontend_init);
