# mirtel_embed_js(HEADER name.js...): writes ${MIRTEL_GENERATED_DIR}/mirtel/HEADER, which holds each
# script of the calling folder as the constant mirtel::generated::<name>_js. The scripts are read
# when the build is configured; editing one re-runs the configure step.
function(mirtel_embed_js header)
  set(constants "")
  set(sources "")
  foreach(script IN LISTS ARGN)
    set(script_file ${CMAKE_CURRENT_SOURCE_DIR}/${script})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script_file})
    file(READ ${script_file} script_text)
    if(script_text MATCHES "\\)mirtel_js\"")
      message(FATAL_ERROR "${script} must not contain the raw-string delimiter )mirtel_js\"")
    endif()
    get_filename_component(name ${script} NAME_WE)
    string(APPEND constants
      "inline constexpr std::string_view ${name}_js = R\"mirtel_js(${script_text})mirtel_js\";\n")
    file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${script_file})
    list(APPEND sources ${source})
  endforeach()
  list(JOIN sources ", " sources)
  file(CONFIGURE OUTPUT ${MIRTEL_GENERATED_DIR}/mirtel/${header} @ONLY CONTENT
"// Generated from @sources@ when the application is built. Do not edit.
#pragma once

#include <string_view>

namespace mirtel::generated {

@constants@
}  // namespace mirtel::generated
")
endfunction()
