// Credentials and namespace sets: the start-up steps the start-up sequence
// calls, in their smallest form until credentials exist.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the "cred_jar" cache comes with credentials.
void __init cred_setup(void) {}

// Smallest form: nothing; the "uts_namespace" cache comes with namespace sets.
void __init uts_ns_setup(void) {}
