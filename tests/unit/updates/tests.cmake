# The update facility's tests: throwaway certificates made at build time (a
# test authority that only these tests trust) and a loopback HTTPS release
# server run by Debian's own Python. Signing keys are made by the tests.
find_program(ORVANTA_OPENSSL openssl REQUIRED)
find_program(ORVANTA_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVANTA_MINISIGN minisign)
if(NOT ORVANTA_MINISIGN)
  set(ORVANTA_MINISIGN "")
endif()
pkg_check_modules(UPDATE_TEST_DEPS REQUIRED IMPORTED_TARGET libsodium libarchive)

set(UPDATE_TEST_PKI ${CMAKE_CURRENT_BINARY_DIR}/update-test-pki)
add_custom_command(
  OUTPUT ${UPDATE_TEST_PKI}/authority.pem
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/updates/make_test_pki.sh ${UPDATE_TEST_PKI}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/updates/make_test_pki.sh
  COMMENT "Making the update tests' throwaway certificates"
  VERBATIM)
add_custom_target(update_test_pki DEPENDS ${UPDATE_TEST_PKI}/authority.pem)
add_dependencies(unit_tests update_test_pki)

target_sources(unit_tests PRIVATE updates/test_keys.cpp updates/test_support.cpp)
target_link_libraries(unit_tests PRIVATE PkgConfig::UPDATE_TEST_DEPS)
target_compile_definitions(unit_tests PRIVATE
  ORVANTA_UPDATE_TEST_PKI="${UPDATE_TEST_PKI}"
  ORVANTA_RELEASE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/updates/release_server.py"
  ORVANTA_SYSTEM_PYTHON="${ORVANTA_SYSTEM_PYTHON}"
  ORVANTA_MINISIGN="${ORVANTA_MINISIGN}")
