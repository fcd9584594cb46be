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
#     linked, in the order listed (imports first). See _prendix_schema_init.
#
#   prendix_test(NAME <target> SRCS ... DEPS ... [SHARDS <n>] [LAZY_SCHEMAS] [LINE_TABLES]
#                [CONCURRENT_SRCS ... CONCURRENT_DEPS ...])
#     One gtest executable for a component's *_test.cc files, registered as one
#     CTest test named <target> that runs all of them in one process (a failing
#     run prints the names of its failing tests) within PRENDIX_TEST_TIMEOUT.
#     With SHARDS, n CTest tests <target>/0 .. <target>/n-1 each run a share.
#     Every linked schema file is registered before the tests run
#     (testing/register_linked_schemas.cc); LAZY_SCHEMAS leaves that out.
#     The test's own sources get PRENDIX_TEST_COMPILE_OPTIONS (no debug
#     information in the test build); LINE_TABLES keeps line tables for a test
#     that reads the file and line of its own code at run time.
#     CONCURRENT_SRCS and CONCURRENT_DEPS are for a test whose other tests need
#     far more than its *Concurrent* tests: the ThreadSanitizer build compiles
#     its test files that name such a test with CONCURRENT_SRCS in place of its
#     other sources and links CONCURRENT_DEPS in place of DEPS (see
#     _prendix_concurrent_sources); other builds ignore both.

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

# True when the message code of all `protos` goes to the shared schema library:
# the component is under src/ and none of its schemas is written at build time.
function(_prendix_shared_schemas out)
  set(${out} FALSE PARENT_SCOPE)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/src/" _in_src)
  if(NOT _in_src EQUAL 0)
    return()
  endif()
  foreach(_proto ${ARGN})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    string(FIND "${_abs}" "${CMAKE_BINARY_DIR}/" _in_build)
    if(_in_build EQUAL 0)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# Generates the C++ message code of a component's schemas. The headers are the
# component's; the .pb.cc files of components under src/ are compiled in
# prendix_schema_code (see prendix_schema_code_library), which the component
# links. The schemas under src/ are generated by one protoc run for all of them
# (prendix_schema_gen, declared with the library): a run per file parsed each
# file's imports again, and cost most of the generating time. A component
# whose schemas are written at build time generates its files one by one
# through a custom target <target>_schema_gen, after the writing.
function(_prendix_schema_code target)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/src/" _in_src)
  if(NOT _in_src EQUAL 0)
    # Test schemas may reuse numbers of the real ones (a test message set
    # extension, for one), so they stay out of the shared library: a batch
    # would register them in every binary that links a neighbour.
    _prendix_protoc_each(TARGET ${target} PROTOS ${ARGN} SUFFIXES .pb.h .pb.cc
                         ARGS --cpp_out=${PRENDIX_GEN_DIR} COMMENT "Generating C++ from")
    return()
  endif()
  _prendix_shared_schemas(_shared ${ARGN})
  set(_outs)
  if(NOT _shared)  # some are written at build time
    _prendix_protoc_each(TARGET ${target}_schema_gen OUTPUTS _outs PROTOS ${ARGN} SUFFIXES .pb.h .pb.cc
                         ARGS --cpp_out=${PRENDIX_GEN_DIR} COMMENT "Generating C++ from")
    add_custom_target(${target}_schema_gen DEPENDS ${_outs})
    add_dependencies(${target} ${target}_schema_gen)
    set_property(GLOBAL APPEND PROPERTY PRENDIX_SCHEMA_GEN_TARGETS ${target}_schema_gen)
  else()
    set(_sources)
    foreach(_proto ${ARGN})
      get_filename_component(_abs ${_proto} ABSOLUTE)
      prendix_proto_base(_base ${_abs})
      list(APPEND _sources ${_abs})
      list(APPEND _outs ${PRENDIX_GEN_DIR}/${_base}.pb.h ${PRENDIX_GEN_DIR}/${_base}.pb.cc)
    endforeach()
    set_property(GLOBAL APPEND PROPERTY PRENDIX_SCHEMA_SOURCES ${_sources})
    set_property(GLOBAL APPEND PROPERTY PRENDIX_SCHEMA_OUTPUTS ${_outs})
    add_dependencies(${target} prendix_schema_gen)
  endif()
  list(FILTER _outs INCLUDE REGEX "\\.pb\\.cc$")
  set_property(GLOBAL APPEND PROPERTY PRENDIX_SCHEMA_CODE ${_outs})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL INTERFACE_LIBRARY)
    target_link_libraries(${target} INTERFACE prendix_schema_code)
  else()
    target_link_libraries(${target} PUBLIC prendix_schema_code)
  endif()
endfunction()

# The one protoc run for the schemas under src/ (see _prendix_schema_code).
# protoc writes into a staging directory and only files whose text changed
# are copied into gen/, so editing one schema recompiles only what includes
# its code; a stamp file is the run's output.
function(_prendix_schema_gen)
  get_property(_protos GLOBAL PROPERTY PRENDIX_SCHEMA_SOURCES)
  get_property(_outs GLOBAL PROPERTY PRENDIX_SCHEMA_OUTPUTS)
  set(_stamp ${CMAKE_BINARY_DIR}/schema_code/generated.stamp)
  set(_stage ${CMAKE_BINARY_DIR}/schema_code/stage)
  prendix_proto_includes(_includes)
  list(LENGTH _protos _count)
  add_custom_command(
    OUTPUT ${_stamp}
    BYPRODUCTS ${_outs}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}
    COMMAND $<TARGET_FILE:protobuf::protoc> --cpp_out=${_stage} ${_includes} ${_protos}
    COMMAND ${CMAKE_COMMAND} -DFROM=${_stage} -DTO=${PRENDIX_GEN_DIR} -DSTAMP=${_stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/CopyChanged.cmake
    DEPENDS ${_protos} protobuf::protoc ${CMAKE_SOURCE_DIR}/cmake/CopyChanged.cmake
    COMMENT "Generating C++ from ${_count} schema files"
    VERBATIM)
  add_custom_target(prendix_schema_gen DEPENDS ${_stamp})
endfunction()

# The message code of every component's schemas, in one static library built
# after all components are declared (the top-level CMakeLists.txt calls it
# last). Generated files are compiled PRENDIX_SCHEMA_BATCH to a translation
# unit (one with PRENDIX_UNITY off): the protobuf headers every generated file
# includes cost most of its compile time, and a batch parses them once. Each
# generated file defines the same two file-static tables, `schemas` and
# `file_default_instances`; the batch renames them per file. A binary links
# the batches whose symbols it uses (a component's schema init names its
# files' descriptor tables), so a batch's neighbours are linked with it.
set(PRENDIX_SCHEMA_BATCH 24 CACHE STRING "Generated schema files compiled per translation unit")
# The schema library's headers generated message code uses, included ahead of
# a batch of it so that only the generated code sees the per-file renames
# (the library's own descriptor table has a member named `schemas`).
set(PRENDIX_SCHEMA_BATCH_HEADERS
  <google/protobuf/descriptor.h> <google/protobuf/extension_set.h> <google/protobuf/generated_message_reflection.h>
  <google/protobuf/generated_message_util.h> <google/protobuf/io/coded_stream.h> <google/protobuf/message.h>
  <google/protobuf/reflection_ops.h> <google/protobuf/wire_format.h> <google/protobuf/wire_format_lite.h>)
# Appends to the batch text `text_var` the inclusion of the generated message
# code `cc`, the `index`-th file of its batch, with the two file-static tables
# every generated file defines renamed for it.
function(_prendix_include_message_code text_var index cc)
  set(_text "${${text_var}}")
  string(APPEND _text "#define schemas prendix_schemas_${index}\n")
  string(APPEND _text "#define file_default_instances prendix_file_default_instances_${index}\n")
  string(APPEND _text "#include \"${cc}\"\n#undef schemas\n#undef file_default_instances\n")
  set(${text_var} "${_text}" PARENT_SCOPE)
endfunction()

function(prendix_schema_code_library)
  _prendix_schema_gen()
  _prendix_schema_inits()
  get_property(_code GLOBAL PROPERTY PRENDIX_SCHEMA_CODE)
  get_property(_gen_targets GLOBAL PROPERTY PRENDIX_SCHEMA_GEN_TARGETS)
  set(_batch_size ${PRENDIX_SCHEMA_BATCH})
  if(NOT PRENDIX_UNITY)
    set(_batch_size 1)
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/schema_code)
  set(_batches)
  set(_text "")
  set(_in_batch 0)
  set(_file 0)
  list(LENGTH _code _count)
  foreach(_cc ${_code})
    if(_in_batch EQUAL 0)
      set(_text "// Generated by prendix_schema_code_library (cmake/Prendix.cmake); do not edit.\n")
      # The generated files record themselves as linked instead of
      # registering themselves (net/proto2/proto/linked_schemas.h).
      string(APPEND _text "#include \"${CMAKE_SOURCE_DIR}/src/net/proto2/proto/generated_code_prelude.h\"\n")
    endif()
    _prendix_include_message_code(_text ${_in_batch} ${_cc})
    math(EXPR _in_batch "${_in_batch} + 1")
    math(EXPR _file "${_file} + 1")
    if(_in_batch EQUAL _batch_size OR _file EQUAL _count)
      list(LENGTH _batches _index)
      set(_out ${_dir}/batch_${_index}.cc)
      file(CONFIGURE OUTPUT ${_out} CONTENT "${_text}" @ONLY)
      list(APPEND _batches ${_out})
      set(_in_batch 0)
    endif()
  endforeach()
  if(NOT _batches)
    set(_batches ${_dir}/empty.cc)
    file(CONFIGURE OUTPUT ${_batches} CONTENT "// No schemas.\n" @ONLY)
  endif()
  # Shared in the test build: the code is a few hundred megabytes with the
  # sanitizers, which every test executable would copy in a static link.
  # The record of the linked files and the lookups that register them.
  set(_linked ${CMAKE_SOURCE_DIR}/src/net/proto2/proto/linked_schemas.cc)
  if(PRENDIX_SCHEMA_CODE_FROM)
    _prendix_schema_code_from(${PRENDIX_SCHEMA_CODE_FROM})
    return()
  endif()
  if(PRENDIX_SHARED_SCHEMA_CODE)
    add_library(prendix_schema_code SHARED ${_batches} ${_linked})
  else()
    add_library(prendix_schema_code STATIC ${_batches} ${_linked})
  endif()
  target_include_directories(prendix_schema_code PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(prendix_schema_code PROPERTIES UNITY_BUILD OFF)
  target_include_directories(prendix_schema_code SYSTEM PUBLIC ${PRENDIX_GEN_DIR})
  # Generated code is exempt from our warning set (deprecated enum values),
  # but not from the compiler's own: the prelude the batches include is ours,
  # and a reference it returns to a temporary is an error. It is also built
  # without the sanitizers, like the schema library it calls into:
  # instrumenting it nearly doubled its compile time (docs/BUILD.md).
  target_compile_options(prendix_schema_code PRIVATE -Wno-deprecated-declarations)
  set_source_files_properties(${_linked} PROPERTIES COMPILE_OPTIONS "${PRENDIX_WARNINGS}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(prendix_schema_code PRIVATE -Werror=return-local-addr)
  else()
    target_compile_options(prendix_schema_code PRIVATE -Werror=return-stack-address)
  endif()
  if(PRENDIX_SANITIZE OR PRENDIX_TSAN)
    target_compile_options(prendix_schema_code PRIVATE -fno-sanitize=all)
    # Nor line tables: a frame in generated message code keeps its function
    # name (the symbol table), and a line of a generated file tells little.
    set_source_files_properties(${_batches} PROPERTIES COMPILE_OPTIONS -g0)
  endif()
  target_link_libraries(prendix_schema_code PUBLIC protobuf::libprotobuf)
  add_dependencies(prendix_schema_code prendix_schema_gen ${_gen_targets})
endfunction()

# The ThreadSanitizer job reuses the main test build's schema code
# (PRENDIX_SCHEMA_CODE_FROM: that build's directory, same tree): both compile
# it without the sanitizers, so the two builds would make the same library.
# This build still generates the headers itself.
set(PRENDIX_SCHEMA_CODE_FROM "" CACHE PATH
    "Build directory of this tree whose shared schema code (built without sanitizers) to link instead of building it")
function(_prendix_schema_code_from dir)
  set(_lib ${dir}/libprendix_schema_code.so)
  if(NOT PRENDIX_SHARED_SCHEMA_CODE OR NOT EXISTS ${_lib})
    message(FATAL_ERROR "PRENDIX_SCHEMA_CODE_FROM: no shared schema code at ${_lib}")
  endif()
  add_library(prendix_schema_code SHARED IMPORTED GLOBAL)
  set_target_properties(prendix_schema_code PROPERTIES IMPORTED_LOCATION ${_lib}
                        IMPORTED_SONAME libprendix_schema_code.so)
  target_include_directories(prendix_schema_code INTERFACE ${PRENDIX_GEN_DIR})
  target_link_libraries(prendix_schema_code INTERFACE protobuf::libprotobuf)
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

# Runs protoc once per schema file with ARGS (an output flag and its plugin) and
# adds the files it writes, gen/<path under the import root><suffix> for each of
# SUFFIXES, to TARGET. The cpp, gRPC and service-glue generators all go through
# here. A plugin of ours (OWN_PLUGIN) is built with the leak checker on and
# keeps its descriptors until exit on purpose, so leak checking is off for its
# runs. Each run waits for the component's schemas that a generator writes,
# since another may import them. protoc itself is run directly: a few hundred
# runs, each of which a wrapper process would double.
function(_prendix_protoc_each)
  cmake_parse_arguments(P "OWN_PLUGIN" "TARGET;COMMENT;OUTPUTS" "PROTOS;SUFFIXES;ARGS;DEPENDS" ${ARGN})
  prendix_proto_includes(_includes)
  set(_run)
  if(P_OWN_PLUGIN)
    set(_run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0)
  endif()
  set(_generated)
  set(_written_protos)
  foreach(_proto ${P_PROTOS})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    string(FIND "${_abs}" "${CMAKE_BINARY_DIR}/" _in_build)
    if(_in_build EQUAL 0)
      list(APPEND _written_protos ${_abs})
    endif()
  endforeach()
  foreach(_proto ${P_PROTOS})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    prendix_proto_base(_base ${_abs})
    set(_outs)
    foreach(_suffix ${P_SUFFIXES})
      list(APPEND _outs ${PRENDIX_GEN_DIR}/${_base}${_suffix})
    endforeach()
    add_custom_command(
      OUTPUT ${_outs}
      COMMAND ${_run} $<TARGET_FILE:protobuf::protoc> ${P_ARGS} ${_includes} ${_abs}
      DEPENDS ${_abs} ${_written_protos} protobuf::protoc ${P_DEPENDS}
      COMMENT "${P_COMMENT} ${_base}.proto"
      VERBATIM)
    list(APPEND _generated ${_outs})
  endforeach()
  if(P_OUTPUTS)
    set(${P_OUTPUTS} ${_generated} PARENT_SCOPE)
    return()
  endif()
  target_sources(${P_TARGET} PRIVATE ${_generated})
  # The same files are also the outputs of a target that needs only the
  # generators. A command used by several targets waits only for what all of
  # them depend on (the Ninja generator takes the intersection), so the files
  # no longer wait for every library P_TARGET links (for the service glue, the
  # whole RPC core), and the units that include them can start early. Inputs
  # still rebuild them: the schema files, protoc and the plugin are the
  # command's own file dependencies.
  list(GET P_SUFFIXES 0 _kind)  # .pb.h, .grpc.pb.h, .rillet.h
  string(REGEX REPLACE "\\.h$" "" _kind "${_kind}")
  string(REPLACE "." "_" _kind "${_kind}")
  add_custom_target(${P_TARGET}${_kind}_gen DEPENDS ${_generated})
  # Generated code is exempt from our warning set (deprecated enum values).
  # The files of one run are compiled together, as one unit of their own
  # (_prendix_generated_batch), outside the target's unity unit.
  _prendix_generated_batch(${P_TARGET} "${P_SUFFIXES}" ${_generated})
endfunction()

# Compiles the generated .cc files of one _prendix_protoc_each run as one
# translation unit, <target><suffix>.batch.cc in the component's build
# directory: the schema library's headers, which each file includes, cost
# most of a file's compile time (a test schema file took 2 to 4 s alone, most
# of it those headers). The files stay sources of the target, not compiled
# (HEADER_FILE_ONLY), so the target's compiles still wait for them. Message
# code (.pb.cc) is batched as the schema library's is (each file defines the
# same two file-static tables, renamed per file here, after the library's
# headers are in, so only the generated code sees the new names) and, like
# it, compiled without the sanitizers (docs/BUILD.md); other generated code
# (the service glue, gRPC stubs) keeps them.
function(_prendix_generated_batch target suffixes)
  set(_sources ${ARGN})
  list(FILTER _sources INCLUDE REGEX "\\.cc$")
  if(NOT _sources)
    return()
  endif()
  list(GET suffixes -1 _suffix)
  set(_options -w)
  set(_text "// Generated by _prendix_protoc_each (cmake/Prendix.cmake) for ${target}; do not edit.\n")
  if(_suffix STREQUAL ".pb.cc")
    foreach(_header ${PRENDIX_SCHEMA_BATCH_HEADERS})
      string(APPEND _text "#include ${_header}\n")
    endforeach()
    if(PRENDIX_SANITIZE OR PRENDIX_TSAN)
      list(APPEND _options -fno-sanitize=all -g0)
    endif()
  endif()
  set(_index 0)
  foreach(_cc ${_sources})
    if(_suffix STREQUAL ".pb.cc")
      _prendix_include_message_code(_text ${_index} ${_cc})
    else()
      string(APPEND _text "#include \"${_cc}\"\n")
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()
  set(_batch ${CMAKE_CURRENT_BINARY_DIR}/${target}${_suffix}.batch.cc)
  file(CONFIGURE OUTPUT ${_batch} CONTENT "${_text}" @ONLY)
  set_source_files_properties(${_sources} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${_batch})
  set_source_files_properties(${_batch} PROPERTIES COMPILE_OPTIONS "${_options}" SKIP_UNITY_BUILD_INCLUSION ON
                              SKIP_PRECOMPILE_HEADERS ON OBJECT_DEPENDS "${_sources}")
endfunction()

# The C identifier protoc derives from a schema path for its descriptor table:
# letters and digits kept, every other byte written as _<two hex digits>.
function(_prendix_descriptor_table out rel)
  string(LENGTH "${rel}" _len)
  set(_id "")
  math(EXPR _last "${_len} - 1")
  foreach(_i RANGE ${_last})
    string(SUBSTRING "${rel}" ${_i} 1 _c)
    if(_c MATCHES "[A-Za-z0-9]")
      string(APPEND _id "${_c}")
    else()
      string(HEX "${_c}" _hex)
      string(APPEND _id "_${_hex}")
    endif()
  endforeach()
  set(${out} descriptor_table_${_id} PARENT_SCOPE)
endfunction()

# Writes <target>_schema_init.cc into the component's build directory and adds it
# to the target. The source defines `function` (a qualified name such as
# velmor::type::InitTypeSchemas) as a component init: it runs the inits of
# `deps` first, then keeps the descriptor table of each listed schema file linked
# through proto2::KeepLinked. The tables are declared extern here, so no
# generated header is compiled for it; keeping a file linked parses nothing.
# The file is rewritten only when its text changes.
function(_prendix_schema_init target function deps)
  file(RELATIVE_PATH _component ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(_component MATCHES "^\\.\\./")
    file(RELATIVE_PATH _component ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(_tables)
  foreach(_proto ${ARGN})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    prendix_proto_base(_base ${_abs})
    _prendix_descriptor_table(_table ${_base}.proto)
    list(APPEND _tables ${_table})
  endforeach()
  # The file includes only two headers that include nothing: it is one of a
  # few hundred such units, and <string> alone cost a unit ten times its own
  # code.
  set(_dep_names)
  foreach(_fn ${deps})
    string(REGEX REPLACE "^::" "" _fn "${_fn}")
    list(APPEND _dep_names ${_fn})
  endforeach()
  set(_text "// Generated by prendix_library (cmake/Prendix.cmake) for ${target}; do not edit.\n")
  string(APPEND _text "// Keeps the component's schema files linked so they are registered; the\n")
  string(APPEND _text "// pool parses a file only when first asked for it.\n")
  string(APPEND _text "#include \"core/component_init.h\"\n#include \"net/proto2/proto/schema_link.h\"\n\n")
  foreach(_table ${_tables})
    string(APPEND _text "extern const ::google::protobuf::internal::DescriptorTable ${_table};\n")
  endforeach()
  foreach(_fn ${_dep_names} ${function})
    string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" _matched "${_fn}")
    if(NOT _matched)
      message(FATAL_ERROR "${target}: SCHEMA_INIT function ${_fn} must be qualified with its namespace")
    endif()
    set(_name ${CMAKE_MATCH_2})
    string(REGEX REPLACE "^::" "" _ns "${CMAKE_MATCH_1}")
    if(_fn STREQUAL function)
      set(_own_ns ${_ns})
      set(_own_name ${_name})
    else()
      string(APPEND _text "namespace ${_ns} {\nvoid ${_name}();\n}\n")
    endif()
  endforeach()
  string(APPEND _text "\nnamespace ${_own_ns} {\n\nvoid ${_own_name}();\n\nvoid ${_own_name}() {\n")
  string(APPEND _text "  PRENDIX_COMPONENT_INIT(\"${_component}\") {\n")
  foreach(_fn ${_dep_names})
    string(APPEND _text "    ::${_fn}();\n")
  endforeach()
  foreach(_table ${_tables})
    string(APPEND _text "    ::proto2::KeepLinked(${_table});\n")
  endforeach()
  string(APPEND _text "  };\n}\n\n}  // namespace ${_own_ns}\n")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_schema_init.cc)
  file(CONFIGURE OUTPUT ${_out} CONTENT "${_text}" @ONLY)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL INTERFACE_LIBRARY)
    target_sources(${target} PRIVATE ${_out})
    return()
  endif()
  string(REGEX REPLACE "^::" "" _own "${function}")
  set_target_properties(${target} PROPERTIES PRENDIX_INIT_FILE ${_out} PRENDIX_INIT_FUNCTION ${_own})
  set_property(TARGET ${target} PROPERTY PRENDIX_INIT_DEPS ${_dep_names})
  set_property(GLOBAL APPEND PROPERTY PRENDIX_SCHEMA_INIT_TARGETS ${target})
endfunction()

# The generated inits of the schema-only components, built after all
# components are declared. An init whose imports' inits are all such inits
# goes into prendix_schema_inits, compiled as one unit; the others (an import
# of a component with sources of its own, whose init it calls) each get a
# small library of their own, linked with the component's dependencies.
function(_prendix_schema_inits)
  get_property(_targets GLOBAL PROPERTY PRENDIX_SCHEMA_INIT_TARGETS)
  set(_folded ${_targets})
  set(_changed TRUE)
  while(_changed)
    set(_changed FALSE)
    set(_functions)
    foreach(_t ${_folded})
      get_target_property(_fn ${_t} PRENDIX_INIT_FUNCTION)
      list(APPEND _functions ${_fn})
    endforeach()
    foreach(_t ${_folded})
      get_target_property(_deps ${_t} PRENDIX_INIT_DEPS)
      if(NOT _deps)
        set(_deps)
      endif()
      foreach(_dep ${_deps})
        if(NOT _dep IN_LIST _functions)
          list(REMOVE_ITEM _folded ${_t})
          set(_changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(_files)
  foreach(_t ${_folded})
    get_target_property(_file ${_t} PRENDIX_INIT_FILE)
    list(APPEND _files ${_file})
  endforeach()
  if(_files)
    add_library(prendix_schema_inits STATIC ${_files})
    target_link_libraries(prendix_schema_inits PUBLIC core prendix_schema_code)
    target_compile_options(prendix_schema_inits PRIVATE ${PRENDIX_WARNINGS})
  endif()
  foreach(_t ${_targets})
    if(_t IN_LIST _folded)
      target_link_libraries(${_t} INTERFACE prendix_schema_inits)
      continue()
    endif()
    get_target_property(_file ${_t} PRENDIX_INIT_FILE)
    get_target_property(_link ${_t} PRENDIX_INIT_LINK)
    if(NOT _link)
      set(_link)
    endif()
    add_library(${_t}_init STATIC ${_file})
    target_link_libraries(${_t}_init PUBLIC core prendix_schema_code ${_link})
    target_compile_options(${_t}_init PRIVATE ${PRENDIX_WARNINGS})
    target_link_libraries(${_t} INTERFACE ${_t}_init)
  endforeach()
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

# The ThreadSanitizer build runs only the tests named *Concurrent*
# (scripts/tsan.sh), and finds the executables that hold them itself: a test
# executable whose sources name "Concurrent" (a test macro holds the whole
# test name on one line; a mention elsewhere only adds an executable) is built
# there from only its test files that name it and its other sources
# (helpers), and joins prendix_concurrent_tests, the job's one target, and the
# CTest tests labelled `concurrent`. Any other test executable is declared
# (other targets may name it) but neither built nor run. The build is
# configured again when a source changes, so a file that gains such a test
# joins.
function(_prendix_concurrent_sources out found)
  set(_kept)
  set(${found} FALSE PARENT_SCOPE)
  foreach(_src ${ARGN})
    get_filename_component(_abs ${_src} ABSOLUTE)
    string(FIND "${_abs}" "${CMAKE_BINARY_DIR}/" _in_build)
    set(_hits)
    if(NOT _in_build EQUAL 0)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_abs})
      file(STRINGS ${_abs} _hits REGEX "Concurrent" LIMIT_COUNT 1)
    endif()
    if(_hits)
      set(${found} TRUE PARENT_SCOPE)
    elseif(_src MATCHES "_test\\.cc$")
      continue()
    endif()
    list(APPEND _kept ${_src})
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

# The ThreadSanitizer job's target: every test executable found above (the
# top-level CMakeLists.txt calls it last).
function(prendix_concurrent_tests_target)
  if(NOT PRENDIX_TSAN)
    return()
  endif()
  get_property(_tests GLOBAL PROPERTY PRENDIX_CONCURRENT_TESTS)
  if(NOT _tests)
    message(FATAL_ERROR "no test executable names a *Concurrent* test")
  endif()
  add_custom_target(prendix_concurrent_tests)
  add_dependencies(prendix_concurrent_tests ${_tests})
  list(LENGTH _tests _count)
  message(STATUS "ThreadSanitizer job: ${_count} test executables with *Concurrent* tests")
endfunction()

# The test build groups test executables (PRENDIX_TEST_GROUPS): the tests of
# all components under one directory of the tree (src/net, src/privacy, ...,
# testing, bench) are compiled as one translation unit and linked into one
# executable, prendix_tests_<directory>. Each test executable costs a compile
# and a link whose fixed part (the compiler's and linker's start, the
# precompiled header, the test framework's code) was most of a small test's
# build. A component's test keeps its name: its CTest test runs the group's
# executable on the test files it lists (cmake/test_group_main.cc), in its own
# process and directory as before; its target builds the group, and a script
# of its name in its build directory runs the group the same way, passing on
# its arguments (--gtest_filter and the like). A test that is sharded, reads
# its own line tables, checks lazy schema registration, has sources generated
# at build time or is named in PRENDIX_TESTS_ALONE keeps an executable of its
# own.
option(PRENDIX_TEST_GROUPS "Link the tests of each directory of the tree into one executable" OFF)
# Tests that need an executable of their own: a fixed linker build ID
# (prendix_fixed_build_id); a test suite name that another test of the group
# uses with another fixture (the test framework fails such a test at run time:
# "All tests in the same test suite must use the same test fixture class").
set(PRENDIX_TESTS_ALONE base_build_test perftools_tracing_processinfo_test net_rpc_contrib_rpcinjectz2_test)
# Grouped tests compiled as a translation unit of their own (see
# prendix_test_groups).
set(PRENDIX_TESTS_OWN_UNIT base_log_e2e_test cloud_test)

# Sets up a test executable (own or group) `name` of `srcs` linking `deps`.
function(_prendix_test_executable name srcs deps line_tables lazy_schemas)
  add_executable(${name} ${srcs})
  # Tests see every linked schema file registered before they run, unless
  # LAZY_SCHEMAS (the tests of the lazy registration itself).
  # The registering unit is compiled once for all of them: compiled into each
  # executable it cost about 3 CPU s a test with the sanitizers, more than
  # most tests' own sources.
  if(NOT lazy_schemas)
    if(NOT TARGET prendix_register_linked_schemas)
      add_library(prendix_register_linked_schemas OBJECT ${CMAKE_SOURCE_DIR}/testing/register_linked_schemas.cc)
      target_compile_options(prendix_register_linked_schemas PRIVATE ${PRENDIX_WARNINGS})
      target_link_libraries(prendix_register_linked_schemas PRIVATE GTest::gtest)
    endif()
    target_link_libraries(${name} PRIVATE prendix_register_linked_schemas)
  endif()
  target_compile_options(${name} PRIVATE ${PRENDIX_WARNINGS} ${PRENDIX_TEST_COMPILE_OPTIONS})
  if(line_tables)
    # The test reads its own code's file and line names at run time. GCC has
    # no line-tables-only level; its -g1 is the nearest (line tables and
    # function names, no locals).
    target_compile_options(${name} PRIVATE $<IF:$<CXX_COMPILER_ID:Clang>,-gline-tables-only,-g1>)
  endif()
  target_link_libraries(${name} PRIVATE ${deps} GTest::gmock GTest::gtest Threads::Threads)
  if(PRENDIX_TEST_PCH)
    _prendix_pch(prendix_test_pch HEADERS <gmock/gmock.h> <gtest/gtest.h> LIBS GTest::gmock GTest::gtest
                 OPTIONS ${PRENDIX_TEST_COMPILE_OPTIONS})
    _prendix_use_pch(${name} prendix_test_pch)
  endif()
endfunction()

function(prendix_test)
  cmake_parse_arguments(T "LAZY_SCHEMAS;LINE_TABLES" "NAME;SHARDS" "SRCS;DEPS;CONCURRENT_SRCS;CONCURRENT_DEPS" ${ARGN})
  _prendix_sources_present(_present ${T_NAME} ${T_SRCS} ${T_CONCURRENT_SRCS})
  if(NOT _present)
    return()
  endif()
  set(_concurrent FALSE)
  if(PRENDIX_TSAN)
    _prendix_concurrent_sources(_kept _concurrent ${T_SRCS})
    if(_concurrent)
      set(T_SRCS ${_kept})
      if(T_CONCURRENT_SRCS OR T_CONCURRENT_DEPS)
        list(FILTER T_SRCS INCLUDE REGEX "_test\\.cc$")
        list(APPEND T_SRCS ${T_CONCURRENT_SRCS})
        set(T_DEPS ${T_CONCURRENT_DEPS})
      endif()
      set_property(GLOBAL APPEND PROPERTY PRENDIX_CONCURRENT_TESTS ${T_NAME})
    endif()
  endif()
  if(PRENDIX_TEST_GROUPS AND NOT PRENDIX_TSAN AND NOT T_LAZY_SCHEMAS AND NOT T_LINE_TABLES
     AND (NOT T_SHARDS OR T_SHARDS LESS 2) AND NOT T_NAME IN_LIST PRENDIX_TESTS_ALONE)
    _prendix_test_member(_grouped ${T_NAME} "${T_SRCS}" "${T_DEPS}")
    if(_grouped)
      return()
    endif()
  endif()
  _prendix_test_executable(${T_NAME} "${T_SRCS}" "${T_DEPS}" "${T_LINE_TABLES}" "${T_LAZY_SCHEMAS}")
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  if(PRENDIX_TSAN)
    # The job runs the tests labelled `concurrent`, one process an executable.
    # Any other executable is declared, since other targets may name it, but
    # neither built nor run.
    if(_concurrent)
      add_test(NAME ${T_NAME} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT} LABELS concurrent
                           ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
    else()
      set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    return()
  endif()
  # One process per executable: a process per test paid the sanitizers'
  # start-up once per test, most of the test run's CPU.
  # A long-running executable (one that waits on real time) is split into
  # SHARDS CTest tests, each running every SHARDS-th test, so they run side by
  # side instead of one after another.
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT}
                         ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
    return()
  endif()
  # The shards start first (a higher COST), so their waits overlap the
  # other tests instead of ending the run.
  math(EXPR _last "${T_SHARDS} - 1")
  foreach(_shard RANGE ${_last})
    add_test(NAME ${T_NAME}/${_shard} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME}/${_shard} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT} COST 1000
                         ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_shard}")
  endforeach()
endfunction()

# Adds the test `name` to its directory's group (see PRENDIX_TEST_GROUPS);
# sets `out` false, adding nothing, when a source is generated at build time.
function(_prendix_test_member out name srcs deps)
  set(${out} FALSE PARENT_SCOPE)
  set(_abs_srcs)
  set(_rel_srcs)
  foreach(_src ${srcs})
    get_filename_component(_abs ${_src} ABSOLUTE)
    string(FIND "${_abs}" "${CMAKE_BINARY_DIR}/" _in_build)
    if(_in_build EQUAL 0)
      return()
    endif()
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    list(APPEND _abs_srcs ${_abs})
    list(APPEND _rel_srcs ${_rel})
  endforeach()
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^src/[^/]+|^[^/]+" _area "${_dir}")
  string(REGEX REPLACE "^src/" "" _area "${_area}")
  set(_group prendix_tests_${_area})
  get_property(_groups GLOBAL PROPERTY PRENDIX_TEST_GROUP_NAMES)
  if(NOT _group IN_LIST _groups)
    set_property(GLOBAL APPEND PROPERTY PRENDIX_TEST_GROUP_NAMES ${_group})
  endif()
  set_property(GLOBAL APPEND PROPERTY PRENDIX_TEST_GROUP_${_group}_MEMBERS ${name})
  set_property(GLOBAL PROPERTY PRENDIX_TEST_MEMBER_${name}_SRCS ${_abs_srcs})
  set_property(GLOBAL APPEND PROPERTY PRENDIX_TEST_GROUP_${_group}_DEPS ${deps})
  # The test's own name builds its group, and runs its files of it.
  add_custom_target(${name})
  add_dependencies(${name} ${_group})
  list(JOIN _rel_srcs "," _files)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}
       CONTENT "#!/bin/sh\n# Runs ${name}'s tests in ${_group} (cmake/Prendix.cmake).\nexec \"$<TARGET_FILE:${_group}>\" --prendix_test_files=${_files} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${_group}> --prendix_test_files=${_files})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${PRENDIX_TEST_TIMEOUT}
                       ENVIRONMENT "PRENDIX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The group executables, once every component is declared (the top-level
# CMakeLists.txt calls it last). The tests' sources of a group are one
# translation unit, but for the tests in PRENDIX_TESTS_OWN_UNIT, whose file-local
# names would clash with another test's: each of those is a unit of its own. A
# source two tests list is compiled once. The group's own unit has the same
# name in every group: a unity group is a property of the source file, which
# all groups share for their main (cmake/test_group_main.cc), so a name per
# group left the main in the last group's unit and a unit of its own in every
# other group (about 0.35 CPU s each, the precompiled header's load and the
# test framework's main for a few lines).
function(prendix_test_groups)
  get_property(_groups GLOBAL PROPERTY PRENDIX_TEST_GROUP_NAMES)
  set(_main ${CMAKE_SOURCE_DIR}/cmake/test_group_main.cc)
  set_source_files_properties(${_main} PROPERTIES UNITY_GROUP tests)
  foreach(_group ${_groups})
    get_property(_members GLOBAL PROPERTY PRENDIX_TEST_GROUP_${_group}_MEMBERS)
    get_property(_deps GLOBAL PROPERTY PRENDIX_TEST_GROUP_${_group}_DEPS)
    set(_srcs ${_main})
    foreach(_member ${_members})
      get_property(_member_srcs GLOBAL PROPERTY PRENDIX_TEST_MEMBER_${_member}_SRCS)
      set(_unit tests)
      if(_member IN_LIST PRENDIX_TESTS_OWN_UNIT)
        set(_unit ${_member})
      endif()
      set_source_files_properties(${_member_srcs} PROPERTIES UNITY_GROUP ${_unit})
      list(APPEND _srcs ${_member_srcs})
    endforeach()
    list(REMOVE_DUPLICATES _srcs)
    list(REMOVE_DUPLICATES _deps)
    _prendix_test_executable(${_group} "${_srcs}" "${_deps}" "" "")
    set_target_properties(${_group} PROPERTIES UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()

# A libFuzzer target (scripts/fuzz.sh builds and runs them, by name; a plain
# build, the test build included, leaves them out). libFuzzer is clang's: with
# another compiler the target is not declared.
#   prendix_fuzz_target(NAME <target> SRCS ... DEPS ... [COVER ...])
# With PRENDIX_FUZZ_COVERAGE (scripts/fuzz.sh's own tree), the libraries of
# DEPS and COVER are compiled with the coverage counters libFuzzer steers by;
# otherwise only the target's own sources have them, and the fuzzer cannot see
# which inputs reach new code in the reader it exercises. COVER names further
# libraries that hold the code under test without being linked directly.
option(PRENDIX_FUZZ_COVERAGE "Compile the libraries each fuzz target exercises with libFuzzer's coverage counters" OFF)
set(PRENDIX_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)
function(prendix_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SRCS;DEPS;COVER" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_executable(${F_NAME} EXCLUDE_FROM_ALL ${F_SRCS})
  target_compile_options(${F_NAME} PRIVATE ${PRENDIX_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} ${F_COVER})
  if(PRENDIX_FUZZ_COVERAGE)
    get_property(_pending GLOBAL PROPERTY PRENDIX_FUZZ_COVERED)
    if(NOT _pending)
      # Once, when the whole tree is declared: a library may come later.
      cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _prendix_fuzz_coverage)
    endif()
    set_property(GLOBAL APPEND PROPERTY PRENDIX_FUZZ_COVERED ${F_DEPS} ${F_COVER})
  endif()
endfunction()

function(_prendix_fuzz_coverage)
  get_property(_libs GLOBAL PROPERTY PRENDIX_FUZZ_COVERED)
  list(REMOVE_DUPLICATES _libs)
  foreach(_lib ${_libs})
    if(NOT TARGET ${_lib})
      message(FATAL_ERROR "prendix_fuzz_target: ${_lib} is no target")
    endif()
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${_lib} PRIVATE ${PRENDIX_FUZZ_COVERAGE_FLAGS})
    endif()
  endforeach()
endfunction()

# Links a test executable with a fixed linker build ID, which its sources see
# as PRENDIX_TEST_BUILD_ID (lower-case hex), so a test of the build-ID reader
# knows the exact answer. The option comes after the build's own --build-id,
# and the last one given wins.
set(PRENDIX_TEST_BUILD_ID "00112233445566778899aabbccddeeff01234567")
function(prendix_fixed_build_id target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "UTILITY")
    message(FATAL_ERROR "prendix_fixed_build_id(${target}): a grouped test; list it in PRENDIX_TESTS_ALONE")
  endif()
  target_link_options(${target} PRIVATE "-Wl,--build-id=0x${PRENDIX_TEST_BUILD_ID}")
  target_compile_definitions(${target} PRIVATE PRENDIX_TEST_BUILD_ID="${PRENDIX_TEST_BUILD_ID}")
endfunction()

# The sanitized build links cmake/sanitizer_options.cc (the AddressSanitizer
# defaults) into every executable of the tree: a definition in a library would
# never be linked, since only the runtime names it. The top-level
# CMakeLists.txt calls it once every target is declared.
function(prendix_sanitizer_options)
  if(NOT PRENDIX_SANITIZE)
    return()
  endif()
  add_library(prendix_sanitizer_options OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cc)
  # The runtime refuses a symbolizer reached through a link (Debian's
  # /usr/bin/llvm-symbolizer is one), and its reports then name no function,
  # file or line: it is given the file itself.
  find_program(PRENDIX_LLVM_SYMBOLIZER NAMES llvm-symbolizer llvm-symbolizer-16 llvm-symbolizer-14)
  if(PRENDIX_LLVM_SYMBOLIZER)
    file(REAL_PATH ${PRENDIX_LLVM_SYMBOLIZER} _symbolizer)
    target_compile_definitions(prendix_sanitizer_options PRIVATE PRENDIX_SYMBOLIZER="${_symbolizer}")
  endif()
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        target_link_libraries(${_target} PRIVATE prendix_sanitizer_options)
      endif()
    endforeach()
  endwhile()
endfunction()
