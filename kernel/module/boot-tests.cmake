# Boot tests of kernel/module/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

# A module without the "retpoline" mark loads with a warning while the
# kernel relies on retpolines, and marks the Spectre v2 report; with
# "spectre_v2=off" it loads silently.
nolvo_boot_test(modules_retpoline_warning --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "rdinit=/t/modules console=ttyS0"
    --expect "Spectre V2 : System may be vulnerable to spectre v2$"
    --expect "plain: loading module not compiled with retpoline compiler.$"
    --expect "^[0-9]+ passed, 0 failed$")
nolvo_boot_test(modules_retpoline_off --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "spectre_v2=off rdinit=/t/modules console=ttyS0"
    --expect "^[0-9]+ passed, 0 failed$" --reject "retpoline compiler")
# "nomodule" is a boolean parameter: "nomodule=0" leaves loading on.
nolvo_boot_test(modules_nomodule_zero --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz
    --cmdline "nomodule=0 rdinit=/t/modules console=ttyS0"
    --expect "^[0-9]+ passed, 0 failed$")
