# The library is one static archive joining an object library per folder, so
# a module and its tests build without the rest.
#
# Consumers see the headers only as <quillmarigold/<folder>/...>: in the build
# tree through include/quillmarigold/ in the binary folder, whose entries link
# to the source folders (so an edited header is seen at once, with no copy to
# go stale and no reconfigure), once installed under include/quillmarigold/.
# No source folder is ever on a consumer's include path.
set(QM_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${QM_INCLUDE_ROOT}/quillmarigold)
set(QM_HEADER_FOLDERS "")
set(QM_PUBLIC_HEADERS "")
set(QM_PROGRAMS "")

function(qm_link_header_path name)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${name} ${QM_INCLUDE_ROOT}/quillmarigold/${name}
       SYMBOLIC COPY_ON_ERROR)
endfunction()
qm_link_header_path(quillmarigold.hpp)
qm_link_header_path(server.hpp)
# The version macros, generated from the project version beside the links.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in ${QM_INCLUDE_ROOT}/quillmarigold/version.hpp
               @ONLY)

# qm_module(<folder> [DEPENDS <folder>...] [PUBLIC <header>...]
#           [PROGRAM <target> [OUTPUT_NAME <name>]])
# Every <folder>/*.cpp but main.cpp joins the library; with PROGRAM,
# <folder>/main.cpp is the entry of an installed program linked with it.
# PUBLIC names the headers of the folder that a game includes: only these are
# installed; the others are the library's own.
# Sets QM_DEPS_<folder> (read by the tests), QM_HEADER_FOLDERS,
# QM_PUBLIC_HEADERS (folder/header) and QM_PROGRAMS.
function(qm_module folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM;OUTPUT_NAME" "DEPENDS;PUBLIC")
  set(dir ${PROJECT_SOURCE_DIR}/${folder})

  file(GLOB src CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(REMOVE_ITEM src ${dir}/main.cpp)
  if(src)
    add_library(qm_${folder} OBJECT ${src})
    target_include_directories(qm_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_features(qm_${folder} PUBLIC cxx_std_20)
    target_link_libraries(qm_${folder} PUBLIC Threads::Threads)
    foreach(dep IN LISTS arg_DEPENDS)
      if(TARGET qm_${dep})
        target_link_libraries(qm_${folder} PUBLIC qm_${dep})
      endif()
    endforeach()
    # Objects, not a link: the exported archive then names no internal target.
    target_sources(quillmarigold PRIVATE $<TARGET_OBJECTS:qm_${folder}>)
  endif()
  set(QM_DEPS_${folder} ${arg_DEPENDS} PARENT_SCOPE)

  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.hpp)
  if(headers)
    qm_link_header_path(${folder})
    set(QM_HEADER_FOLDERS ${QM_HEADER_FOLDERS} ${folder} PARENT_SCOPE)
  endif()
  set(public "")
  foreach(header IN LISTS arg_PUBLIC)
    if(NOT EXISTS ${dir}/${header})
      message(FATAL_ERROR "qm_module(${folder}): no public header ${header}")
    endif()
    list(APPEND public ${folder}/${header})
  endforeach()
  set(QM_PUBLIC_HEADERS ${QM_PUBLIC_HEADERS} ${public} PARENT_SCOPE)

  if(arg_PROGRAM AND QM_BUILD_PROGRAMS)
    add_executable(${arg_PROGRAM} ${dir}/main.cpp)
    target_include_directories(${arg_PROGRAM} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${arg_PROGRAM} PRIVATE quillmarigold)
    if(arg_OUTPUT_NAME)
      set_target_properties(${arg_PROGRAM} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
    endif()
    set(QM_PROGRAMS ${QM_PROGRAMS} ${arg_PROGRAM} PARENT_SCOPE)
  endif()
endfunction()
