# lwIP 2.1 as a static library, built from the Debian source package that scripts/bootstrap unpacks
# into ${HOLLIN_CACHE:-$HOME/.cache/hollin}/lwip/source. The options, the compiler port and the
# hooks are ours (src/net/ustack/lwip_port); no lwIP file is kept in the repository, only our
# patches to it (lwip_port/patches), applied to a copy in the build tree.
#
# Only src/net/ustack includes lwIP headers: the library exports no include directories, and
# HOLLIN_LWIP_INCLUDE_DIRS lists what that package adds privately. lwIP is compiled with hidden
# visibility (CMAKE_C_VISIBILITY_PRESET) so none of its symbols leaves libpellimod.so and a host
# application with its own lwIP cannot clash with ours.
include_guard(GLOBAL)

# The same place scripts/bootstrap uses.
if(DEFINED ENV{HOLLIN_CACHE})
  set(hollin_lwip_default "$ENV{HOLLIN_CACHE}/lwip/source")
else()
  set(hollin_home "$ENV{HOME}")
  if(NOT hollin_home)
    execute_process(COMMAND sh -c "getent passwd \"$(id -u)\" | cut -d: -f6"
      OUTPUT_VARIABLE hollin_home OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(hollin_lwip_default "${hollin_home}/.cache/hollin/lwip/source")
endif()
set(HOLLIN_LWIP_DIR "${hollin_lwip_default}" CACHE PATH "lwIP source tree (scripts/bootstrap)")
if(NOT EXISTS "${HOLLIN_LWIP_DIR}/src/core/tcp.c")
  message(FATAL_ERROR "lwIP source not found in ${HOLLIN_LWIP_DIR}: run scripts/bootstrap "
    "(or set HOLLIN_LWIP_DIR)")
endif()

# Our changes to lwIP, applied to a copy of its source in the build tree (the cache stays as
# unpacked): see the patch files for what each changes and why. The copy is redone whenever the
# source or a patch changes.
set(hollin_lwip_patches
  "${CMAKE_SOURCE_DIR}/src/net/ustack/lwip_port/patches/queue-tails.patch"
  "${CMAKE_SOURCE_DIR}/src/net/ustack/lwip_port/patches/batch-acks.patch"
  "${CMAKE_SOURCE_DIR}/src/net/ustack/lwip_port/patches/prefetch-acked.patch"
  "${CMAKE_SOURCE_DIR}/src/net/ustack/lwip_port/patches/fin-past-window.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hollin_lwip_patches})
set(hollin_lwip_key "${HOLLIN_LWIP_DIR}")
foreach(p IN LISTS hollin_lwip_patches)
  file(SHA256 "${p}" h)
  string(APPEND hollin_lwip_key " ${h}")
endforeach()
set(hollin_lwip_src "${CMAKE_BINARY_DIR}/lwip-src")
set(hollin_lwip_stamp "${hollin_lwip_src}/.patched")
set(hollin_lwip_done "")
if(EXISTS "${hollin_lwip_stamp}")
  file(READ "${hollin_lwip_stamp}" hollin_lwip_done)
endif()
if(NOT hollin_lwip_done STREQUAL hollin_lwip_key)
  file(REMOVE_RECURSE "${hollin_lwip_src}")
  file(COPY "${HOLLIN_LWIP_DIR}/src/" DESTINATION "${hollin_lwip_src}")
  # Debian's tree has CRLF line ends; the patches are plain text.
  file(GLOB_RECURSE hollin_lwip_files "${hollin_lwip_src}/*.c" "${hollin_lwip_src}/*.h")
  foreach(f IN LISTS hollin_lwip_files)
    file(READ "${f}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    file(WRITE "${f}" "${text}")
  endforeach()
  find_program(HOLLIN_PATCH patch REQUIRED)
  foreach(p IN LISTS hollin_lwip_patches)
    execute_process(COMMAND "${HOLLIN_PATCH}" -p1 --forward --batch -i "${p}"
      WORKING_DIRECTORY "${hollin_lwip_src}" RESULT_VARIABLE rc
      OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "lwIP patch ${p} does not apply to ${HOLLIN_LWIP_DIR}:\n${out}")
    endif()
  endforeach()
  file(WRITE "${hollin_lwip_stamp}" "${hollin_lwip_key}")
endif()

set(hollin_lwip_port "${CMAKE_SOURCE_DIR}/src/net/ustack/lwip_port")
set(HOLLIN_LWIP_INCLUDE_DIRS "${hollin_lwip_port}" "${hollin_lwip_src}/include")

set(d "${hollin_lwip_src}/core")
add_library(hollin_lwip STATIC
  ${d}/init.c ${d}/def.c ${d}/inet_chksum.c ${d}/ip.c ${d}/mem.c ${d}/memp.c ${d}/netif.c
  ${d}/pbuf.c ${d}/raw.c ${d}/stats.c ${d}/sys.c ${d}/tcp.c ${d}/tcp_in.c ${d}/tcp_out.c
  ${d}/timeouts.c ${d}/udp.c
  ${d}/ipv4/icmp.c ${d}/ipv4/ip4.c ${d}/ipv4/ip4_addr.c ${d}/ipv4/ip4_frag.c
  ${d}/ipv6/icmp6.c ${d}/ipv6/inet6.c ${d}/ipv6/ip6.c ${d}/ipv6/ip6_addr.c ${d}/ipv6/ip6_frag.c
  ${d}/ipv6/mld6.c ${d}/ipv6/nd6.c)
unset(d)
target_include_directories(hollin_lwip PRIVATE ${HOLLIN_LWIP_INCLUDE_DIRS})
# lwIP is third-party C: keep the build quiet and never let its warnings fail ours.
target_compile_options(hollin_lwip PRIVATE -w -fvisibility=hidden -fno-strict-aliasing)
set_target_properties(hollin_lwip PROPERTIES C_VISIBILITY_PRESET hidden C_STANDARD 99 UNITY_BUILD OFF)
