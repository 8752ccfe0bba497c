// Keys: the start-up step and the keyring services credentials use, in
// their smallest form until keys exist.
#include "nolvo/kernel.h"
#include "nolvo/key.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the "key_jar" cache and the root user's quota record come with keys.
void __init key_cache_setup(void) {}

// Smallest form: no key can exist yet, so there is no count to take.
struct key *key_get(struct key *key) { return key; }

// Smallest form: no key can exist yet, so there is no count to drop.
void key_put(struct key *key) {}

// Smallest form: no keyring can be made yet, so the record keeps none (0).
int thread_keyring_install(struct cred *new_cred) { return 0; }

// Smallest form: no record holds a thread keyring yet, so there is no owner to change.
void thread_keyring_owner_uid_update(struct cred *new_cred) {}
// Smallest form: as for the uid, there is no keyring whose group could change.
void thread_keyring_owner_gid_update(struct cred *new_cred) {}
