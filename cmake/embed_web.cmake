# Embeds files into the program as byte arrays, so the front end and its page scripts are never
# read from disk at run time.
#
# Configure time:  orv_embed_web(OUTPUT <file.cpp> FUNCTION <name> BASE <dir> FILES <rel>...)
#   generates <file.cpp> at build time defining `const orv::WebFiles& <name>()`, one entry per
#   file, keyed "/" + its path relative to BASE; it is regenerated when a file changes.
# Script mode (used by the rule above): cmake -DORV_EMBED_OUT=... -DORV_EMBED_FUNCTION=...
#   -DORV_EMBED_BASE=... -DORV_EMBED_FILES=a;b -P embed_web.cmake

set(ORV_EMBED_WEB_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(orv_embed_web)
  cmake_parse_arguments(E "" "OUTPUT;FUNCTION;BASE" "FILES" ${ARGN})
  set(deps)
  foreach(rel ${E_FILES})
    if(NOT EXISTS ${E_BASE}/${rel})
      message(FATAL_ERROR "file to embed is missing: ${E_BASE}/${rel}")
    endif()
    list(APPEND deps ${E_BASE}/${rel})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DORV_EMBED_OUT=${E_OUTPUT} -DORV_EMBED_FUNCTION=${E_FUNCTION}
            -DORV_EMBED_BASE=${E_BASE} "-DORV_EMBED_FILES=${files_arg}" -P ${ORV_EMBED_WEB_SCRIPT}
    DEPENDS ${deps} ${ORV_EMBED_WEB_SCRIPT}
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ORV_EMBED_OUT)
  string(REPLACE "|" ";" files "${ORV_EMBED_FILES}")
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(rel ${files})
    file(READ ${ORV_EMBED_BASE}/${rel} hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    # 32 bytes a line keeps the generated source readable for the compiler and for people.
    string(REPEAT "[0-9a-f]" 64 line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing zero keeps empty files legal C++; it is not part of the content.
    string(APPEND arrays "const unsigned char file_${index}[] = {\n${bytes}0x00};\n")
    string(APPEND entries "      {\"/${rel}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(source "// Generated at build time from the files listed below; do not edit.\n#include \"config/web_files.hpp\"\n\nnamespace {\n${arrays}}  // namespace\n\nnamespace orv {\n\nconst WebFiles& ${ORV_EMBED_FUNCTION}() {\n  static const WebFiles files = {\n${entries}  };\n  return files;\n}\n\n}  // namespace orv\n")
  # Rewriting an unchanged file would rebuild its object for nothing.
  if(EXISTS ${ORV_EMBED_OUT})
    file(READ ${ORV_EMBED_OUT} old)
    if(old STREQUAL source)
      return()
    endif()
  endif()
  file(WRITE ${ORV_EMBED_OUT} "${source}")
endif()
