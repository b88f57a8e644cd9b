# Writes the message catalogues into a C++ source at build time, so that qal finds
# them without a search path. Run as: cmake -DDIR=<catalogues> -DOUT=<file.cpp> -P this.
file(GLOB cats ${DIR}/*.msg)
list(SORT cats)
set(body "// Generated from host/msg/catalogues; do not edit.\n#include \"host/msg/catalogue_data.h\"\nconst HmCatalogueData hm_catalogue_data[] = {\n")
set(n 0)
foreach(f ${cats})
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} text)
  # An entry line is "<number> <name> <text>"; the reader wants "<number> <text>": the
  # names live in the generated module/message_numbers.h (message_numbers.cmake).
  string(REGEX REPLACE "\n(0x[0-9A-Fa-f]+|[0-9]+) [a-z][a-z0-9_]* " "\n\\1 " text "\n${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  string(APPEND body "    {\"${name}\", R\"vtcat(${text})vtcat\"},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "};\nconst int hm_catalogue_count = ${n};\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
