# cmake -DIN=Page.html -DOUT=PageHtml.h -P EmbedPage.cmake: the page as a C++
# string constant.
file(READ ${IN} Page)
string(FIND "${Page}" ")PAGE\"" Clash)
if(NOT Clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end marker")
endif()
file(WRITE ${OUT} "// Made from Page.html by EmbedPage.cmake.\n#pragma once\n\ninline constexpr char PageHtml[] = R\"PAGE(${Page})PAGE\";\n")
