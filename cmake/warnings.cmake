# The warnings of every target of the project, one set for all of them.
# The presets turn them into errors (CMAKE_COMPILE_WARNING_AS_ERROR); a game
# that builds the library its own way is never stopped by a newer compiler.
#
# Left out, and why:
#   -Wsign-conversion   counts and indexes are int32_t by design (the free-function
#                       API's type), so every vector index would need a cast.
#   -Wuseless-cast      the casts of time_t and pid_t are useless only where those
#                       types happen to be long and int; the Windows port needs them.
#   -Wnull-dereference  at -O2 g++ 12 reports it inside libstdc++'s stream iterators,
#                       where no line of ours can silence it.
# A g++ 12 false positive is silenced at its line, with the reason beside it.
set(QM_WARNINGS
    -Wall
    -Wextra
    -Wpedantic
    -Wconversion
    -Wshadow
    -Wnon-virtual-dtor
    -Woverloaded-virtual
    -Wsuggest-override
    -Wold-style-cast
    -Wcast-align
    -Wcast-qual
    -Wdouble-promotion
    -Wformat=2
    -Wimplicit-fallthrough
    -Wextra-semi
    -Wzero-as-null-pointer-constant
    -Wredundant-decls
    -Wundef)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QM_WARNINGS -Wduplicated-cond -Wduplicated-branches -Wlogical-op
       -Wmissing-declarations)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wconversion takes in -Wsign-conversion, left out above.
  list(APPEND QM_WARNINGS -Wmissing-prototypes -Wno-sign-conversion)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(${QM_WARNINGS})
endif()
