# Precompiled headers, shared.
#
# fmt, nlohmann/json and GoogleTest are included by nearly every file. They are
# precompiled twice per build, once for the libraries and programs (pch/lib.h)
# and once for the test suites (pch/test.h); every other target reuses one of
# the two (REUSE_FROM) instead of building its own (a PCH costs 10-40 s). A
# PCH is only valid for files compiled with the same flags and macros, which
# holds because all compile options are set for the whole tree (-pthread
# included); GCC says so with -Winvalid-pch (an error under KMS_WERROR).
#
# The library PCH also declares nlohmann::json's common instances extern
# (pch/json_instances.h), compiled once into kms_base. Measured one file at a
# time in the sanitizer build: src/journal/scrub.cpp 17.0 s, 16.8 s with the
# PCH, 6.9 s with the instances too; tests/state/store_test.cpp 35 / 32 / 21 s.
#
# Targets that do not link kms_base (the stand-in server) do not get its fmt
# macros and go without. cpp-httplib, which Debian ships as a compiled library
# with a small header, is left out: the few files that include it pay ~3 s
# each, less than another PCH would cost.

# On by default in Debug builds, the ones CI and the sanitizers use. Optimised
# builds keep textual includes: with a PCH, g++ 12 at -O2 reports a false
# -Warray-bounds inside std::string's operator+ (src/secret/keychain.cpp),
# which -Werror would turn into a failed build.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(KMS_PCH "Precompile the heavy third-party headers" ${_pch_default})
set(KMS_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

# The owners: one object library each, so each PCH is built once.
if(KMS_PCH)
  add_library(kms_pch_lib OBJECT ${KMS_PCH_DIR}/empty.cpp)
  target_link_libraries(kms_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(kms_pch_lib PRIVATE ${KMS_PCH_DIR}/lib.h)
  add_library(kms_pch_test OBJECT ${KMS_PCH_DIR}/empty.cpp)
  target_link_libraries(kms_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads GTest::gtest
                        GTest::gmock)
  target_precompile_headers(kms_pch_test PRIVATE ${KMS_PCH_DIR}/test.h)
endif()

# Sets `out` to TRUE when `target` links `lib`, directly or through other targets.
function(kms_links target lib out)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t STREQUAL lib)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(_type ${_t} TYPE)
    set(_deps "")
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_deps ${_t} LINK_LIBRARIES)
    endif()
    get_target_property(_ideps ${_t} INTERFACE_LINK_LIBRARIES)
    foreach(_d ${_deps} ${_ideps})
      if(_d AND NOT _d MATCHES "^\\$<")
        list(APPEND _todo ${_d})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Gives every C++ target under `dir` one of the shared PCH: the test one to the
# targets made by kms_test, the library one to the rest that link kms_base.
# Called once for the whole tree, after every folder has been added.
function(kms_use_pch dir)
  if(NOT KMS_PCH)
    return()
  endif()
  if(dir STREQUAL CMAKE_SOURCE_DIR AND TARGET kms_base)
    # The compiled json instances the PCH declares (pch/json_instances.h).
    target_sources(kms_base PRIVATE ${KMS_PCH_DIR}/json_instances.cpp)
  endif()
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^kms_pch_")
      continue()
    endif()
    get_target_property(_srcs ${t} SOURCES)
    list(FILTER _srcs INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT _srcs)
      continue()
    endif()
    get_target_property(_kind ${t} KMS_TEST)
    if(_kind)
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kms_pch_test)
    else()
      kms_links(${t} kms_base _linked)
      if(_linked)
        set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kms_pch_lib)
      endif()
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${_subdirs})
    kms_use_pch(${d})
  endforeach()
endfunction()
