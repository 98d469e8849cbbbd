# The C# client (csharp/), compiled with Mono's mcs and tested with NUnit 2.6
# under Mono, when they are installed (scripts/install-deps.sh installs them);
# without, one test says so and is skipped. Included by tests.cmake once the
# server target and the programs of tests/exchange/ exist.

find_program(QM_MCS mcs)
find_program(QM_NUNIT_CONSOLE nunit-console)
file(GLOB nunit_frameworks /usr/lib/cli/nunit.framework-2.6*/nunit.framework.dll)
list(SORT nunit_frameworks)
set(QM_NUNIT_FRAMEWORK "")
if(nunit_frameworks)
  list(POP_BACK nunit_frameworks QM_NUNIT_FRAMEWORK)
endif()
if(NOT QM_MCS OR NOT QM_NUNIT_CONSOLE OR NOT QM_NUNIT_FRAMEWORK)
  add_test(NAME csharp_client
           COMMAND sh -c "echo 'skipped: Mono (mcs) or NUnit 2.6 (nunit-console, nunit.framework.dll) is not installed; bash scripts/install-deps.sh installs them'; exit 77")
  set_tests_properties(csharp_client PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

set(cs_out ${PROJECT_BINARY_DIR}/csharp)
file(GLOB cs_library CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/csharp/Quillmarigold/*.cs)
file(GLOB cs_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/csharp/tests/*.cs)
# C# 7.2, the base class library only: what Unity and netstandard2.0 also have.
set(cs_flags -nologo -langversion:7.2 -warnaserror+ -target:library)
add_custom_command(OUTPUT ${cs_out}/Quillmarigold.dll ${cs_out}/Quillmarigold.xml
  COMMAND ${CMAKE_COMMAND} -E make_directory ${cs_out}
  COMMAND ${QM_MCS} ${cs_flags} -out:${cs_out}/Quillmarigold.dll -doc:${cs_out}/Quillmarigold.xml
          ${cs_library}
  DEPENDS ${cs_library} VERBATIM)
add_custom_command(OUTPUT ${cs_out}/Quillmarigold.Tests.dll
  COMMAND ${QM_MCS} ${cs_flags} -out:${cs_out}/Quillmarigold.Tests.dll -r:${cs_out}/Quillmarigold.dll
          -r:${QM_NUNIT_FRAMEWORK} -r:System.dll -r:System.Core.dll ${cs_tests}
  DEPENDS ${cs_out}/Quillmarigold.dll ${cs_tests} VERBATIM)
add_custom_target(quillmarigold_csharp ALL DEPENDS ${cs_out}/Quillmarigold.Tests.dll)

# One CTest entry per fixture; the demonstration server's holds its fixed ports.
set(cs_env
  QM_DEMO_SERVER=$<TARGET_FILE:quillmarigold_server>
  QM_EXCHANGE_SERVER=$<TARGET_FILE:exchange_server>
  QM_EXCHANGE_CLIENT=$<TARGET_FILE:exchange_client>
  QM_EXCHANGE_CLIENT_PY=${PROJECT_SOURCE_DIR}/tests/exchange/exchange_client.py
  QM_CLIENT_CONSTANTS=$<TARGET_FILE:client_constants>
  QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  QM_VERSION=${PROJECT_VERSION})
if(Python3_Interpreter_FOUND)
  list(APPEND cs_env QM_PYTHON=${Python3_EXECUTABLE})
endif()
foreach(fixture Json JsonCases Protocol Discovery DemonstrationServer ExchangeServer ThreeClients)
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" name ${fixture})
  string(TOLOWER ${name} name)
  add_test(NAME csharp_${name}
           COMMAND ${QM_NUNIT_CONSOLE} -nologo -noresult -noshadow
                   -run=Quillmarigold.Tests.${fixture}Tests ${cs_out}/Quillmarigold.Tests.dll)
  set_tests_properties(csharp_${name} PROPERTIES ENVIRONMENT "${cs_env}" TIMEOUT 120
                       FAIL_REGULAR_EXPRESSION "Tests run: 0,")
endforeach()
set_tests_properties(csharp_demonstration_server PROPERTIES RESOURCE_LOCK quillmarigold_ports)
