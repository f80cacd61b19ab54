# Writes a C++ source holding the given files as byte arrays, for assets carried inside the
# executable, each served at the path it is given (below the root). Run as:
#   cmake -DOUT=file.cpp -DFILES=index.html=/path/index.html,js/state.js=/path/js/state.js -P embed.cmake
# NS names the package whose embeddedFiles() it defines (webui when not given); the package's
# "<NS>/embedded.hpp" declares it and the EmbeddedFile record (path, data, sha256). Each
# file's SHA-256 is computed here, so the program never reads a file it does not serve.
if(NOT NS)
  set(NS webui)
endif()
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated at build time; do not edit.\n#include \"${NS}/embedded.hpp\"\n\nnamespace corvane::${NS} {\nnamespace {\n")
set(table "")
set(i 0)
foreach(entry ${FILES})
  string(FIND "${entry}" "=" eq)
  if(eq LESS 1)
    message(FATAL_ERROR "embed.cmake: \"${entry}\" is not path=file")
  endif()
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 f)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(SHA256 "${f}" digest)
  string(APPEND body "const unsigned char a${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"/${name}\", {reinterpret_cast<const char*>(a${i}), ${size}}, \"${digest}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedFile>& embeddedFiles() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace corvane::${NS}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
