# Fails on any include in src/<folder>/ that points upwards or across the layers:
#   base -> folder -> agent, awake, update, platform -> lib
# A folder includes its own headers and those of the folders below it, never those of a folder
# beside it or above it. Run by ctest as
#   cmake -DSOURCE_DIR=<source tree> -P cmake/CheckLayers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The rank of each folder: an include may only go to a lower rank, or stay in its own folder.
set(rank_base 0)
set(rank_folder 1)
set(rank_agent 2)
set(rank_awake 2)
set(rank_update 2)
set(rank_platform 2)
set(rank_lib 3)

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[<\"]([a-z_]+)/")
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cc)
list(SORT files)
set(wrong "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT DEFINED rank_${folder})
    continue()  # src/main.cc: the executable, above everything
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "${include_pattern}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_pattern}" ignored "${line}")
    set(target "${CMAKE_MATCH_1}")
    if(target STREQUAL folder OR NOT DEFINED rank_${target})
      continue()
    endif()
    if(rank_${target} LESS rank_${folder})
      continue()
    endif()
    if(rank_${target} EQUAL rank_${folder})
      set(direction "across")
    else()
      set(direction "upwards")
    endif()
    string(STRIP "${line}" line)
    string(APPEND wrong "  src/${file}: ${line} (${direction}: ${folder} may not include ${target})\n")
  endforeach()
endforeach()

if(wrong)
  message(FATAL_ERROR "Includes against the order of the layers:\n${wrong}")
endif()
list(LENGTH files count)
message(STATUS "${count} files under src include only their own folder and the folders below it")
