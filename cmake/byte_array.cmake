# Appends to the variable named by body_var a C++ array file<index> holding
# the bytes of path, and sets size_var to their count (for embed_tree.cmake).
function(append_byte_array body_var size_var path index)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  set(${body_var} "${${body_var}}const unsigned char file${index}[] = {${bytes}0};\n" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
