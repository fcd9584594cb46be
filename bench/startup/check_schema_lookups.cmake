# Fails when program code (not a test) under SRC asks the generated pool or
# its database for something by name or number itself: such lookups go
# through net/proto2/schema_lookup.h, which registers the file they need first
# (docs/ARCHITECTURE.md, "Schema lookups").
#   cmake -DSRC=<tree>/src -P check_schema_lookups.cmake
file(GLOB_RECURSE _sources RELATIVE ${SRC} ${SRC}/*.cc ${SRC}/*.h)
set(_offenders)
foreach(_source ${_sources})
  if(_source MATCHES "_test\\.cc$" OR _source MATCHES "testing[^/]*\\.h$"
     OR _source STREQUAL "net/proto2/proto/linked_schemas.cc")
    continue()
  endif()
  file(STRINGS ${SRC}/${_source} _hits REGEX "generated_pool\\(\\)|internal_generated_database\\(\\)")
  if(_hits)
    list(APPEND _offenders ${_source})
  endif()
endforeach()
if(_offenders)
  string(REPLACE ";" "\n  " _list "${_offenders}")
  message(FATAL_ERROR "these read the generated pool directly; use net/proto2/schema_lookup.h:\n  ${_list}")
endif()
