# The client side of the Wayland protocols that the Linux adapters speak and that libwayland-client
# does not carry itself, generated from their XML: lirra_wayland_protocols, a library whose include
# folder has "<name>-client-protocol.h" for each.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET GLOBAL xkbcommon)
# The generated marshalling tables are C.
enable_language(C)

set(lirra_protocol_dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
set(lirra_protocol_sources)
foreach(protocol IN ITEMS virtual-keyboard-unstable-v1 wlr-data-control-unstable-v1)
  set(xml ${CMAKE_CURRENT_LIST_DIR}/${protocol}.xml)
  set(header ${lirra_protocol_dir}/${protocol}-client-protocol.h)
  set(code ${lirra_protocol_dir}/${protocol}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lirra_protocol_dir}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lirra_protocol_dir}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  list(APPEND lirra_protocol_sources ${header} ${code})
endforeach()

add_library(lirra_wayland_protocols STATIC ${lirra_protocol_sources})
target_include_directories(lirra_wayland_protocols PUBLIC ${lirra_protocol_dir})
target_link_libraries(lirra_wayland_protocols PUBLIC PkgConfig::WAYLAND_CLIENT)
