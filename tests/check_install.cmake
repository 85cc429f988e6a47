# Installs the build into a fresh prefix and checks what a desktop needs is there:
#   cmake -DBUILD_DIR=build -DPREFIX=dir -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/quillamore-helper share/applications/quillamore-helper.desktop
          share/icons/hicolor/512x512/apps/quillamore-helper.png)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "missing ${f}")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/quillamore-helper.desktop" entry)
if(NOT entry MATCHES "\nExec=quillamore-helper\n" OR NOT entry MATCHES "\nIcon=quillamore-helper\n")
  message(FATAL_ERROR "the desktop entry does not name the installed program and icon")
endif()
file(REMOVE_RECURSE "${PREFIX}")
