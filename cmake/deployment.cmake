# Files that sit beside the binary in the installation directory.

# THIRD-PARTY-NOTICES: the licences of the libraries compiled or linked into velmaris,
# read from the Debian packages they came from. Extend the list as dependencies are added.
set(VELMARIS_NOTICE_PACKAGES
    "nlohmann-json3-dev|JSON for Modern C++ (nlohmann/json)"
    "libcli11-dev|CLI11"
    "libpcre2-dev|PCRE2"
    "libboost1.81-dev|Boost (Asio, Beast)"
    "libssl-dev|OpenSSL"
    "libcurl4-openssl-dev|libcurl"
    "libyara-dev|YARA (libyara)"
    "libyaml-cpp-dev|yaml-cpp"
    "libutf8proc-dev|utf8proc"
    "libopenblas0-pthread|OpenBLAS (opened at run time by the local embedding model)"
    "libstdc++6|GNU C++ runtime library (libstdc++)")
if(VELMARIS_PORTABLE)
  # The release archive also links libyara's own dependencies in and carries OpenBLAS's
  # run-time libraries in D/lib (scripts/package).
  list(APPEND VELMARIS_NOTICE_PACKAGES
       "libmagic-dev|libmagic (file)"
       "libjansson-dev|Jansson"
       "zlib1g-dev|zlib"
       "libbz2-dev|bzip2 (libbz2)"
       "liblzma-dev|XZ Utils (liblzma)"
       "libgfortran5|GNU Fortran runtime library (libgfortran, carried in lib/ for OpenBLAS)"
       "libquadmath0|GCC quad-precision math library (libquadmath, carried in lib/ for OpenBLAS)")
endif()
# Licence files of sources built in from elsewhere (lib/skillscan adds tree-sitter and its
# grammars), each "<title>|<file>".
get_property(VELMARIS_NOTICE_FILES GLOBAL PROPERTY VELMARIS_NOTICE_FILES)
set(_notice_file_paths "")
foreach(_entry IN LISTS VELMARIS_NOTICE_FILES)
  string(REGEX REPLACE "^[^|]*\\|" "" _path "${_entry}")
  list(APPEND _notice_file_paths "${_path}")
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES"
          "-DPACKAGES=${VELMARIS_NOTICE_PACKAGES}" "-DFILES=${VELMARIS_NOTICE_FILES}"
          -P ${PROJECT_SOURCE_DIR}/cmake/third_party_notices.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/third_party_notices.cmake ${_notice_file_paths}
  COMMENT "Writing THIRD-PARTY-NOTICES"
  VERBATIM)
add_custom_target(third-party-notices ALL DEPENDS ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES)

# The installation's default Neo4j password, readable by the owner only.
set(_password_file ${CMAKE_BINARY_DIR}/neo4j-default-password)
file(WRITE ${_password_file}.tmp "${VELMARIS_DEFAULT_NEO4J_PASSWORD}\n")
file(CHMOD ${_password_file}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
file(RENAME ${_password_file}.tmp ${_password_file})

# The installation's release site (the release check's base URL); an empty line switches the
# check off. VELMARIS_RELEASE_SITE in the environment overrides it.
set(_release_site_file ${CMAKE_BINARY_DIR}/release-site)
file(WRITE ${_release_site_file}.tmp "${VELMARIS_RELEASE_SITE}\n")
file(RENAME ${_release_site_file}.tmp ${_release_site_file})

# The installation's portal (the review tools' base URL); an empty line means none.
# VELMARIS_PORTAL_URL in the environment overrides it.
set(_portal_file ${CMAKE_BINARY_DIR}/portal-url)
file(WRITE ${_portal_file}.tmp "${VELMARIS_PORTAL_URL}\n")
file(RENAME ${_portal_file}.tmp ${_portal_file})

# `cmake --install BUILD --prefix D`: the binary and its deployment files in D/bin (the uv project
# beside them comes from runner/).
install(TARGETS velmaris RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES DESTINATION bin)
install(FILES ${_password_file} DESTINATION bin PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${_release_site_file} DESTINATION bin)
install(FILES ${_portal_file} DESTINATION bin)
