# The speech server, the runtime lock, the microphone and quitting, faulted on the real program.
lirra_test(fault_test e2e LOCK loopback-ports SOURCES e2e/fault_test.cpp
  LIBS lirra_pulse_server PkgConfig::X11 PkgConfig::XTST PkgConfig::GTK3 PkgConfig::HTTPLIB)
add_dependencies(fault_test halvet-lirra-automation)
target_compile_definitions(fault_test PRIVATE
  LIRRA_PROGRAM="$<TARGET_FILE:halvet-lirra-automation>")
