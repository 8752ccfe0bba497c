# Boot tests of crypto/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # Every block of /proc/crypto reports a passed self-test, counted by
  # busybox grep: one "selftest" line per "name" line.
  nolvo_boot_test(proc_crypto_selftest --timeout 60 --initrd ${PROJECT_BINARY_DIR}/initramfs-shell.cpio.gz
      --cmdline "console=ttyS0" --memory 256M --console-prompt "^/ # " --console-send "dmesg -n 1\r"
      --console-send "echo crypto-$(grep -c '^name ' /proc/crypto)-$(grep -c '^selftest     : passed$' /proc/crypto)\r"
      --expect "^crypto-([1-9][0-9]*)-\\1$"
      --reject "Kernel panic")
endif()
