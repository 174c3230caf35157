# The link side of the layers, which the include check cannot see: a library may use only
# symbols that it or the libraries below it define.
#   base -> folder -> agent, awake, update, platform -> lib (and the configuration)
# Each library declares only libraries below it (checked here, at configure time), and each is
# linked whole into a small program with those libraries alone, so a symbol that only a later
# library defines fails the normal build with the linker's "undefined reference".
set(mirtel_layer_rank_mirtel_base 0)
set(mirtel_layer_rank_mirtel_folder 1)
set(mirtel_layer_rank_mirtel_agent 2)
set(mirtel_layer_rank_mirtel_awake 2)
set(mirtel_layer_rank_mirtel_update 2)
set(mirtel_layer_rank_mirtel_platform 2)
set(mirtel_layer_rank_mirtel_lib 3)
set(mirtel_layer_rank_mirtel_config 3)

set(link_check_main ${CMAKE_BINARY_DIR}/link_check/main.cc)
file(CONFIGURE OUTPUT ${link_check_main} CONTENT "int main() { return 0; }\n")

foreach(library mirtel_base mirtel_folder mirtel_agent mirtel_awake mirtel_update mirtel_platform mirtel_lib
                mirtel_config)
  get_target_property(declared ${library} LINK_LIBRARIES)
  foreach(dependency IN LISTS declared)
    if(NOT DEFINED mirtel_layer_rank_${dependency})
      continue()  # a system or third-party library
    endif()
    if(NOT mirtel_layer_rank_${dependency} LESS mirtel_layer_rank_${library})
      message(FATAL_ERROR "${library} links ${dependency}, which is not below it in the layers")
    endif()
  endforeach()
  add_executable(${library}_link_check ${link_check_main})
  set_target_properties(${library}_link_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link_check)
  target_link_libraries(${library}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
endforeach()
