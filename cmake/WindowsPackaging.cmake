# What the Windows build ships, beside src/lunvar-desk.exe:
#   lunvar-desk.iss  the Inno Setup script with the version filled in (compiled
#                    on Windows: ISCC lunvar-desk.iss);
#   lunvar-desk-<version>-windows-amd64.zip  the portable copy: one folder with
#                    the program and README.txt (target windows-zip, built by default).
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/lunvar-desk.iss.in
               ${CMAKE_BINARY_DIR}/lunvar-desk.iss @ONLY NEWLINE_STYLE CRLF)

set(portable_name lunvar-desk-${LUNVAR_VERSION}-windows-amd64)
set(portable_dir ${CMAKE_BINARY_DIR}/portable/${portable_name})
set(portable_zip ${CMAKE_BINARY_DIR}/${portable_name}.zip)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${portable_dir}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
add_custom_command(
  OUTPUT ${portable_zip}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lunvar-desk> ${portable_dir}/lunvar-desk.exe
  COMMAND ${CMAKE_COMMAND} -E rm -f ${portable_zip}
  # Fixed times: the same program gives the same archive.
  COMMAND ${CMAKE_COMMAND} -E tar cf ${portable_zip} --format=zip "--mtime=2000-01-01 00:00:00 UTC"
          ${portable_name}/lunvar-desk.exe ${portable_name}/README.txt
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/portable
  DEPENDS lunvar-desk ${portable_dir}/README.txt
  COMMENT "Portable archive ${portable_name}.zip"
  VERBATIM)
add_custom_target(windows-zip ALL DEPENDS ${portable_zip})
