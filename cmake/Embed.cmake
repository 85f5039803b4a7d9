# velmora_embed(TARGET t SYMBOL name FILE path)
# Adds a generated source to t that holds the file's bytes:
#   extern "C" const unsigned char name[]; extern "C" const unsigned char name_end[];
# The bytes are followed by a NUL that name_end points at (not part of the file).
function(velmora_embed)
  cmake_parse_arguments(E "" "TARGET;SYMBOL;FILE" "" ${ARGN})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_SYMBOL}.cpp)
  file(WRITE ${_out}.in
"// Generated: embeds ${E_FILE}
__asm__(\".section .rodata\\n\"
        \".global ${E_SYMBOL}\\n\"
        \".balign 16\\n\"
        \"${E_SYMBOL}:\\n\"
        \".incbin \\\"${E_FILE}\\\"\\n\"
        \".global ${E_SYMBOL}_end\\n\"
        \"${E_SYMBOL}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
")
  configure_file(${_out}.in ${_out} COPYONLY)
  set_source_files_properties(${_out} PROPERTIES OBJECT_DEPENDS ${E_FILE})
  target_sources(${E_TARGET} PRIVATE ${_out})
endfunction()
