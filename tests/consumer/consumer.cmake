# Builds and runs the consumer of this folder one way (cmake -P):
#   -DMODE=install       cmake --install BUILD_DIR into PREFIX, and check the layout
#   -DMODE=subdirectory  add_subdirectory of SOURCE_DIR
#   -DMODE=package       find_package against PREFIX
#   -DMODE=pkgconfig     one compile line with pkg-config's flags from PREFIX
# Also: -DSOURCE_DIR, -DWORK (scratch folder), -DPREFIX, -DPORT, -DGENERATOR, -DCXX.
cmake_minimum_required(VERSION 3.25)
set(consumer ${CMAKE_CURRENT_LIST_DIR})

function(run)
  execute_process(COMMAND ${ARGN} TIMEOUT 240 COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(installed_file pattern out)
  file(GLOB_RECURSE found ${PREFIX}/${pattern})
  if(NOT found)
    message(FATAL_ERROR "not installed under ${PREFIX}: ${pattern}")
  endif()
  list(GET found 0 first)
  set(${out} ${first} PARENT_SCOPE)
endfunction()

# A nested CMake build of the consumer project, then one run of it.
function(build_and_run way)
  set(dir ${WORK}/${MODE})
  file(REMOVE_RECURSE ${dir})
  run(${CMAKE_COMMAND} -S ${consumer} -B ${dir} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DQM_CONSUMER_WAY=${way} ${ARGN})
  run(${CMAKE_COMMAND} --build ${dir} -j4)
  run(${dir}/consumer ${PORT})
  run(${dir}/umbrella_only)
endfunction()

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  foreach(pattern include/quillmarigold/quillmarigold.hpp include/quillmarigold/version.hpp
                  include/quillmarigold/server.hpp include/quillmarigold/server/server.hpp
                  include/quillmarigold/server/quillmarigold_server.hpp libquillmarigold.a
                  quillmarigoldConfig.cmake quillmarigoldConfigVersion.cmake quillmarigold.pc
                  bin/quillmarigold_server)
    installed_file(${pattern} ignored)
  endforeach()
  # The library's own headers stay with it.
  foreach(internal net server/session.hpp server/request_reader.hpp server/core.hpp
                   util/line_writer.hpp util/protocol.hpp)
    if(EXISTS ${PREFIX}/include/quillmarigold/${internal})
      message(FATAL_ERROR "internal header installed: ${internal}")
    endif()
  endforeach()
  # Only the prefix folder: a json/ or log/ beside it would clash with a game's own.
  file(GLOB top RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
  if(NOT top STREQUAL "quillmarigold")
    message(FATAL_ERROR "include/ holds ${top}, not quillmarigold/ alone")
  endif()
elseif(MODE STREQUAL "subdirectory")
  build_and_run(subdirectory -DQM_SOURCE_DIR=${SOURCE_DIR})
elseif(MODE STREQUAL "package")
  build_and_run(package -DCMAKE_PREFIX_PATH=${PREFIX})
elseif(MODE STREQUAL "pkgconfig")
  find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
  installed_file(quillmarigold.pc pc)
  get_filename_component(pc_dir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${pkg_config} --cflags --libs quillmarigold OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(dir ${WORK}/${MODE})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  run(${CXX} -std=c++20 -I${consumer}/game ${consumer}/consumer.cpp ${flags} -o ${dir}/consumer)
  run(${dir}/consumer ${PORT})
  run(${CXX} -std=c++20 ${consumer}/umbrella_only.cpp ${flags} -o ${dir}/umbrella_only)
  run(${dir}/umbrella_only)
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
