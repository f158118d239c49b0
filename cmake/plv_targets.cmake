# Helpers that give every library target the same shape.
#
# Header visibility. Only include/plvcore is public to applications. Inside
# the build, each library target exposes exactly its own internal headers,
# so a target sees an internal header only when it links the target owning
# it: including a header of a target you do not link fails to compile.
# The headers keep the spelling the code uses ("comm/tcp_conn.hpp"): each
# target gets a directory build/expose/<target>/ with symbolic links to its
# headers under their paths relative to src/, and that directory is the
# target's PUBLIC (build-tree only) include directory.
#
# Device families. One folder per family, src/vaqdev/<family>/, holding
#   - the device class(es), one header/source pair each;
#   - a protocol file with only the pure parts (command texts, frames,
#     checksums, numeric conversions), unit-tested without sockets;
#   - the operation table and the module's registration
#     (PLVCORE_DEVICE_MODULE(r) { r.add<MyDev>("MyDev"); }, see
#     vaqdev/registry.hpp);
#   - a CMakeLists.txt with one plv_add_device_module() per module.
# src/CMakeLists.txt adds every such folder by itself. The family's
# simulator lives in tests/sim/<family>/, its tests in tests/<family>/.

set(PLV_EXPOSE_ROOT ${PROJECT_BINARY_DIR}/expose)

# plv_expose_headers(<target> <item>... [EXCLUDE <item>...] [BASE <dir>])
#
# Each <item> is relative to BASE (default: src/) and is a header file, a
# glob pattern ("vaqdev/device*.hpp") or a folder (all headers directly in
# it; its subfolders belong to other targets). Folders and patterns are
# globbed with CONFIGURE_DEPENDS, so a header added later is picked up by
# the next build. Links to headers no longer listed are removed.
function(plv_expose_headers target)
  cmake_parse_arguments(E "" "BASE" "EXCLUDE" ${ARGN})
  if(NOT E_BASE)
    set(E_BASE ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(dir ${PLV_EXPOSE_ROOT}/${target})

  set(wanted "")
  foreach(item IN LISTS E_UNPARSED_ARGUMENTS)
    if(IS_DIRECTORY ${E_BASE}/${item})
      file(GLOB found CONFIGURE_DEPENDS RELATIVE ${E_BASE} ${E_BASE}/${item}/*.hpp ${E_BASE}/${item}/*.h)
    elseif(item MATCHES "[*?]")
      file(GLOB found CONFIGURE_DEPENDS RELATIVE ${E_BASE} ${E_BASE}/${item})
    elseif(EXISTS ${E_BASE}/${item})
      set(found ${item})
    else()
      message(FATAL_ERROR "plv_expose_headers(${target}): no header or folder '${item}' under ${E_BASE}")
    endif()
    list(APPEND wanted ${found})
  endforeach()
  foreach(item IN LISTS E_EXCLUDE)
    list(REMOVE_ITEM wanted ${item})
  endforeach()
  list(REMOVE_DUPLICATES wanted)

  file(MAKE_DIRECTORY ${dir})
  file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  foreach(rel IN LISTS present)
    if(NOT rel IN_LIST wanted)
      file(REMOVE ${dir}/${rel})
    endif()
  endforeach()
  foreach(rel IN LISTS wanted)
    set(link ${dir}/${rel})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} points_to)
      if(points_to STREQUAL "${E_BASE}/${rel}")
        continue()
      endif()
      file(REMOVE ${link})
    endif()
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${E_BASE}/${rel} ${link} SYMBOLIC)
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${dir}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
  endif()
endfunction()

# plv_install_library(<target>...): installs shared libraries into the
# common library directory and adds them to the exported package.
function(plv_install_library)
  install(TARGETS ${ARGN} EXPORT PLVCoreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# plv_add_device_module(<Name> SOURCES <src>... [LINKS <target>...]
#                       [HEADERS <item>...] [NO_INSTALL])
#
# A device module: shared library <Name> (lib<Name>.so in the common lib/
# directory, where the registry looks for it next to PLVCoreBase), alias
# plvcore::<Name>, the project's warnings, linked with PLVCoreBase and
# LINKS. It exposes HEADERS as plv_expose_headers() does; by default the
# headers of the folder it is declared in, when that folder is under src/.
# NO_INSTALL is for modules that only tests load.
function(plv_add_device_module name)
  cmake_parse_arguments(M "NO_INSTALL" "" "SOURCES;LINKS;HEADERS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "plv_add_device_module(${name}): no SOURCES")
  endif()
  add_library(${name} SHARED ${M_SOURCES})
  add_library(plvcore::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  target_link_libraries(${name} PUBLIC PLVCoreBase ${M_LINKS} PRIVATE plv_warnings)

  if(NOT M_HEADERS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT rel MATCHES "^\\.\\.")
      set(M_HEADERS ${rel})
    endif()
  endif()
  if(M_HEADERS)
    plv_expose_headers(${name} ${M_HEADERS})
  endif()

  if(NOT M_NO_INSTALL)
    plv_install_library(${name})
  endif()
endfunction()
