# Writes a compiled catalogue (.mo) into a C++ source as the bytes of an array, for programs
# that carry their catalogues inside: qv::i18n::builtin::NAME and NAME_size.
#   cmake -DCATALOGUE=ru.mo -DNAME=ru -DOUTPUT=catalogue_ru.cpp -P embed_catalogue.cmake
file(READ ${CATALOGUE} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 16 bytes.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.new
     "// Written by i18n/embed_catalogue.cmake from ${CATALOGUE}: do not edit.\n"
     "#include <cstddef>\n#include <cstdint>\n\n"
     "namespace qv::i18n::builtin {\n"
     "extern const std::uint8_t ${NAME}[];\nextern const std::size_t ${NAME}_size;\n"
     "alignas(4) const std::uint8_t ${NAME}[] = {\n${bytes}\n};\n"
     "const std::size_t ${NAME}_size = ${size};\n"
     "}  // namespace qv::i18n::builtin\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})
