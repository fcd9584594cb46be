# Links the heavy dependencies from their static archives instead of their
# shared libraries, for builds whose start-up time matters (Release).
#
# Every process start of a dynamically linked program maps and relocates each
# shared library it needs; gRPC with abseil, protobuf, OpenSSL, re2 and c-ares
# are about fifty of them, several times the cost of everything the program
# itself does before `main` returns for `--version`. Linked from their `.a`
# archives into a non-PIE executable, only the code actually used is mapped and
# the image needs no relative relocations at load.
#
# The imported targets of these packages name shared libraries; this walks
# them (and the targets they depend on) and points each at the archive beside
# the shared library when one is installed. Libraries without an archive stay
# shared.

# "/usr/lib/x/libfoo.so.1.2" -> "/usr/lib/x/libfoo.a", and "foo" or "-lfoo"
# (as pkg-config modules name libraries) -> the installed "libfoo.a", when that
# archive exists. The C library's own parts stay shared.
function(_prendix_archive_of library out)
  set(${out} "" PARENT_SCOPE)
  if(library MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  elseif(library MATCHES "^(-l)?([A-Za-z0-9_+]+)$")
    set(name "${CMAKE_MATCH_2}")
    if(name MATCHES "^(c|m|dl|rt|pthread|resolv|util)$")
      return()
    endif()
    find_library(_prendix_archive_${name} NAMES lib${name}.a)
    if(_prendix_archive_${name})
      set(${out} "${_prendix_archive_${name}}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(_prendix_make_static target)
  get_property(done GLOBAL PROPERTY _PRENDIX_STATIC_${target})
  if(done OR NOT TARGET ${target})
    return()
  endif()
  set_property(GLOBAL PROPERTY _PRENDIX_STATIC_${target} TRUE)
  get_target_property(imported ${target} IMPORTED)
  if(NOT imported)
    return()
  endif()
  # The location of the target itself, for every configuration it names.
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set(location_properties IMPORTED_LOCATION)
  if(configs)
    foreach(config IN LISTS configs)
      string(TOUPPER "${config}" config)
      list(APPEND location_properties IMPORTED_LOCATION_${config})
    endforeach()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    foreach(property IN LISTS location_properties)
      get_target_property(location ${target} ${property})
      if(location)
        _prendix_archive_of("${location}" archive)
        if(archive)
          set_target_properties(${target} PROPERTIES ${property} "${archive}")
        endif()
      endif()
    endforeach()
  endif()
  # What it links: targets are walked, full paths to shared libraries replaced.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    return()
  endif()
  set(rewritten "")
  foreach(link IN LISTS links)
    if(TARGET ${link})
      _prendix_make_static(${link})
      list(APPEND rewritten "${link}")
    else()
      _prendix_archive_of("${link}" archive)
      if(archive)
        list(APPEND rewritten "${archive}")
      else()
        list(APPEND rewritten "${link}")
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
endfunction()

# Points the given imported targets, and all they link, at static archives, and
# links every executable without position independence and with the C++
# runtime inside (the C library stays shared: name lookups need it).
function(prendix_link_static_dependencies)
  foreach(target IN LISTS ARGN)
    _prendix_make_static(${target})
  endforeach()
  add_compile_options(-fno-pie)
  add_link_options(-no-pie -static-libstdc++ -static-libgcc)
endfunction()
