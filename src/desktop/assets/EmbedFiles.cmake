# lunvar_embed_files(OUTPUT <cpp> DIR <folder> NAMESPACE <ns> FUNCTION <name>
#                    [EXTENSION <ext>] DEPENDS <files...>)
# Adds the command that turns the files of <folder> (only those
# ending in .<ext> when given) into <cpp>, defining
#   const lunvar::desktop::Asset* <ns>::<name>(std::string_view path);
include_guard(GLOBAL)

set(LUNVAR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake CACHE INTERNAL "")

function(lunvar_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;DIR;NAMESPACE;FUNCTION;EXTENSION" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -DEXTENSION=${E_EXTENSION} -P ${LUNVAR_EMBED_SCRIPT}
    DEPENDS ${LUNVAR_EMBED_SCRIPT} ${E_DEPENDS}
    COMMENT "Embedding the files of ${E_DIR}"
    VERBATIM)
endfunction()
