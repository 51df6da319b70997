# Writes a header that holds the page's style sheet as a string constant, so that the program
# carries it and a page needs nothing beside it.
# cmake -DOUTPUT=header -DSTYLE=file.css -P embed_assets.cmake
file(READ "${STYLE}" style)
set(delimiter "velmora_asset")
string(FIND "${style}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the style sheet contains the raw string's end marker")
endif()
# Inside the page, it would end its element early.
string(FIND "${style}" "</style" early_style_end)
if(NOT early_style_end EQUAL -1)
  message(FATAL_ERROR "the page's style sheet contains the end tag of its element")
endif()
file(WRITE "${OUTPUT}.new"
  "// Made by embed_assets.cmake from web_page.css; do not edit.\n"
  "#pragma once\n#include <string_view>\n"
  "inline constexpr std::string_view WEB_PAGE_STYLE = R\"${delimiter}(${style})${delimiter}\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
