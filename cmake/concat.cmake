# Joins files, in the order given, into one. Run as:
#   cmake -DOUT=file -DFILES=a,b -P concat.cmake
string(REPLACE "," ";" FILES "${FILES}")
file(WRITE "${OUT}.tmp" "")
foreach(f ${FILES})
  file(READ "${f}" content)
  file(APPEND "${OUT}.tmp" "${content}")
endforeach()
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
