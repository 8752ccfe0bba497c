// Key domain tags: the domain a network namespace gives the keys of
// namespaced key types.  Keys whose tag was removed count as dead.
#include "nolvo/kernel.h"
#include "nolvo/key.h"
#include "nolvo/slab.h"
#include "internal.h"

struct key_domain_tag *key_domain_tag_alloc(void) {
  struct key_domain_tag *tag = (struct key_domain_tag *)kzalloc(sizeof(*tag), GFP_KERNEL);
  if (tag) refcount_set(&tag->usage, 1);
  return tag;
}

bool key_domain_tag_put(struct key_domain_tag *tag) {
  if (!refcount_dec_and_test(&tag->usage)) return false;
  kfree_rcu(tag, rcu);
  return true;
}

// The tag every key of a type outside network namespaces carries.
struct key_domain_tag key_default_domain = {.rcu = {}, .usage = {{1}}, .removed = false};

// Keys whose tag was removed count as dead: while any still hold it, the
// collector is asked to drop the links to them at once.
void key_domain_tag_remove(struct key_domain_tag *tag) {
  if (!tag) return;
  WRITE_ONCE(tag->removed, true);
  if (!key_domain_tag_put(tag)) key_gc_schedule_links();
}
