// Credentials and namespaces: the start-up steps the start-up sequence calls.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "../../startup/boot_services.h"

// "cred_jar", "uid_cache" with the root user hashed, "user_namespace" with
// the initial namespace's "user" files, and "pid_namespace".
void __init cred_setup(void) {
  cred_cache_setup();
  user_struct_setup();
  user_ns_setup();
  pid_namespace_setup();
}
