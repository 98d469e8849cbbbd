find_package(GTest REQUIRED)
include(GoogleTest)

# tests/<module>_<topic>_test.cpp links that module and what it builds on;
# tests/e2e_<topic>_test.cpp runs the built server, one at a time (its ports are fixed);
# tests/cli_<topic>_test.cpp runs the built tool against servers of its own.
# The client's tests run the server core in process.
set(QM_TEST_DEPS_remote server net log)
# The tests of the served behaviour run again with the clients on two event
# loops (a test reads QM_TEST_IO_THREADS at start-up).
set(QM_BOTH_MODES remote_client_test server_alloc_test server_defer_test server_entries_test server_famine_test
    server_framing_test server_lifecycle_test server_object_test server_requests_test server_sends_test
    server_stress_test)

file(GLOB QM_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.cpp)
foreach(test_src IN LISTS QM_TESTS)
  get_filename_component(name ${test_src} NAME_WE)
  string(REGEX MATCH "^[a-z0-9]+" mod ${name})
  if((mod STREQUAL "e2e" AND NOT TARGET quillmarigold_server) OR
     (mod STREQUAL "cli" AND NOT TARGET quillmarigold_cli))
    continue()
  endif()
  add_executable(${name} ${test_src})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # For the tests that read the sources' other files (the Python client's).
  target_compile_definitions(${name} PRIVATE QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(mod STREQUAL "e2e")
    add_dependencies(${name} quillmarigold_server quillmarigold_cli)
    target_compile_definitions(${name} PRIVATE
      QM_SERVER_BINARY="$<TARGET_FILE:quillmarigold_server>"
      QM_CLI_BINARY="$<TARGET_FILE:quillmarigold_cli>")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
      PROPERTIES RESOURCE_LOCK quillmarigold_ports TIMEOUT 120)
  else()
    if(mod STREQUAL "cli")
      add_dependencies(${name} quillmarigold_cli)
      target_compile_definitions(${name} PRIVATE QM_CLI_BINARY="$<TARGET_FILE:quillmarigold_cli>")
    endif()
    if(TARGET qm_${mod})
      # Objects of an object library reach only the targets that name it.
      foreach(dep IN LISTS mod QM_DEPS_${mod} QM_TEST_DEPS_${mod})
        if(TARGET qm_${dep})
          target_link_libraries(${name} PRIVATE qm_${dep})
        endif()
      endforeach()
    else()
      target_link_libraries(${name} PRIVATE quillmarigold)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
    if(name IN_LIST QM_BOTH_MODES)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "loops."
        PROPERTIES TIMEOUT 120 ENVIRONMENT QM_TEST_IO_THREADS=2)
    endif()
  endif()
endforeach()

# A game built against the library the three ways it can be: add_subdirectory,
# find_package and pkg-config, the last two against one install made first.
# Their nested builds carry no sanitizer and could not link a sanitized
# library, so only the plain build has them.
if(NOT QM_SANITIZE AND QM_INSTALL AND TARGET quillmarigold_server)
  set(consumer_work ${PROJECT_BINARY_DIR}/consumers)
  set(consumer_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK=${consumer_work}
      -DPREFIX=${consumer_work}/stage -DGENERATOR=${CMAKE_GENERATOR} -DCXX=${CMAKE_CXX_COMPILER}
      -DBUILD_DIR=${PROJECT_BINARY_DIR})
  set(consumer_script ${PROJECT_SOURCE_DIR}/tests/consumer/consumer.cmake)
  add_test(NAME consumer_install
           COMMAND ${CMAKE_COMMAND} ${consumer_args} -DMODE=install -P ${consumer_script})
  set_tests_properties(consumer_install PROPERTIES FIXTURES_SETUP qm_consumer_stage TIMEOUT 120)
  # Each consumer binds free ports (0) and reads back what it got.
  foreach(way IN ITEMS subdirectory package pkgconfig)
    add_test(NAME consumer_${way}
             COMMAND ${CMAKE_COMMAND} ${consumer_args} -DMODE=${way} -DPORT=0
                     -P ${consumer_script})
    set_tests_properties(consumer_${way} PROPERTIES TIMEOUT 300)
    if(NOT way STREQUAL "subdirectory")
      set_tests_properties(consumer_${way} PROPERTIES FIXTURES_REQUIRED qm_consumer_stage)
    endif()
  endforeach()
endif()
# The version's copies against the project version.
find_package(Python3 3.9 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME version_copies
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/version_test.py ${PROJECT_VERSION}
      ${QM_INCLUDE_ROOT}/quillmarigold/version.hpp)
  set_tests_properties(version_copies PROPERTIES TIMEOUT 30)
endif()

# The Python client and the broadcast discovery need the built programs.
if(TARGET quillmarigold_server AND TARGET quillmarigold_cli)
  # The Python client against the built server, on its fixed ports.
  if(Python3_Interpreter_FOUND)
    add_test(NAME e2e_python_client
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/python_client_test.py
        $<TARGET_FILE:quillmarigold_server>)
    set_tests_properties(e2e_python_client PROPERTIES RESOURCE_LOCK quillmarigold_ports TIMEOUT 120)
  endif()

  # Discovery by broadcast between two network namespaces the test makes (as
  # root; skipped otherwise). Their ports are their own.
  add_test(NAME e2e_netns_discovery
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/netns_discovery_test.sh
      $<TARGET_FILE:quillmarigold_server> $<TARGET_FILE:quillmarigold_cli>)
  set_tests_properties(e2e_netns_discovery PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

  include(${PROJECT_SOURCE_DIR}/cmake/csharp.cmake)
endif()
