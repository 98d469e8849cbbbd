find_package(GTest REQUIRED)
include(GoogleTest)

# tests/<module>_<topic>_test.cpp links that module and what it builds on;
# tests/e2e_<topic>_test.cpp runs the built server, one at a time (its ports are fixed);
# tests/example_<name>_test.cpp runs examples/<name>, on ports of its own.
file(GLOB QM_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(test_src IN LISTS QM_TESTS)
  get_filename_component(name ${test_src} NAME_WE)
  string(REGEX MATCH "^[a-z0-9]+" mod ${name})
  add_executable(${name} ${test_src})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(mod STREQUAL "e2e")
    add_dependencies(${name} quillmarigold_server)
    target_compile_definitions(${name} PRIVATE QM_SERVER_BINARY="$<TARGET_FILE:quillmarigold_server>")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
      PROPERTIES RESOURCE_LOCK quillmarigold_ports TIMEOUT 120)
  elseif(mod STREQUAL "example")
    string(REGEX REPLACE "^example_(.*)_test$" "\\1" example ${name})
    add_dependencies(${name} ${example})
    target_compile_definitions(${name} PRIVATE QM_EXAMPLE_BINARY="$<TARGET_FILE:${example}>"
      QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  else()
    if(TARGET qm_${mod})
      # Objects of an object library reach only the targets that name it.
      foreach(dep IN LISTS mod QM_DEPS_${mod})
        if(TARGET qm_${dep})
          target_link_libraries(${name} PRIVATE qm_${dep})
        endif()
      endforeach()
    else()
      target_link_libraries(${name} PRIVATE quillmarigold)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  endif()
endforeach()
