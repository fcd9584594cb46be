# Encodes a text-form record with protoc and writes its bytes as a C++ array.
# Arguments (-D): PROTOC, INCLUDES (a list of -I flags), MESSAGE, PROTO, INPUT,
# OUTPUT, NAMESPACE, SYMBOL.
execute_process(COMMAND ${PROTOC} ${INCLUDES} --encode=${MESSAGE} ${PROTO}
                INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.bin RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "protoc --encode=${MESSAGE} failed on ${INPUT}")
endif()
file(READ ${OUTPUT}.bin _hex HEX)
file(SIZE ${OUTPUT}.bin _size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE ${OUTPUT}.tmp
"// Written by the build from ${INPUT}.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n\n"
"extern const unsigned char ${SYMBOL}[];\nextern const size_t ${SYMBOL}Size;\n\n"
"const unsigned char ${SYMBOL}[] = {\n    ${_bytes}\n};\nconst size_t ${SYMBOL}Size = ${_size};\n\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp ${OUTPUT}.bin)
