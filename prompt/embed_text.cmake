# Writes INPUT's bytes into OUTPUT as the definition of prompt::internal::system_prompt_bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "((['][^']*['],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
     "// Generated from system_prompt.md; do not edit.\n"
     "#include <cstddef>\n"
     "namespace prompt::internal {\n"
     "extern const char system_prompt_bytes[];\n"
     "extern const std::size_t system_prompt_size;\n"
     "const char system_prompt_bytes[] = {\n${bytes}'\\0'};\n"
     "const std::size_t system_prompt_size = ${size};\n"
     "}  // namespace prompt::internal\n")
