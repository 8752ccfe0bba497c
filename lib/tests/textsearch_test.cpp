// Text search: the registry's refusals, a search through a registered
// algorithm, and an unknown algorithm loaded on demand as module
// "ts_fixture" through /sbin/modprobe (busybox's, in the module archive).
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/ktest.h"
#include "nolvo/module.h"
#include "nolvo/textsearch.h"

namespace {

struct ts_config *first_init(const void *pattern, unsigned int len, gfp_t gfp, int flags) {
  return alloc_ts_config(0, gfp);
}
// Finds nothing: the match offset is the pattern length, to show the call arrived.
unsigned int first_find(struct ts_config *conf, struct ts_state *state) { return 7; }
void *first_pattern(struct ts_config *conf) { return nullptr; }
unsigned int first_pattern_len(struct ts_config *conf) { return 0; }

void t_registry(struct ktest *t) {
  struct ts_ops a = {"ktest_algo", first_init, first_find, nullptr, first_pattern, first_pattern_len};
  struct ts_ops b = a, incomplete = a;
  incomplete.get_pattern_len = nullptr;
  KT_EXPECT_EQ(t, textsearch_register(&incomplete), -EINVAL);
  KT_ASSERT_EQ(t, textsearch_register(&a), 0);
  KT_EXPECT_EQ(t, textsearch_register(&b), -EEXIST);
  KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("ktest_algo", "x", 0, GFP_KERNEL, 0)), -EINVAL);
  struct ts_config *conf = textsearch_prepare("ktest_algo", "x", 1, GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(conf));
  struct ts_state state;
  KT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, "abc", 3), 7u);
  textsearch_destroy(conf);
  KT_EXPECT_EQ(t, textsearch_unregister(&a), 0);
  KT_EXPECT_EQ(t, textsearch_unregister(&a), -ENOENT);
  // Unknown and not to be loaded.
  KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("ktest_algo", "x", 1, GFP_KERNEL, 0)), -ENOENT);
}

// The algorithm comes with its module; the configuration pins it.
void t_autoload(struct ktest *t) {
  struct ts_config *conf = textsearch_prepare("fixture", "needle", 6, GFP_KERNEL, TS_AUTOLOAD);
  KT_ASSERT_TRUE(t, !IS_ERR(conf));
  static const char hay[] = "haystack with a needle in it";
  struct ts_state state;
  KT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, hay, sizeof(hay) - 1), 16u);
  KT_EXPECT_EQ(t, textsearch_find_continuous(conf, &state, hay, 20), ~0u);
  mutex_lock(&module_mutex);
  struct module *mod = find_module("ts_fixture");
  KT_EXPECT_TRUE(t, mod != nullptr);
  if (mod) KT_EXPECT_EQ(t, module_refcount(mod), 1);
  mutex_unlock(&module_mutex);
  textsearch_destroy(conf);
  if (mod) KT_EXPECT_EQ(t, module_refcount(mod), 0);
}

const struct ktest_case textsearch_cases[] = {KTEST_CASE(t_registry)};
const struct ktest_case textsearch_load_cases[] = {KTEST_CASE(t_autoload)};

}  // namespace

KTEST_SUITE(textsearch, textsearch_cases);
KTEST_SUITE_CONFIGURED(textsearch_load, textsearch_load_cases);
KTEST_CONFIG(textsearch_load, "modules", "-initrd @BUILD@/user/modules.cpio.gz", "");
