// The crypto manager: builds template instances for names such as
// "gcm(aes)" that nothing registered provides, and reports the self-test
// result of every newly registered algorithm, each in a short-lived thread.
#define MODULE_PARAM_PREFIX "cryptomgr."

#include "internal.h"

#include "nolvo/ctype.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/kthread.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Accepted for compatibility; with no self-test vectors nothing reads them.
static bool notests;
module_param(notests, bool, 0644);
static bool panic_on_fail;
module_param(panic_on_fail, bool, 0444);

// Argument slots of a probe; a name needing the last one is refused.
static constexpr unsigned int CRYPTOMGR_MAX_ATTRS = 32;

// One zeroed block per probe, owned by the probe thread once that runs. The tb entries point into
// type and attrs of the same block, so it must not be copied or moved. Slot 0 holds the type, the
// arguments follow, and a null ends them.
struct cryptomgr_param {
  struct crypto_attr *tb[CRYPTOMGR_MAX_ATTRS + 2];
  struct {
    struct crypto_attr attr;
    struct crypto_attr_type data;
  } type;
  struct {
    struct crypto_attr attr;
    union {
      struct crypto_attr_alg alg;
      struct crypto_attr_u32 num;
    };
  } attrs[CRYPTOMGR_MAX_ATTRS];
  char tmpl_name[CRYPTO_MAX_ALG_NAME];
  struct crypto_larval_rec *larval;
  u32 otype;
  u32 omask;
};
static_assert(sizeof(cryptomgr_param) == 4512);

struct crypto_test_param {
  char driver[CRYPTO_MAX_ALG_NAME];
  char alg[CRYPTO_MAX_ALG_NAME];
  u32 type;
};

int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }

// The result of create is not passed on. If an algorithm was built, crypto_alg_tested has already
// stored it in larval->adult; if that is still null when the completion fires, the waiter gets
// -ENOENT.
static int cryptomgr_probe(void *data) {
  struct cryptomgr_param *param = (struct cryptomgr_param *)data;
  struct crypto_template_rec *tmpl = crypto_lookup_template(param->tmpl_name);
  if (tmpl) {
    int err;
    do {
      // -EAGAIN means an inner algorithm went away during construction, so another attempt can
      // find its successor.
      err = tmpl->create(tmpl, param->tb);
    } while (err == -EAGAIN && !task_signal_pending(current_task));
    crypto_tmpl_put(tmpl);
  }
  complete_all(&param->larval->completion);
  crypto_alg_put(&param->larval->alg);
  kfree(param);
  return 0;
}

static inline bool crypto_name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

// Splits "tmpl(arg,...)" into the template name and its arguments.
static bool cryptomgr_parse(struct cryptomgr_param *param, const char *name) {
  const char *p = name;
  while (crypto_name_char(*p)) p++;
  size_t len = (size_t)(p - name);
  if (!len || *p != '(') return false;
  // The terminator comes from the zeroed block; the same holds for the argument names below.
  memcpy(param->tmpl_name, name, len);
  // For "tmpl(ctr(aes),16)", tb[1] becomes the name "ctr(aes)", taken whole so that its own lookup
  // can split it again, and tb[2] the number 16. A single character that is not a digit makes an
  // argument a name.
  unsigned int i = 0;
  for (;;) {
    const char *arg = ++p;
    bool is_name = false;
    while (crypto_name_char(*p)) {
      if (!isdigit(*p)) is_name = true;
      p++;
    }
    if (*p == '(') {
      // A nested name runs to its matching parenthesis.
      int depth = 0;
      for (;;) {
        if (!*++p) return false;
        if (*p == '(') {
          depth++;
        } else if (*p == ')') {
          if (!depth) break;
          depth--;
        }
      }
      p++;
      is_name = true;
    }
    len = (size_t)(p - arg);
    if (!len) return false;
    if (is_name) {
      param->attrs[i].attr.rta_len = sizeof(param->attrs[i].attr) + sizeof(param->attrs[i].alg);
      param->attrs[i].attr.rta_type = CRYPTOA_ALG;
      memcpy(param->attrs[i].alg.name, arg, len);
    } else {
      param->attrs[i].attr.rta_len = sizeof(param->attrs[i].attr) + sizeof(param->attrs[i].num);
      param->attrs[i].attr.rta_type = CRYPTOA_U32;
      param->attrs[i].num.num = (u32)simple_strtol(arg, nullptr, 0);
    }
    param->tb[i + 1] = &param->attrs[i].attr;
    i++;
    if (i >= CRYPTOMGR_MAX_ATTRS) return false;
    if (*p == ')') break;
    if (*p != ',') return false;
  }
  param->tb[i + 1] = nullptr;
  return true;
}

// A name that is no template call, or a lack of memory or thread, is answered with NOTIFY_OK, and
// crypto_alg_mod_lookup then reports -ENOENT.
static int cryptomgr_schedule_probe(struct crypto_larval_rec *larval) {
  struct cryptomgr_param *param = (struct cryptomgr_param *)kzalloc(sizeof(*param), GFP_KERNEL);
  if (!param) return NOTIFY_OK;
  if (!cryptomgr_parse(param, larval->alg.cra_name)) goto err_free;

  param->type.attr.rta_len = sizeof(param->type);
  param->type.attr.rta_type = CRYPTOA_TYPE;
  param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
  param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
  param->tb[0] = &param->type.attr;
  param->otype = larval->alg.cra_flags;
  param->omask = larval->mask;

  // The thread's own reference, taken before it starts because the thread may finish and drop it
  // before kthread_run returns.
  crypto_alg_get(&larval->alg);
  param->larval = larval;
  if (IS_ERR(kthread_run(cryptomgr_probe, param, "cryptomgr_probe"))) {
    crypto_alg_put(&larval->alg);
    goto err_free;
  }
  return CRYPTO_NOTIFY_TAKEN;

err_free:
  kfree(param);
  return NOTIFY_OK;
}

static int cryptomgr_test(void *data) {
  struct crypto_test_param *param = (struct crypto_test_param *)data;
  int err = alg_test(param->driver, param->alg, param->type, CRYPTO_ALG_TESTED);
  crypto_alg_tested(param->driver, err);
  kfree(param);
  return 0;
}

// CRYPTO_NOTIFY_TAKEN promises a later call of crypto_alg_tested. After NOTIFY_OK nobody makes
// that call, so crypto_wait_for_test warns and drops the larval, and the algorithm stays
// registered but untested.
static int cryptomgr_schedule_test(struct crypto_alg *alg) {
  struct crypto_test_param *param = (struct crypto_test_param *)kzalloc(sizeof(*param), GFP_KERNEL);
  if (!param) return NOTIFY_OK;
  // The names are copied because the thread reports by driver name and holds no reference on alg.
  memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
  memcpy(param->alg, alg->cra_name, sizeof(param->alg));
  param->type = alg->cra_flags | CRYPTO_ALG_TESTED;
  if (IS_ERR(kthread_run(cryptomgr_test, param, "cryptomgr_test"))) {
    kfree(param);
    return NOTIFY_OK;
  }
  return CRYPTO_NOTIFY_TAKEN;
}

// Other messages get NOTIFY_DONE, the answer by which crypto_probing_notify and
// crypto_wait_for_test recognise that nobody took the message.
static int cryptomgr_notify(struct notifier_block *nb, unsigned long msg, void *data) {
  switch (msg) {
  case CRYPTO_MSG_ALG_REQUEST:
    return cryptomgr_schedule_probe((struct crypto_larval_rec *)data);
  case CRYPTO_MSG_ALG_REGISTER:
    return cryptomgr_schedule_test((struct crypto_alg *)data);
  }
  return NOTIFY_DONE;
}

static struct notifier_block cryptomgr_notifier = {cryptomgr_notify, nullptr, 0};

int cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
