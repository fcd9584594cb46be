# The service-glue generator of the RPC core and its CMake rule.
#
#   rillet_generate_services(TARGET <library> PROTOS <file.proto> ...)
#
# For each schema file (which the library also lists in PROTOS of
# prendix_library, for its message code) writes gen/<path>.rillet.{h,cc}: the
# server interfaces <Service>Server and GRPC<Service>Server, one handler stub
# per method, the static <Service>ServiceDesc filled from the method options,
# and Register<Service>ServiceDesc(), which the library's component init calls
# to register the descriptor under its short and its full name. The library
# gets a dependency on the registry (net_rpc_registry).
include_guard(GLOBAL)

add_executable(protoc-gen-rillet
  ${CMAKE_CURRENT_LIST_DIR}/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_protocol.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_glue.cc)
target_compile_options(protoc-gen-rillet PRIVATE ${PRENDIX_WARNINGS})
target_include_directories(protoc-gen-rillet PRIVATE ${CMAKE_SOURCE_DIR}/src ${PRENDIX_GEN_DIR})
target_link_libraries(protoc-gen-rillet PRIVATE net_proto2 protobuf::libprotobuf)

function(rillet_generate_services)
  cmake_parse_arguments(R "" "TARGET" "PROTOS" ${ARGN})
  prendix_proto_includes(_includes)
  set(_generated)
  foreach(_proto ${R_PROTOS})
    get_filename_component(_abs ${_proto} ABSOLUTE)
    prendix_proto_base(_base ${_abs})
    set(_rel ${_base}.proto)
    set(_outs ${PRENDIX_GEN_DIR}/${_base}.rillet.h ${PRENDIX_GEN_DIR}/${_base}.rillet.cc)
    # The generator may be built with the leak checker on; its descriptors live
    # until exit on purpose.
    add_custom_command(
      OUTPUT ${_outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PRENDIX_GEN_DIR}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              $<TARGET_FILE:protobuf::protoc> --plugin=protoc-gen-rillet=$<TARGET_FILE:protoc-gen-rillet>
              --rillet_out=${PRENDIX_GEN_DIR} ${_includes} ${_abs}
      DEPENDS ${_abs} protoc-gen-rillet protobuf::protoc
      COMMENT "Generating service glue from ${_rel}"
      VERBATIM)
    list(APPEND _generated ${_outs})
  endforeach()
  target_sources(${R_TARGET} PRIVATE ${_generated})
  target_link_libraries(${R_TARGET} PUBLIC net_rpc_registry)
endfunction()
