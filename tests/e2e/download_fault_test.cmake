# Model downloads and updates, faulted on the real program.
# The update host is an https server on loopback whose certificate the program is told to trust;
# packages are signed with the real minisign tool.
lirra_test(download_fault_test e2e LOCK loopback-ports SOURCES e2e/download_fault_test.cpp
  LIBS lirra_app PkgConfig::X11 PkgConfig::XTST PkgConfig::GTK3
  PkgConfig::HTTPLIB OpenSSL::Crypto)
add_dependencies(download_fault_test halvet-lirra-automation)
target_compile_definitions(download_fault_test PRIVATE
  LIRRA_PROGRAM="$<TARGET_FILE:halvet-lirra-automation>")
