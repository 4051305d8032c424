# Writes OUT, a header holding README.md (MD) and the Windows zip's README.txt
# (TXT) as string constants, so the documentation tests need no source tree.
file(READ ${MD} md)
file(READ ${TXT} txt)
foreach(doc md txt)
  if(${doc} MATCHES "\\)qm_doc\"")
    message(FATAL_ERROR "${doc} holds the raw string's delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "#pragma once\n\n#include <string_view>\n\nnamespace qm::docs {\n\n"
  "inline constexpr std::string_view kReadmeMd = R\"qm_doc(${md})qm_doc\";\n"
  "inline constexpr std::string_view kReadmeTxt = R\"qm_doc(${txt})qm_doc\";\n\n}  // namespace qm::docs\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
