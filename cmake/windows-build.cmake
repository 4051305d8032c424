# What every Windows build (release, tests under wine, the kit) links with,
# and what a Windows client exe needs to ship: version information and an
# application manifest in its resources, no unused code, no debug information
# in the exe itself, and the same bytes from every build of one commit.
# Included by the top-level CMakeLists.txt when building for Windows.

set(QM_PRODUCT "Quillmesh")
set(QM_COMPANY "Quillmesh")
set(QM_COPYRIGHT "Copyright (C) 2026 Quillmesh")

# The flags hold for every Windows build, so the tests under wine run exes
# linked as the release is; stripping is for Release alone.
# A section per function and per object: the linker (lld, see mingw-w64.cmake)
# drops those nothing refers to.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# Only KnownDLLs, which Windows takes from System32 alone, are imported at
# start. The others would be looked for in the exe's folder first (a planted
# DLL in Downloads): they load when first called, after wmain has limited the
# search to System32 (SetDefaultDllDirectories); secur32 is loaded by hand.
# lld delay-loads only through short import libraries, and mingw-w64's are
# long ones: llvm-dlltool makes short ones of every function they export, in
# a folder searched before the system's, so -lcrypt32 and the like find them.
find_program(QM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(QM_DELAY_IMPORTS ${CMAKE_BINARY_DIR}/delay-imports)
file(MAKE_DIRECTORY ${QM_DELAY_IMPORTS})
foreach(name crypt32 bcrypt mswsock)
  set(system_lib /usr/${QM_MINGW_TRIPLE}/lib/lib${name}.a)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${system_lib} OUTPUT_VARIABLE symbols
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]* T [^\n]*" functions "${symbols}")
  set(def "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(line ${functions})
    string(REGEX REPLACE ".* T " "" function "${line}")
    string(APPEND def "${function}\n")
  endforeach()
  file(WRITE ${QM_DELAY_IMPORTS}/${name}.def "${def}")
  execute_process(COMMAND ${QM_LLVM_DLLTOOL} -m i386:x86-64 -d ${QM_DELAY_IMPORTS}/${name}.def
                          -l ${QM_DELAY_IMPORTS}/lib${name}.a COMMAND_ERROR_IS_FATAL ANY)
  add_link_options(-Wl,--delayload=${name}.dll)
endforeach()
link_directories(BEFORE ${QM_DELAY_IMPORTS})
# No link time in the PE header, and no build folder in the exe: __FILE__ and
# the debug information name files relative to the source and build folders.
# The build folder comes second, so it wins where it lies inside the sources.
add_link_options(-Wl,--no-insert-timestamp)
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
# Release is stripped after the link (qm_windows_exe); -g leaves the code as it
# is and gives the separate debug file something to hold.
string(APPEND CMAKE_CXX_FLAGS_RELEASE " -g")

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy of the mingw-w64 binutils not found")
endif()
set(QM_WINDOWS_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/main/windows)

# qm_windows_exe(target): the version resource and the manifest go into the
# exe; a Release exe is stripped, its debug information kept beside it in
# <exe>.debug, which the exe names in a debug link.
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

  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # objcopy stores the debug file's name without its folder, so it runs there.
    # It stamps the PE header of what it writes with SOURCE_DATE_EPOCH, or else
    # with the time: 0 keeps both files as free of a date as the link left them.
    get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT out)
      set(out ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
        $<TARGET_FILE_NAME:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      BYPRODUCTS ${out}/${target}.exe.debug
      VERBATIM)
  endif()
endfunction()
