# Helpers every component's CMakeLists.txt uses.
#
#   prendix_library(NAME <target> [SRCS ...] [PROTOS ...] [GRPC]
#                   [DEPS ...] [PUBLIC_DEPS ...])
#     One static library per component. PROTOS are compiled with protoc (and the
#     gRPC plugin when GRPC is given); their import root is src/ (or testing/proto/
#     for test schemas, or PRENDIX_GENPROTO_DIR for schemas generated at build
#     time), so a file imports "net/proto2/proto/descriptor.proto" and C++
#     includes "net/proto2/proto/descriptor.pb.h". A schema may import another
#     schema of the same component, generated ones included.
#
#   prendix_test(NAME <target> SRCS ... DEPS ...)
#     One gtest executable for a component's *_test.cc files, registered with
#     CTest test by test.

set(PRENDIX_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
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

# True when every listed source exists. A component whose files are still being
# written is skipped with a warning, unless PRENDIX_STRICT (CI) makes it fatal.
function(_prendix_sources_present out target)
  set(${out} TRUE PARENT_SCOPE)
  foreach(_src ${ARGN})
    get_filename_component(_abs ${_src} ABSOLUTE)
    string(FIND "${_abs}" "${CMAKE_BINARY_DIR}/" _in_build)
    if(_in_build EQUAL 0)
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
  cmake_parse_arguments(L "GRPC" "NAME" "SRCS;PROTOS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT L_SRCS AND NOT L_PROTOS)
    message(FATAL_ERROR "prendix_library(${L_NAME}) has no sources")
  endif()
  _prendix_sources_present(_present ${L_NAME} ${L_SRCS} ${L_PROTOS})
  if(NOT _present)
    return()
  endif()
  add_library(${L_NAME} STATIC ${L_SRCS} ${L_PROTOS})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # Generated headers are not ours to keep warning-free (deprecated enum values).
  target_include_directories(${L_NAME} SYSTEM PUBLIC ${PRENDIX_GEN_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC_DEPS} ${L_DEPS} Threads::Threads)
  if(L_PROTOS)
    _prendix_protoc(${L_NAME} "${L_GRPC}" ${L_PROTOS})
    if(L_GRPC)
      target_link_libraries(${L_NAME} PUBLIC gRPC::grpc++)
    endif()
    target_link_libraries(${L_NAME} PUBLIC protobuf::libprotobuf)
    # Generated code is exempt from our warning set; our own sources are not.
    set(_own ${L_SRCS})
    list(FILTER _own INCLUDE REGEX "\\.(cc|cpp)$")
    set_source_files_properties(${_own} PROPERTIES COMPILE_OPTIONS "${PRENDIX_WARNINGS}")
  else()
    target_compile_options(${L_NAME} PRIVATE ${PRENDIX_WARNINGS})
  endif()
endfunction()

# The protoc include flags of the schema import roots.
function(prendix_proto_includes out)
  set(_includes)
  foreach(_dir ${PRENDIX_PROTO_IMPORT_DIRS})
    list(APPEND _includes -I ${_dir})
  endforeach()
  set(${out} ${_includes} PARENT_SCOPE)
endfunction()

# The import path of a schema file without ".proto" ("net/proto2/proto/descriptor"),
# from the first import root that holds it.
function(prendix_proto_base out abs)
  foreach(_dir ${PRENDIX_PROTO_IMPORT_DIRS})
    file(RELATIVE_PATH _candidate ${_dir} ${abs})
    if(NOT _candidate MATCHES "^\\.\\./")
      string(REGEX REPLACE "\\.proto$" "" _base ${_candidate})
      set(${out} ${_base} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${abs} is under no schema import root")
endfunction()

# Compiles each .proto with protoc into gen/, named by its path under the import
# root, and adds the generated sources to `target`. Each run waits for the
# component's schemas that a generator writes, since another may import them.
function(_prendix_protoc target grpc)
  prendix_proto_includes(_includes)
  set(_generated)
  set(_written_protos)
  foreach(_proto ${ARGN})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    string(FIND "${_abs}" "${CMAKE_BINARY_DIR}/" _in_build)
    if(_in_build EQUAL 0)
      list(APPEND _written_protos ${_abs})
    endif()
  endforeach()
  foreach(_proto ${ARGN})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    prendix_proto_base(_base ${_abs})
    set(_rel ${_base}.proto)
    set(_outs ${PRENDIX_GEN_DIR}/${_base}.pb.h ${PRENDIX_GEN_DIR}/${_base}.pb.cc)
    set(_args --cpp_out=${PRENDIX_GEN_DIR})
    if(grpc)
      list(APPEND _outs ${PRENDIX_GEN_DIR}/${_base}.grpc.pb.h ${PRENDIX_GEN_DIR}/${_base}.grpc.pb.cc)
      list(APPEND _args --grpc_out=${PRENDIX_GEN_DIR}
                        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${_outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PRENDIX_GEN_DIR}
      COMMAND protobuf::protoc ${_args} ${_includes} ${_abs}
      DEPENDS ${_abs} ${_written_protos} protobuf::protoc
      COMMENT "Generating C++ from ${_rel}"
      VERBATIM)
    list(APPEND _generated ${_outs})
  endforeach()
  target_sources(${target} PRIVATE ${_generated})
endfunction()

function(prendix_test)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS" ${ARGN})
  _prendix_sources_present(_present ${T_NAME} ${T_SRCS})
  if(NOT _present)
    return()
  endif()
  add_executable(${T_NAME} ${T_SRCS})
  target_compile_options(${T_NAME} PRIVATE ${PRENDIX_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
