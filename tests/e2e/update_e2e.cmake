# Self-update end to end. Two more copies of the application, linked by the default build from
# its own objects: the running version and a newer one to install. Both ask a local test
# service for updates, trust a key pair made for this build directory only and hold keep-awake
# with a recorder instead of systemd-inhibit.
find_program(MIRTEL_MINISIGN minisign)
if(NOT MIRTEL_MINISIGN OR NOT TARGET mirtel_e2e_harness)
  message(STATUS "Self-update e2e test left out (needs minisign and the e2e harness)")
  return()
endif()

set(update_e2e_dir ${CMAKE_BINARY_DIR}/update-e2e)
set(update_e2e_port 47613)
set(update_e2e_new_version 1.3.0)

if(NOT EXISTS ${update_e2e_dir}/keys/update.pub)
  file(MAKE_DIRECTORY ${update_e2e_dir}/keys)
  execute_process(COMMAND ${MIRTEL_MINISIGN} -G -W -p update.pub -s update.key
    WORKING_DIRECTORY ${update_e2e_dir}/keys OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE keygen)
  if(NOT keygen EQUAL 0)
    message(FATAL_ERROR "minisign could not make the update test key pair")
  endif()
endif()
# The configured key form: base64 of the public-key file without "=" fill.
execute_process(COMMAND base64 -w0 ${update_e2e_dir}/keys/update.pub OUTPUT_VARIABLE update_e2e_pubkey)
string(REGEX REPLACE "=+$" "" update_e2e_pubkey "${update_e2e_pubkey}")

foreach(kind old new)
  if(kind STREQUAL "new")
    set(version_arg VERSION ${update_e2e_new_version})
  else()
    set(version_arg VERSION ${MIRTEL_CONF_VERSION})
  endif()
  # The same objects as the application; only the configuration is built from other values.
  mirtel_write_config_values(${update_e2e_dir}/${kind}/generated
    UPDATE_ENDPOINT http://127.0.0.1:${update_e2e_port}/dl/latest.json
    UPDATE_PUBKEY ${update_e2e_pubkey}
    KEEP_AWAKE_PROGRAM ${CMAKE_CURRENT_SOURCE_DIR}/update_e2e_keep_awake.sh
    ${version_arg})
  mirtel_add_config(mirtel_config_update_e2e_${kind} ${update_e2e_dir}/${kind}/generated)
  mirtel_add_application(mirtel_update_e2e_${kind} mirtel_config_update_e2e_${kind})
  set_target_properties(mirtel_update_e2e_${kind} PROPERTIES
    OUTPUT_NAME mirtel RUNTIME_OUTPUT_DIRECTORY ${update_e2e_dir}/${kind})
endforeach()
add_custom_target(update_e2e_apps)
add_dependencies(update_e2e_apps mirtel_update_e2e_old mirtel_update_e2e_new)

# For a test run after a partial build: brings the two copies up to date (a few links at most).
add_test(NAME update_e2e_apps_build
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target update_e2e_apps)
set_tests_properties(update_e2e_apps_build PROPERTIES
  LABELS e2e FIXTURES_SETUP update_e2e_apps TIMEOUT 1800)

# Generous: one case waits a full minute for a new version that never comes up, and the suite
# must pass on a machine loaded at three times its cores. One part a case, run side by side
# and started first, since the whole takes minutes.
mirtel_add_e2e_test(e2e_update_test SOURCES update_e2e_test.cc update_e2e_support.cc TIMEOUT 1800 SHARDS 6)
if(TARGET e2e_update_test)
  # The dialogs' texts are read through the accessibility bus.
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
  target_link_libraries(e2e_update_test PRIVATE PkgConfig::ATSPI)
  target_compile_definitions(e2e_update_test PRIVATE
    MIRTEL_UPDATE_E2E_OLD="${update_e2e_dir}/old/mirtel"
    MIRTEL_UPDATE_E2E_NEW="${update_e2e_dir}/new/mirtel"
    MIRTEL_UPDATE_E2E_KEY="${update_e2e_dir}/keys/update.key"
    MIRTEL_UPDATE_E2E_PORT=${update_e2e_port}
    MIRTEL_UPDATE_E2E_NEW_VERSION="${update_e2e_new_version}")
  add_dependencies(e2e_update_test update_e2e_apps)
  get_property(update_tests GLOBAL PROPERTY mirtel_tests_of_e2e_update_test)
  set_tests_properties(${update_tests} PROPERTIES FIXTURES_REQUIRED update_e2e_apps COST 1000)
endif()
