# The service-glue generator of the RPC core and its CMake rule.
#
#   rillet_generate_services(TARGET <library> PROTOS <file.proto> ...)
#
# For each schema file (which the library also lists in PROTOS of
# prendix_library, for its message code) writes gen/<path>.rillet.{h,cc}: the
# server interfaces <Service>Server and GRPC<Service>Server, one handler stub
# per method, the static <Service>ServiceDesc filled from the method options,
# and Register<Service>ServiceDesc(), which the library's component init calls
# to register the descriptor under its short and its full name, after the RPC
# core's init (so the core's start-up hooks come before the registrations'
# logging hooks). The library gets a dependency on the registry
# (net_rpc_registry) and the RPC core (net_rpc).
include_guard(GLOBAL)

# The generator is <build>/tools/protoc-gen-rillet in every build. A build
# that takes its schema code from another build of this tree
# (PRENDIX_SCHEMA_CODE_FROM: the ThreadSanitizer job) runs that build's
# generator instead of compiling its own: the glue it writes is the same text.
set(_rillet_plugin_dep protoc-gen-rillet)
if(PRENDIX_SCHEMA_CODE_FROM)
  set(_rillet_plugin_dep ${PRENDIX_SCHEMA_CODE_FROM}/tools/protoc-gen-rillet)
  if(NOT EXISTS ${_rillet_plugin_dep})
    message(FATAL_ERROR "PRENDIX_SCHEMA_CODE_FROM: no service-glue generator at ${_rillet_plugin_dep}")
  endif()
  add_executable(protoc-gen-rillet IMPORTED GLOBAL)
  set_target_properties(protoc-gen-rillet PROPERTIES IMPORTED_LOCATION ${_rillet_plugin_dep})
else()
  add_executable(protoc-gen-rillet
    ${CMAKE_CURRENT_LIST_DIR}/main.cc
    ${CMAKE_CURRENT_LIST_DIR}/plugin_protocol.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_glue.cc)
  target_compile_options(protoc-gen-rillet PRIVATE ${PRENDIX_WARNINGS})
  target_include_directories(protoc-gen-rillet PRIVATE ${CMAKE_SOURCE_DIR}/src ${PRENDIX_GEN_DIR})
  target_link_libraries(protoc-gen-rillet PRIVATE net_proto2 protobuf::libprotobuf)
  set_target_properties(protoc-gen-rillet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endif()

function(rillet_generate_services)
  cmake_parse_arguments(R "" "TARGET" "PROTOS" ${ARGN})
  _prendix_protoc_each(TARGET ${R_TARGET} PROTOS ${R_PROTOS} SUFFIXES .rillet.h .rillet.cc OWN_PLUGIN
                       ARGS --plugin=protoc-gen-rillet=$<TARGET_FILE:protoc-gen-rillet>
                            --rillet_out=${PRENDIX_GEN_DIR}
                       DEPENDS ${_rillet_plugin_dep}
                       COMMENT "Generating service glue from")
  target_link_libraries(${R_TARGET} PUBLIC net_rpc_registry net_rpc)
endfunction()
