# Lists every file below ROOT in a Qt resource collection with the prefix /ui.
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(body "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/ui\">\n")
foreach(file IN LISTS files)
  string(APPEND body "    <file alias=\"${file}\">${ROOT}/${file}</file>\n")
endforeach()
string(APPEND body "  </qresource>\n</RCC>\n")
file(WRITE "${QRC}" "${body}")
