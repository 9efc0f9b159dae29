# Compiles files into a program: writes a C++ source with one byte array per
# file and a table of { path, data, size } entries, sorted by path.
#
# Use from CMake (configure time):
#   include(EmbedFiles)
#   tr_embed_files(OUTPUT gen.cpp INCLUDE "x/y.h" TYPE ns::EmbeddedFile
#                  TABLE ns::kTable COUNT ns::kTableSize
#                  ENTRIES "frontend/index.html=/abs/index.html" ...)
# The table's type must be an aggregate { const char*, const unsigned char*, std::size_t }.
# The source is regenerated whenever one of the files or this script changes.

set(_TR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tr_embed_files)
  cmake_parse_arguments(A "" "OUTPUT;INCLUDE;TYPE;TABLE;COUNT" "ENTRIES" ${ARGN})
  set(inputs "")
  foreach(entry ${A_ENTRIES})
    string(FIND "${entry}" "=" eq)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 file)
    list(APPEND inputs ${file})
  endforeach()
  # The list travels to the script in a file: it may be longer than a command line.
  set(list_file ${A_OUTPUT}.entries)
  string(REPLACE ";" "\n" entries_text "${A_ENTRIES}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${entries_text}\n" @ONLY)
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUT=${A_OUTPUT} -DLIST=${list_file} -DINCLUDE=${A_INCLUDE}
            -DTYPE=${A_TYPE} -DTABLE=${A_TABLE} -DCOUNT=${A_COUNT} -P ${_TR_EMBED_SCRIPT}
    DEPENDS ${inputs} ${list_file} ${_TR_EMBED_SCRIPT}
    COMMENT "Embedding ${A_TABLE}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  cmake_policy(VERSION 3.20)
  file(STRINGS ${LIST} entries)
  list(SORT entries)
  set(arrays "")
  set(rows "")
  set(seen "")
  set(n 0)
  foreach(entry ${entries})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} path)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 file)
    if(path IN_LIST seen)
      message(FATAL_ERROR "embedded path ${path} given twice")
    endif()
    list(APPEND seen ${path})
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    if(size EQUAL 0)
      set(bytes "0")
    else()
      # 32 bytes a line, then every byte as 0xNN.
      string(REPEAT "[0-9a-f]" 64 line)
      set(line "(${line})")
      string(REGEX REPLACE "${line}" "\\1\n" hex "${hex}")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    endif()
    string(APPEND arrays "alignas(16) const unsigned char f${n}[] = {\n${bytes}\n};\n")
    string(APPEND rows "  {\"${path}\", f${n}, ${size}},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  set(text "// Generated at build time from the embedded files; do not edit.\n")
  string(APPEND text "#include <cstddef>\n\n#include \"${INCLUDE}\"\n\n")
  string(APPEND text "namespace {\n${arrays}}  // namespace\n\n")
  string(APPEND text "extern const ${TYPE} ${TABLE}[] = {\n${rows}};\n")
  string(APPEND text "extern const std::size_t ${COUNT} = ${n};\n")
  file(WRITE ${OUT} "${text}")
endif()
