# lwIP 2.1 as a static library, built from the Debian source package that scripts/bootstrap unpacks
# into ${HOLLIN_CACHE:-$HOME/.cache/hollin}/lwip/source. The options, the compiler port and the
# hooks are ours (src/net/ustack/lwip_port); no lwIP file is kept in the repository.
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

set(hollin_lwip_port "${CMAKE_SOURCE_DIR}/src/net/ustack/lwip_port")
set(HOLLIN_LWIP_INCLUDE_DIRS "${hollin_lwip_port}" "${HOLLIN_LWIP_DIR}/src/include")

set(d "${HOLLIN_LWIP_DIR}/src/core")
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
