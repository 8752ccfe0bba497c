/* The appliance image's test-suite table: empty, as it links no test code.
   A registration in the kernel's own objects fails the link. */
KEEP(*(.ktest_suites .ktest_suites.*))
__stop_ktest_suites = .;
ASSERT(__stop_ktest_suites == __start_ktest_suites,
       "a test suite is registered outside a tests/ directory: the appliance image would carry it");
