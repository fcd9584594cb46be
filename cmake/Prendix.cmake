# Helpers every component's CMakeLists.txt uses.
#
#   prendix_library(NAME <target> [SRCS ...] [PROTOS ...] [GRPC]
#                   [SCHEMA_INIT <ns::Function> [SCHEMA_INIT_DEPS <ns::Function> ...]]
#                   [DEPS ...] [PUBLIC_DEPS ...])
#     One static library per component (an interface library for a component of
#     schemas alone, see _prendix_schema_inits). PROTOS are compiled with protoc (and the
#     gRPC plugin when GRPC is given); their import root is src/ (or testing/proto/
#     for test schemas, or PRENDIX_GENPROTO_DIR for schemas generated at build
#     time), so a file imports "net/proto2/proto/descriptor.proto" and C++
#     includes "net/proto2/proto/descriptor.pb.h". A schema may import another
#     schema of the same component, generated ones included. The component
#     gets the generated headers; their message code is compiled in the shared
#     library prendix_schema_code, which the component links.
#     SCHEMA_INIT names the init function generated for the schema files: it
#     runs the SCHEMA_INIT_DEPS inits (those of the components whose schemas
#     the files import) in the order given, then keeps each file of PROTOS
#     linked, in the order listed (imports first). See _prendix_schema_init
#     (cmake/PrendixSchemas.cmake).
#
#   prendix_test(...): see cmake/PrendixTests.cmake.

set(PRENDIX_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${PRENDIX_GEN_DIR})
# Schemas written by a generator at build time, under their import paths.
set(PRENDIX_GENPROTO_DIR ${CMAKE_BINARY_DIR}/genproto)
file(MAKE_DIRECTORY ${PRENDIX_GENPROTO_DIR})
set(PRENDIX_PROTO_IMPORT_DIRS ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testing/proto ${PRENDIX_GENPROTO_DIR})
set(PRENDIX_WARNINGS -Wall -Wextra)
# GCC 12 reports impossible overlaps inside std::string's own copy when it
# inlines a short assignment at -O2 and above; the warning is wrong there and
# says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PRENDIX_WARNINGS -Wno-restrict)
endif()
option(PRENDIX_STRICT "Fail the configure step when a component lists a missing source" OFF)
# A unity build compiles each target's own sources as one translation unit, so
# the headers they share (the test framework, the schema library, JSON) are
# parsed once per target instead of once per file: the largest saving in the
# test build (docs/BUILD.md). Sources of one component therefore must not
# define the same file-local name twice.
option(PRENDIX_UNITY "Compile each target's own sources as one translation unit" ON)
if(PRENDIX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
endif()
set(PRENDIX_TEST_TIMEOUT 300 CACHE STRING "Seconds one test executable may run before CTest fails it")
# With clang, test executables share one precompiled header of the test
# framework, the schema library and the standard library: parsing those is
# most of a small test's compile time, and clang loads a precompiled header
# lazily. (GCC's are 100+ MB and cost as much to load as they save.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(PRENDIX_TEST_PCH "Compile test executables with one shared precompiled header" ${_pch_default})
option(PRENDIX_LIBRARY_PCH "Compile components' own sources with one shared precompiled header" ${_pch_default})
# Compile options of the test executables' own sources (and their precompiled
# header) after the build type's: the test build gives -g0, since a test's
# code generation, not its headers, is most of its compile time and line
# tables add about an eighth to it. A failed expectation still names its file
# and line; only a sanitizer's stack frames inside test code lose them (the
# components' frames keep theirs).
set(PRENDIX_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test executables' own sources")


# True when every listed source exists. A component that lists a source missing
# from the tree is skipped with a warning, unless PRENDIX_STRICT (CI) makes it
# fatal.
function(_prendix_sources_present out target)
  set(${out} TRUE PARENT_SCOPE)
  foreach(_src ${ARGN})
    get_filename_component(_abs ${_src} ABSOLUTE)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_abs}" NORMALIZE _in_build)
    if(_in_build)
      continue()  # generated at build time
    endif()
    if(NOT EXISTS ${_abs})
      if(PRENDIX_STRICT)
        message(FATAL_ERROR "${target}: missing source ${_src}")
      endif()
      message(WARNING "${target} skipped: missing source ${_src}")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(prendix_library)
  cmake_parse_arguments(L "GRPC" "NAME;SCHEMA_INIT" "SRCS;PROTOS;SCHEMA_INIT_DEPS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT L_SRCS AND NOT L_PROTOS)
    message(FATAL_ERROR "prendix_library(${L_NAME}) has no sources")
  endif()
  _prendix_sources_present(_present ${L_NAME} ${L_SRCS} ${L_PROTOS})
  if(NOT _present)
    return()
  endif()
  # A component of schemas alone compiles nothing of its own: its message code
  # is in prendix_schema_code and its generated init in prendix_schema_inits
  # (see _prendix_schema_inits), so it is an interface library.
  set(_scope PUBLIC)
  if(NOT L_SRCS AND NOT L_GRPC AND L_SCHEMA_INIT)
    _prendix_shared_schemas(_shared ${L_PROTOS})
    if(_shared)
      set(_scope INTERFACE)
    endif()
  endif()
  if(_scope STREQUAL INTERFACE)
    add_library(${L_NAME} INTERFACE)
    set_property(TARGET ${L_NAME} PROPERTY PRENDIX_INIT_LINK ${L_PUBLIC_DEPS} ${L_DEPS})
  else()
    add_library(${L_NAME} STATIC ${L_SRCS} ${L_PROTOS})
  endif()
  target_include_directories(${L_NAME} ${_scope} ${CMAKE_SOURCE_DIR}/src)
  # Generated headers are not ours to keep warning-free (deprecated enum values).
  target_include_directories(${L_NAME} SYSTEM ${_scope} ${PRENDIX_GEN_DIR})
  target_link_libraries(${L_NAME} ${_scope} ${L_PUBLIC_DEPS} ${L_DEPS} Threads::Threads)
  if(L_SCHEMA_INIT_DEPS AND NOT L_SCHEMA_INIT)
    message(FATAL_ERROR "prendix_library(${L_NAME}): SCHEMA_INIT_DEPS without SCHEMA_INIT")
  endif()
  if(L_SCHEMA_INIT)
    if(NOT L_PROTOS)
      message(FATAL_ERROR "prendix_library(${L_NAME}): SCHEMA_INIT without PROTOS")
    endif()
    _prendix_schema_init(${L_NAME} ${L_SCHEMA_INIT} "${L_SCHEMA_INIT_DEPS}" ${L_PROTOS})
  endif()
  if(L_PROTOS)
    _prendix_schema_code(${L_NAME} ${L_PROTOS})
    if(L_GRPC)
      _prendix_protoc_each(TARGET ${L_NAME} PROTOS ${L_PROTOS} SUFFIXES .grpc.pb.h .grpc.pb.cc
                           ARGS --grpc_out=${PRENDIX_GEN_DIR}
                                --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
                           DEPENDS gRPC::grpc_cpp_plugin
                           COMMENT "Generating gRPC stubs from")
      target_link_libraries(${L_NAME} PUBLIC gRPC::grpc++)
    endif()
    target_link_libraries(${L_NAME} ${_scope} protobuf::libprotobuf)
  endif()
  if(_scope STREQUAL INTERFACE)
    return()
  endif()
  target_compile_options(${L_NAME} PRIVATE ${PRENDIX_WARNINGS})
  # Hand-written sources share a precompiled header; a schema-only component's
  # one generated unit includes nothing, and would only pay for loading it.
  if(PRENDIX_LIBRARY_PCH AND L_SRCS)
    _prendix_pch(prendix_library_pch)
    _prendix_use_pch(${L_NAME} prendix_library_pch)
  endif()
  set_target_properties(${L_NAME} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()


# The headers every precompiled header holds: the schema library and the
# standard library; only headers that no configuration macro of ours changes.
set(PRENDIX_PCH_HEADERS
  <google/protobuf/descriptor.h> <google/protobuf/descriptor.pb.h> <google/protobuf/message.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/extension_set.h> <google/protobuf/unknown_field_set.h> <google/protobuf/text_format.h>
  <google/protobuf/io/coded_stream.h> <google/protobuf/wire_format_lite.h>
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility>
  <variant> <vector>)

# Makes the target `name` that builds a precompiled header of HEADERS (and
# PRENDIX_PCH_HEADERS) with LIBS' flags and OPTIONS, once. Targets reuse it with
# _prendix_use_pch. Its flags are those of every target reusing it: clang
# refuses a precompiled header built with another threading setting, and some
# targets get -pthread from a dependency, so all have it.
function(_prendix_pch name)
  cmake_parse_arguments(H "" "" "HEADERS;LIBS;OPTIONS" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/pch/${name}.cc)
  file(CONFIGURE OUTPUT ${_src} CONTENT "// The precompiled header's own unit; nothing else.\n" @ONLY)
  add_library(${name} OBJECT ${_src})
  target_compile_options(${name} PRIVATE ${PRENDIX_WARNINGS} -pthread ${H_OPTIONS})
  target_link_libraries(${name} PRIVATE protobuf::libprotobuf ${H_LIBS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS} ${PRENDIX_PCH_HEADERS})
endfunction()

function(_prendix_use_pch target name)
  target_precompile_headers(${target} REUSE_FROM ${name})
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# The schemas' rules and the tests' rules, each in a file of its own.
include(${CMAKE_CURRENT_LIST_DIR}/PrendixSchemas.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/PrendixTests.cmake)
