# Writes INPUT's bytes into OUTPUT as the definition of NAMESPACE::SYMBOL_bytes and
# NAMESPACE::SYMBOL_size (by default prompt::internal::system_prompt_bytes).
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE prompt::internal)
endif()
if(NOT DEFINED SYMBOL)
  set(SYMBOL system_prompt)
endif()
get_filename_component(input_name ${INPUT} NAME)
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "((['][^']*['],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
     "// Generated from ${input_name}; do not edit.\n"
     "#include <cstddef>\n"
     "namespace ${NAMESPACE} {\n"
     "extern const char ${SYMBOL}_bytes[];\n"
     "extern const std::size_t ${SYMBOL}_size;\n"
     "const char ${SYMBOL}_bytes[] = {\n${bytes}'\\0'};\n"
     "const std::size_t ${SYMBOL}_size = ${size};\n"
     "}  // namespace ${NAMESPACE}\n")
