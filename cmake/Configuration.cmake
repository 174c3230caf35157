# Reads mirtel.conf.json at configure time and turns it into a generated header, so the
# configuration is fixed when the application is built and nothing is read at run time.
set(MIRTEL_CONFIG_FILE ${CMAKE_SOURCE_DIR}/mirtel.conf.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MIRTEL_CONFIG_FILE} ${CMAKE_SOURCE_DIR}/dist/index.html)
file(READ ${MIRTEL_CONFIG_FILE} conf)

string(JSON MIRTEL_PRODUCT_NAME GET "${conf}" productName)
string(JSON MIRTEL_VERSION GET "${conf}" version)
set(MIRTEL_CONF_VERSION "${MIRTEL_VERSION}")
# Self-update tests build a "newer" application from the same sources.
set(MIRTEL_VERSION_OVERRIDE "" CACHE STRING "Version to build in place of the configuration file's (update tests)")
if(MIRTEL_VERSION_OVERRIDE)
  set(MIRTEL_VERSION "${MIRTEL_VERSION_OVERRIDE}")
endif()
string(JSON MIRTEL_IDENTIFIER GET "${conf}" identifier)
string(JSON MIRTEL_PACKAGE_NAME GET "${conf}" package name)
string(JSON default_site GET "${conf}" site host)
string(JSON default_pubkey GET "${conf}" updater pubkey)
string(JSON default_endpoint GET "${conf}" updater endpoints 0)
string(JSON default_awake GET "${conf}" keepAwake program)
string(JSON MIRTEL_PERMISSION_WINDOW GET "${conf}" permissions window)

set(MIRTEL_SITE_HOST "${default_site}" CACHE STRING "Host of the service's site (https)")
string(REPLACE "\${site}" "${MIRTEL_SITE_HOST}" default_endpoint "${default_endpoint}")
set(MIRTEL_UPDATE_ENDPOINT "${default_endpoint}" CACHE STRING "Update manifest URL")
set(MIRTEL_UPDATE_PUBKEY "${default_pubkey}" CACHE STRING "Update signature public key (base64 of a minisign public key file)")
set(MIRTEL_KEEP_AWAKE_PROGRAM "${default_awake}" CACHE STRING
    "Program that holds the idle inhibitor, by absolute path")
# Never looked up through PATH, where whoever sets the user's environment could put another.
if(NOT IS_ABSOLUTE "${MIRTEL_KEEP_AWAKE_PROGRAM}")
  message(FATAL_ERROR "MIRTEL_KEEP_AWAKE_PROGRAM must be an absolute path, not '${MIRTEL_KEEP_AWAKE_PROGRAM}'. "
                      "A build directory configured before keeps the old value: "
                      "-DMIRTEL_KEEP_AWAKE_PROGRAM=${default_awake}")
endif()

# Permission table: every allowed command for the one window and each origin.
set(MIRTEL_PERMISSION_ORIGINS "")
string(JSON n LENGTH "${conf}" permissions origins)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  string(JSON o GET "${conf}" permissions origins ${i})
  string(REPLACE "\${site}" "${MIRTEL_SITE_HOST}" o "${o}")
  string(APPEND MIRTEL_PERMISSION_ORIGINS "    \"${o}\",\n")
endforeach()
set(MIRTEL_PERMISSION_ALLOW "")
string(JSON n LENGTH "${conf}" permissions allow)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  string(JSON p GET "${conf}" permissions allow ${i})
  string(APPEND MIRTEL_PERMISSION_ALLOW "    \"${p}\",\n")
endforeach()

# mirtel_write_config_values(DIR [VERSION v] [UPDATE_ENDPOINT u] [UPDATE_PUBKEY k]
#                            [KEEP_AWAKE_PROGRAM p]): the values' header under DIR/mirtel, with
# the values given in place of this build's (the update test's copies of the application).
function(mirtel_write_config_values dir)
  cmake_parse_arguments(C "" "VERSION;UPDATE_ENDPOINT;UPDATE_PUBKEY;KEEP_AWAKE_PROGRAM" "" ${ARGN})
  foreach(value VERSION UPDATE_ENDPOINT UPDATE_PUBKEY KEEP_AWAKE_PROGRAM)
    if(DEFINED C_${value})
      set(MIRTEL_${value} "${C_${value}}")
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/src/lib/config_values.h.in ${dir}/mirtel/config_values.h @ONLY)
endfunction()

set(MIRTEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
mirtel_write_config_values(${MIRTEL_GENERATED_DIR})

# The built-in page, with the site host filled in, embedded as bytes.
configure_file(${CMAKE_SOURCE_DIR}/dist/index.html ${MIRTEL_GENERATED_DIR}/index.html @ONLY)
file(READ ${MIRTEL_GENERATED_DIR}/index.html page_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," MIRTEL_INDEX_HTML_BYTES "${page_hex}")
# The default window icon: 32 x 32 RGBA, embedded as PNG.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/32x32.png)
file(READ ${CMAKE_SOURCE_DIR}/icons/32x32.png icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," MIRTEL_WINDOW_ICON_BYTES "${icon_hex}")
configure_file(${CMAKE_SOURCE_DIR}/src/lib/assets.h.in ${MIRTEL_GENERATED_DIR}/mirtel/assets.h @ONLY)

add_custom_target(mirtel_generated)
