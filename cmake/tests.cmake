if(CMAKE_CROSSCOMPILING)
  # No GoogleTest of the target's is installed: built here from Debian's
  # googletest sources with the cross compiler.
  set(QM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Built as the third party it is: without the project's warnings, its
  # headers seen as the system's.
  get_directory_property(qm_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
  add_subdirectory(${QM_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  unset(CMAKE_COMPILE_WARNING_AS_ERROR)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qm_options}")
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Wine makes its prefix on its first start, in about ten seconds: once here,
# rather than by every test discovery started at once.
if(QM_WINEPREFIX AND NOT EXISTS ${QM_WINEPREFIX}/system.reg)
  message(STATUS "Making the Wine prefix ${QM_WINEPREFIX}")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                  OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
endif()

# The Wine server stays a few seconds after its last program: stopped once
# the tests are done, so that the run leaves nothing behind.
if(QM_WINEPREFIX)
  get_filename_component(wine_dir ${QM_WINE} DIRECTORY)
  find_program(QM_WINESERVER NAMES wineserver64 wineserver HINTS ${wine_dir} /usr/lib/wine)
  if(QM_WINESERVER)
    # Started first, on its own, with nothing of a test's output: a server that
    # a test's program starts holds that test's output open until the server
    # ends, and the test, finished, waits for it (seen: runs of 120 s that had
    # passed in 2). It stays 30 s after the last program, in case no stop runs.
    add_test(NAME wine_server_start
             COMMAND sh -c "WINEPREFIX='${QM_WINEPREFIX}' '${QM_WINESERVER}' -p30 </dev/null >/dev/null 2>&1")
    set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP qm_wine)
    # Nothing to stop is no failure: the server may have gone on its own.
    add_test(NAME wine_server_stop
             COMMAND sh -c "WINEPREFIX='${QM_WINEPREFIX}' '${QM_WINESERVER}' -k || true")
    set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP qm_wine)
    set(QM_WINE_FIXTURE FIXTURES_REQUIRED qm_wine)
  endif()
endif()

# The tests' own platform seam (tests/platform.hpp).
if(WIN32)
  add_library(qm_test_platform STATIC ${PROJECT_SOURCE_DIR}/tests/platform_windows.cpp)
else()
  add_library(qm_test_platform STATIC ${PROJECT_SOURCE_DIR}/tests/platform_posix.cpp)
endif()
target_include_directories(qm_test_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_features(qm_test_platform PUBLIC cxx_std_20)
target_link_libraries(qm_test_platform PUBLIC ${QM_SYSTEM_LIBRARIES})
# RapidJSON, which the JSON tests compare with, is headers only: a cross build
# takes the host's, alone (the rest of the host's headers are not the target's).
if(CMAKE_CROSSCOMPILING AND EXISTS /usr/include/rapidjson)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/host-headers)
  file(CREATE_LINK /usr/include/rapidjson ${PROJECT_BINARY_DIR}/host-headers/rapidjson SYMBOLIC)
  target_include_directories(qm_test_platform SYSTEM PUBLIC ${PROJECT_BINARY_DIR}/host-headers)
endif()

# On Windows, the tests that need what only Linux has, each with its reason:
# each is listed as one skipped test whose output is the reason.
set(QM_LINUX_ONLY_TESTS
  e2e_server_test "starts the server with fork and exec; e2e_wine_server drives the Windows one"
  e2e_cli_test "starts the server and the tool with fork and exec"
  server_idle_test "serves ten thousand clients on event loops in a forked child"
)
function(qm_skipped_test name reason)
  message(STATUS "Skipped on Windows: ${name}: ${reason}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped on Windows: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped on Windows")
endfunction()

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
  if(WIN32)
    set(reason "")
    list(FIND QM_LINUX_ONLY_TESTS ${name} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET QM_LINUX_ONLY_TESTS ${at} reason)
    endif()
    # The tool's and the end-to-end tests need their programs (see above), not a module.
    if(NOT mod MATCHES "^(cli|e2e)$")
      foreach(dep IN LISTS mod QM_TEST_DEPS_${mod})
        if(NOT reason AND NOT TARGET qm_${dep})
          set(reason "needs the ${dep} module, not built for Windows yet")
        endif()
      endforeach()
    endif()
    if(reason)
      qm_skipped_test(${name} "${reason}")
      continue()
    endif()
  endif()
  add_executable(${name} ${test_src})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads
                                        qm_test_platform)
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
      # The platform seam under every module.
      foreach(dep IN LISTS mod QM_DEPS_${mod} QM_TEST_DEPS_${mod} ITEMS os)
        if(TARGET qm_${dep})
          target_link_libraries(${name} PRIVATE qm_${dep})
        endif()
      endforeach()
    else()
      target_link_libraries(${name} PRIVATE quillmarigold)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT 120 ${QM_WINE_FIXTURE})
    if(name IN_LIST QM_BOTH_MODES)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "loops."
        PROPERTIES TIMEOUT 120 ENVIRONMENT QM_TEST_IO_THREADS=2 ${QM_WINE_FIXTURE})
    endif()
  endif()
endforeach()

# A game built against the library the three ways it can be: add_subdirectory,
# find_package and pkg-config, the last two against one install made first.
# Their nested builds carry no sanitizer and could not link a sanitized
# library, so only the plain build has them.
if(NOT QM_SANITIZE AND QM_INSTALL AND TARGET quillmarigold_server AND NOT WIN32)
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
  # The interpreter by its path, not its target: a cross build would run the
  # host's Python under the target's emulator.
  add_test(NAME version_copies
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/version_test.py ${PROJECT_VERSION}
      ${QM_INCLUDE_ROOT}/quillmarigold/version.hpp)
  set_tests_properties(version_copies PROPERTIES TIMEOUT 30)
endif()

# The Python client and the broadcast discovery need the built programs.
if(TARGET quillmarigold_server AND TARGET quillmarigold_cli AND NOT WIN32)
  # The test servers, the C++ player and the constants of the client side,
  # for the other languages' clients' tests, built against the public API.
  foreach(program exchange_server exchange_client client_constants)
    add_executable(${program} ${PROJECT_SOURCE_DIR}/tests/exchange/${program}.cpp)
    target_link_libraries(${program} PRIVATE quillmarigold)
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()

  if(Python3_Interpreter_FOUND)
    # The Python client against the built server, on its fixed ports.
    add_test(NAME e2e_python_client
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/python_client_test.py
        $<TARGET_FILE:quillmarigold_server>)
    set_tests_properties(e2e_python_client PROPERTIES RESOURCE_LOCK quillmarigold_ports TIMEOUT 120)
    # Its constants against the library's.
    add_test(NAME python_client_constants
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/client_constants_test.py
        $<TARGET_FILE:client_constants>)
    set_tests_properties(python_client_constants PROPERTIES TIMEOUT 30)
  endif()

  # Discovery by broadcast between two network namespaces the test makes (as
  # root; skipped otherwise). Their ports are their own.
  add_test(NAME e2e_netns_discovery
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/netns_discovery_test.sh
      $<TARGET_FILE:quillmarigold_server> $<TARGET_FILE:quillmarigold_cli>)
  set_tests_properties(e2e_netns_discovery PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

  include(${PROJECT_SOURCE_DIR}/cmake/csharp.cmake)
endif()

# The Markdown pages: every code block marked as compiled builds against the
# library (C++ with warnings as errors, as a game's own build might have them;
# C# with mcs when it is there), and every relative link resolves.
find_package(Python3 3.9 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT CMAKE_CROSSCOMPILING)
  find_program(QM_MCS mcs)
  find_program(QM_MONO mono)
  set(docs_flags -Wall -Wextra -Wpedantic)
  if(QM_SANITIZE)
    list(APPEND docs_flags -fsanitize=${QM_SANITIZE})
  endif()
  list(TRANSFORM docs_flags PREPEND "--flag=")
  add_test(NAME docs_pages
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/docs_test.py ${PROJECT_SOURCE_DIR}
      --cxx ${CMAKE_CXX_COMPILER} --include ${QM_INCLUDE_ROOT} --library $<TARGET_FILE:quillmarigold>
      ${docs_flags} "--mcs=$<$<BOOL:${QM_MCS}>:${QM_MCS}>")
  set_tests_properties(docs_pages PROPERTIES TIMEOUT 300)
  # The README's first server run, and its clients against it, on the default ports.
  add_test(NAME docs_readme_game
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/docs_test.py ${PROJECT_SOURCE_DIR} --run
      --cxx ${CMAKE_CXX_COMPILER} --include ${QM_INCLUDE_ROOT} --library $<TARGET_FILE:quillmarigold>
      ${docs_flags} "--mcs=$<$<BOOL:${QM_MCS}>:${QM_MCS}>" "--mono=$<$<BOOL:${QM_MONO}>:${QM_MONO}>")
  set_tests_properties(docs_readme_game PROPERTIES TIMEOUT 120 RESOURCE_LOCK quillmarigold_ports)
endif()

# The cross-built demonstration server under Wine, driven from Linux over
# loopback by the Python client, on its fixed ports.
if(WIN32 AND QM_WINE AND TARGET quillmarigold_server)
  find_package(Python3 3.9 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME e2e_wine_server
      COMMAND env WINEPREFIX=${QM_WINEPREFIX} WINEDEBUG=-all
        ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/wine_server_test.py
        ${QM_WINE} $<TARGET_FILE:quillmarigold_server>)
    set_tests_properties(e2e_wine_server PROPERTIES
      RESOURCE_LOCK quillmarigold_ports TIMEOUT 120 ${QM_WINE_FIXTURE})
  endif()
endif()
