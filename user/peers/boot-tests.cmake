# Boot tests of user/peers/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  # The identity, session, priority and unsharing calls under busybox's own
  # applets (each boot runs one applet as the first process; "-": no line
  # to expect but the exit status; pid 32000 is one no boot reaches).
  foreach(peer "id|id|^uid=0 gid=0$|0x00000000"
               "setsid|setsid /bin/busybox id -u|^0$|0x00000000"
               "renice|renice -n 5 -p 1|-|0x00000000"
               "renice_missing|renice -n 5 -p 32000|^renice: getpriority: No such process$|0x00000100")
    string(REPLACE "|" ";" fields "${peer}")
    list(GET fields 0 label)
    list(GET fields 1 command)
    list(GET fields 2 expect)
    list(GET fields 3 code)
    set(expects --expect "Run /bin/busybox as init process$")
    if(NOT expect STREQUAL "-")
      list(APPEND expects --expect "${expect}")
    endif()
    nolvo_boot_test(busybox_${label} --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
        --cmdline "rdinit=/bin/busybox console=ttyS0 -- ${command}"
        ${expects}
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=${code}$")
  endforeach()
endif()
