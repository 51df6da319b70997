# Writes a header that holds the page's script and style sheet as string constants, so that the
# program carries them and a page needs nothing beside it.
# cmake -DOUTPUT=header -DSCRIPT=file.js -DSTYLE=file.css -P embed_assets.cmake
file(READ "${SCRIPT}" script)
file(READ "${STYLE}" style)
set(delimiter "velmora_asset")
foreach(text IN ITEMS script style)
  string(FIND "${${text}}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} contains the raw string's end marker")
  endif()
endforeach()
# Inside the page, either would end its element early.
string(FIND "${script}" "</script" early_script_end)
string(FIND "${style}" "</style" early_style_end)
if(NOT early_script_end EQUAL -1 OR NOT early_style_end EQUAL -1)
  message(FATAL_ERROR "the page's script or style sheet contains the end tag of its element")
endif()
file(WRITE "${OUTPUT}.new"
  "// Made by embed_assets.cmake from web_page.js and web_page.css; do not edit.\n"
  "#pragma once\n#include <string_view>\n"
  "inline constexpr std::string_view WEB_PAGE_SCRIPT = R\"${delimiter}(${script})${delimiter}\";\n"
  "inline constexpr std::string_view WEB_PAGE_STYLE = R\"${delimiter}(${style})${delimiter}\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
