// The "user" and "logon" key types: an opaque blob of 1 to 32767 bytes;
// "user" payloads can be read back, "logon" ones never leave the kernel.
#include "internal.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

struct user_payload {
  struct rcu_entry rcu;
  unsigned short datalen;
  alignas(8) char data[];
};

static void user_payload_free_rcu(struct rcu_entry *rcu) {
  struct user_payload *upayload = container_of(rcu, struct user_payload, rcu);
  kfree_sensitive(upayload);
}

int user_preparse(struct key_prep *prep) {
  size_t datalen = prep->datalen;
  if (datalen == 0 || datalen > 32767 || !prep->data) return -EINVAL;
  struct user_payload *upayload = (struct user_payload *)kmalloc(sizeof(*upayload) + datalen, GFP_KERNEL);
  if (!upayload) return -ENOMEM;
  prep->quotalen = datalen;
  prep->payload.data[0] = upayload;
  upayload->datalen = (unsigned short)datalen;
  memcpy(upayload->data, prep->data, datalen);
  return 0;
}

void user_free_preparse(struct key_prep *prep) { kfree_sensitive(prep->payload.data[0]); }

int user_update(struct key *key, struct key_prep *prep) {
  struct user_payload *zap = nullptr;
  int ret = key_payload_reserve(key, prep->datalen);
  if (ret < 0) return ret;
  key->expiry = prep->expiry == KEY_EXPIRY_NONE ? 0 : prep->expiry;
  if (key_is_positive(key)) zap = (struct user_payload *)key->payload.data[0];
  rcu_assign_pointer(key->payload.data[0], prep->payload.data[0]);
  prep->payload.data[0] = nullptr;
  if (zap) call_rcu(&zap->rcu, user_payload_free_rcu);
  return 0;
}

void user_revoke(struct key *key) {
  struct user_payload *upayload = (struct user_payload *)key->payload.data[0];
  key_payload_reserve(key, 0);
  if (upayload) {
    rcu_assign_pointer(key->payload.data[0], (void *)nullptr);
    call_rcu(&upayload->rcu, user_payload_free_rcu);
  }
}

void user_destroy(struct key *key) { kfree_sensitive(key->payload.data[0]); }

void user_describe(const struct key *key, struct seq_file *m) {
  seq_puts(m, key->index.description);
  // A revoked key has lost its payload and shows its description alone.
  if (key_is_positive(key) && READ_ONCE(key->payload.data[0])) seq_printf(m, ": %u", key->data_len);
}

long user_read(const struct key *key, char *buffer, size_t buflen) {
  const struct user_payload *upayload = (const struct user_payload *)key->payload.data[0];
  if (!upayload) return -EKEYREVOKED;
  long ret = upayload->datalen;
  if (buffer && buflen > 0) memcpy(buffer, upayload->data, buflen < upayload->datalen ? buflen : upayload->datalen);
  return ret;
}

static int logon_check_description(const char *desc) {
  const char *p = strchr(desc, ':');
  if (!p || p == desc) return -EINVAL;
  return 0;
}

struct key_type key_type_user = {
    .name = "user",
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
};

struct key_type key_type_logon = {
    .name = "logon",
    .check_description = logon_check_description,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
};
