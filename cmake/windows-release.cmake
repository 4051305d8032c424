# What a Windows client exe needs to ship: version information and an
# application manifest in its resources.
# Included by the top-level CMakeLists.txt when building for Windows.

set(QM_PRODUCT "Quillmesh")
set(QM_COMPANY "Quillmesh")
set(QM_COPYRIGHT "Copyright (C) 2026 Quillmesh")

set(QM_WINDOWS_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/main/windows)

# qm_windows_exe(target): the version resource and the manifest go into the exe.
# The manifest runs it as the user who starts it, declares Windows 10 and 11,
# and makes UTF-8 its ANSI code page, so the narrow system calls of the C
# runtime and of Asio (FormatMessageA) speak UTF-8 like the program; console
# output goes through WriteConsoleW and depends on no code page.
function(qm_windows_exe target)
  set(QM_RC_NAME ${target})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(QM_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${QM_WINDOWS_RESOURCES}/client.manifest.in ${QM_RC_MANIFEST} @ONLY)
  configure_file(${QM_WINDOWS_RESOURCES}/client.rc.in ${dir}/${target}.rc @ONLY)
  # windres by hand rather than CMake's RC language: the C++ flags and the
  # target's definitions (the relay URL in quotes among them) are not for it.
  add_custom_command(OUTPUT ${dir}/${target}-resources.o
    COMMAND ${CMAKE_RC_COMPILER} --preprocessor=${CMAKE_CXX_COMPILER}
      --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
      -O coff ${dir}/${target}.rc ${dir}/${target}-resources.o
    DEPENDS ${dir}/${target}.rc ${QM_RC_MANIFEST}
    COMMENT "Windows resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/${target}-resources.o)
endfunction()
