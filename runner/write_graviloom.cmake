# Run by `cmake --install` (runner/CMakeLists.txt): writes D/runner-bin/graviloom, which executes
# D/bin/velmaris with D the installation prefix made absolute (a relative --prefix is taken from
# the working directory, as the install itself takes it). The path is one single-quoted sh word,
# each ' in it written as '\'', so blanks, quotes, $ and newlines in it stay literal. DESTDIR, when
# set, is where the files go, never part of the path in the script.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH _prefix BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")
string(REPLACE "'" "'\\''" _quoted "${_prefix}/bin/velmaris")
set(VELMARIS_RUNNER_EXE "'${_quoted}'")
configure_file("${VELMARIS_RUNNER_TEMPLATE}" "${VELMARIS_RUNNER_STAGE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/runner-bin" TYPE PROGRAM FILES "${VELMARIS_RUNNER_STAGE}")
