// /proc/crypto: one block of "field        : value" lines per registry
// entry, newest first, with each interface's own lines.
#include "internal.h"

#include "nolvo/init.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

// Feeds crypto_alg_list to a seq_file reader, holding crypto_alg_sem for reading from c_start to
// c_stop so that no writer can relink the list while c_show prints an entry. The semaphore is
// taken before the position is looked up, and c_stop releases it whatever p is, so the pair
// balances even when the position lies past the end. crypto_proc_init publishes the four callbacks
// through crypto_seq_ops.
static void *c_start(struct seq_file *m, loff_t *pos) {
  down_read(&crypto_alg_sem);
  return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

static void c_stop(struct seq_file *m, void *p) { up_read(&crypto_alg_sem); }

static int c_show(struct seq_file *m, void *p) {
  struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);
  seq_printf(m, "name         : %s\n", alg->cra_name);
  seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
  // No loadable module can own an algorithm: every provider is built in.
  seq_printf(m, "module       : %s\n", "kernel");
  seq_printf(m, "priority     : %d\n", alg->cra_priority);
  seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
  seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
  seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");
  // Tested before cra_type, so a larval entry gets these two lines and no show callback is run on
  // it.
  if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
    seq_printf(m, "type         : larval\n");
    seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
  } else if (alg->cra_type && alg->cra_type->show) {
    alg->cra_type->show(m, alg);
  } else {
    // Only entries with no cra_type, or one without a show callback, get here. cra_cipher is read
    // for the cipher type alone.
    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
      seq_printf(m, "type         : cipher\n");
      seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
      seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
      seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
      break;
    case CRYPTO_ALG_TYPE_COMPRESS:
      seq_printf(m, "type         : compression\n");
      break;
    default:
      seq_printf(m, "type         : unknown\n");
      break;
    }
  }
  seq_putc(m, '\n');
  return 0;
}

extern const struct seq_ops crypto_seq_ops;
// The initialisers are positional: stop comes before next.
const struct seq_ops crypto_seq_ops = {c_start, c_stop, c_next, c_show};

static int __init crypto_proc_init(void) {
  proc_create_seq_private("crypto", 0, nullptr, &crypto_seq_ops, 0, nullptr);
  return 0;
}
device_initcall(crypto_proc_init);
