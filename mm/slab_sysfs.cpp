// The slab caches as seen in /sys/kernel/slab: a directory per cache with
// its attribute files; mergeable caches live under a generated name and
// every name of a merged user is a link to that directory.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

extern struct kobject *kernel_kobj;

#define SLAB_CONSISTENCY_CHECKS 0x00000100u

// A cache's directory object.
struct slab_dir {
  struct kobject kobj;
  struct kmem_cache *cache;
};

static struct kset *slab_set;

struct slab_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct kmem_cache *c, char *buf);
  ssize_t (*store)(struct kmem_cache *c, const char *buf, size_t count);
};

static struct kmem_cache *cache_of(struct kobject *kobj) { return container_of(kobj, struct slab_dir, kobj)->cache; }

static ssize_t slab_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  auto *a = container_of(attr, struct slab_attribute, attr);
  if (!a->show) return -EIO;
  return a->show(cache_of(kobj), buf);
}

static ssize_t slab_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  auto *a = container_of(attr, struct slab_attribute, attr);
  if (!a->store) return -EIO;
  return a->store(cache_of(kobj), buf, count);
}

static const struct sysfs_ops slab_sysfs_ops = {slab_attr_show, slab_attr_store};

static unsigned long partial_objects_in_use(struct kmem_cache *c) {
  unsigned long sum = 0, flags;
  struct page *pg;
  local_irq_save(flags);
  list_for_each_entry(pg, &c->cache_node->partial_list, slab_list) sum += pg->slab_counters & 0xffff;
  local_irq_restore(flags);
  return sum;
}

static ssize_t slab_size_show(struct kmem_cache *c, char *buf) { return sysfs_emit(buf, "%u\n", c->size); }
static ssize_t object_size_show(struct kmem_cache *c, char *buf) { return sysfs_emit(buf, "%u\n", c->object_size); }
static ssize_t objs_per_slab_show(struct kmem_cache *c, char *buf) {
  return sysfs_emit(buf, "%u\n", c->order_objects & 0xffff);
}
static ssize_t order_show(struct kmem_cache *c, char *buf) { return sysfs_emit(buf, "%u\n", c->order_objects >> 16); }
static ssize_t min_partial_show(struct kmem_cache *c, char *buf) { return sysfs_emit(buf, "%lu\n", c->min_partial); }
static ssize_t min_partial_store(struct kmem_cache *c, const char *buf, size_t count) {
  unsigned long v;
  int err = kstrtoul(buf, 10, &v);
  if (err) return err;
  c->min_partial = clamp(v, 5ul, 10ul);
  return (ssize_t)count;
}
static ssize_t cpu_partial_show(struct kmem_cache *, char *buf) { return sysfs_emit(buf, "%u\n", 0u); }
static ssize_t cpu_partial_store(struct kmem_cache *c, const char *buf, size_t count) {
  unsigned int v;
  int err = kstrtouint(buf, 10, &v);
  if (err) return err;
  if (v) return -EINVAL;
  slab_flush_cpu(c);
  return (ssize_t)count;
}
static ssize_t objects_show(struct kmem_cache *, char *buf) { return sysfs_emit(buf, "%lu\n", 0ul); }
static ssize_t objects_partial_show(struct kmem_cache *c, char *buf) {
  return sysfs_emit(buf, "%lu\n", partial_objects_in_use(c));
}
static ssize_t partial_show(struct kmem_cache *c, char *buf) {
  return sysfs_emit(buf, "%lu\n", c->cache_node->partial_count);
}
static ssize_t cpu_slabs_show(struct kmem_cache *c, char *buf) {
  struct slab_cpu *cpu = c->cpu_record;
  return sysfs_emit(buf, "%lu\n", READ_ONCE(cpu->cpu_page) ? 1ul : 0ul);
}
static ssize_t ctor_show(struct kmem_cache *c, char *buf) {
  if (!c->ctor) return 0;
  return sysfs_emit(buf, "%pS\n", (void *)c->ctor);
}
static ssize_t aliases_show(struct kmem_cache *c, char *buf) {
  return sysfs_emit(buf, "%d\n", c->refcount < 0 ? 0 : c->refcount - 1);
}
static ssize_t align_show(struct kmem_cache *c, char *buf) { return sysfs_emit(buf, "%u\n", c->align); }
static ssize_t flag_show(struct kmem_cache *c, char *buf, slab_flags_t flag) {
  return sysfs_emit(buf, "%d\n", (c->flags & flag) ? 1 : 0);
}
static ssize_t hwcache_align_show(struct kmem_cache *c, char *buf) { return flag_show(c, buf, SLAB_HWCACHE_ALIGN); }
static ssize_t reclaim_account_show(struct kmem_cache *c, char *buf) {
  return flag_show(c, buf, SLAB_RECLAIM_ACCOUNT);
}
static ssize_t destroy_by_rcu_show(struct kmem_cache *c, char *buf) {
  return flag_show(c, buf, SLAB_TYPESAFE_BY_RCU);
}
static ssize_t shrink_show(struct kmem_cache *, char *) { return 0; }
static ssize_t shrink_store(struct kmem_cache *c, const char *buf, size_t count) {
  if (buf[0] != '1') return -EINVAL;
  kmem_cache_shrink(c);
  return (ssize_t)count;
}
static ssize_t slabs_cpu_partial_show(struct kmem_cache *, char *buf) { return sysfs_emit(buf, "0(0)\n"); }
static ssize_t cache_dma_show(struct kmem_cache *c, char *buf) { return flag_show(c, buf, SLAB_CACHE_DMA); }
static ssize_t usersize_show(struct kmem_cache *c, char *buf) { return sysfs_emit(buf, "%u\n", c->usersize); }

#define SLAB_ATTR_RO(n) static struct slab_attribute n##_attr = {{#n, 0400}, n##_show, nullptr}
#define SLAB_ATTR_RW(n) static struct slab_attribute n##_attr = {{#n, 0600}, n##_show, n##_store}
SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(order);
SLAB_ATTR_RW(min_partial);
SLAB_ATTR_RW(cpu_partial);
SLAB_ATTR_RO(objects);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR_RO(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR_RW(shrink);
SLAB_ATTR_RO(slabs_cpu_partial);
SLAB_ATTR_RO(cache_dma);
SLAB_ATTR_RO(usersize);

static struct sysfs_attribute *slab_attrs[] = {
    &slab_size_attr.attr,       &object_size_attr.attr,     &objs_per_slab_attr.attr,   &order_attr.attr,
    &min_partial_attr.attr,     &cpu_partial_attr.attr,     &objects_attr.attr,         &objects_partial_attr.attr,
    &partial_attr.attr,         &cpu_slabs_attr.attr,       &ctor_attr.attr,            &aliases_attr.attr,
    &align_attr.attr,           &hwcache_align_attr.attr,   &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr,
    &shrink_attr.attr,          &slabs_cpu_partial_attr.attr, &cache_dma_attr.attr,     &usersize_attr.attr,
    nullptr,
};
static_assert(ARRAY_SIZE(slab_attrs) == 21);
static const struct sysfs_attribute_group slab_attr_group = {nullptr, nullptr, nullptr, slab_attrs, nullptr};

// The directory object's release frees the cache.
static void slab_dir_release(struct kobject *kobj) {
  auto *dir = container_of(kobj, struct slab_dir, kobj);
  struct kmem_cache *c = dir->cache;
  kfree(dir);
  if (c) {
    c->sysfs_obj = nullptr;
    slab_cache_free_final(c);
  }
}

static const struct kobject_kind slab_dir_kind = {slab_dir_release, &slab_sysfs_ops};

static int slab_uevent_filter(struct kset *, struct kobject *kobj) { return kobj->kind == &slab_dir_kind; }
static const struct kset_uevent_hooks slab_uevent_hooks = {slab_uevent_filter, nullptr, nullptr};

// The generated name of a mergeable cache, e.g. ":a-0000192".
void slab_unique_name(const struct kmem_cache *c, char *name, size_t size) {
  char *p = name;
  *p++ = ':';
  if (c->flags & SLAB_CACHE_DMA) *p++ = 'd';
  if (c->flags & SLAB_CACHE_DMA32) *p++ = 'D';
  if (c->flags & SLAB_RECLAIM_ACCOUNT) *p++ = 'a';
  if (c->flags & SLAB_CONSISTENCY_CHECKS) *p++ = 'F';
  if (c->flags & SLAB_ACCOUNT) *p++ = 'A';
  if (p != name + 1) *p++ = '-';
  snprintf(p, size - (size_t)(p - name), "%07u", c->size);
}

static struct slab_dir *dir_of(struct kmem_cache *c) { return (struct slab_dir *)c->sysfs_obj; }

int slab_sysfs_add(struct kmem_cache *c) {
  auto *dir = (struct slab_dir *)kzalloc(sizeof(struct slab_dir), GFP_KERNEL);
  if (!dir) return -ENOMEM;
  dir->cache = c;
  c->sysfs_obj = dir;
  if (!slab_set) {
    // Before the set exists only the object is prepared; start-up adds it.
    kobject_init(&dir->kobj, &slab_dir_kind);
    return 0;
  }
  kobject_init(&dir->kobj, &slab_dir_kind);
  bool mergeable = slab_cache_mergeable(c);
  char *generated = nullptr;
  const char *name = c->name;
  if (!mergeable) {
    sysfs_remove_link(&slab_set->kobj, c->name);
  } else {
    generated = (char *)kmalloc(64, GFP_KERNEL);
    if (!generated) {
      c->sysfs_obj = nullptr;
      kfree(dir);
      return -ENOMEM;
    }
    slab_unique_name(c, generated, 64);
    name = generated;
    // Caches of one size and flags but another alignment do not merge and
    // would share the generated name: such a cache is shown under its own.
    struct kobject *taken = kset_find_obj(slab_set, generated);
    if (taken) {
      kobject_put(taken);
      mergeable = false;
      name = c->name;
      sysfs_remove_link(&slab_set->kobj, c->name);
    }
  }
  dir->kobj.kset = slab_set;
  int err = kobject_add(&dir->kobj, nullptr, "%s", name);
  if (!err) {
    err = sysfs_create_group(&dir->kobj, &slab_attr_group);
    if (err) kobject_del(&dir->kobj);
  }
  if (!err && mergeable) {
    // A destroyed cache of the same name leaves its link behind (as aliases do): it is replaced.
    sysfs_remove_link(&slab_set->kobj, c->name);
    sysfs_create_link(&slab_set->kobj, &dir->kobj, c->name);
  }
  kfree(generated);
  if (err) {
    // The caller frees the cache itself: the object lets go of it.
    dir->cache = nullptr;
    c->sysfs_obj = nullptr;
    kobject_put(&dir->kobj);
  }
  return err;
}

// An alias recorded before the set exists.
struct pending_alias {
  struct list_head link;
  struct kmem_cache *cache;
  const char *name;
};
static LIST_HEAD(pending_aliases);

int slab_sysfs_alias(struct kmem_cache *c, const char *name) {
  if (slab_set) {
    struct slab_dir *dir = dir_of(c);
    if (!dir) return -ENOENT;
    sysfs_remove_link(&slab_set->kobj, name);
    return sysfs_create_link(&slab_set->kobj, &dir->kobj, name);
  }
  auto *al = (struct pending_alias *)kmalloc(sizeof(struct pending_alias), GFP_KERNEL);
  if (!al) return -ENOMEM;
  al->cache = c;
  al->name = name;
  list_add(&al->link, &pending_aliases);
  return 0;
}

void slab_sysfs_unlink(struct kmem_cache *c) {
  struct slab_dir *dir = dir_of(c);
  if (slab_set && dir && dir->kobj.in_sysfs) kobject_del(&dir->kobj);
}

void slab_sysfs_release(struct kmem_cache *c) {
  struct slab_dir *dir = dir_of(c);
  if (!dir) {
    slab_cache_free_final(c);
    return;
  }
  kobject_put(&dir->kobj);
}

void slab_sysfs_detach(struct kmem_cache *c) {
  struct slab_dir *dir = dir_of(c);
  if (!dir) return;
  dir->cache = nullptr;
  c->sysfs_obj = nullptr;
  if (dir->kobj.in_sysfs) kobject_del(&dir->kobj);
  kobject_put(&dir->kobj);
}

int slab_sysfs_register_set(void) {
  slab_set = kset_create_and_add("slab", &slab_uevent_hooks, kernel_kobj);
  if (!slab_set) {
    pr_err("Cannot register slab subsystem.\n");
    return -ENOSYS;
  }
  return 0;
}

void slab_sysfs_add_boot_cache(struct kmem_cache *c) {
  // An object prepared before the set existed is replaced by a full one.
  struct slab_dir *early = dir_of(c);
  c->sysfs_obj = nullptr;
  if (early) {
    early->cache = nullptr;
    kobject_put(&early->kobj);
  }
  if (slab_sysfs_add(c)) pr_err("SLUB: Unable to add boot slab %s to sysfs\n", c->name);
}

void slab_sysfs_add_pending_aliases(void) {
  while (!list_empty(&pending_aliases)) {
    auto *al = list_first_entry(&pending_aliases, struct pending_alias, link);
    list_del(&al->link);
    if (slab_sysfs_alias(al->cache, al->name)) pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
    kfree(al);
  }
}
