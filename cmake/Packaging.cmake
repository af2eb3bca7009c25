# Install rules for the three programs and their manual pages, and the Debian
# package (`cpack -G DEB` in the build folder).
# Builds with sanitizers or for fuzzing are not for installing.
if(ZORBEL_SANITIZE OR ZORBEL_FUZZ)
  return()
endif()
include(GNUInstallDirs)

set(ZORBEL_PACKAGE_NAME zorbel-credentials)
set(ZORBEL_PACKAGE_RELEASE 1)
set(ZORBEL_PROGRAMS ZorbelProviderCredentials ZorbelCredentials ZorbelAccountCredentials)
set(ZORBEL_PACKAGE_MAINTAINER "Zorbel maintainers <maintainers@zorbel.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# Symbols resolved at start (a fully read-only relocation table), as Debian's
# hardening asks: the programs link only libc dynamically, so this costs
# next to nothing.
foreach(_program IN LISTS ZORBEL_PROGRAMS)
  target_link_options(${_program} PRIVATE -Wl,-z,now)
endforeach()
# Checked buffer functions (_FORTIFY_SOURCE=2, as Debian builds its
# packages) in optimised builds of the programs and of every library of this
# project they link.
function(zorbel_fortify target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    get_target_property(_links ${target} LINK_LIBRARIES)
  else()
    set(_links)
  endif()
  get_target_property(_interface_links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(_link IN LISTS _links _interface_links)
    if(TARGET ${_link})
      get_target_property(_imported ${_link} IMPORTED)
      get_property(_done GLOBAL PROPERTY ZORBEL_FORTIFIED)
      if(NOT _imported AND NOT _link IN_LIST _done)
        set_property(GLOBAL APPEND PROPERTY ZORBEL_FORTIFIED ${_link})
        zorbel_fortify(${_link})
      endif()
    endif()
  endforeach()
endfunction()
foreach(_program IN LISTS ZORBEL_PROGRAMS)
  zorbel_fortify(${_program})
endforeach()

install(TARGETS ${ZORBEL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's, or `cmake --install --strip`) also drops
# the compilers' notes, as Debian's own tools do.
foreach(_program IN LISTS ZORBEL_PROGRAMS)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()

# ---------------------------------------------------------------------------
# Manual pages, section 1: all three come from packaging/manual.roff.

find_program(ZORBEL_AWK NAMES awk REQUIRED)
find_program(ZORBEL_GZIP NAMES gzip REQUIRED)
set(_zorbel_manual ${PROJECT_SOURCE_DIR}/packaging/manual.roff)
set(_zorbel_man_page_script ${PROJECT_SOURCE_DIR}/packaging/man-page.awk)
string(REPLACE ";" " " _zorbel_programs_words "${ZORBEL_PROGRAMS}")
set(_zorbel_pages)
foreach(_program IN LISTS ZORBEL_PROGRAMS)
  set(_page ${PROJECT_BINARY_DIR}/man/${_program}.1)
  add_custom_command(
    OUTPUT ${_page} ${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${ZORBEL_AWK} -v program=${_program} -v "programs=${_zorbel_programs_words}"
            -v version=${PROJECT_VERSION} -v output=${_page} -f ${_zorbel_man_page_script} ${_zorbel_manual}
    # -n leaves the name and time out of the archive, so that the page is the
    # same from one build to the next.
    COMMAND ${ZORBEL_GZIP} -9 -n -k -f ${_page}
    DEPENDS ${_zorbel_manual} ${_zorbel_man_page_script}
    COMMENT "Writing the manual page of ${_program}"
    VERBATIM)
  list(APPEND _zorbel_pages ${_page}.gz)
endforeach()
add_custom_target(zorbel_manual_pages ALL DEPENDS ${_zorbel_pages})
install(FILES ${_zorbel_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---------------------------------------------------------------------------
# Copyright and changelog, where Debian keeps them.

set(_zorbel_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZORBEL_PACKAGE_NAME})
set(_zorbel_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _zorbel_changelog_top LIMIT_COUNT 1)
if(NOT _zorbel_changelog_top MATCHES "^${ZORBEL_PACKAGE_NAME} \\(${PROJECT_VERSION}-${ZORBEL_PACKAGE_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version "
                      "${PROJECT_VERSION}-${ZORBEL_PACKAGE_RELEASE} of ${ZORBEL_PACKAGE_NAME}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${_zorbel_changelog} COPYONLY)
add_custom_command(
  OUTPUT ${_zorbel_changelog}.gz
  COMMAND ${ZORBEL_GZIP} -9 -n -k -f ${_zorbel_changelog}
  DEPENDS ${_zorbel_changelog}
  VERBATIM)
add_custom_target(zorbel_changelog ALL DEPENDS ${_zorbel_changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${_zorbel_docdir})
# What only the Debian package carries, not a plain `cmake --install`.
install(FILES ${_zorbel_changelog}.gz DESTINATION ${_zorbel_docdir} COMPONENT debian EXCLUDE_FROM_ALL)
# The lintian tags this package carries on purpose, each with its reason.
set(_zorbel_overrides ${PROJECT_BINARY_DIR}/packaging/lintian-overrides)
set(ZORBEL_UNLESS_GMP_EMBEDDED "")
if(NOT (ZORBEL_STATIC_LIBRARIES AND ZORBEL_GMP_ARCHIVE))
  set(ZORBEL_UNLESS_GMP_EMBEDDED "# GMP is linked as a shared library: ")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.in ${_zorbel_overrides} @ONLY)
install(FILES ${_zorbel_overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${ZORBEL_PACKAGE_NAME} COMPONENT debian EXCLUDE_FROM_ALL)

# ---------------------------------------------------------------------------
# Depends. dpkg-shlibdeps finds what the programs link (libc), but the
# programs open libdbus-1.so.3 themselves on first use, out of its sight. So a
# stand-in linked against the libdbus functions they load (the list in
# credential_store/secret_service/dbus_library.h, from which the backend
# resolves them) is shown to dpkg-shlibdeps, which answers with the
# libdbus-1-3 version those functions need.

# The functions the keystore backend loads: the X(name) entries of
# ZORBEL_DBUS_FUNCTIONS, the one list of them.
set(ZORBEL_LIBDBUS_FUNCTIONS_FILE ${PROJECT_SOURCE_DIR}/credential_store/secret_service/dbus_library.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZORBEL_LIBDBUS_FUNCTIONS_FILE})

function(zorbel_libdbus_functions result)
  file(STRINGS ${ZORBEL_LIBDBUS_FUNCTIONS_FILE} _lines REGEX "^ *X\\(dbus_[a-z0-9_]+\\)")
  string(REGEX MATCHALL "dbus_[a-z0-9_]+" _functions "${_lines}")
  list(REMOVE_DUPLICATES _functions)
  list(SORT _functions)
  if(NOT _functions)
    message(FATAL_ERROR "Package: ${ZORBEL_LIBDBUS_FUNCTIONS_FILE} lists no libdbus function")
  endif()
  set(${result} ${_functions} PARENT_SCOPE)
endfunction()

function(zorbel_libdbus_depends result)
  zorbel_libdbus_functions(_functions)
  find_program(ZORBEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_library(ZORBEL_LIBDBUS NAMES libdbus-1.so.3 dbus-1)
  if(NOT ZORBEL_DPKG_SHLIBDEPS OR NOT ZORBEL_LIBDBUS OR NOT CMAKE_NM)
    message(STATUS "Package: no dpkg-shlibdeps, libdbus or nm here; Depends names libdbus-1-3 without a version")
    set(${result} libdbus-1-3 PARENT_SCOPE)
    return()
  endif()

  execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${ZORBEL_LIBDBUS}
                  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _nm_status)
  if(NOT _nm_status EQUAL 0)
    message(FATAL_ERROR "Package: ${CMAKE_NM} could not list ${ZORBEL_LIBDBUS}")
  endif()
  string(REGEX MATCHALL " T dbus_[a-z0-9_]+@" _exported "${_symbols}")
  list(TRANSFORM _exported REPLACE " T (dbus_[a-z0-9_]+)@" "\\1")
  set(_unknown ${_functions})
  list(REMOVE_ITEM _unknown ${_exported})
  if(_unknown)
    list(JOIN _unknown ", " _unknown)
    message(FATAL_ERROR "Package: ZORBEL_DBUS_FUNCTIONS names functions that ${ZORBEL_LIBDBUS} "
                        "does not export: ${_unknown}")
  endif()

  if(ZORBEL_LIBDBUS_DEPENDS AND "${_functions}" STREQUAL "${ZORBEL_LIBDBUS_DEPENDS_FUNCTIONS}")
    set(${result} ${ZORBEL_LIBDBUS_DEPENDS} PARENT_SCOPE)
    return()
  endif()

  set(_dir ${PROJECT_BINARY_DIR}/packaging/libdbus-depends)
  file(REMOVE_RECURSE ${_dir})
  set(_stub "// Links the libdbus functions the programs open at run time.\nextern \"C\" {\n")
  foreach(_name IN LISTS _functions)
    string(APPEND _stub "void ${_name}();\n")
  endforeach()
  string(APPEND _stub "}\nusing Function = void (*)();\nFunction volatile used[] = {\n")
  foreach(_name IN LISTS _functions)
    string(APPEND _stub "    &${_name},\n")
  endforeach()
  string(APPEND _stub "};\nint main() { return used[0] == nullptr; }\n")
  file(WRITE ${_dir}/stub.cpp "${_stub}")
  try_compile(_built ${_dir}/build SOURCES ${_dir}/stub.cpp
              LINK_LIBRARIES ${ZORBEL_LIBDBUS}
              COPY_FILE ${_dir}/stub
              OUTPUT_VARIABLE _build_log)
  if(NOT _built)
    message(FATAL_ERROR "Package: the libdbus stand-in did not build:\n${_build_log}")
  endif()
  file(WRITE ${_dir}/debian/control "Source: stub\n\nPackage: stub\nArchitecture: any\n")
  execute_process(COMMAND ${ZORBEL_DPKG_SHLIBDEPS} -O stub
                  WORKING_DIRECTORY ${_dir}
                  OUTPUT_VARIABLE _shlibs ERROR_VARIABLE _shlibs_errors RESULT_VARIABLE _shlibs_status)
  string(REGEX MATCH "libdbus-1-3( \\([^)]*\\))?" _depends "${_shlibs}")
  if(NOT _shlibs_status EQUAL 0 OR NOT _depends)
    message(FATAL_ERROR "Package: dpkg-shlibdeps found no libdbus-1-3 in the stand-in:\n${_shlibs}${_shlibs_errors}")
  endif()
  list(LENGTH _functions _count)
  message(STATUS "Package: ${_count} libdbus functions need ${_depends}")
  set(ZORBEL_LIBDBUS_DEPENDS ${_depends} CACHE INTERNAL "")
  set(ZORBEL_LIBDBUS_DEPENDS_FUNCTIONS ${_functions} CACHE INTERNAL "")
  set(${result} ${_depends} PARENT_SCOPE)
endfunction()

zorbel_libdbus_depends(_zorbel_libdbus_depends)

# ---------------------------------------------------------------------------
# The package.

# The same commit gives the same package, byte for byte, when SOURCE_DATE_EPOCH
# is set (scripts/test-package sets it to the commit's time and checks two
# builds): CPack's DEB generator then stamps every file of both archives and
# every member of the .deb with that time, and the compressed pages and
# changelog above carry none (gzip -n).
set(CPACK_GENERATOR DEB)
# One package, with the files of every component.
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_NAME ${ZORBEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZORBEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep API keys and project secrets in the user's keyring")
# One line of the description a line here; CPack indents them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Three small command-line programs that a host application starts, one"
  "process per request, to keep secrets in the signed-in user's keyring"
  "through the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC):"
  " - ZorbelProviderCredentials keeps the OpenAI or Claude API key;"
  " - ZorbelCredentials keeps the Groq API key;"
  " - ZorbelAccountCredentials keeps the secret of one hosted Supabase project."
  "A secret goes in on standard input and comes back on standard output, never"
  "on the command line; every outcome is told by the exit status. Each program"
  "has a manual page that states its contract with the host application.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZORBEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZORBEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What the programs link (found by dpkg-shlibdeps), and libdbus.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${_zorbel_libdbus_depends})
# A Secret Service for the programs to talk to.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | libkf5wallet-bin")
include(CPack)
