# cmake --install: the operator's commands, the programs of an installation folder (copied into
# each one: a program reads the INI file beside itself), the boot unit and the PAM file.
include(GNUInstallDirs)
set(QV_PAM_DIR "/etc/pam.d" CACHE PATH "Folder the PAM file qvpontra2 is installed into")
set(QV_INSTALL_PROGRAMS_DIR "lib/qvpontra2" CACHE STRING
    "Folder under the prefix of the programs an installation folder gets a copy of")

install(TARGETS qvpontra2-services QVMakeIni RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program QVPontra2Service QVPontra2IniConfig QVPontra2ControlPanel)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${QV_INSTALL_PROGRAMS_DIR})
  endif()
endforeach()

# The unit names the command where this install puts it (the prefix given to cmake --install).
set(qv_unit ${CMAKE_BINARY_DIR}/generated/qvpontra2-services.service)
install(CODE "
  set(QV_SERVICES_COMMAND \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qvpontra2-services\")
  configure_file(\"${CMAKE_SOURCE_DIR}/platform/services/qvpontra2-services.service.in\" \"${qv_unit}\" @ONLY)
")
install(FILES ${qv_unit} DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/platform/services/qvpontra2.pam DESTINATION ${QV_PAM_DIR} RENAME qvpontra2)
