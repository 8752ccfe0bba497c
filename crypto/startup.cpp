// Start-up registration of the crypto API, in this order: the manager's
// listener, the null algorithms, BLAKE2s, the templates, AES, CRC32C,
// CRC32 and GHASH.
#include "internal.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"

int crypto_null_init(void);
int blake2s_generic_init(void);
int crypto_ctr_init(void);
int crypto_gcm_module_init(void);
int crypto_ccm_module_init(void);
int aes_generic_init(void);
int crc32c_generic_init(void);
int crc32_generic_init(void);
int ghash_generic_init(void);

static int __init crypto_startup(void) {
  static const struct {
    const char *what;
    int (*init)(void);
  } steps[] = {
      {"cryptomgr", cryptomgr_init},   {"null algorithms", crypto_null_init},
      {"blake2s", blake2s_generic_init}, {"ctr templates", crypto_ctr_init},
      {"gcm templates", crypto_gcm_module_init}, {"ccm templates", crypto_ccm_module_init},
      {"aes", aes_generic_init},       {"crc32c", crc32c_generic_init},
      {"crc32", crc32_generic_init},   {"ghash", ghash_generic_init},
  };
  for (const auto &step : steps) {
    int err = step.init();
    if (err) pr_err("crypto: registering %s failed: %d\n", step.what, err);
  }
  return 0;
}
subsys_initcall(crypto_startup);
