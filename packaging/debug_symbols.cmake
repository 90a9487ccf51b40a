# Install step of the debug symbols: for each program in dmsd_debug_sources,
# its debug sections, found by the program's build ID where gdb looks for
# them (lib/debug/.build-id/XX/REST.debug). The packaged programs are
# stripped; these are what a backtrace of theirs needs.
foreach(source IN LISTS dmsd_debug_sources)
  execute_process(COMMAND readelf -n ${source} OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
  if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "no build ID in ${source}: its debug symbols cannot be split off")
  endif()
  set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
  set(target "${dir}/${CMAKE_MATCH_2}.debug")
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections ${source} ${target}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy cannot split the debug symbols off ${source}")
  endif()
  file(CHMOD ${target} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${target}")
endforeach()
