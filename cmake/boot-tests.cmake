# Boot tests: the runner, the places of Debian's unpacked peers, the peer
# sets a test's archive carries, and the functions that pack an archive and
# register a boot test.  Included by tools/CMakeLists.txt before every
# directory's boot-tests.cmake; tools/README.md describes the functions.
set(NOLVO_RESULTS ${PROJECT_BINARY_DIR}/test-results)
set(NOLVO_BOOT ${PROJECT_BINARY_DIR}/nolvo-boot.elf)
# The small-memory image, for the set-ups KTEST_CONFIG_SMALL declares.
set(NOLVO_SMALL_BOOT ${PROJECT_BINARY_DIR}/nolvo-small-boot.elf)
# The appliance image, without test code: what tools/boot.sh boots.
set(NOLVO_APPLIANCE_BOOT ${PROJECT_BINARY_DIR}/nolvo-appliance-boot.elf)
set(NOLVO_TOOLS ${PROJECT_SOURCE_DIR}/tools)
set(NOLVO_RUNNER ${NOLVO_TOOLS}/run-qemu.py)
set(NOLVO_PACK ${NOLVO_TOOLS}/pack-user-initramfs.py)
file(MAKE_DIRECTORY ${NOLVO_RESULTS})

# Debian's i386 programs, unpacked into the build tree by tools/setup.sh
# (one tools/debian-*.sh script each).
set(NOLVO_BUSYBOX ${PROJECT_BINARY_DIR}/debian-busybox/bin/busybox)
set(NOLVO_BUSYBOX_DYN ${PROJECT_BINARY_DIR}/debian-busybox-dyn/bin/busybox)
set(NOLVO_LIBC6 ${PROJECT_BINARY_DIR}/debian-busybox-libc6/lib/i386-linux-gnu)
set(NOLVO_BASH ${PROJECT_BINARY_DIR}/debian-bash/bin/bash-static)
set(NOLVO_STRACE ${PROJECT_BINARY_DIR}/debian-strace)
set(NOLVO_IPC_SCHED_TOOLS ${PROJECT_BINARY_DIR}/debian-ipc-sched-tools)
set(NOLVO_CLOCK_TOOLS ${PROJECT_BINARY_DIR}/debian-clock-tools)
set(NOLVO_KEXEC_TOOLS ${PROJECT_BINARY_DIR}/debian-kexec-tools)
set(NOLVO_DMIDECODE ${PROJECT_BINARY_DIR}/debian-dmidecode)
set(NOLVO_ACPI ${PROJECT_BINARY_DIR}/debian-acpi)
set(NOLVO_LM_SENSORS ${PROJECT_BINARY_DIR}/debian-lm-sensors)
set(NOLVO_MSR_TOOLS ${PROJECT_BINARY_DIR}/debian-msr-tools)
set(NOLVO_STRESS_NG ${PROJECT_BINARY_DIR}/debian-stress-ng)
set(NOLVO_IPROUTE2 ${PROJECT_BINARY_DIR}/debian-iproute2)
set(NOLVO_IPUTILS ${PROJECT_BINARY_DIR}/debian-iputils)
set(NOLVO_NET_PEERS ${PROJECT_BINARY_DIR}/debian-net-peers)
set(NOLVO_NETCAT ${PROJECT_BINARY_DIR}/debian-netcat/bin/nc.traditional)
set(NOLVO_E2FSPROGS ${PROJECT_BINARY_DIR}/debian-e2fsprogs)
set(NOLVO_F2FS_IO ${PROJECT_BINARY_DIR}/debian-f2fs-io)
set(NOLVO_INOTIFY_TOOLS ${PROJECT_BINARY_DIR}/debian-inotify-tools)
set(NOLVO_ETHTOOL ${PROJECT_BINARY_DIR}/debian-ethtool)
set(NOLVO_NET_TOOLS ${PROJECT_BINARY_DIR}/debian-net-tools)
set(NOLVO_BPFTOOL ${PROJECT_BINARY_DIR}/debian-bpftool)
set(NOLVO_TCPDUMP ${PROJECT_BINARY_DIR}/debian-tcpdump)
set(NOLVO_KEYUTILS ${PROJECT_BINARY_DIR}/debian-keyutils)
set(NOLVO_SG3_UTILS ${PROJECT_BINARY_DIR}/debian-sg3-utils)
set(NOLVO_HDPARM ${PROJECT_BINARY_DIR}/debian-hdparm)
set(NOLVO_USBUTILS ${PROJECT_BINARY_DIR}/debian-usbutils)
set(NOLVO_SMARTMONTOOLS ${PROJECT_BINARY_DIR}/debian-smartmontools)
set(NOLVO_SMCROUTE ${PROJECT_BINARY_DIR}/debian-smcroute)
set(NOLVO_CPUPOWER ${PROJECT_BINARY_DIR}/debian-cpupower)
set(NOLVO_ACPID ${PROJECT_BINARY_DIR}/debian-acpid)
set(NOLVO_INPUTATTACH ${PROJECT_BINARY_DIR}/debian-inputattach)
# The set-up the network-namespace rig scripts source (/t/ns-rig.sh), for FILES.
set(NOLVO_NS_RIG t/ns-rig.sh=${PROJECT_SOURCE_DIR}/user/scripts/ns-rig.sh)
# The wait for a netlink listener those scripts source (/t/netlink-listener.sh), for FILES.
set(NOLVO_NETLINK_LISTENER t/netlink-listener.sh=${PROJECT_SOURCE_DIR}/user/scripts/netlink-listener.sh)
# The time stamp a kernel log line may start with, for patterns anchored at
# the start of the message.
set(NOLVO_LINE "^(\\[ *[0-9]+\\.[0-9]{6}\\] )?")

# Host programs that make fixtures.
find_program(NOLVO_SLOAD_F2FS sload.f2fs PATHS /usr/sbin /sbin)
find_program(NOLVO_MKFS_F2FS mkfs.f2fs PATHS /usr/sbin /sbin)
find_program(NOLVO_SFDISK sfdisk PATHS /usr/sbin /sbin)
find_program(NOLVO_SGDISK sgdisk PATHS /usr/sbin /sbin)
find_program(NOLVO_MKFS_EXT4 mkfs.ext4 PATHS /usr/sbin /sbin)
find_program(NOLVO_MKSQUASHFS mksquashfs PATHS /usr/bin /usr/sbin)
find_program(NOLVO_MKSWAP mkswap PATHS /usr/sbin /sbin)
find_program(NOLVO_CLANG clang)

# The runner's --timeout counts QEMU's processor time, and its wall-clock
# limit is NOLVO_WALL_FACTOR times that, less the time the host kept QEMU
# waiting (tools/run-qemu.py).  CTest's limit is only a backstop behind the
# runner's: NOLVO_CTEST_FACTOR times the time-out, plus 30 s, so that a run
# a host loaded well past its processors slowed ends with the runner's
# report, not a kill.
set(NOLVO_WALL_FACTOR 6)
set(NOLVO_CTEST_FACTOR 24)
# QEMU's options for a boot whose clocks follow the guest's own progress
# (instructions counted, 16 ns each; an idle guest goes straight to its
# next timer): a loaded host cannot stretch one clock against another.
set(NOLVO_GUEST_CLOCK "-icount shift=4,sleep=off -rtc clock=vm")
# The same while the guest runs, but an idle guest's clock goes on at the
# host's pace: a run of timed waits takes the time it asks for, and a
# loaded host, which gives the guest less of the processor, still gives
# each second of the guest's work the same instructions.
set(NOLVO_GUEST_WORK_CLOCK "-icount shift=2,sleep=on -rtc clock=vm")
# nolvo_runner_limit(VAR RUNNER-TIMEOUT): the CTest limit for a run of the runner.
function(nolvo_runner_limit var runner_timeout)
  math(EXPR limit "${runner_timeout} * ${NOLVO_CTEST_FACTOR} + 30")
  set(${var} ${limit} PARENT_SCOPE)
endfunction()

# nolvo_boot_test(NAME [KERNEL LOADER] ARGS...): boot the test image (or
# the loader LOADER, such as ${NOLVO_APPLIANCE_BOOT}) with the given runner
# arguments.
function(nolvo_boot_test name)
  set(kernel ${NOLVO_BOOT})
  if(ARGC GREATER 2 AND "${ARGV1}" STREQUAL "KERNEL")
    set(kernel ${ARGV2})
    # The runner's arguments read one by one, each kept one argument,
    # semicolons included.
    set(args "")
    math(EXPR last "${ARGC} - 1")
    if(last GREATER_EQUAL 3)
      foreach(i RANGE 3 ${last})
        string(REPLACE ";" "\\;" v "${ARGV${i}}")
        list(APPEND args "${v}")
      endforeach()
    endif()
    set(ARGN ${args})
  endif()
  add_test(NAME boot.${name}
      COMMAND python3 ${NOLVO_RUNNER} --kernel ${kernel} --name boot.${name}
              --results ${NOLVO_RESULTS}/boot.${name}.count ${ARGN})
  set(runner_limit 60)
  list(FIND ARGN --timeout at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET ARGN ${at} runner_limit)
  endif()
  nolvo_runner_limit(limit ${runner_limit})
  set_tests_properties(boot.${name} PROPERTIES TIMEOUT ${limit} LABELS boot)
  set_property(GLOBAL APPEND PROPERTY NOLVO_RUNNER_LIMITS "boot.${name}=${limit}")
endfunction()

# nolvo_keep_runner_limits(): called once every test is registered.  A
# limit a directory set on a runner test afterwards (set_tests_properties)
# is raised to the runner's own, which it must not cut short.  A test added
# by hand (a script around the runner, or the runner with its limit set
# beside it) has its CTest limit taken as the processor time it may use,
# so it gets NOLVO_CTEST_FACTOR times that on the wall clock.
function(nolvo_keep_runner_limits)
  get_property(limits GLOBAL PROPERTY NOLVO_RUNNER_LIMITS)
  set(known)
  foreach(entry IN LISTS limits)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 test)
    list(GET pair 1 limit)
    list(APPEND known ${test})
    get_test_property(${test} TIMEOUT set_limit)
    if(set_limit LESS limit)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
    endif()
  endforeach()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    foreach(test IN LISTS tests)
      if(test IN_LIST known)
        continue()
      endif()
      get_test_property(${test} LABELS labels)
      get_test_property(${test} TIMEOUT set_limit)
      if(NOT set_limit OR NOT labels OR "host" IN_LIST labels)
        continue()
      endif()
      math(EXPR limit "${set_limit} * ${NOLVO_CTEST_FACTOR}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
    endforeach()
  endwhile()
endfunction()

# The user-space suites (user/tests), each booted as the first program.
# nolvo_user_test(NAME [LABEL CMDLINE [QEMU-ARGS]]): CTest user.NAME (or
# user.NAME@LABEL with the extra command line and machine options), judged
# like an in-kernel suite.
function(nolvo_user_test name)
  set(test user.${name})
  set(extra "")
  set(qemu "")
  if(ARGC GREATER 2)
    set(test user.${name}@${ARGV1})
    set(extra ${ARGV2})
  endif()
  if(ARGC GREATER 3)
    set(qemu ${ARGV3})
  endif()
  add_test(NAME ${test}
      COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/run-qemu.py --kernel ${PROJECT_BINARY_DIR}/nolvo-boot.elf
              --user ${name} --initrd ${PROJECT_BINARY_DIR}/user/user-tests.cpio.gz --name ${test}
              --results ${PROJECT_BINARY_DIR}/test-results/${test}.count --cmdline "${extra}"
              --qemu-args "${qemu}")
  nolvo_runner_limit(limit 60)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit} LABELS user)
endfunction()

# nolvo_peer_set(NAME DIR D NEEDS FILE... PROGRAMS PATH=FILE... [LIBS]):
# a set of Debian's programs an archive can carry, defined once.  The set
# is there when every FILE it NEEDS (under D) exists; each PROGRAM is
# packed at PATH from D/FILE; LIBS packs D/libs/ (the libraries the
# programs load, under their sonames) as /lib/i386-linux-gnu with the
# program loader's link /lib/ld-linux.so.2.
macro(nolvo_peer_set name)
  cmake_parse_arguments(nolvo_ps "LIBS" "DIR" "NEEDS;PROGRAMS" ${ARGN})
  set(NOLVO_PEER_${name}_DIR ${nolvo_ps_DIR})
  set(NOLVO_PEER_${name}_NEEDS)
  foreach(nolvo_ps_f ${nolvo_ps_NEEDS})
    list(APPEND NOLVO_PEER_${name}_NEEDS ${nolvo_ps_DIR}/${nolvo_ps_f})
  endforeach()
  set(NOLVO_PEER_${name}_FILES)
  foreach(nolvo_ps_f ${nolvo_ps_PROGRAMS})
    string(REPLACE "=" "=${nolvo_ps_DIR}/" nolvo_ps_f ${nolvo_ps_f})
    list(APPEND NOLVO_PEER_${name}_FILES ${nolvo_ps_f})
  endforeach()
  set(NOLVO_PEER_${name}_LIBS)
  if(nolvo_ps_LIBS)
    set(NOLVO_PEER_${name}_LIBS lib/i386-linux-gnu=${nolvo_ps_DIR}/libs/
        lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2)
  endif()
endmacro()

# iproute2's programs load the same libraries (tools/debian-iproute2.sh).
nolvo_peer_set(ip DIR ${NOLVO_IPROUTE2} NEEDS libs.done PROGRAMS sbin/ip=sbin/ip LIBS)
nolvo_peer_set(bridge DIR ${NOLVO_IPROUTE2} NEEDS libs.done bridge.done PROGRAMS sbin/bridge=sbin/bridge LIBS)
nolvo_peer_set(devlink DIR ${NOLVO_IPROUTE2} NEEDS libs.done sbin/devlink PROGRAMS sbin/devlink=sbin/devlink LIBS)
nolvo_peer_set(ss DIR ${NOLVO_IPROUTE2} NEEDS libs.done ss.done PROGRAMS bin/ss=bin/ss LIBS)
nolvo_peer_set(genl DIR ${NOLVO_IPROUTE2} NEEDS libs.done usr/sbin/genl PROGRAMS usr/sbin/genl=usr/sbin/genl LIBS)
# iproute2's tc and pciutils' lspci (tools/debian-net-peers.sh).
nolvo_peer_set(tc DIR ${NOLVO_NET_PEERS} NEEDS libs.done PROGRAMS sbin/tc=sbin/tc LIBS)
nolvo_peer_set(lspci DIR ${NOLVO_NET_PEERS} NEEDS libs.done PROGRAMS usr/bin/lspci=usr/bin/lspci LIBS)
nolvo_peer_set(ping DIR ${NOLVO_IPUTILS} NEEDS libs.done PROGRAMS bin/ping=bin/ping LIBS)
nolvo_peer_set(ethtool DIR ${NOLVO_ETHTOOL} NEEDS libs.done PROGRAMS sbin/ethtool=sbin/ethtool LIBS)
nolvo_peer_set(mii-tool DIR ${NOLVO_NET_TOOLS} NEEDS libs.done PROGRAMS sbin/mii-tool=sbin/mii-tool LIBS)
nolvo_peer_set(bpftool DIR ${NOLVO_BPFTOOL} NEEDS libs.done PROGRAMS sbin/bpftool=sbin/bpftool LIBS)
nolvo_peer_set(tcpdump DIR ${NOLVO_TCPDUMP} NEEDS libs.done PROGRAMS usr/bin/tcpdump=usr/bin/tcpdump LIBS)
nolvo_peer_set(stress-ng DIR ${NOLVO_STRESS_NG} NEEDS libs.done PROGRAMS usr/bin/stress-ng=usr/bin/stress-ng LIBS)
# sg3-utils' SCSI generic tools (tools/debian-sg3-utils.sh).
nolvo_peer_set(sg3-utils DIR ${NOLVO_SG3_UTILS} NEEDS libs.done
    PROGRAMS usr/bin/sg_inq=usr/bin/sg_inq usr/bin/sg_readcap=usr/bin/sg_readcap usr/bin/sg_reset=usr/bin/sg_reset LIBS)
# More of sg3-utils, for the SCSI pass-through tests (the same unpack).
nolvo_peer_set(sg3-utils-more DIR ${NOLVO_SG3_UTILS} NEEDS libs.done
    PROGRAMS usr/bin/sg_vpd=usr/bin/sg_vpd usr/bin/sg_turs=usr/bin/sg_turs usr/bin/sg_raw=usr/bin/sg_raw
             usr/bin/sg_sat_identify=usr/bin/sg_sat_identify LIBS)
# usbutils' lsusb, usb-devices, usbreset and usbhid-dump (tools/debian-usbutils.sh).
nolvo_peer_set(usbutils DIR ${NOLVO_USBUTILS} NEEDS libs.done usr/bin/lsusb
    PROGRAMS usr/bin/lsusb=usr/bin/lsusb usr/bin/usb-devices=usr/bin/usb-devices usr/bin/usbreset=usr/bin/usbreset
             usr/bin/usbhid-dump=usr/bin/usbhid-dump LIBS)
# hdparm (tools/debian-hdparm.sh); lsblk and setpriv from the system
# utilities (tools/debian-ipc-sched-tools.sh).
nolvo_peer_set(hdparm DIR ${NOLVO_HDPARM} NEEDS libs.done PROGRAMS sbin/hdparm=sbin/hdparm LIBS)
# smartctl (tools/debian-smartmontools.sh).
nolvo_peer_set(smartctl DIR ${NOLVO_SMARTMONTOOLS} NEEDS libs.done
    PROGRAMS usr/sbin/smartctl=usr/sbin/smartctl LIBS)
nolvo_peer_set(lsblk DIR ${NOLVO_IPC_SCHED_TOOLS} NEEDS libs.done usr/bin/lsblk PROGRAMS usr/bin/lsblk=usr/bin/lsblk LIBS)
nolvo_peer_set(setpriv DIR ${NOLVO_IPC_SCHED_TOOLS} NEEDS libs.done usr/bin/setpriv
    PROGRAMS usr/bin/setpriv=usr/bin/setpriv LIBS)
# setarch from the same unpack: "--uname-2.6" for programs that refuse this kernel's release number.
nolvo_peer_set(setarch DIR ${NOLVO_IPC_SCHED_TOOLS} NEEDS libs.done usr/bin/setarch
    PROGRAMS usr/bin/setarch=usr/bin/setarch LIBS)
nolvo_peer_set(keyutils DIR ${NOLVO_KEYUTILS} NEEDS libs.done
    PROGRAMS bin/keyctl=bin/keyctl sbin/request-key=sbin/request-key LIBS)
nolvo_peer_set(inotify-tools DIR ${NOLVO_INOTIFY_TOOLS} NEEDS libs.done
    PROGRAMS usr/bin/inotifywait=usr/bin/inotifywait usr/bin/fsnotifywait=usr/bin/fsnotifywait LIBS)
nolvo_peer_set(cpupower DIR ${NOLVO_CPUPOWER} NEEDS libs.done PROGRAMS usr/bin/cpupower=usr/bin/cpupower LIBS)
# acpid and its client acpi_listen (tools/debian-acpid.sh).
nolvo_peer_set(acpid DIR ${NOLVO_ACPID} NEEDS libs.done
    PROGRAMS usr/sbin/acpid=usr/sbin/acpid usr/bin/acpi_listen=usr/bin/acpi_listen LIBS)
# inputattach (tools/debian-inputattach.sh).
nolvo_peer_set(inputattach DIR ${NOLVO_INPUTATTACH} NEEDS libs.done
    PROGRAMS usr/bin/inputattach=usr/bin/inputattach LIBS)
nolvo_peer_set(f2fs_io DIR ${NOLVO_F2FS_IO} NEEDS libs.done PROGRAMS sbin/f2fs_io=sbin/f2fs_io LIBS)
nolvo_peer_set(smcroute DIR ${NOLVO_SMCROUTE} NEEDS libs.done
    PROGRAMS usr/sbin/smcrouted=usr/sbin/smcrouted usr/sbin/smcroutectl=usr/sbin/smcroutectl LIBS)
# hwclock and wdctl (tools/debian-clock-tools.sh).
nolvo_peer_set(hwclock DIR ${NOLVO_CLOCK_TOOLS} NEEDS libs.done PROGRAMS usr/sbin/hwclock=usr/sbin/hwclock LIBS)
nolvo_peer_set(wdctl DIR ${NOLVO_CLOCK_TOOLS} NEEDS libs.done PROGRAMS usr/bin/wdctl=usr/bin/wdctl LIBS)
# e2fsprogs' programs, all of them on the same libraries (tools/debian-e2fsprogs.sh).
nolvo_peer_set(e2fsprogs DIR ${NOLVO_E2FSPROGS} NEEDS libs.done
    PROGRAMS sbin/mke2fs=sbin/mke2fs sbin/e2fsck=sbin/e2fsck sbin/resize2fs=sbin/resize2fs
             usr/bin/chattr=usr/bin/chattr usr/bin/lsattr=usr/bin/lsattr usr/sbin/filefrag=usr/sbin/filefrag
             usr/sbin/e4defrag=usr/sbin/e4defrag LIBS)
# Static programs, and the dynamic busybox with Debian's C library.
nolvo_peer_set(strace DIR ${NOLVO_STRACE} NEEDS usr/bin/strace PROGRAMS usr/bin/strace=usr/bin/strace)
nolvo_peer_set(netcat DIR ${PROJECT_BINARY_DIR}/debian-netcat NEEDS bin/nc.traditional
    PROGRAMS bin/nc=bin/nc.traditional)
nolvo_peer_set(bash DIR ${PROJECT_BINARY_DIR}/debian-bash NEEDS bin/bash-static PROGRAMS bin/bash=bin/bash-static)

# Device nodes by name, for DEVICES.
set(NOLVO_DEV_null 1:3)
set(NOLVO_DEV_zero 1:5)
set(NOLVO_DEV_full 1:7)
set(NOLVO_DEV_random 1:8)
set(NOLVO_DEV_urandom 1:9)
set(NOLVO_DEV_kmsg 1:11)
set(NOLVO_DEV_tty1 4:1)
set(NOLVO_DEV_ttyS0 4:64)
set(NOLVO_DEV_ttyS1 4:65)
set(NOLVO_DEV_tty 5:0)
set(NOLVO_DEV_console 5:1)
set(NOLVO_DEV_ptmx 5:2)

# nolvo_boot_suite(NAME [ARCHIVE PATH] [TARGET T] [BUSYBOX] [APPLETS A...]
#     [SCRIPT FILE] [PEERS SET...] [FILES PATH=SRC...] [DEVICES NODE...]
#     [DEPENDS FILE...] [NO_TEST] [ON_DEMAND]
#     [TIMEOUT S] [MEMORY M] [CMDLINE WORDS] [QEMU_ARGS OPTIONS]
#     [EXPECT REGEX...] [REJECT REGEX...] [ARGS RUNNER-ARGS...]):
# packs the archive PATH (under the build tree; user/NAME.cpio.gz by
# default, with "-" for "_") through tools/pack-user-initramfs.py, made by
# target T (PATH's name with "_" for "-" and "." cut, then "_initramfs"),
# and registers boot.NAME booting it (nolvo_boot_test with --initrd PATH).
# The archive holds: with BUSYBOX Debian's static busybox at /bin/busybox
# with its link /bin/sh and a link /bin/A for each applet A; SCRIPT (a
# path under the source tree, or absolute) at /t/ with its own name; the
# programs (and libraries) of each peer set; each FILES spec as
# pack-user-initramfs.py takes it; a node /dev/NODE for each name of
# DEVICES (null, zero, full, random, urandom, kmsg, tty1, ttyS0, ttyS1,
# tty, console, ptmx).  Every packed file is a dependency, with DEPENDS besides.  When busybox or a peer set is not unpacked, nothing is
# packed or registered and NAME_SKIPPED is set in the caller's scope.
# With no contents named, the archive another call packed is booted.
# NO_TEST packs the archive only (for tests a rig runs); ON_DEMAND packs it
# only when its target is built by name, never in the default build (for
# the benchmarks, which CTest does not run).  The runner gets
# --timeout, --memory, --cmdline, --qemu-args, each --expect and --reject,
# then ARGS as they are; each value stays one argument, semicolons included.
function(nolvo_boot_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 A "BUSYBOX;NO_TEST;ON_DEMAND"
      "ARCHIVE;TARGET;SCRIPT;TIMEOUT;MEMORY;CMDLINE;QEMU_ARGS"
      "APPLETS;PEERS;FILES;DEVICES;DEPENDS;EXPECT;REJECT;ARGS")
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nolvo_boot_suite(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_ARCHIVE)
    string(REPLACE "_" "-" A_ARCHIVE user/${name}.cpio.gz)
  endif()
  if(NOT A_TARGET)
    get_filename_component(A_TARGET ${A_ARCHIVE} NAME)
    string(REGEX REPLACE "\\.cpio(\\.gz)?$" "" A_TARGET ${A_TARGET})
    string(REGEX REPLACE "[-.]" "_" A_TARGET ${A_TARGET})
    set(A_TARGET ${A_TARGET}_initramfs)
  endif()
  set(archive ${PROJECT_BINARY_DIR}/${A_ARCHIVE})
  set(specs)
  set(deps ${NOLVO_PACK})
  set(needs)
  if(A_BUSYBOX)
    list(APPEND specs bin/busybox=${NOLVO_BUSYBOX} bin/sh=symlink:busybox)
    list(APPEND needs ${NOLVO_BUSYBOX})
    foreach(applet ${A_APPLETS})
      list(APPEND specs bin/${applet}=symlink:busybox)
    endforeach()
  endif()
  if(A_SCRIPT)
    if(NOT IS_ABSOLUTE ${A_SCRIPT})
      set(A_SCRIPT ${PROJECT_SOURCE_DIR}/${A_SCRIPT})
    endif()
    get_filename_component(script_name ${A_SCRIPT} NAME)
    list(APPEND specs t/${script_name}=${A_SCRIPT})
    list(APPEND deps ${A_SCRIPT})
  endif()
  foreach(set ${A_PEERS})
    if(NOT DEFINED NOLVO_PEER_${set}_DIR)
      message(FATAL_ERROR "nolvo_boot_suite(${name}): no peer set ${set}")
    endif()
    list(APPEND specs ${NOLVO_PEER_${set}_FILES} ${NOLVO_PEER_${set}_LIBS})
    list(APPEND needs ${NOLVO_PEER_${set}_NEEDS})
  endforeach()
  list(APPEND specs ${A_FILES})
  foreach(node ${A_DEVICES})
    if(NOT DEFINED NOLVO_DEV_${node})
      message(FATAL_ERROR "nolvo_boot_suite(${name}): no device node ${node}")
    endif()
    list(APPEND specs dev/${node}=char:${NOLVO_DEV_${node}})
  endforeach()
  list(REMOVE_DUPLICATES specs)
  # An archive another call packed is booted as it is (no contents named).
  if(TARGET ${A_TARGET} AND specs)
    message(FATAL_ERROR "nolvo_boot_suite(${name}): ${A_TARGET} is packed already")
  elseif(NOT specs AND NOT TARGET ${A_TARGET})
    set(${name}_SKIPPED TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(file ${needs})
    if(NOT EXISTS ${file})
      set(${name}_SKIPPED TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  # Every packed file is a dependency; a directory by the marker of its set.
  list(APPEND deps ${needs})
  foreach(spec ${specs})
    string(REGEX REPLACE "^[^=]*=" "" src "${spec}")
    if(NOT src MATCHES "^(symlink|char):" AND NOT src MATCHES "/$")
      list(APPEND deps ${src})
    endif()
  endforeach()
  list(APPEND deps ${A_DEPENDS})
  list(REMOVE_DUPLICATES deps)
  if(NOT TARGET ${A_TARGET})
    add_custom_command(OUTPUT ${archive}
        COMMAND python3 ${NOLVO_PACK} ${archive} ${specs}
        DEPENDS ${deps} VERBATIM)
    set(all ALL)
    if(A_ON_DEMAND)
      set(all)
    endif()
    add_custom_target(${A_TARGET} ${all} DEPENDS ${archive})
  endif()
  if(A_NO_TEST OR A_ON_DEMAND)
    return()
  endif()
  # Each value is one runner argument: its semicolons stay in it.
  set(args)
  if(DEFINED A_TIMEOUT)
    list(APPEND args --timeout ${A_TIMEOUT})
  endif()
  if(DEFINED A_MEMORY)
    list(APPEND args --memory ${A_MEMORY})
  endif()
  list(APPEND args --initrd ${archive})
  if(DEFINED A_QEMU_ARGS)
    string(REPLACE ";" "\\;" v "${A_QEMU_ARGS}")
    list(APPEND args --qemu-args "${v}")
  endif()
  if(DEFINED A_CMDLINE)
    string(REPLACE ";" "\\;" v "${A_CMDLINE}")
    list(APPEND args --cmdline "${v}")
  endif()
  foreach(v IN LISTS A_EXPECT)
    string(REPLACE ";" "\\;" v "${v}")
    list(APPEND args --expect "${v}")
  endforeach()
  foreach(v IN LISTS A_REJECT)
    string(REPLACE ";" "\\;" v "${v}")
    list(APPEND args --reject "${v}")
  endforeach()
  foreach(v IN LISTS A_ARGS)
    string(REPLACE ";" "\\;" v "${v}")
    list(APPEND args "${v}")
  endforeach()
  nolvo_boot_test(${name} ${args})
endfunction()
